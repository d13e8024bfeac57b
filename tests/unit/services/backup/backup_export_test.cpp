/*
 * Runs whole exports, of settings and history as JSON or ZIP and of diagnostics as ZIP, and
 * inspects the files left on disk. Each test prepares settings, history and ownership records in
 * the shared app state, and a scripted save dialog supplies the target. Results are judged by the
 * JSON reply, the dialog requests, the progress events and the archive read back through
 * ZipArchiveReader. A refusal can come in two forms: a failed result, or a successful one whose
 * reply says "ok" is false.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "core/events.h"
#include "unit/services/backup/backup_test_support.h"
#include "core/logging.h"
#include "services/backup/backup_export.h"
#include "services/backup/backup_zip_reader.h"
#include "services/library/capture_history_store.h"
#include "services/library/own_captures.h"
#include "unit/services/settings/settings_test_support.h"
#include "state/app_state.h"

namespace pixtrove {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using settings_test::ScopedEnv;
using testing::TempDir;

// An archive that cannot be opened yields one name holding the error in angle brackets, so the set
// comparison fails and prints the cause.
std::set<std::string> entry_names(const fs::path& zip) {
  std::set<std::string> names;
  auto reader = ZipArchiveReader::open(zip);
  if (!reader) return {"<" + reader.error().message() + ">"};
  for (const auto& e : reader->entries()) names.insert(e.name);
  return names;
}

std::string entry_text(const fs::path& zip, const std::string& name) {
  auto reader = ZipArchiveReader::open(zip);
  // The reader is tested before it is used, and it stays alive while the entry pointer it handed
  // out is in use.
  const ZipEntryInfo* e = reader ? reader->find(name) : nullptr;
  if (!e) return "<missing>";
  // Passes a limit of 1 << 20, or 1,048,576 bytes, far above the short texts these tests store. A
  // failed read turns into a marker that matches no expected content.
  return reader->read_entry_whole(*e, 1 << 20).value_or("<error>");
}

// A data directory, captures in two day folders of a save folder, and a decoy.
class BackupExportTest : public backup_test::PrivateDataDirTest {
 protected:
  // The base SetUp runs first, because the paths below depend on its directories.
  void SetUp() override {
    PrivateDataDirTest::SetUp();
    pictures_ = dir_.path() / "Pictures";
    for (const char* day : {"2025-03-01", "2025-03-02"}) fs::create_directories(pictures_ / day);
    std::ofstream(pictures_ / "2025-03-01/a.png") << "A";
    std::ofstream(pictures_ / "2025-03-02/b.png") << "B";
    // The decoy sits beside a real capture but is in neither the history nor the ownership
    // records, so it shows whether an export packs whole folders.
    std::ofstream(pictures_ / "2025-03-02/decoy.png") << "decoy";
    AppSettings settings = app_settings_default();
    settings.general.proxyPassword = "p4ss-w0rd";
    // The custom mode and path make Pictures the save folder, which the ZIP export needs to accept
    // the captures.
    settings.capture.saveLocationMode = "custom";
    settings.capture.customSavePath = pictures_.string();
    app_state().current_settings.set(settings);
    CaptureHistoryStore history;
    // The later day goes first, so entries[0] is b.png and entries[1] is a.png in the checks
    // below.
    for (const char* file : {"2025-03-02/b.png", "2025-03-01/a.png"}) {
      history.entries.push_back(std::make_shared<const CaptureEntry>(new_capture_entry((pictures_ / file).string(), "screenshot")));
    }
    app_state().history_entries.set(history);
    set_own_captures_file(data_ / "own-captures.json");
    record_own_captures(std::vector<fs::path>{pictures_ / "2025-03-01/a.png", pictures_ / "2025-03-02/b.png"});
    // Progress events are collected in order of arrival. The callback holds this fixture, so it
    // has to be removed before the fixture ends.
    listener_ = listen_app_event("backup-progress", [this](const std::string& p) { events_.push_back(json::parse(p)); });
  }
  void TearDown() override {
    // The listener goes first, since it writes into a member. The rest puts the process-wide state
    // back for the next test.
    unlisten_app_event(listener_);
    set_own_captures_file(std::nullopt);
    app_state().current_settings.set(app_settings_default());
    app_state().history_entries.set({});
  }

  SaveDialog answer_with(const fs::path& chosen) { return answer(chosen); }
  // Makes a dialog that notes each request and returns the given path; no path means the user
  // dismissed it. The answer is captured by value because the dialog runs after this function has
  // returned.
  SaveDialog answer(std::optional<fs::path> chosen) {
    return [this, chosen](const SaveDialogRequest& request) {
      requests_.push_back(request);
      return chosen;
    };
  }

  fs::path pictures_;
  int listener_ = 0;
  std::vector<json> events_;
  std::vector<SaveDialogRequest> requests_;
};

// A JSON export without options takes the defaults, so both settings and history are written.
TEST_F(BackupExportTest, JsonExportEndsWithOneLineFeedAndHoldsNoProxyPassword) {
  const fs::path out = dir_.path() / "out.json";
  auto reply = export_backup(json(), answer_with(out));
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(*reply, json({{"ok", true}, {"path", out.string()}}));
  ASSERT_EQ(requests_.size(), 1u);
  // A search limited to position 0 makes this a prefix test; the rest of the name depends on the
  // day.
  EXPECT_EQ(requests_[0].default_name.rfind("pixtrove-backup-", 0), 0u);
  EXPECT_EQ(requests_[0].extension, "json");
  const std::string text = testing::read_all(out);
  EXPECT_EQ(text.substr(text.size() - 2), "}\n");
  EXPECT_EQ(text.find("p4ss-w0rd"), std::string::npos);
  // A JSON export has no files beside it, so its history keeps absolute paths, unlike the ZIP
  // export.
  EXPECT_EQ(json::parse(text)["captureHistory"]["entries"][1]["path"], (pictures_ / "2025-03-01/a.png").string());
  ASSERT_EQ(events_.size(), 2u);
  // The length of the work is unknown at the start, so the first event has no ratio; the second
  // reports the end with 1.0.
  EXPECT_EQ(events_[0], json::parse(R"({"indeterminate":true,"operation":"export","phase":"json","ratio":null})"));
  EXPECT_EQ(events_[1], json::parse(R"({"indeterminate":false,"operation":"export","phase":"json","ratio":1.0})"));
}

TEST_F(BackupExportTest, DismissedOrEmptyChoicesWriteNothing) {
  // With both parts switched off, the export answers before it shows a dialog.
  auto nothing = export_backup({{"includeSettings", false}, {"includeHistory", false}}, answer_with(dir_.path() / "x"));
  EXPECT_EQ(*nothing, json({{"error", "nothing_selected"}, {"ok", false}}));
  EXPECT_TRUE(requests_.empty());
  auto cancelled = export_backup({{"includeCaptureFilesZip", true}}, answer(std::nullopt));
  EXPECT_EQ(*cancelled, json({{"error", "cancelled"}, {"ok", false}}));
  // Progress begins only after a target has been chosen, so a dismissed dialog leaves no events.
  EXPECT_TRUE(events_.empty());
  app_state().history_entries.set({});
  // A save folder that cannot be made (a file is in its way) ends the export before any dialog.
  std::ofstream(dir_.path() / "file") << "x";
  // The save folder now lies beneath a regular file, so creating it must fail.
  app_state().current_settings.update([&](AppSettings& s) { s.capture.customSavePath = (dir_.path() / "file/sub").string(); });
  EXPECT_FALSE(export_backup({{"includeCaptureFilesZip", true}}, answer(dir_.path() / "x.zip")));
  // The one request comes from the dismissed dialog above; the failed export added none.
  EXPECT_EQ(requests_.size(), 1u);
  EXPECT_FALSE(fs::exists(dir_.path() / "x.zip"));
}

TEST_F(BackupExportTest, ZipExportHoldsExactlyTheHistorysFilesAndLeavesAPrunedCopy) {
  // A limit of two files leaves room for the new copy and one older one.
  app_state().current_settings.update([](AppSettings& s) {
    s.general.backupAutoCleanup = true;
    s.general.backupRetentionFileCount = 2;
  });
  fs::create_directories(data_ / "backups");
  for (int i = 0; i < 3; ++i) {
    const fs::path old = data_ / "backups" / ("pixtrove-backup-old" + std::to_string(i) + ".json");
    std::ofstream(old) << "{}";
    // The ages are set to 1, 2 and 3 hours. Together with the new copy that makes four, so old1
    // and old2 must go and old0 stays.
    fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(1 + i));
  }
  const fs::path out = dir_.path() / "out.zip";
  auto reply = export_backup({{"includeCaptureFilesZip", true}}, answer_with(out));
  ASSERT_TRUE(reply) << reply.error().message();
  // The archive holds the manifest, the document and the two captures, without the decoy.
  EXPECT_EQ(entry_names(out), (std::set<std::string>{"pixtrove-backup-manifest.json", "pixtrove-backup.json",
                                                     "captures/2025-03-01/a.png", "captures/2025-03-02/b.png"}));
  EXPECT_EQ(entry_text(out, "captures/2025-03-01/a.png"), "A");
  const json manifest = json::parse(entry_text(out, "pixtrove-backup-manifest.json"));
  EXPECT_EQ(*reply, json({{"leftOut", json::array()}, {"ok", true}, {"path", out.string()}}));
  EXPECT_EQ(manifest, json({{"captureRootAtExport", pictures_.string()},
                            {"captureRoots", {{{"entryFolder", ""}, {"path", pictures_.string()}}}},
                            {"hasCaptures", true},
                            {"pixtroveZipFormatVersion", 1}}));
  const std::string document = entry_text(out, "pixtrove-backup.json");
  // Inside the archive the document ends at its brace, without the line feed of a plain JSON
  // export.
  EXPECT_EQ(document.back(), '}');
  // The path is relative to the root, so it leads to the entry once captures/ is put before it.
  EXPECT_EQ(json::parse(document)["captureHistory"]["entries"][0]["path"], "2025-03-02/b.png");

  std::set<std::string> copies;
  for (const auto& e : fs::directory_iterator(data_ / "backups")) copies.insert(e.path().filename().string());
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_TRUE(copies.count("pixtrove-backup-old0.json"));
  const std::string copy = *std::find_if(copies.begin(), copies.end(), [](const std::string& n) { return n.ends_with(".zip"); });
  // The kept copy must match the chosen file byte for byte.
  EXPECT_EQ(testing::read_all(data_ / "backups" / copy), testing::read_all(out));
}

// The dialog's answer (or a path the page passes) never lands on the app's stores:
// the data directory and anything in it, through a link or not, links and
// folders are refused, and every store keeps its bytes.
TEST_F(BackupExportTest, ExportsNeverWriteOntoTheDataDirectoryOrALink) {
  // Remembers the content of each store, so the end of the test can prove that no export touched
  // it.
  std::map<fs::path, std::string> stores;
  for (const char* name : {"settings.json", "capture-history.json", "user.key"}) {
    std::ofstream(data_ / name) << name << " bytes";
    stores[data_ / name] = std::string(name) + " bytes";
  }
  fs::create_symlink(data_, dir_.path() / "data-link");
  std::ofstream(dir_.path() / "elsewhere.json") << "keep";
  fs::create_symlink(dir_.path() / "elsewhere.json", dir_.path() / "link.json");
  fs::create_directories(dir_.path() / "folder.zip");
  // Covers existing stores, a new file, a missing subfolder, the data directory reached through a
  // link, a link to a file, a folder and a relative path. The folder and the file link lie outside
  // the data directory, so they are refused for what they are.
  const std::vector<fs::path> refused = {data_ / "settings.json", data_ / "capture-history.json", data_ / "user.key",
                                         data_ / "new.json", data_ / "sub" / "x.zip", dir_.path() / "data-link" / "settings.json",
                                         dir_.path() / "link.json", dir_.path() / "folder.zip", "relative.json"};
  for (const auto& target : refused) {
    SCOPED_TRACE(target.string());
    // The refusal must not depend on the format, so each target is tried as JSON and as ZIP, and
    // then for diagnostics.
    for (const json& opts : {json::object(), json{{"includeCaptureFilesZip", true}}}) {
      auto reply = export_backup(opts, answer_with(target));
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().kind(), AppError::Kind::InvalidArgument);
    }
    EXPECT_FALSE(export_diagnostics(answer_with(target)));
  }
  for (const auto& [file, bytes] : stores) EXPECT_EQ(testing::read_all(file), bytes) << file;
  // Refused exports must not create a file, and the link must remain a link with its target
  // unchanged.
  EXPECT_FALSE(fs::exists(data_ / "new.json"));
  EXPECT_EQ(testing::read_all(dir_.path() / "elsewhere.json"), "keep");
  EXPECT_TRUE(fs::is_symlink(dir_.path() / "link.json"));
  // An existing regular file outside is replaced as before.
  ASSERT_TRUE(export_backup(json::object(), answer_with(dir_.path() / "elsewhere.json")));
  // The same file was protected when reached through the link; named directly it is a normal
  // target and gets replaced.
  EXPECT_NE(testing::read_all(dir_.path() / "elsewhere.json"), "keep");
}

// Captures named through a folder link, outside every save folder, or not written by
// the app stay out, and the answer is no success: it lists each with its reason.
TEST_F(BackupExportTest, ZipExportFollowsNoLinkAndTakesNothingOutsideTheSaveFolders) {
  fs::create_directories(dir_.path() / "etc");
  std::ofstream(dir_.path() / "etc/passwd") << "root:x:0:0";
  std::ofstream(dir_.path() / "id_rsa") << "key";
  // The linked folder looks like part of the save folder by its path, though its content is
  // elsewhere.
  fs::create_symlink(dir_.path() / "etc", pictures_ / "etc-link");
  app_state().history_entries.update([&](CaptureHistoryStore& history) {
    // Each file breaks a different rule, and the reply lists them in this order.
    for (const fs::path& file : {pictures_ / "etc-link/passwd", dir_.path() / "id_rsa", pictures_ / "2025-03-02/decoy.png"}) {
      history.entries.push_back(std::make_shared<const CaptureEntry>(new_capture_entry(file.string(), "screenshot")));
    }
  });
  const fs::path out = dir_.path() / "out.zip";
  auto reply = export_backup({{"includeCaptureFilesZip", true}}, answer_with(out));
  ASSERT_TRUE(reply) << reply.error().message();
  // The two regular captures are still archived; refused files do not stop the export.
  EXPECT_EQ(entry_names(out), (std::set<std::string>{"pixtrove-backup-manifest.json", "pixtrove-backup.json",
                                                     "captures/2025-03-01/a.png", "captures/2025-03-02/b.png"}));
  // The call succeeds and the archive exists at the path, but "ok" is false so that a partial
  // backup is not taken for a full one.
  EXPECT_EQ(*reply, json({{"error", "partial_backup"},
                          {"leftOut",
                           {{{"path", (pictures_ / "etc-link/passwd").string()}, {"reason", "link"}},
                            {{"path", (dir_.path() / "id_rsa").string()}, {"reason", "outside_save_folders"}},
                            {{"path", (pictures_ / "2025-03-02/decoy.png").string()}, {"reason", "not_own_capture"}}}},
                          {"ok", false},
                          {"path", out.string()}}));
}

// Screenshots and recordings in folders of their own: both are in the archive, the
// recordings under their folder's name, and the document's paths lead to them there.
TEST_F(BackupExportTest, ZipExportHoldsTheScreenshotAndRecordingFoldersBoth) {
  const fs::path videos = dir_.path() / "Videos";
  fs::create_directories(videos);
  std::ofstream(videos / "clip.mp4") << "V";
  // Without this record the clip would be left out as not the app's own, even inside the recording
  // folder.
  record_own_capture(videos / "clip.mp4");
  app_state().current_settings.update([&](AppSettings& s) { s.video.customSavePath = videos.string(); });
  app_state().history_entries.update([&](CaptureHistoryStore& history) {
    // The clip goes to the front of the history, which makes it entries[0] in the document below.
    history.entries.insert(history.entries.begin(),
                           std::make_shared<const CaptureEntry>(new_capture_entry((videos / "clip.mp4").string(), "video")));
  });
  const fs::path out = dir_.path() / "out.zip";
  auto reply = export_backup({{"includeCaptureFilesZip", true}}, answer_with(out));
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(*reply, json({{"leftOut", json::array()}, {"ok", true}, {"path", out.string()}}));
  // Pictures has no folder named Videos here, so the second root takes the plain name without a
  // number.
  EXPECT_EQ(entry_names(out), (std::set<std::string>{"pixtrove-backup-manifest.json", "pixtrove-backup.json",
                                                     "captures/2025-03-01/a.png", "captures/2025-03-02/b.png",
                                                     "captures/Videos/clip.mp4"}));
  EXPECT_EQ(entry_text(out, "captures/Videos/clip.mp4"), "V");
  const json document = json::parse(entry_text(out, "pixtrove-backup.json"));
  EXPECT_EQ(document["captureHistory"]["entries"][0]["path"], "Videos/clip.mp4");
  const json manifest = json::parse(entry_text(out, "pixtrove-backup-manifest.json"));
  // The recording folder is the second root although its clip comes first in the history: the
  // order of roots does not follow the entries.
  EXPECT_EQ(manifest["captureRoots"][1], json({{"entryFolder", "Videos"}, {"path", videos.string()}}));
}

TEST_F(BackupExportTest, ExportToAFullDiskFailsAndKeepsTheEarlierFile) {
  const fs::path small = dir_.path() / "small";
  fs::create_directories(small);
  // Mounting needs privileges that a normal test run may lack, so the test is skipped then.
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "cannot mount a small tmpfs here";
  // Random bytes barely compress, so the 512 KiB capture cannot fit on the 64 KiB disk. The fixed
  // seed gives the same bytes on every run.
  std::mt19937 noise(7);
  std::string big(512 * 1024, '\0');
  for (char& c : big) c = static_cast<char>(noise());
  std::ofstream(pictures_ / "2025-03-01/a.png", std::ios::binary) << big;
  record_own_capture(pictures_ / "2025-03-01/a.png");
  std::ofstream(small / "out.zip") << "earlier";
  std::ofstream(small / "out.json") << "earlier";
  auto zip = export_backup({{"includeCaptureFilesZip", true}}, answer_with(small / "out.zip"));
  EXPECT_FALSE(zip);
  // The earlier file must survive a failure halfway through, so its content may be replaced only
  // by a finished archive.
  EXPECT_EQ(testing::read_all(small / "out.zip"), "earlier");
  // Uses up the rest of the disk. With 4 KiB pages there are 16, the two earlier files hold one
  // each, and the 14 left make 56 KiB, less than the 60 KiB asked for.
  std::ofstream(small / "filler", std::ios::binary) << std::string(60 * 1024, 'f');
  auto json_export = export_backup(json(), answer_with(small / "out.json"));
  EXPECT_FALSE(json_export);
  EXPECT_EQ(testing::read_all(small / "out.json"), "earlier");
  ::umount(small.c_str());
}

TEST_F(BackupExportTest, DiagnosticsHoldTheLogFolderFilesAndSystemInfo) {
  const fs::path logs = data_ / "logs";
  fs::create_directories(logs / "sub");
  // A file in a subfolder of the logs; the archive below does not contain it.
  std::ofstream(logs / "sub/inner.log") << "inner";
  std::ofstream(dir_.path() / "secret") << "top secret";
  // A link among the logs, whose target must not end up in the archive.
  fs::create_symlink(dir_.path() / "secret", logs / "secret.log");
  const auto run_log = log::open_run_log_file(logs);
  ASSERT_TRUE(run_log);
  // The log may be read and written by its owner alone.
  EXPECT_EQ(settings_test::mode_of(*run_log), 0600u);
  // This line must be in the archived log, which shows that the export reads what the running
  // process has already logged.
  log::warn("pixtrove_client_lib::tests", "a line for the run log");

  const fs::path out = dir_.path() / "diag.zip";
  auto reply = export_diagnostics(answer_with(out));
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(requests_.at(0).filter_name, "ZIP");
  EXPECT_EQ(entry_names(out), (std::set<std::string>{run_log->filename().string(), "system-info.json"}));
  EXPECT_NE(entry_text(out, run_log->filename().string()).find("a line for the run log"), std::string::npos);
  const std::string info = entry_text(out, "system-info.json");
  EXPECT_EQ(info.back(), '}');
  const json parsed = json::parse(info);
  EXPECT_EQ(parsed["os"], "linux");
  EXPECT_EQ(parsed["arch"], "x86_64");
  // Compares positions in the raw text, because a parsed object would no longer show the order in
  // which the keys were written.
  EXPECT_LT(info.find("appVersion"), info.find("exportedAt"));

  // A dismissed diagnostics dialog answers with a "cancelled" flag, where a backup export uses an
  // "error" text.
  auto cancelled = export_diagnostics(answer(std::nullopt));
  EXPECT_EQ(*cancelled, json({{"cancelled", true}, {"ok", false}}));
  fs::remove_all(logs);
  // A missing log folder is no error: the export replaces the earlier archive with one that holds
  // just the system information.
  auto without_logs = export_diagnostics(answer_with(out));
  ASSERT_TRUE(without_logs);
  EXPECT_EQ(entry_names(out), (std::set<std::string>{"system-info.json"}));

  // A log folder that is a link to somewhere else is never read.
  fs::create_directories(dir_.path() / "elsewhere");
  std::ofstream(dir_.path() / "elsewhere/private.log") << "private";
  fs::create_symlink(dir_.path() / "elsewhere", logs);
  // The export still succeeds; the linked folder is treated like a missing one and private.log
  // stays out.
  ASSERT_TRUE(export_diagnostics(answer_with(out)));
  EXPECT_EQ(entry_names(out), (std::set<std::string>{"system-info.json"}));
}

}  // namespace
}  // namespace pixtrove
