#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "app/dialog_texts.h"

namespace {

nlohmann::json bundle(const char* code) {
  std::ifstream in(std::filesystem::path(PIXTROVE_TEST_FIXTURES) / ".." / ".." / "locales" / (std::string(code) + ".json"));
  return nlohmann::json::parse(in);
}

// A German interface never shows Qt's English "Cancel"; a bundle without the texts
// gives English, never a key.
TEST(DialogButtonTexts, come_from_the_interface_languages_bundle) {
  struct Case {
    nlohmann::json bundle;
    const char* ok;
    const char* cancel;
  } cases[] = {
      {bundle("en"), "OK", "Cancel"},
      {bundle("de"), "OK", "Abbrechen"},
      {nlohmann::json::object(), "OK", "Cancel"},
      {nlohmann::json::parse(R"({"dialog":{"ok":"Ja","cancel":["x"]}})"), "Ja", "Cancel"},
  };
  for (const Case& c : cases) {
    const auto texts = pixtrove::dialog_button_texts(c.bundle);
    EXPECT_EQ(texts.ok, c.ok);
    EXPECT_EQ(texts.cancel, c.cancel);
  }
}

}  // namespace
