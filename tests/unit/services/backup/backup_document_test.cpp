/*
 * Checks the pure parts of a backup: reading the export options, writing times and names, building
 * the JSON document, and planning which capture files go into an archive. The planning tests build
 * small folder trees with links, mark some files as the app's own, and pass a history document to
 * plan_backup_captures. Its roots then feed relativize_history_paths and build_backup_manifest, so
 * all three must agree on the folder names used in the archive. The ownership file is process-wide
 * state, set and cleared by OwnCaptures around a test.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "core/utc_time.h"
#include "services/backup/backup_document.h"
#include "services/library/capture_history_store.h"
#include "services/library/own_captures.h"
#include "unit/services/settings/settings_test_support.h"
#include "unit/temp_dir.h"

namespace pixtrove {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempDir;
using std::chrono::system_clock;

// Builds a time from whole seconds and a nanosecond part. The cast is needed because the sum is in
// nanoseconds while the clock may tick more coarsely; the one-nanosecond case below relies on a
// clock that keeps them.
system_clock::time_point at(long long seconds, long long nanos) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos)));
}

// Options that are not an object, and members that are not real booleans, fall back to the
// defaults: settings and history on, archive off. The text "true" therefore does not turn the
// archive on. Asking for the archive with the history off gives no archive, since the history
// names the files to pack.
TEST(BackupExportFlags, ReadsOnlyBooleansAndTiesTheArchiveToTheHistory) {
  struct Case {
    const char* opts;
    bool settings, history, zip;
  } cases[] = {
      {"null", true, true, false},
      {"\"text\"", true, true, false},
      {"[true]", true, true, false},
      {R"({"includeSettings":false,"includeHistory":false})", false, false, false},
      {R"({"includeSettings":"no"})", true, true, false},
      {R"({"includeCaptureFilesZip":true})", true, true, true},
      {R"({"includeCaptureFilesZip":true,"includeHistory":false})", true, false, false},
      {R"({"includeCaptureFilesZip":"true"})", true, true, false},
      {R"({"includeSettings":false,"includeCaptureFilesZip":true})", false, true, true},
  };
  for (const auto& c : cases) {
    const auto flags = read_backup_export_flags(json::parse(c.opts));
    EXPECT_EQ(flags.include_settings, c.settings) << c.opts;
    EXPECT_EQ(flags.include_history, c.history) << c.opts;
    EXPECT_EQ(flags.zip, c.zip) << c.opts;
  }
}

// Fractions come in groups of three digits: none for 0, three for milliseconds, six for
// microseconds, nine for nanoseconds. So 100,000,000 ns is written as .100 and not as .1.
TEST(BackupTimeText, WritesTheFewestFractionDigitsThatHoldTheTime) {
  const long long base = 1767261600;  // 2026-01-01T10:00:00Z
  struct Case {
    long long nanos;
    const char* text;
  } cases[] = {
      {0, "2026-01-01T10:00:00+00:00"},
      {123'000'000, "2026-01-01T10:00:00.123+00:00"},
      {100'000'000, "2026-01-01T10:00:00.100+00:00"},
      {123'456'000, "2026-01-01T10:00:00.123456+00:00"},
      {1, "2026-01-01T10:00:00.000000001+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc3339_utc(at(base, c.nanos)), c.text);
  EXPECT_EQ(backup_base_name(at(base, 5)), "pixtrove-backup-2026-01-01");
  // A copy name always carries three millisecond digits, so 7,000,000 ns gives 007 and a whole
  // second gives 000. Dashes stand in for the colons of the time.
  EXPECT_EQ(backup_copy_name(at(base, 7'000'000), ".zip"), "pixtrove-backup-2026-01-01T10-00-00.007Z.zip");
  EXPECT_EQ(backup_copy_name(at(base, 0), ".json"), "pixtrove-backup-2026-01-01T10-00-00.000Z.json");
}

// Every object's keys in byte order, at any depth.
void expect_sorted(const json& value, const std::string& where) {
  if (value.is_object()) {
    std::string previous;
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      // The first key has no predecessor. Without the flag, an empty first key would be compared
      // with the empty start value and fail.
      if (!first) EXPECT_LT(previous, it.key()) << where;
      previous = it.key();
      first = false;
      expect_sorted(it.value(), where + "." + it.key());
    }
  } else if (value.is_array()) {
    for (const auto& item : value) expect_sorted(item, where + "[]");
  }
}

// A settings object with both proxy fields filled shows that the user name is exported while the
// password is dropped.
TEST(BackupDocument, SortsKeysEverywhereAndNeverCarriesTheProxyPassword) {
  AppSettings settings = app_settings_default();
  settings.general.proxyPassword = "hunter2-secret";
  settings.general.proxyUsername = "me";
  CaptureHistoryStore history;
  CaptureEntry entry = new_capture_entry("/home/u/Pictures/a.png", "screenshot");
  entry.sizeBytes = 12;
  history.entries.push_back(std::make_shared<const CaptureEntry>(entry));

  const json document = build_backup_document(&settings, &history, at(1767261600, 0));
  const std::string text = backup_json_text(document);
  // Searches the finished text for the value and for the key name, so neither a renamed member nor
  // an emptied one would pass.
  EXPECT_EQ(text.find("hunter2-secret"), std::string::npos);
  EXPECT_EQ(text.find("proxyPassword"), std::string::npos);
  EXPECT_EQ(document["settings"]["general"]["proxyUsername"], "me");
  EXPECT_EQ(text.back(), '}');
  // Fixes the layout too: two spaces per level, with captureHistory one level deep.
  EXPECT_NE(text.find("\n  \"captureHistory\": {\n    \"entries\": ["), std::string::npos) << text.substr(0, 200);
  expect_sorted(json::parse(text), "document");

  EXPECT_EQ(document["pixtroveBackupFormatVersion"], 1);
  // The document has a "history" member that stays null; the entries are under captureHistory.
  EXPECT_TRUE(document["history"].is_null());
  EXPECT_EQ(document["captureHistory"]["schemaVersion"], 6);
  EXPECT_EQ(document["captureHistory"]["entries"][0]["path"], "/home/u/Pictures/a.png");
  EXPECT_EQ(document["exportMeta"]["platform"], "linux");
  EXPECT_EQ(document["exportMeta"]["platformLabel"], "Linux");
  EXPECT_EQ(document["exportMeta"]["arch"], "x86_64");
  EXPECT_EQ(document["exportMeta"]["exportedAt"], "2026-01-01T10:00:00+00:00");

  // A null pointer stands for a part that was not chosen, and its member is then present but null.
  const json without = build_backup_document(nullptr, nullptr, at(0, 0));
  EXPECT_TRUE(without["settings"].is_null());
  EXPECT_TRUE(without["captureHistory"].is_null());
  // An empty store differs from no store: it gives an object with an empty list. The temporary
  // store lives until the end of this full expression, long enough for the call.
  const json empty_history = build_backup_document(nullptr, &*std::make_unique<CaptureHistoryStore>(), at(0, 0));
  EXPECT_EQ(backup_json_text(empty_history["captureHistory"]), "{\n  \"entries\": [],\n  \"schemaVersion\": 6\n}");
}

TEST(BackupDocument, ReplacesBytesThatAreNotUtf8) {
  // The byte e9 starts a longer UTF-8 sequence, but a dot follows, so it is invalid. It is
  // replaced by U+FFFD, whose three bytes are ef bf bd, and the rest of the path is kept.
  const json value = {{"path", std::string("/tmp/caf\xe9.png")}};
  EXPECT_EQ(backup_json_text(value), "{\n  \"path\": \"/tmp/caf\xef\xbf\xbd.png\"\n}");
}

// A plain prefix test would accept /a/bc under /a/b. Paths are compared by component after dots
// are resolved, so /a/b/../c counts as /a/c and is outside, while a trailing slash changes
// nothing.
TEST(CaptureRoot, ComparesWholeComponents) {
  struct Within {
    const char* path;
    const char* base;
    bool within;
  } within_cases[] = {
      {"/a/b", "/a/b", true},     {"/a/b/c.png", "/a/b", true}, {"/a/bc", "/a/b", false},
      {"/a/b/../c", "/a/b", false}, {"/a/b/", "/a/b", true},    {"/x", "/", true},
      {"/a", "/a/b", false},
  };
  for (const auto& c : within_cases) EXPECT_EQ(path_within(c.path, c.base), c.within) << c.path << " in " << c.base;
}

// Builds just the part of a backup document that the planner reads, with the path doubling as the
// id. An empty list gives a valid document without entries.
json history_document(const std::vector<std::string>& paths) {
  json entries = json::array();
  for (const auto& p : paths) entries.push_back({{"id", p}, {"path", p}});
  return {{"captureHistory", {{"entries", entries}, {"schemaVersion", 6}}}};
}

// The ownership store of a test: the files given are the app's own.
class OwnCaptures {
 public:
  explicit OwnCaptures(const fs::path& folder) { set_own_captures_file(folder / "own-captures.json"); }
  // Clears the process-wide setting. The object is declared after the temporary folder, so this
  // runs before the folder is removed.
  ~OwnCaptures() { set_own_captures_file(std::nullopt); }
  void record(const std::vector<fs::path>& files) { record_own_captures(files); }
};

// Parent folders are made as needed, and a path through a linked folder writes into the link's
// target.
void write(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << bytes;
}

std::vector<std::string> entry_names_of(const BackupCapturePlan& plan) {
  std::vector<std::string> names;
  for (const auto& f : plan.files) names.push_back(f.entry_name);
  return names;
}

// Screenshots and recordings in two save folders whose common folder is the home:
// each save folder is a root of its own, the first one's entries as before, the
// second's under its own name, and nothing the app did not write goes in.
TEST(CapturePlan, OneRootPerSaveFolderHoldsEveryOwnCapture) {
  TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path pictures = home / "Pictures", videos = home / "Videos";
  write(pictures / "2026-03-01/a.png", "a");
  write(pictures / "2026-03-02/b.png", "b");
  write(pictures / "Videos/c.png", "c");  // a folder of the first root named like the second
  write(videos / "clip.mp4", "v");
  write(videos / "user.mp4", "not the app's");
  write(home / ".ssh/id_rsa", "key");
  // The link points at a recorded capture, so its refusal below is due to the link itself.
  fs::create_symlink(videos / "clip.mp4", pictures / "linked.png");
  OwnCaptures own(dir.path());
  // The key file is recorded as own on purpose: it must still stay out because of where it is.
  // user.mp4 is the reverse case, in a save folder but not recorded.
  own.record({pictures / "2026-03-01/a.png", pictures / "2026-03-02/b.png", pictures / "Videos/c.png", videos / "clip.mp4",
              home / ".ssh/id_rsa"});
  // Eleven entries, the last repeating the first. Four become files and six are left out with a
  // reason; the repeat appears in neither list.
  const json document = history_document({(pictures / "2026-03-01/a.png").string(), (videos / "clip.mp4").string(),
                                          (pictures / "2026-03-02/b.png").string(), (pictures / "Videos/c.png").string(),
                                          (videos / "user.mp4").string(), (home / ".ssh/id_rsa").string(),
                                          (pictures / "linked.png").string(), (pictures / "gone.png").string(),
                                          (pictures / "2026-03-01").string(), "relative.png",
                                          (pictures / "2026-03-01/a.png").string()});
  const auto plan = plan_backup_captures(document, {{pictures, videos}, std::nullopt, std::nullopt});
  ASSERT_EQ(plan.roots.size(), 2u);
  EXPECT_EQ(plan.roots[0].path, pictures);
  EXPECT_EQ(plan.roots[0].entry_folder, "");
  EXPECT_EQ(plan.roots[1].path, videos);
  // The plain name would clash with the folder Videos inside the first root, whose files sit
  // directly under captures/. The number keeps c.png and clip.mp4 in separate folders.
  EXPECT_EQ(plan.roots[1].entry_folder, "Videos (2)");
  // Files are grouped by root: clip.mp4 is second in the history but comes after the three files
  // of the first root.
  EXPECT_EQ(entry_names_of(plan), (std::vector<std::string>{"captures/2026-03-01/a.png", "captures/2026-03-02/b.png",
                                                            "captures/Videos/c.png", "captures/Videos (2)/clip.mp4"}));
  std::vector<std::pair<std::string, std::string>> left;
  for (const auto& l : plan.left_out) left.emplace_back(l.path, l.reason);
  // Left-out entries keep the order of the history.
  EXPECT_EQ(left, (std::vector<std::pair<std::string, std::string>>{
                      {(videos / "user.mp4").string(), "not_own_capture"},
                      {(home / ".ssh/id_rsa").string(), "outside_save_folders"},
                      {(pictures / "linked.png").string(), "link"},
                      {(pictures / "gone.png").string(), "not_found"},
                      {(pictures / "2026-03-01").string(), "not_a_file"},
                      {"relative.png", "not_found"}}));

  // Without a set of archived files, a path under a root becomes relative even if its file was
  // left out, as user.mp4 shows. A path outside the roots stays absolute.
  const json relative = relativize_history_paths(document, plan.roots);
  const auto& entries = relative["captureHistory"]["entries"];
  EXPECT_EQ(entries[0]["path"], "2026-03-01/a.png");
  EXPECT_EQ(entries[1]["path"], "Videos (2)/clip.mp4");
  EXPECT_EQ(entries[5]["path"], (home / ".ssh/id_rsa").string());
  std::set<std::string> archived;
  for (const auto& f : plan.files) archived.insert(f.path.native());
  // With the set, a path is shortened only if its file is in the archive, so user.mp4 keeps its
  // absolute path and never points at an absent entry.
  const json only = relativize_history_paths(document, plan.roots, &archived);
  const auto& only_archived = only["captureHistory"]["entries"];
  EXPECT_EQ(only_archived[0]["path"], "2026-03-01/a.png");
  EXPECT_EQ(only_archived[4]["path"], (videos / "user.mp4").string());
  EXPECT_EQ(entries[4]["path"], "Videos (2)/user.mp4");
  const json manifest = build_backup_manifest(plan.roots);
  // The single path is that of the first root, and the list holds every root with its archive
  // folder.
  EXPECT_EQ(manifest["captureRootAtExport"], pictures.string());
  EXPECT_EQ(manifest["captureRoots"], json({{{"entryFolder", ""}, {"path", pictures.string()}},
                                             {{"entryFolder", "Videos (2)"}, {"path", videos.string()}}}));
}

// A root is its save folder (its date folders stay in the entry names); a save folder
// inside another adds no root; links below a save folder, the data directory and the archive
// itself stay out, while a linked save folder itself (a second disk) is fine.
TEST(CapturePlan, RootsStayInsideTheirSaveFoldersAndFollowNoLinkBelowThem) {
  TempDir dir;
  const fs::path disk = dir.path() / "disk", home = dir.path() / "home";
  write(disk / "Pictures/day/a.png", "a");
  fs::create_directories(home);
  // The save folder itself is a link here, and writes through it land on the other disk folder.
  fs::create_symlink(disk / "Pictures", home / "Pictures");
  const fs::path pictures = home / "Pictures";
  write(pictures / "day/nested/b.png", "b");
  write(dir.path() / "elsewhere/x.png", "x");
  fs::create_symlink(dir.path() / "elsewhere", pictures / "day/out");
  const fs::path data = pictures / "data";
  write(data / "settings.json", "{}");
  write(pictures / "day/out.zip", "zip");
  OwnCaptures own(dir.path());
  // Everything is recorded as own, including the file behind the inner link, so each refusal below
  // comes from another rule.
  own.record({pictures / "day/a.png", pictures / "day/nested/b.png", dir.path() / "elsewhere/x.png", data / "settings.json",
              pictures / "day/out.zip"});
  const json document = history_document({(pictures / "day/a.png").string(), (pictures / "day/nested/b.png").string(),
                                          (pictures / "day/out/x.png").string(), (data / "settings.json").string(),
                                          (pictures / "day/out.zip").string()});
  // The inner folder adds no second root, and the file system root neither becomes a root nor
  // takes the place of Pictures. The last two arguments are the data directory and the archive
  // being written.
  const auto plan = plan_backup_captures(document, {{pictures, pictures / "day", fs::path("/")}, data, pictures / "day/out.zip"});
  ASSERT_EQ(plan.roots.size(), 1u);
  EXPECT_EQ(plan.roots[0].path, pictures);
  EXPECT_EQ(entry_names_of(plan), (std::vector<std::string>{"captures/day/a.png", "captures/day/nested/b.png"}));
  std::vector<std::string> reasons;
  for (const auto& l : plan.left_out) reasons.push_back(l.reason);
  // One reason for each refused entry, in history order: the linked folder, the data directory,
  // then the archive.
  EXPECT_EQ(reasons, (std::vector<std::string>{"link", "in_data_folder", "archive_itself"}));
  // A save folder gets no root when the history names no files, and a document of the wrong shape
  // gives an empty plan.
  EXPECT_TRUE(plan_backup_captures(history_document({}), {{pictures}, std::nullopt, std::nullopt}).roots.empty());
  EXPECT_TRUE(plan_backup_captures(json::array(), {{pictures}, std::nullopt, std::nullopt}).files.empty());
}

}  // namespace
}  // namespace pixtrove
