#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "core/utc_time.h"
#include "services/backup/backup_document.h"
#include "services/library/capture_history_store.h"
#include "unit/services/settings/settings_test_support.h"
#include "unit/temp_dir.h"

namespace pixtrove {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempDir;
using std::chrono::system_clock;

system_clock::time_point at(long long seconds, long long nanos) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos)));
}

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
  EXPECT_EQ(backup_copy_name(at(base, 7'000'000), ".zip"), "pixtrove-backup-2026-01-01T10-00-00.007Z.zip");
  EXPECT_EQ(backup_copy_name(at(base, 0), ".json"), "pixtrove-backup-2026-01-01T10-00-00.000Z.json");
}

// Every object's keys in byte order, at any depth.
void expect_sorted(const json& value, const std::string& where) {
  if (value.is_object()) {
    std::string previous;
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!first) EXPECT_LT(previous, it.key()) << where;
      previous = it.key();
      first = false;
      expect_sorted(it.value(), where + "." + it.key());
    }
  } else if (value.is_array()) {
    for (const auto& item : value) expect_sorted(item, where + "[]");
  }
}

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
  EXPECT_EQ(text.find("hunter2-secret"), std::string::npos);
  EXPECT_EQ(text.find("proxyPassword"), std::string::npos);
  EXPECT_EQ(document["settings"]["general"]["proxyUsername"], "me");
  EXPECT_EQ(text.back(), '}');
  EXPECT_NE(text.find("\n  \"captureHistory\": {\n    \"entries\": ["), std::string::npos) << text.substr(0, 200);
  expect_sorted(json::parse(text), "document");

  EXPECT_EQ(document["pixtroveBackupFormatVersion"], 1);
  EXPECT_TRUE(document["history"].is_null());
  EXPECT_EQ(document["captureHistory"]["schemaVersion"], 6);
  EXPECT_EQ(document["captureHistory"]["entries"][0]["path"], "/home/u/Pictures/a.png");
  EXPECT_EQ(document["exportMeta"]["platform"], "linux");
  EXPECT_EQ(document["exportMeta"]["platformLabel"], "Linux");
  EXPECT_EQ(document["exportMeta"]["arch"], "x86_64");
  EXPECT_EQ(document["exportMeta"]["exportedAt"], "2026-01-01T10:00:00+00:00");

  const json without = build_backup_document(nullptr, nullptr, at(0, 0));
  EXPECT_TRUE(without["settings"].is_null());
  EXPECT_TRUE(without["captureHistory"].is_null());
  const json empty_history = build_backup_document(nullptr, &*std::make_unique<CaptureHistoryStore>(), at(0, 0));
  EXPECT_EQ(backup_json_text(empty_history["captureHistory"]), "{\n  \"entries\": [],\n  \"schemaVersion\": 6\n}");
}

TEST(BackupDocument, ReplacesBytesThatAreNotUtf8) {
  const json value = {{"path", std::string("/tmp/caf\xe9.png")}};
  EXPECT_EQ(backup_json_text(value), "{\n  \"path\": \"/tmp/caf\xef\xbf\xbd.png\"\n}");
}

TEST(CaptureRoot, ComparesWholeComponentsAndClimbsToTheCommonFolder) {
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

  struct Climb {
    std::vector<fs::path> folders;
    fs::path root;
  } climbs[] = {
      {{"/p/2025-03-01", "/p/2025-03-02"}, "/p"},
      {{"/p/a/b", "/p/a/b/c"}, "/p/a/b"},
      {{"/p/ab", "/p/a"}, "/p"},
      {{"/home/u/Pictures", "/media/usb/x"}, "/"},
      {{"/only/one"}, "/only/one"},
      {{}, ""},
  };
  for (const auto& c : climbs) EXPECT_EQ(common_folder_of(c.folders), c.root);
}

json history_document(const std::vector<std::string>& paths) {
  json entries = json::array();
  for (const auto& p : paths) entries.push_back({{"id", p}, {"path", p}});
  return {{"captureHistory", {{"entries", entries}, {"schemaVersion", 6}}}};
}

TEST(CaptureRoot, CountsOnlyExistingCapturesAndFallsBackToTheSaveFolder) {
  TempDir dir;
  fs::create_directories(dir.path() / "p/2025-03-01");
  fs::create_directories(dir.path() / "p/2025-03-02");
  std::ofstream(dir.path() / "p/2025-03-01/a.png") << "a";
  std::ofstream(dir.path() / "p/2025-03-02/b.png") << "b";
  const std::string p = (dir.path() / "p").string();
  const std::vector<fs::path> saves{p};

  EXPECT_EQ(capture_root_from(history_document({p + "/2025-03-01/a.png", p + "/2025-03-02/b.png", "/gone/x.png"}), "", saves),
            fs::path(p));
  // A folder named by the history counts as itself.
  EXPECT_EQ(capture_root_from(history_document({p + "/2025-03-01"}), "", saves), fs::path(p + "/2025-03-01"));
  EXPECT_EQ(capture_root_from(history_document({"/gone/x.png", "relative.png"}), "  " + p + "  ", saves), fs::path(p));
  EXPECT_EQ(capture_root_from(history_document({}), "/gone", saves), std::nullopt);
  EXPECT_EQ(capture_root_from(json::array(), "", saves), std::nullopt);
}

// A history spread over the save folder, the user's other folders and the system
// never makes their common folder (the home folder, the root) the archive's root.
TEST(CaptureRoot, NeverClimbsAboveTheSaveFolders) {
  TempDir dir;
  const fs::path home = dir.path() / "home";
  fs::create_directories(home / "Pictures/day");
  fs::create_directories(home / ".ssh");
  fs::create_directories(dir.path() / "elsewhere");
  std::ofstream(home / "Pictures/day/a.png") << "a";
  std::ofstream(home / ".ssh/id_rsa") << "key";
  std::ofstream(dir.path() / "elsewhere/passwd") << "root:x:0:0";
  fs::create_symlink(dir.path() / "elsewhere", home / "Pictures/etc-link");
  settings_test::ScopedEnv env;
  env.set("HOME", home.string());
  const std::vector<fs::path> saves{home / "Pictures"};
  const json spread = history_document({(home / "Pictures/day/a.png").string(), (home / ".ssh/id_rsa").string(),
                                        (home / "Pictures/etc-link/passwd").string(), "/etc/hostname"});
  EXPECT_EQ(capture_root_from(spread, "", saves), home / "Pictures/day");
  // Nothing in a save folder: the save folder, never the home folder or the root.
  const json outside = history_document({(home / ".ssh/id_rsa").string(), "/etc/hostname"});
  EXPECT_EQ(capture_root_from(outside, (home / "Pictures").string(), saves), home / "Pictures");
  EXPECT_EQ(capture_root_from(outside, home.string(), {home}), std::nullopt);
  EXPECT_EQ(capture_root_from(outside, "/", {fs::path("/")}), std::nullopt);
  const auto files = backup_capture_files(spread, home / "Pictures", {});
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].entry_name, "captures/day/a.png");
}

TEST(CaptureRoot, MakesHistoryPathsBelowTheRootRelative) {
  const json document = history_document({"/p/2025-03-01/a.png", "/p", "/elsewhere/b.png", "/pq/c.png"});
  const json relative = relativize_history_paths(document, "/p");
  const auto& entries = relative["captureHistory"]["entries"];
  EXPECT_EQ(entries[0]["path"], "2025-03-01/a.png");
  EXPECT_EQ(entries[1]["path"], "");
  EXPECT_EQ(entries[2]["path"], "/elsewhere/b.png");
  EXPECT_EQ(entries[3]["path"], "/pq/c.png");
  EXPECT_EQ(document["captureHistory"]["entries"][0]["path"], "/p/2025-03-01/a.png");
}

TEST(CaptureFiles, ArchivesOnlyRegularFilesTheHistoryNamesOnce) {
  TempDir dir;
  const fs::path root = dir.path() / "p";
  const fs::path data = root / "data";
  fs::create_directories(root / "day");
  fs::create_directories(data);
  std::ofstream(root / "day/a.png") << "a";
  std::ofstream(root / "day/decoy.png") << "not in the history";
  std::ofstream(data / "settings.json") << "{}";
  std::ofstream(root / "out.zip") << "old";
  fs::create_symlink("/etc/passwd", root / "day/link.png");
  const json document = history_document({(root / "day/a.png").string(), (root / "day/a.png").string(),
                                          (root / "day/link.png").string(), (root / "day").string(),
                                          (root / "day/missing.png").string(), (data / "settings.json").string(),
                                          (root / "out.zip").string(), "/etc/hostname"});
  const auto files = backup_capture_files(document, root, {data, root / "out.zip"});
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].entry_name, "captures/day/a.png");
  EXPECT_EQ(files[0].path, root / "day/a.png");
}

}  // namespace
}  // namespace pixtrove
