/*
 * Checks how patterns and settings become a capture's file name and folder: token expansion,
 * cleaning into a single path component, then the choice of folder. Most tests pass in the fixed
 * instant from march_5, so their results can be written out literally. Random tokens are checked
 * by shape, length and difference instead. capture_save_dir_for is handed its pictures folder and
 * instant, while the last test goes through the functions that work on the real disk.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "services/capture/capture_naming.h"

using namespace std::chrono;
using pixtrove::CaptureInstant;
using pixtrove::SaveFolderRule;
using pixtrove::capture_save_dir_for;
using pixtrove::expand_file_name_pattern;
using pixtrove::sanitize_file_name;

namespace {

// 5 March 2025, 09:05:03.007 UTC, seen from a zone `offset` seconds east of UTC.
CaptureInstant march_5(int offset = 0) {
  // The offset leaves the UTC instant alone and changes only how local fields are read from it.
  return {sys_days{2025y / March / 5} + 9h + 5min + 3s + 7ms, offset};
}

const std::regex kHex("[0-9a-f]+");

}  // namespace

TEST(CaptureNaming, time_tokens_expand_in_local_time) {
  // An unknown token stays as written, and case matters: %Y is not %y. A doubled percent sign is
  // no escape, so in "%%y" the first stays literal and the rest expands, giving "%2025".
  struct Case {
    const char* pattern;
    const char* expected;
  } cases[] = {
      {"Screenshot_%y-%mo-%d_%h-%mi-%s", "Screenshot_2025-03-05_09-05-03"},
      {"%ms", "007"},
      {"%s.%ms", "03.007"},
      {"%unix", "1741165503"},
      {"%%y", "%2025"},
      {"%Y %RA %%", "%Y %RA %%"},
      {"%y%y", "20252025"},
      {"plain", "plain"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_file_name_pattern(c.pattern, march_5()), c.expected) << c.pattern;
}

TEST(CaptureNaming, unix_time_ignores_the_zone_but_fields_follow_it) {
  // 09:05 UTC is 23:05 the day before at UTC-10 and 10:05 at UTC+1.
  EXPECT_EQ(expand_file_name_pattern("%d %h:%mi %unix", march_5(-10 * 3600)), "04 23:05 1741165503");
  EXPECT_EQ(expand_file_name_pattern("%d %h:%mi %unix", march_5(3600)), "05 10:05 1741165503");
  // Half past midnight UTC is 23:30 the day before at an hour west, so year, month, day and hour
  // all have to roll back together. Only the utc part of this value is used.
  const CaptureInstant new_year{sys_days{2025y / January / 1} + 30min, 0};
  EXPECT_EQ(expand_file_name_pattern("%y-%mo-%d %h", CaptureInstant{new_year.utc, -3600}), "2024-12-31 23");
}

TEST(CaptureNaming, guid_tokens_are_each_a_fresh_uuid) {
  const std::string out = expand_file_name_pattern("%guid|%guid", march_5());
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  // Two UUIDs of 36 characters and the bar between them; the bar is at index 36, so the second
  // starts at 37.
  ASSERT_EQ(out.size(), 73u);
  const std::string a = out.substr(0, 36), b = out.substr(37);
  EXPECT_TRUE(std::regex_match(a, uuid)) << a;
  EXPECT_TRUE(std::regex_match(b, uuid)) << b;
  EXPECT_NE(a, b);
}

TEST(CaptureNaming, random_token_lengths_and_counts) {
  // A number that parses is held to 1 through 64, so 0 gives 1 and 65 gives 64. Anything that does
  // not parse gives the default 8, including a negative, a leading space and a number too large to
  // hold. Without a closing brace the token ends at %ra and "{3" stays as text. In "%ra{%d}" the
  // day expands first, to "05", which then counts as 5.
  struct Case {
    const char* pattern;
    std::size_t digits;
    const char* rest;  // what remains after the digits
  } cases[] = {
      {"%ra", 8, ""},          {"%ra{0}", 1, ""},     {"%ra{64}", 64, ""},
      {"%ra{65}", 64, ""},     {"%ra{999999}", 64, ""}, {"%ra{+5}", 5, ""},
      {"%ra{-5}", 8, ""},      {"%ra{}", 8, ""},      {"%ra{ 5}", 8, ""},
      {"%ra{x}", 8, ""},       {"%ra{+}", 8, ""},     {"%ra{99999999999999999999999}", 8, ""},
      {"%ra{3", 8, "{3"},      {"%ra{2}}", 2, "}"},   {"%ra{%d}", 5, ""},
  };
  for (const auto& c : cases) {
    const std::string out = expand_file_name_pattern(c.pattern, march_5());
    // Must be fatal: substr throws when its start lies beyond the end of the string.
    ASSERT_GE(out.size(), c.digits) << c.pattern;
    EXPECT_TRUE(std::regex_match(out.substr(0, c.digits), kHex)) << c.pattern << " -> " << out;
    EXPECT_EQ(out.substr(c.digits), c.rest) << c.pattern << " -> " << out;
  }
}

TEST(CaptureNaming, long_random_runs_are_cut_from_uuids) {
  const std::string out = expand_file_name_pattern("%ra{40}", march_5());
  ASSERT_EQ(out.size(), 40u);
  // Without hyphens a UUID has 32 digits, with the version 4 at index 12 and the variant at 16.
  // Forty digits therefore take one whole UUID and 8 digits of another.
  EXPECT_EQ(out[12], '4');
  EXPECT_NE(std::string("89ab").find(out[16]), std::string::npos);
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) seen.insert(expand_file_name_pattern("%ra", march_5()));
  // Eight hex digits give about 4.3 billion values, so a chance repeat among 20 draws is
  // negligible.
  EXPECT_EQ(seen.size(), 20u);
}

TEST(CaptureNaming, inserted_digits_never_form_a_new_token) {
  // "%r" before a random run starting with 'a' must stay literal text.
  for (int i = 0; i < 64; ++i) {
    // If the result were scanned again, a digit 'a' would complete "%ra" and grow into eight
    // digits, failing the length of 3. One digit in sixteen is an 'a', so 64 rounds meet one about
    // 98 times in 100.
    const std::string out = expand_file_name_pattern("%r%ra{1}", march_5());
    ASSERT_EQ(out.size(), 3u) << out;
    EXPECT_EQ(out.substr(0, 2), "%r");
  }
}

TEST(CaptureNaming, sanitize_makes_one_safe_component) {
  struct Case {
    // A std::string rather than a char pointer, so that the case with an embedded zero byte keeps
    // all three bytes. Runs of whitespace, Unicode spaces and U+0085 included, shrink to one space
    // and are trimmed at the ends; separators and other control characters become "_". Names that
    // come out empty, "." or ".." turn into "capture", while "..." is an ordinary name and stays.
    std::string in;
    std::string out;
  } cases[] = {
      {"  a:b?c   d\te  ", "a_b_c d e"},
      {"a\\b/c*d\"e<f>g|h", "a_b_c_d_e_f_g_h"},
      {"", "capture"},
      {" \t\n\u00a0\u3000", "capture"},
      {"x\u00a0\u2003y", "x y"},
      {"...", "..."},
      {"CON", "CON"},
      {".", "capture"},
      {"..", "capture"},
      {" .. ", "capture"},
      {"../../etc", ".._.._etc"},
      {std::string("a\0b", 3), "a_b"},
      {"a\x1b[31mb\x7f", "a_[31mb_"},
      {"a\u0085b", "a b"},
      {"caf\u00e9 \u65e5\u672c", "caf\u00e9 \u65e5\u672c"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_file_name(c.in), c.out) << c.in;
}

TEST(CaptureNaming, save_folder_rules) {
  const std::filesystem::path pics = "/home/u/Pictures";
  struct Case {
    // The first flag turns the custom folder on, the second the subfolder. A blank custom path
    // falls back to the pictures folder, and a blank pattern adds no subfolder. A pattern makes
    // one level at most: "%y/%mo" gives 2025_03, not 2025/03.
    SaveFolderRule rule;
    std::string expected;
  } cases[] = {
      {{false, "/data/shots", false, ""}, "/home/u/Pictures"},
      {{true, "/data/shots", false, ""}, "/data/shots"},
      {{true, "  /data/shots \t", false, ""}, "/data/shots"},
      {{true, "   ", false, ""}, "/home/u/Pictures"},
      {{true, "/data/shots", true, "%y-%mo-%d"}, "/data/shots/2025-03-05"},
      {{false, "", true, "  %y-%mo  "}, "/home/u/Pictures/2025-03"},
      {{false, "", true, "%y\\%mo"}, "/home/u/Pictures/2025_03"},
      {{false, "", true, "%y/%mo"}, "/home/u/Pictures/2025_03"},
      {{false, "", true, ".."}, "/home/u/Pictures/capture"},
      {{false, "", true, "   "}, "/home/u/Pictures"},
      {{false, "", false, "%y"}, "/home/u/Pictures"},
  };
  for (const auto& c : cases) {
    auto dir = capture_save_dir_for(c.rule, pics, march_5());
    ASSERT_TRUE(dir.ok());
    EXPECT_EQ(dir->string(), c.expected) << c.rule.custom_save_path << " / " << c.rule.subfolder_pattern;
  }
}

TEST(CaptureNaming, missing_pictures_folder_is_an_error_unless_a_custom_folder_is_set) {
  // The path "/x" is given but its flag is off, so it cannot stand in for the absent pictures
  // folder.
  auto none = capture_save_dir_for({false, "/x", false, ""}, std::nullopt, march_5());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "No Pictures dir");
  EXPECT_TRUE(capture_save_dir_for({true, "/x", false, ""}, std::nullopt, march_5()).ok());
}

TEST(CaptureNaming, resolving_creates_the_folder_or_reports_the_io_error) {
  // The random name keeps runs at the same time out of each other's folders.
  const auto root = std::filesystem::temp_directory_path() / ("naming-" + pixtrove::random_uuid_v4());
  std::filesystem::create_directories(root);
  // Neither a nor b exists yet, so several levels have to be created in one call. No instant is
  // passed in, so the year in the name cannot be written out as a literal.
  auto made = pixtrove::resolve_capture_save_dir({true, (root / "a" / "b").string(), true, "%y"});
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_TRUE(std::filesystem::is_directory(made->folder));
  EXPECT_EQ(made->folder.parent_path(), root / "a" / "b");
  // The instant handed back is the one the folder name was made from.
  EXPECT_EQ(made->folder.filename().string(), expand_file_name_pattern("%y", made->instant));

  // A regular file where a parent folder is needed makes creation fail for root as well, which
  // taking away permissions would not.
  std::ofstream(root / "file") << "x";
  auto blocked = pixtrove::effective_save_folder({true, (root / "file" / "sub").string(), false, ""});
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().message().rfind("IO error: ", 0), 0u) << blocked.error().message();
  std::filesystem::remove_all(root);
}
