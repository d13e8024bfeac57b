/*
 * Pins how the capture history is read, checked, written and changed. Tests of the parser and the
 * renderer work on text alone; those of load, open and save add real files, a FIFO and a child
 * process killed in mid-save. Another group goes through the process-wide application state, where
 * an added entry changes the list in memory, is saved and is then announced to listeners. Texts
 * and entries come from a few shared builders, and a test that adds entries must first point that
 * state at its own file and empty it.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <regex>
#include <thread>

#include "core/events.h"
#include "services/library/capture_history_store.h"
#include "services/library/capture_library.h"
#include "state/app_state.h"
#include "unit/scope_guards.h"
#include "unit/temp_dir.h"

using namespace pixtrove;
using pixtrove::testing::read_all;
using pixtrove::testing::ScopedListener;
using pixtrove::testing::TempDir;
namespace fs = std::filesystem;

namespace {

const char* kEntry =
    R"({"id":"a","path":"/p/a.png","fileName":"a.png","createdAt":"t","filetype":"image/png"})";

// Pastes the entry in as it is, so broken text can be wrapped too. No schemaVersion is written,
// and a store read from this gets 6.
std::string store_with(const std::string& entry) { return std::string(R"({"entries":[)") + entry + "]}"; }

// The id follows from the path and the time is fixed, so different paths give different entries
// and the rendered text can be compared letter by letter.
CaptureEntry entry_for(const std::string& path) {
  CaptureEntry e;
  e.id = "id-" + path;
  e.path = path;
  e.fileName = fs::path(path).filename().string();
  e.createdAt = "2026-01-01T00:00:00+00:00";
  e.filetype = "image/png";
  return e;
}

// A full entry: every field present, with texts that need escaping.
CaptureEntry full_entry() {
  CaptureEntry e = entry_for("/home/u/Bilder/Ä \"quoted\"\\\n\x01.png");
  e.checksumSha256 = "c";
  // The largest unsigned 64-bit number, 2^64 - 1; a reader going through a double or a signed
  // integer would change it.
  e.sizeBytes = 18446744073709551615ull;
  e.captureKind = "region";
  e.source = "local";
  e.runtimeTier = "dev";
  e.cloudShareUrl = "https://x/img/1";
  e.cloudShortId = "S1";
  e.cloudUploadedAt = "u";
  e.cloudDownloadShortId = "d";
  e.cloudDownloadMediaUrlHash = "h";
  e.downloadedFromCloud = false;
  e.thumbnailDataUrl = "data:image/jpeg;base64,AA==";
  e.importedFromBackup = true;
  return e;
}

// The state is registered once for the process and stays, so a test that adds entries calls this
// first: otherwise it would see the entries and the file path of the test before. The list is
// emptied, not loaded from the file.
void use_history_in(const fs::path& file) {
  if (!app_state_registered()) register_app_state(std::make_unique<AppState>());
  app_state().capture_history_path.set(file);
  app_state().history_entries.set({});
}

}  // namespace

// Every reading rule: what loads, and what stops the start with its reason.
TEST(CaptureHistoryReader, reading_rules) {
  struct Case {
    std::string text;
    std::string error;  // empty: loads
  };
  // Objects and positional arrays are both accepted; [7] is a store of version 7 without entries.
  // The entry of ten elements loads with its optional tail left out, one of six fails, and so does
  // one of eighteen, although the object form knows eighteen fields. Unknown names are skipped
  // whatever they hold, a known name may appear once, and null passes for optional fields but not
  // for required ones.
  const std::vector<Case> cases = {
      {"{}", ""},
      {" \t\r\n{}\n ", ""},
      {R"({"entries":[]})", ""},
      {R"({"schemaVersion":3})", ""},
      {R"({"schemaVersion":6,"entries":[],"other":{"deep":[1,2,{"x":null}]}})", ""},
      {"[]", ""},
      {"[7]", ""},
      {"[7, []]", ""},
      {R"([7, [], 1])", "invalid length 3"},
      {"", "unexpected end of input"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{} x", "expected end of input"},
      {"{}{}", "expected end of input"},
      {"null", "invalid type: null, expected struct CaptureHistoryStore"},
      {R"("text")", "invalid type: string"},
      {R"({"entries":null})", "invalid type: null, expected a sequence"},
      {R"({"entries":{}})", "invalid type: map, expected a sequence"},
      {R"({"schemaVersion":null})", "invalid type: null, expected u32"},
      {R"({"schemaVersion":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"schemaVersion":6.5})", "invalid type: floating point, expected u32"},
      {R"({"schemaVersion":4294967296})", "invalid value: integer `4294967296`"},
      {R"({"schemaVersion":6,"schemaVersion":6})", "duplicate field `schemaVersion`"},
      {R"({"entries":[],"entries":[]})", "duplicate field `entries`"},
      {store_with(kEntry), ""},
      {store_with(R"(["a","/p","p",null,5,"t",null,null,null,"image/png"])"), ""},
      {store_with(R"(["a","/p","p",null,5,"t"])"), "invalid length 6, expected struct CaptureEntry with 17 elements"},
      {store_with(R"(["a","/p","p",null,null,"t",null,null,null,"x",null,null,null,null,null,null,null,1])"),
       "invalid length 18"},
      {store_with(R"(["a","/p",null,null,null,"t",null,null,null,"x"])"), "invalid type: null, expected a string"},
      {store_with("5"), "invalid type: integer `5`, expected struct CaptureEntry"},
      {store_with(R"({"id":"a","path":"/p","fileName":"p","createdAt":"t"})"), "missing field `filetype`"},
      {store_with(R"({"path":"/p"})"), "missing field `id`"},
      {store_with(R"({"id":"a","id":"b","path":"/p","fileName":"p","createdAt":"t","filetype":"x"})"),
       "duplicate field `id`"},
      {store_with(R"({"id":"a","path":"/p","fileName":"p","createdAt":"t","filetype":"x","sizeBytes":null})"), ""},
      {store_with(R"({"id":"a","path":"/p","fileName":"p","createdAt":"t","filetype":"x","sizeBytes":-1})"),
       "invalid value: integer `-1`, expected u64"},
      {store_with(R"({"id":"a","path":"/p","fileName":"p","createdAt":"t","filetype":"x","sizeBytes":1.5})"),
       "invalid type: floating point, expected u64"},
      {store_with(R"({"id":"a","path":"/p","fileName":"p","createdAt":"t","filetype":"x","sizeBytes":"1"})"),
       "invalid type: string \"1\", expected u64"},
      {store_with(R"({"id":"a","path":"/p","fileName":"p","createdAt":"t","filetype":"x","downloadedFromCloud":1})"),
       "expected a boolean"},
      {store_with(R"({"id":"a","path":"/p","fileName":"p","createdAt":"t","filetype":"x","importedFromBackup":"yes"})"),
       "invalid type: string \"yes\", expected a boolean"},
      {store_with(R"({"id":"a","path":"/p","fileName":"p","createdAt":"t","filetype":"x","importedFromBackup":null})"), ""},
      {store_with(R"({"id":1,"path":"/p","fileName":"p","createdAt":"t","filetype":"x"})"), "expected a string"},
      {store_with(R"({"id":"a","path":"/p","fileName":"p","createdAt":"t","filetype":"x","ID":5,"more":[{}]})"), ""},
      {store_with(R"({"id":"a","path":"/p","fileName":"p","createdAt":"t","filetype":"x","thumbnailDataUrl":[]})"),
       "invalid type: sequence, expected a string"},
      {R"({"entries":["\ud800"]})", "surrogate"},
      {"{\"entries\":[\"\xFF\"]}", "invalid string"},
  };
  for (const auto& c : cases) {
    auto store = parse_capture_history(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(store.ok()) << c.text << "\n" << (store ? "" : store.error().message());
      continue;
    }
    ASSERT_FALSE(store.ok()) << c.text;
    // rfind with position 0 asks whether the message starts with the prefix. The reason is then
    // looked for anywhere, so the rows need not spell out positions.
    EXPECT_EQ(store.error().message().rfind("JSON error: ", 0), 0u) << store.error().message();
    EXPECT_NE(store.error().message().find(c.error), std::string::npos) << c.text << "\n" << store.error().message();
    EXPECT_NE(store.error().message().find(" at line "), std::string::npos) << store.error().message();
  }
}

TEST(CaptureHistoryReader, errors_name_the_line_and_column_of_the_fault) {
  const std::string text = "{\n  \"entries\": [\n    {\"id\": \"a\", \"id\": \"b\"}\n  ]\n}";
  auto store = parse_capture_history(text);
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().message(), "JSON error: duplicate field `id` at line 3 column 20");
  auto broken = parse_capture_history("{\n  \"entries\": [\n    x");
  ASSERT_FALSE(broken.ok());
  EXPECT_NE(broken.error().message().find("at line 3 column 5"), std::string::npos) << broken.error().message();
}

// A history cut short in a thumbnail is logged at the next start: where and why,
// none of the picture.
TEST(CaptureHistoryReader, a_damaged_file_is_named_by_position_not_by_its_bytes) {
  const struct {
    std::string text, message;
  } cases[] = {
      {store_with(R"({"id":"a","thumbnailDataUrl":"data:image/jpeg;base64,SECRET/9j/4AAQ)"),
       "syntax error while parsing value - invalid string: missing closing quote at line 1 column 82"},
      {"{\"entries\":[\n\"SECRET\\x\"]}", "syntax error while parsing value - invalid string: forbidden character "
                                          "after backslash at line 2 column 9"},
  };
  for (const auto& c : cases) {
    auto store = parse_capture_history(c.text);
    ASSERT_FALSE(store.ok()) << c.text;
    EXPECT_EQ(store.error().message(), "JSON error: " + c.message);
  }
}

TEST(CaptureHistoryReader, values_and_defaults_as_read) {
  auto store = parse_capture_history(store_with(
      R"({"id":"a","path":" /p/x.png ","fileName":"","createdAt":"2020","filetype":"image/png","sizeBytes":18446744073709551615,"cloudShortId":null,"downloadedFromCloud":true,"unknown":1})"));
  ASSERT_TRUE(store.ok()) << store.error().message();
  EXPECT_EQ(store->schemaVersion, 6u);
  ASSERT_EQ(store->entries.size(), 1u);
  const CaptureEntry& e = *store->entries[0];
  EXPECT_EQ(e.path, " /p/x.png ");
  EXPECT_EQ(e.fileName, "");
  EXPECT_EQ(e.sizeBytes, 18446744073709551615ull);
  EXPECT_FALSE(e.cloudShortId.has_value());
  EXPECT_EQ(e.downloadedFromCloud, true);
  EXPECT_FALSE(e.importedFromBackup.has_value());
  EXPECT_FALSE(e.runtimeTier.has_value());  // given "prod" by the load, not the parse

  // The fifth element is sizeBytes and the ninth runtimeTier, so this checks the order of the
  // positions and not just that an array loads.
  auto positional = parse_capture_history(R"([3, [["a","/p","p",null,7,"t",null,null,"dev","image/png"]]])");
  ASSERT_TRUE(positional.ok()) << positional.error().message();
  EXPECT_EQ(positional->schemaVersion, 3u);
  EXPECT_EQ(positional->entries[0]->sizeBytes, 7u);
  EXPECT_EQ(positional->entries[0]->runtimeTier, "dev");
}

TEST(CaptureHistoryReader, deep_or_huge_input_fails_or_loads_without_crashing) {
  // The depth sits in an unknown field, so the limit must hold for skipped values too; a reader
  // that calls itself for each bracket could otherwise run out of stack at 100000 levels.
  const std::string deep = R"({"other":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  auto refused = parse_capture_history(deep);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("recursion limit exceeded"), std::string::npos);

  // 50 << 20 is 52428800 bytes in a single string, which must come back at full length.
  const std::string long_text(50 << 20, 'x');
  auto loaded = parse_capture_history(store_with(
      R"({"id":"a","path":"/p","fileName":"p","createdAt":"t","filetype":"x","thumbnailDataUrl":")" + long_text +
      "\"}"));
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->entries[0]->thumbnailDataUrl->size(), long_text.size());
}

TEST(CaptureHistoryWriter, writes_the_exact_form_and_reads_it_back) {
  CaptureHistoryStore store;
  EXPECT_EQ(render_capture_history(store), "{\n  \"schemaVersion\": 6,\n  \"entries\": []\n}");

  store.schemaVersion = 3;
  store.entries.push_back(std::make_shared<const CaptureEntry>(entry_for("/a.png")));
  // Optional fields without a value are left out, not written as null, so this entry has its five
  // required lines and no more.
  EXPECT_EQ(render_capture_history(store),
            "{\n  \"schemaVersion\": 3,\n  \"entries\": [\n    {\n      \"id\": \"id-/a.png\",\n"
            "      \"path\": \"/a.png\",\n      \"fileName\": \"a.png\",\n"
            "      \"createdAt\": \"2026-01-01T00:00:00+00:00\",\n      \"filetype\": \"image/png\"\n    }\n  ]\n}");

  store.entries.push_back(std::make_shared<const CaptureEntry>(full_entry()));
  const std::string text = render_capture_history(store);
  EXPECT_NE(text.find(R"("path": "/home/u/Bilder/Ä \"quoted\"\\\n\u0001.png")"), std::string::npos) << text;
  EXPECT_NE(text.find("\"sizeBytes\": 18446744073709551615,"), std::string::npos);
  EXPECT_NE(text.find("\"downloadedFromCloud\": false,"), std::string::npos);
  // The import's mark comes last, after the fields an older reader knows.
  EXPECT_NE(text.find("\"thumbnailDataUrl\": \"data:image/jpeg;base64,AA==\",\n      \"importedFromBackup\": true\n    }"),
            std::string::npos)
      << text;
  // The same text as an ordered, indented dump of the same members.
  auto again = parse_capture_history(text);
  ASSERT_TRUE(again.ok()) << again.error().message();
  ASSERT_EQ(again->entries.size(), 2u);
  EXPECT_EQ(*again->entries[1], full_entry());
  // ordered_json keeps the order of the members and dump(2) indents by two blanks, so equality
  // ties the whole text, escapes included, to what the library would write.
  EXPECT_EQ(nlohmann::ordered_json::parse(text).dump(2), text);
}

TEST(CaptureHistoryWriter, text_that_is_not_utf8_is_written_readable) {
  CaptureHistoryStore store;
  store.entries.push_back(std::make_shared<const CaptureEntry>(entry_for("/p/\xFF.png")));
  // The byte FF cannot occur in UTF-8, and the reader refuses such a string. The writer therefore
  // puts U+FFFD, the bytes EF BF BD, in its place; the history loads, but the path read back no
  // longer names the same file.
  auto again = parse_capture_history(render_capture_history(store));
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->entries[0]->path, "/p/\xEF\xBF\xBD.png");
}

// Every prefix of a valid file is refused with a JSON error, and the file a load
// refuses stays byte for byte as it was.
TEST(CaptureHistoryStoreFile, a_file_cut_anywhere_fails_cleanly_and_stays_untouched) {
  CaptureHistoryStore store;
  store.entries.push_back(std::make_shared<const CaptureEntry>(full_entry()));
  store.entries.push_back(std::make_shared<const CaptureEntry>(entry_for("/b.png")));
  const std::string text = render_capture_history(store);
  // The last prefix lacks just the closing brace, so no cut gives a complete document, and cut 0
  // is the empty text.
  for (std::size_t cut = 0; cut < text.size(); ++cut) {
    auto parsed = parse_capture_history(std::string_view(text).substr(0, cut));
    ASSERT_FALSE(parsed.ok()) << "cut at " << cut;
    ASSERT_EQ(parsed.error().kind(), AppError::Kind::Json) << cut;
  }
  TempDir dir;
  const auto file = dir.write(kCaptureHistoryFileName, text.substr(0, text.size() / 2));
  // Compared as well as the bytes, since a rewrite with the same content would show only in the
  // time.
  const auto before = fs::last_write_time(file);
  auto opened = open_capture_history(file);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(read_all(file), text.substr(0, text.size() / 2));
  EXPECT_EQ(fs::last_write_time(file), before);
}

TEST(CaptureHistoryStoreFile, load_gives_prod_to_entries_without_a_tier) {
  TempDir dir;
  const auto file = dir.write(kCaptureHistoryFileName, store_with(kEntry));
  auto loaded = load_capture_history(file);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->entries[0]->runtimeTier, "prod");
}

TEST(CaptureHistoryStoreFile, what_is_not_a_regular_file_is_refused_without_blocking) {
  TempDir dir;
  const auto fifo = dir.path() / kCaptureHistoryFileName;
  // Opening a FIFO for reading normally waits for a writer, and none comes here: if the reader
  // blocked, this test would hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(open_capture_history(fifo).ok());
  const auto folder = dir.path() / "folder";
  fs::create_directory(folder);
  auto refused = open_capture_history(folder);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), AppError::Kind::Io);
}

TEST(CaptureHistoryStoreFile, migrates_the_first_legacy_file_once) {
  TempDir dir;
  const auto config = dir.path() / "config";
  const char* old_config = std::getenv("XDG_CONFIG_HOME");
  // Copied, because setenv may overwrite what getenv pointed to. The pointer itself is used later
  // just to tell an unset variable from an empty one.
  const std::string saved = old_config ? old_config : "";
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  ::unsetenv("PROGRAMDATA");
  const auto target = dir.path() / "data" / kCaptureHistoryFileName;

  auto empty = open_capture_history(target);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->schemaVersion, 6u);
  EXPECT_TRUE(empty->entries.empty());
  EXPECT_FALSE(fs::exists(target));  // nothing written until the first change

  fs::create_directories(config / "pixtrove.app");
  fs::create_directories(config / "pixtrove");
  std::ofstream(config / "pixtrove.app" / "capture-history.json") << store_with(kEntry);
  // Two legacy files now exist and one is taken: version 4 from the pixtrove folder. Nothing of
  // the other is merged, which is why the entry of kEntry is missing from the target. The migrated
  // text is rendered anew, not copied, as its layout shows.
  std::ofstream(config / "pixtrove" / "pixtrove-capture-history.json") << R"({"schemaVersion":4})";
  auto migrated = open_capture_history(target);
  ASSERT_TRUE(migrated.ok());
  EXPECT_EQ(migrated->schemaVersion, 4u);  // the first candidate wins
  EXPECT_EQ(read_all(target), "{\n  \"schemaVersion\": 4,\n  \"entries\": []\n}");
  EXPECT_TRUE(fs::exists(config / "pixtrove" / "pixtrove-capture-history.json"));

  std::ofstream(config / "pixtrove" / "pixtrove-capture-history.json") << "broken";
  EXPECT_TRUE(open_capture_history(target).ok());  // the store's own file now
  fs::remove(target);
  // With the target gone the legacy files are looked at again. The good file in pixtrove.app does
  // not step in for the broken first one.
  EXPECT_FALSE(open_capture_history(target).ok());  // a broken legacy file stops the start too

  if (old_config) ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else ::unsetenv("XDG_CONFIG_HOME");
}

TEST(CaptureHistoryEntries, new_entry_fields_and_time_form) {
  const CaptureEntry e = new_capture_entry("/home/u/Shot.PNG", "monitor");
  // The form of a random UUID: 4 as the version digit, and 8, 9, a or b where the variant stands.
  EXPECT_TRUE(std::regex_match(e.id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << e.id;
  EXPECT_NE(new_capture_entry("/x", "region").id, e.id);
  EXPECT_EQ(e.fileName, "Shot.PNG");
  EXPECT_EQ(e.filetype, "image/png");
  EXPECT_EQ(e.captureKind, "monitor");
  EXPECT_EQ(e.source, "local");
  EXPECT_EQ(e.runtimeTier, "prod");
  // Tests presence and not truth: an optional holding false would count here too.
  EXPECT_FALSE(e.sizeBytes || e.thumbnailDataUrl || e.cloudShortId || e.downloadedFromCloud);
  // The fraction of a second may be absent or have 3, 6 or 9 digits; the zone is spelled +00:00
  // and not Z.
  EXPECT_TRUE(std::regex_match(e.createdAt,
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)")))
      << e.createdAt;
  // These paths have no last component that could serve as a name, so the path itself becomes the
  // file name, even the empty one.
  for (const char* rootless : {"/", "", "/a/.."}) EXPECT_EQ(new_capture_entry(rootless, "region").fileName, rootless);
}

TEST(CaptureHistoryEntries, json_value_conversions) {
  const nlohmann::json required = capture_entry_to_json(entry_for("/a.png"));
  EXPECT_EQ(required.size(), 5u);
  const nlohmann::json full = capture_entry_to_json(full_entry());
  EXPECT_EQ(full.size(), 18u);
  EXPECT_TRUE(full["sizeBytes"].is_number_unsigned());
  EXPECT_TRUE(full["downloadedFromCloud"].is_boolean());
  EXPECT_EQ(full["importedFromBackup"], true);

  auto back = capture_entry_from_json(nlohmann::json::array({full, required}));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->at(0), full_entry());
  EXPECT_FALSE(back->at(1).runtimeTier.has_value());  // imports keep their missing tier
  EXPECT_FALSE(capture_entry_from_json(nlohmann::json::object()).ok());
  auto wrong = capture_entry_from_json(nlohmann::json::array({1}));
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.error().message().find("struct CaptureEntry"), std::string::npos);

  EXPECT_EQ(capture_history_store_field_id("schemaVersion"), 0);
  EXPECT_EQ(capture_history_store_field_id("entries"), 1);
  EXPECT_EQ(capture_history_store_field_id("Entries"), 2);
}

TEST(CaptureHistoryAdd, replaces_the_same_path_caps_at_500_and_announces) {
  TempDir dir;
  const auto file = dir.path() / "gone" / kCaptureHistoryFileName;
  use_history_in(file);
  int announced = 0;
  ScopedListener announcements("capture-history-updated", [&](const std::string& payload) {
    EXPECT_EQ(payload, "null");
    ++announced;
  });
  // Entries 0 to 500 are 501 paths, so 0 falls out. Adding /p/500.png again replaces it and drops
  // nothing. /P/500.png differs in case, counts as a new path and pushes out 1. That leaves
  // /p/2.png as the last of 500, after 501 + 1 + 1 = 503 announcements.
  for (int i = 0; i < 501; ++i) ASSERT_TRUE(add_capture_entry(entry_for("/p/" + std::to_string(i) + ".png")));
  ASSERT_TRUE(add_capture_entry(entry_for("/p/500.png")));
  ASSERT_TRUE(add_capture_entry(entry_for("/P/500.png")));
  announcements.stop();
  EXPECT_EQ(announced, 503);
  const auto store = app_state().history_entries.get();
  ASSERT_EQ(store.entries.size(), 500u);
  EXPECT_EQ(store.entries[0]->path, "/P/500.png");
  EXPECT_EQ(store.entries[1]->path, "/p/500.png");
  EXPECT_EQ(store.entries[2]->path, "/p/499.png");
  EXPECT_EQ(store.entries.back()->path, "/p/2.png");  // 0 and 1 dropped as the oldest
  auto on_disk = load_capture_history(file);
  ASSERT_TRUE(on_disk.ok());
  EXPECT_EQ(on_disk->entries.size(), 500u);
  EXPECT_EQ(on_disk->entries[0]->path, "/P/500.png");
}

// add_capture_entry stays quiet on a failed save (the recording save and the cloud
// download report the error instead); a saved screenshot still announces its entry,
// which is in memory and listed, so the library shows it.
TEST(CaptureHistoryAdd, a_failed_save_keeps_the_change_in_memory_and_only_the_image_save_announces_it) {
  TempDir dir;
  // A regular file in the place of a folder makes the save fail for root too, which missing write
  // permission would not.
  const auto blocker = dir.write("file", "");
  use_history_in(blocker / kCaptureHistoryFileName);  // its folder cannot be made
  int announced = 0;
  ScopedListener announcements("capture-history-updated", [&](const std::string&) { ++announced; });
  EXPECT_FALSE(add_capture_entry(entry_for("/a.png")).ok());
  EXPECT_EQ(announced, 0);
  EXPECT_EQ(app_state().history_entries.get().entries.size(), 1u);

  // The save fails here as well, but this road announces all the same, so the count over both
  // calls is 1 and not 0 or 2.
  record_capture_in_history((dir.path() / "shot.png").string(), "region", 3);
  announcements.stop();
  EXPECT_EQ(announced, 1);
  const auto entries = app_state().history_entries.get().entries;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries.front()->path, (dir.path() / "shot.png").string());
}

// Writers racing each other: the file ends with the last state in memory.
TEST(CaptureHistoryAdd, concurrent_writers_leave_the_last_state_on_disk) {
  TempDir dir;
  const auto file = dir.path() / kCaptureHistoryFileName;
  use_history_in(file);
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([t] {
      // 8 writers with 40 paths each give 320 entries, below the cap of 500, so a missing one is a
      // lost update and not an old entry dropped.
      for (int i = 0; i < 40; ++i) (void)add_capture_entry(entry_for("/w/" + std::to_string(t) + "-" + std::to_string(i)));
    });
  }
  for (auto& w : writers) w.join();
  auto on_disk = load_capture_history(file);
  ASSERT_TRUE(on_disk.ok());
  const auto in_memory = app_state().history_entries.get();
  ASSERT_EQ(on_disk->entries.size(), 320u);
  // The order depends on how the threads ran, so the file is compared with memory and not with a
  // fixed list. An older snapshot saved last would differ.
  for (std::size_t i = 0; i < in_memory.entries.size(); ++i) EXPECT_EQ(on_disk->entries[i]->path, in_memory.entries[i]->path);
}

// A writer killed at random moments never leaves a file that does not load.
TEST(CaptureHistoryStoreFile, a_save_killed_at_any_moment_leaves_a_readable_file) {
  TempDir dir;
  const auto file = dir.path() / "data" / kCaptureHistoryFileName;
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay_us(0, 20000);
  for (int run = 0; run < 150; ++run) {
    // Without this, a file left from the run before could pass for this child's.
    fs::remove(file);
    int first_save[2];
    ASSERT_EQ(::pipe(first_save), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child saves until it is killed and otherwise leaves by _exit alone, so it never returns
    // into the test runner copied by fork.
    if (child == 0) {
      ::close(first_save[0]);
      CaptureHistoryStore store;
      for (unsigned n = 0;; ++n) {
        store.schemaVersion = n;
        CaptureEntry e = entry_for("/p/" + std::to_string(n));
        e.thumbnailDataUrl = std::string(4096 + n % 8192, 'x');
        // The count follows from the version, so the parent can check that both belong to the same
        // save: version 25 goes with 1 + 25 % 20 = 6 entries. Thumbnails of 4096 to 12287 bytes
        // make the writes differ in size.
        store.entries.assign(1 + n % 20, std::make_shared<const CaptureEntry>(e));
        if (!save_capture_history(file, store)) ::_exit(1);
        // Killed only after a first save, so a slow start on a loaded machine still leaves a file to check.
        if (n == 0 && (::write(first_save[1], "s", 1) != 1 || ::close(first_save[1]) != 0)) ::_exit(1);
      }
    }
    ::close(first_save[1]);
    char saved = 0;
    // The parent has closed its own writing end, so if the child dies before its first save, read
    // returns 0 instead of waiting for ever.
    ASSERT_EQ(::read(first_save[0], &saved, 1), 1) << "the saver ended before its first save";
    ::close(first_save[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child whose save failed has left with _exit(1) and is caught here, not mistaken for one
    // killed in time.
    ASSERT_TRUE(WIFSIGNALED(status));
    auto loaded = load_capture_history(file);
    ASSERT_TRUE(loaded.ok()) << "run " << run << ": " << loaded.error().message();
    ASSERT_EQ(loaded->entries.size(), 1 + loaded->schemaVersion % 20);
  }
}

// A history of exactly the reader's size is written and loads again; one byte more is
// never written, so no start finds a history it refuses.
TEST(CaptureHistoryStoreFile, the_writer_stops_where_the_reader_does) {
  TempDir dir;
  const auto file = dir.path() / kCaptureHistoryFileName;
  CaptureHistoryStore store;
  CaptureEntry entry = entry_for("/p/a.png");
  entry.thumbnailDataUrl = "";
  store.entries.push_back(std::make_shared<const CaptureEntry>(entry));
  // The size with an empty thumbnail, its name and quotes included. The letter A needs no
  // escaping, so each one adds a single byte and the difference to the limit is the exact length
  // to fill.
  const std::size_t frame = render_capture_history(store).size();
  entry.thumbnailDataUrl = std::string(kCaptureHistoryMaxFileBytes - frame, 'A');
  store.entries[0] = std::make_shared<const CaptureEntry>(entry);
  ASSERT_EQ(render_capture_history(store).size(), kCaptureHistoryMaxFileBytes);
  ASSERT_TRUE(save_capture_history(file, store).ok());
  auto loaded = load_capture_history(file);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->entries[0]->thumbnailDataUrl->size(), kCaptureHistoryMaxFileBytes - frame);

  entry.thumbnailDataUrl->push_back('A');
  store.entries[0] = std::make_shared<const CaptureEntry>(entry);
  const auto before = fs::file_size(file);
  auto refused = save_capture_history(file, store);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("loads again"), std::string::npos);
  EXPECT_EQ(fs::file_size(file), before);
}

// Thumbnails go first, the oldest entries' first, and only as many as the bound needs;
// a history too large without any is an error.
TEST(CaptureHistoryStoreFile, fitting_drops_the_oldest_thumbnails_first) {
  CaptureHistoryStore store;
  for (int i = 0; i < 4; ++i) {
    CaptureEntry e = entry_for("/p/" + std::to_string(i) + ".png");
    e.thumbnailDataUrl = std::string(1000, 'T');
    store.entries.push_back(std::make_shared<const CaptureEntry>(e));
  }
  const std::uint64_t full = render_capture_history(store).size();
  struct Case {
    // A dropped thumbnail is counted as the 1000 bytes of its text, without the 30 of its field
    // name and layout. So full - 1000 takes one drop, full - 1001 takes two although one would
    // free 1030, and full - 3500 takes all four.
    std::uint64_t limit;
    std::size_t dropped;
  } cases[] = {{full, 0}, {full - 1, 1}, {full - 1000, 1}, {full - 1001, 2}, {full - 3500, 4}};
  for (const auto& c : cases) {
    CaptureHistoryStore copy = store;
    auto fitted = fit_capture_history(copy, c.limit);
    ASSERT_TRUE(fitted.ok()) << c.limit;
    EXPECT_EQ(*fitted, c.dropped) << c.limit;
    EXPECT_LE(render_capture_history(copy).size(), c.limit);
    for (std::size_t i = 0; i < copy.entries.size(); ++i) {
      // Entries run from newest to oldest, so the dropped ones are at the end: with 1 dropped of
      // 4, entries 0 to 2 keep their thumbnail.
      EXPECT_EQ(copy.entries[i]->thumbnailDataUrl.has_value(), i + c.dropped < copy.entries.size()) << c.limit << " " << i;
    }
  }
  CaptureHistoryStore bare = store;
  ASSERT_TRUE(fit_capture_history(bare, 0u - 1ull).ok());
  for (auto& e : bare.entries) {
    // The entries are shared and const, so a changed one is a new object put in the place of the
    // old; store keeps its own.
    auto without = std::make_shared<CaptureEntry>(*e);
    without->thumbnailDataUrl.reset();
    e = without;
  }
  const std::uint64_t smallest = render_capture_history(bare).size();
  CaptureHistoryStore copy = store;
  // Here the real size decides: four drops count as 4000 bytes, while this limit lies 4 x 1030 =
  // 4120 below full, and the store still fits exactly. With one byte less there is nothing left to
  // drop.
  EXPECT_EQ(*fit_capture_history(copy, smallest), 4u);
  copy = store;
  EXPECT_FALSE(fit_capture_history(copy, smallest - 1).ok());
  // The copies share their entries with store, so this shows that fitting replaced entries and did
  // not edit them.
  EXPECT_EQ(store.entries[3]->thumbnailDataUrl->size(), 1000u);
}
