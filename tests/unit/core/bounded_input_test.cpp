#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/bounded_file.h"
#include "core/bounded_json.h"
#include "unit/temp_dir.h"

namespace fs = std::filesystem;
using namespace pixtrove;
using pixtrove::testing::TempDir;

namespace {

std::string nested(std::size_t depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

}  // namespace

TEST(BoundedFile, ReadsARegularFileWithinItsCap) {
  TempDir dir;
  auto file = dir.write("a.json", "{\"x\":1}");
  auto read = read_bounded_regular_file(file, 7);
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(*read, "{\"x\":1}");
}

TEST(BoundedFile, RefusesWhatIsNotARegularFileWithoutBlocking) {
  TempDir dir;
  auto fifo = dir.path() / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto zero = dir.path() / "zero.json";
  fs::create_symlink("/dev/zero", zero);
  fs::create_directory(dir.path() / "folder.json");
  struct Case {
    fs::path path;
    const char* text;
  } cases[] = {
      {fifo, "not a regular file"},
      {zero, "not a regular file"},
      {dir.path() / "folder.json", "Is a directory"},
  };
  for (const auto& c : cases) {
    auto read = read_bounded_regular_file(c.path, 1 << 20);
    ASSERT_FALSE(read.ok()) << c.path;
    EXPECT_EQ(read.error().message(), "IO error: " + c.path.string() + ": " + c.text);
  }
}

TEST(BoundedFile, RefusesAFileOverItsCapNamingIt) {
  TempDir dir;
  auto file = dir.write("big.json", std::string(101, 'x'));
  auto read = read_bounded_regular_file(file, 100);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message(), "IO error: " + file.string() + ": file is larger than 100 bytes");
  EXPECT_TRUE(read_bounded_regular_file(file, 101).ok());
}

TEST(BoundedFile, GivesTheFirstBytesOfALongerFileWhenAsked) {
  TempDir dir;
  auto file = dir.write("big.bin", std::string(70'000, 'x') + "end");
  const BoundedReadOptions first{.max_bytes = 4, .first_bytes_only = true};
  EXPECT_EQ(read_bounded_regular_file(file, first).value_or(""), "xxxx");
  EXPECT_EQ(read_bounded_regular_file(dir.write("short", "ab"), first).value_or(""), "ab");
  auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto refused = read_bounded_regular_file(fifo, first);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "IO error: " + fifo.string() + ": not a regular file");
}

TEST(BoundedFile, TellsAMissingFileFromOtherErrors) {
  TempDir dir;
  auto missing = read_bounded_regular_file_if_present(dir.path() / "none.json", {.max_bytes = 10});
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());

  auto plain = read_bounded_regular_file(dir.path() / "none.json", 10);
  ASSERT_FALSE(plain.ok());
  EXPECT_NE(plain.error().message().find("none.json: No such file or directory"), std::string::npos);

  auto present = read_bounded_regular_file_if_present(dir.write("a", "1"), {.max_bytes = 10});
  ASSERT_TRUE(present.ok());
  EXPECT_EQ(present->value(), "1");
}

TEST(BoundedFile, RefusesALinkOnlyWhenAsked) {
  TempDir dir;
  auto target = dir.write("target", "data");
  auto link = dir.path() / "link";
  fs::create_symlink(target, link);
  EXPECT_EQ(read_bounded_regular_file(link, 10).value_or(""), "data");
  auto refused = read_bounded_regular_file(link, {.max_bytes = 10, .no_follow = true});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "IO error: " + link.string() + ": is a symbolic link");
}

TEST(BoundedJson, ParsesWithinTheCapAndRefusesDeeper) {
  EXPECT_TRUE(parse_json_bounded(nested(64), 64).ok());
  EXPECT_TRUE(parse_json_bounded("{\"a\":{\"b\":[1]}}", 3).ok());
  EXPECT_TRUE(parse_json_bounded("42", 0).ok());
  auto deep = parse_json_bounded(nested(65), 64);
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().message(), "JSON error: nesting deeper than 64 levels");
  EXPECT_FALSE(parse_json_bounded("{\"a\":{\"b\":[1]}}", 2).ok());
}

TEST(BoundedJson, RefusesHugeNestingWithoutOverflowingTheStack) {
  // Deep enough to overflow any recursive walk; an unclosed one too.
  for (const std::string& text : {nested(1'000'000), std::string(1'000'000, '['), nested(500'000, '{', '}')}) {
    auto parsed = parse_ordered_json_bounded(text, 256);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().message(), "JSON error: nesting deeper than 256 levels");
  }
}

TEST(BoundedJson, BracketsInsideStringsDoNotCount) {
  const std::string text = R"({"a":"[[[[{{{{\"[[[[","b":["\\",["]]]]"]]})";
  auto parsed = parse_json_bounded(text, 3);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_EQ((*parsed)["a"], "[[[[{{{{\"[[[[");
  EXPECT_FALSE(parse_json_bounded(text, 2).ok());  // object, list, list
}

TEST(BoundedJson, ParseErrorsKeepTheParsersTextWithoutItsTag) {
  auto parsed = parse_json_bounded("{\"a\":", 8);
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().message().rfind("JSON error: parse error at line 1, column 6: syntax error", 0), 0u)
      << parsed.error().message();
}

// What the parser read last may be a user's content (a base64 image cut short, whole):
// the error says where and why it stopped, and quotes none of it.
TEST(BoundedJson, ParseErrorsSayWhereAndWhyWithoutTheInput) {
  const struct {
    std::string text;
    const char* message;
  } cases[] = {
      {R"({"thumbnailDataUrl":"data:image/png;base64,SECRETiVBORw0KGgo)",
       "parse error at line 1, column 61: syntax error while parsing value - invalid string: missing closing quote "
       "(byte 61)"},
      {"{\n  \"a\": \"SECRET\\u00\"}",
       "parse error at line 2, column 19: syntax error while parsing value - invalid string: '\\u' must be "
       "followed by 4 hex digits (byte 21)"},
      {"[\"SECRET\x01\"]",
       "parse error at line 1, column 9: syntax error while parsing value - invalid string: control character "
       "U+0001 (SOH) must be escaped to \\u0001 (byte 9)"},
      {"[\"SECRET\xFF\"]",
       "parse error at line 1, column 9: syntax error while parsing value - invalid string: ill-formed UTF-8 byte "
       "(byte 9)"},
      {"[tSECRET]", "parse error at line 1, column 3: syntax error while parsing value - invalid literal (byte 3)"},
      // What the parser expected, said after the quote, stays.
      {"{\"SECRET\\u00\":1}",
       "parse error at line 1, column 13: syntax error while parsing object key - invalid string: '\\u' must be "
       "followed by 4 hex digits; expected string literal (byte 13)"},
      {"[1e999]", "number overflow"},
      // No input in the message: kept whole, what was expected too.
      {R"({"a" "SECRET"})",
       "parse error at line 1, column 13: syntax error while parsing object separator - unexpected string literal; "
       "expected ':' (byte 13)"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json_bounded(c.text, 8);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error().message(), std::string("JSON error: ") + c.message) << c.text;
    EXPECT_EQ(parsed.error().message().find("SECRET"), std::string::npos) << parsed.error().message();
  }
}

TEST(BoundedJson, OrderedVariantKeepsKeyOrder) {
  auto parsed = parse_ordered_json_bounded(R"({"z":1,"a":2})", 4);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->dump(), R"({"z":1,"a":2})");
}
