/*
 * Checks how locale bundles are found, named and loaded from a folder, how the system's language
 * preferences become a locale code, and how placeholders are filled. The folder tests each write
 * their own files into a fresh TempDir and compare the answer with parsed JSON or an exact error
 * message, so they share nothing. The environment test instead changes variables of the whole
 * process and unsets them at its end. The last two tests work on plain values alone.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

#include "services/settings/locales.h"
#include "unit/temp_dir.h"

using nlohmann::json;
using pixtrove::testing::TempDir;

TEST(LocaleListing, lists_bundles_with_their_meta_sorted_by_code) {
  TempDir dir;
  dir.write("de.json", R"({"meta":{"nativeName":"Deutsch","englishName":"German","flagRegion":"de"},"a":{"b":"c"}})");
  // An empty nativeName is a given value and stays empty, while the number in flagRegion is no
  // text and is listed as null.
  dir.write("en.json", R"({"meta":{"nativeName":"","flagRegion":7}})");
  dir.write("nl.json", R"({"meta":"not an object"})");
  dir.write("pt.json", R"({"nav":{}})");
  dir.write("at.json", R"({"meta":{"flagRegion":"at"}})");
  // Codes keep their case, so this is a second entry beside "de" and needs a file system that
  // tells the two names apart.
  dir.write("DE.json", R"({})");
  // Listed as "x": the ending comes off more than once. The next file, named by the ending alone,
  // leaves the empty code.
  dir.write("x.json.json", R"({})");
  dir.write(".json", R"({})");
  // Valid JSON is enough to be listed, even without an object to hold a meta; the code then serves
  // as the name.
  dir.write("arr.json", R"([1,2])");
  // From here on nothing may appear in the list: text that does not parse, a byte that is not
  // UTF-8, the two reserved names, an ending in capitals, another ending and a folder.
  dir.write("broken.json", "{not json");
  dir.write("latin1.json", "{\"meta\":{\"nativeName\":\"\xE9\"}}");
  dir.write("grammar.json", R"({"locales":{}})");
  dir.write("flag-regions.json", R"({})");
  dir.write("fr.JSON", R"({})");
  dir.write("readme.txt", "x");
  std::filesystem::create_directory(dir.path() / "folder.json");

  auto listed = pixtrove::list_locales(dir.path());
  ASSERT_TRUE(listed.ok());
  // Byte order puts capitals before small letters, hence "", "DE", "arr", "at". Flag regions come
  // out in capitals, as "at" to "AT".
  json expected = json::parse(R"([
    {"code":"","nativeName":"","englishName":null,"flagRegion":null},
    {"code":"DE","nativeName":"DE","englishName":null,"flagRegion":null},
    {"code":"arr","nativeName":"arr","englishName":null,"flagRegion":null},
    {"code":"at","nativeName":"at","englishName":null,"flagRegion":"AT"},
    {"code":"de","nativeName":"Deutsch","englishName":"German","flagRegion":"DE"},
    {"code":"en","nativeName":"","englishName":null,"flagRegion":null},
    {"code":"nl","nativeName":"nl","englishName":null,"flagRegion":null},
    {"code":"pt","nativeName":"pt","englishName":null,"flagRegion":null},
    {"code":"x","nativeName":"x","englishName":null,"flagRegion":null}
  ])");
  // JSON arrays compare element by element, so this checks the order as well as the content.
  EXPECT_EQ(*listed, expected);
}

TEST(LocaleListing, folder_with_only_reserved_files_lists_nothing) {
  TempDir dir;
  dir.write("grammar.json", "{}");
  dir.write("flag-regions.json", "{}");
  auto listed = pixtrove::list_locales(dir.path());
  ASSERT_TRUE(listed.ok());
  // Nothing to list is an empty array, neither null nor an error.
  EXPECT_EQ(*listed, json::array());
}

TEST(LocaleFolder, missing_folder_fails_listing_but_not_grammar) {
  TempDir dir;
  // This path is only composed, never created.
  auto missing = dir.path() / "locales";
  auto listed = pixtrove::list_locales(missing);
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().message(), "Cannot read locales dir: No such file or directory");

  // A grammar that does not exist reads as an empty object, so callers need no special case for
  // it.
  auto grammar = pixtrove::load_grammar(missing);
  ASSERT_TRUE(grammar.ok());
  EXPECT_EQ(*grammar, json::object());

  auto bundle = pixtrove::load_locale(missing, "de");
  ASSERT_FALSE(bundle.ok());
  EXPECT_EQ(bundle.error().message(), "Locale not found: de");
}

TEST(LocaleLoading, answers_the_bundle_or_the_two_failures) {
  TempDir dir;
  dir.write("de.json", R"({"meta":{"code":"de"},"nav":{"x":"y"}})");
  dir.write("arr.json", "[1,2]");
  dir.write("broken.json", "{not json");
  // The lone byte E9 is not valid UTF-8. Such a bundle counts as not found, whereas readable text
  // with broken syntax gives a JSON error.
  dir.write("latin1.json", "{\"a\":\"\xE9\"}");
  auto outside = dir.write("secret.json", R"({"s":1})");
  std::filesystem::create_directory(dir.path() / "sub");

  EXPECT_EQ(*pixtrove::load_locale(dir.path(), "de"), json::parse(R"({"meta":{"code":"de"},"nav":{"x":"y"}})"));
  EXPECT_EQ(*pixtrove::load_locale(dir.path(), "arr"), json::parse("[1,2]"));

  auto broken = pixtrove::load_locale(dir.path(), "broken");
  ASSERT_FALSE(broken.ok());
  // Searching backwards from position 0 can only match at the start, so this tests the prefix and
  // leaves the parser's own wording open.
  EXPECT_EQ(broken.error().message().rfind("JSON error: ", 0), 0u) << broken.error().message();

  struct Case {
    const char* code;
  } not_found[] = {{"fr"}, {"latin1"}, {"../sub/../secret"}, {"sub/x"}, {"..\\secret"}, {"c:secret"}, {"DE"}};
  // The message must repeat the code just as it was asked for, separators and case included.
  for (const auto& c : not_found) {
    auto loaded = pixtrove::load_locale(dir.path(), c.code);
    ASSERT_FALSE(loaded.ok()) << c.code;
    EXPECT_EQ(loaded.error().message(), std::string("Locale not found: ") + c.code);
  }
}

TEST(LocaleLoading, grammar_is_answered_as_it_stands_or_fails) {
  TempDir dir;
  dir.write("grammar.json", R"({"locales":{"de":{"icu":"de_DE"}},"other":[1]})");
  EXPECT_EQ(*pixtrove::load_grammar(dir.path()), json::parse(R"({"locales":{"de":{"icu":"de_DE"}},"other":[1]})"));

  // The same folder now holds other text, so an answer kept from the first load would fail here.
  dir.write("grammar.json", "{oops");
  auto malformed = pixtrove::load_grammar(dir.path());
  ASSERT_FALSE(malformed.ok());
  EXPECT_EQ(malformed.error().message().rfind("JSON error: ", 0), 0u);

  // The file must go first, since a folder cannot be created under a name in use. A grammar that
  // is there but cannot be read is an error, unlike a missing one.
  std::filesystem::remove(dir.path() / "grammar.json");
  std::filesystem::create_directory(dir.path() / "grammar.json");
  auto folder = pixtrove::load_grammar(dir.path());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().message(), "IO error: Is a directory");
}

TEST(AutoLocale, first_preferred_language_decides) {
  struct Case {
    std::vector<std::string> preferred;
    const char* expected;
  } cases[] = {
      {{"de-DE"}, "de"},        {{"pt_BR"}, "pt"},       {{"EN-us"}, "en"},     {{"zh-Hans-CN"}, "en"},
      {{"ja-JP"}, "en"},        {{"ko_KR.UTF-8"}, "en"}, {{}, "en"},            {{"fr_FR.UTF-8", "de"}, "fr"},
      {{"sr_RS@latin"}, "sr"},  {{"nl.UTF-8"}, "nl"},
  };
  // Only the first entry counts: "fr_FR.UTF-8" before "de" gives "fr". The code is what stands
  // before "-", "_", "." or "@", in small letters. The message checks for an empty list because
  // front() on one is undefined.
  for (const auto& c : cases) {
    EXPECT_EQ(pixtrove::auto_locale_from_preferences(c.preferred), c.expected)
        << (c.preferred.empty() ? "(none)" : c.preferred.front());
  }
}

TEST(AutoLocale, reads_the_environment_in_the_c_library_order) {
  struct Case {
    const char* language;
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    const char* expected;
  } cases[] = {
      {"de_AT:en", "fr_FR.UTF-8", nullptr, nullptr, "de"},
      {nullptr, "fr_FR.UTF-8", "it_IT", "es_ES", "fr"},
      {nullptr, nullptr, "it_IT.UTF-8", "es_ES", "it"},
      {nullptr, nullptr, nullptr, "es_ES.UTF-8", "es"},
      {"", "", "", "C.UTF-8", "en"},
      {nullptr, "POSIX", nullptr, "de_DE", "en"},
      {nullptr, nullptr, nullptr, nullptr, "en"},
  };
  // A null pointer removes the variable, while "" sets it to empty; the table needs both, as an
  // empty variable must be passed over like an unset one.
  auto set = [](const char* name, const char* value) {
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  };
  // Each round sets or removes all four variables, so nothing carries over from the case before.
  // In the "POSIX" case LC_ALL settles the answer as English and LANG's "de_DE" is not reached.
  for (const auto& c : cases) {
    set("LANGUAGE", c.language);
    set("LC_ALL", c.lc_all);
    set("LC_MESSAGES", c.lc_messages);
    set("LANG", c.lang);
    EXPECT_EQ(pixtrove::resolve_auto_locale(), c.expected) << (c.language ? c.language : "-") << " "
                                                           << (c.lc_all ? c.lc_all : "-");
  }
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) ::unsetenv(name);
}

// Every window shows the language the main page shows for the same setting: "auto"
// follows the system's language when it has a bundle; a code without a bundle, or a
// malformed one, is English whatever the system speaks.
TEST(InterfaceLocale, follows_the_main_pages_rule) {
  const std::vector<std::string> bundles{"de", "en"};
  struct Case {
    std::string setting;
    const char* system;
    const char* expected;
  } cases[] = {
      {"auto", "de", "de"},        {"auto", "en", "en"},   {"auto", "fr", "en"},  {"", "de", "de"},
      {" DE ", "en", "de"},        {"en", "de", "en"},     {"xx", "en", "en"},    {"xx", "de", "en"},
      {"DE-at", "de", "en"},       {"de-AT", "fr", "en"},  {" Auto ", "de", "de"},  {std::string(300, 'd'), "en", "en"},
      {std::string("d\0", 2), "en", "en"},
  };
  // Blanks and capitals are forgiven, so " DE " gives "de", but a region is not cut off: "DE-at"
  // gives "en". The two-byte text keeps its zero byte, which must not make it pass for "d".
  for (const Case& c : cases) {
    EXPECT_EQ(pixtrove::interface_locale_for(c.setting, bundles, c.system), c.expected)
        << "'" << c.setting.substr(0, 8) << "' on " << c.system;
  }
  // Without bundles even a setting that equals the system's language ends at English.
  EXPECT_EQ(pixtrove::interface_locale_for("de", {}, "de"), "en");
}

// Texts the back end shows itself fill their placeholders once: a value that holds
// a placeholder of its own stays as it is, and an unknown or unclosed one stays.
TEST(InterfaceText, fills_placeholders_once) {
  using pixtrove::fill_placeholders;
  EXPECT_EQ(fill_placeholders("Version {{version}} is available.", {{"version", "3.0"}}), "Version 3.0 is available.");
  EXPECT_EQ(fill_placeholders("{{count}} of {{count}}", {{"count", "2"}}), "2 of 2");
  // The inserted "{{count}}" must survive although a value for count is at hand, which shows that
  // filled text is not scanned again.
  EXPECT_EQ(fill_placeholders("{{path}}", {{"path", "/a/{{count}}"}, {"count", "9"}}), "/a/{{count}}");
  EXPECT_EQ(fill_placeholders("{{other}} and {{open", {{"path", "x"}}), "{{other}} and {{open");
  EXPECT_EQ(fill_placeholders("", {}), "");
}
