/*
 * Checks how the overlay's texts are picked from a language bundle, using the real locale files
 * and small JSON objects made up here. Each test value goes through overlay_strings, which takes
 * the parsed bundle and a flag that decides whether the hint is filled. The English result doubles
 * as the yardstick: it must equal what an empty bundle gives, and the German texts must differ
 * from it.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "services/capture/region_overlay_texts.h"

namespace {

using nlohmann::json;

json bundle(const char* code) {
  // The path climbs two levels from the fixtures folder to the locales. A bundle that cannot be
  // opened makes the parser throw on empty input, so the test fails.
  std::ifstream in(std::filesystem::path(PIXTROVE_TEST_FIXTURES) / ".." / ".." / "locales" / (std::string(code) + ".json"));
  return json::parse(in);
}

// Every text the page shows comes from the one bundle; a bundle without the block
// (or with a non-text entry) gives the English text of that entry, never a key.
TEST(RegionOverlayTexts, strings_come_from_the_interface_languages_bundle) {
  const auto en = pixtrove::overlay_strings(bundle("en"), true);
  const auto de = pixtrove::overlay_strings(bundle("de"), true);
  const auto none = pixtrove::overlay_strings(json::object(), true);
  // Keeps the built-in English texts and the English bundle the same: changing a text in one place
  // only fails here.
  EXPECT_EQ(en, none);
  std::vector<std::string> keys;
  for (auto it = de.begin(); it != de.end(); ++it) {
    keys.push_back(it.key());
    EXPECT_TRUE(it->is_string() && !it->get<std::string>().empty()) << it.key();
    if (it.key() != "hint") EXPECT_NE(*it, en[it.key()]) << it.key() << " is not German";
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"hint", "toolPen", "toolAdjust", "toolBlur", "toolPixelate", "toolDone",
                                            "penColorLabel", "penWidthLabel", "blurStrengthLabel", "pixelBlockLabel",
                                            "toolRadiogroupAria"}));
  EXPECT_EQ(de["toolPen"], "Stift");
  EXPECT_EQ(en["pixelBlockLabel"], "Pixel size");
  EXPECT_EQ(en["hint"],
            "No tool chosen: drag over an area or click a monitor and it is saved at once \u00b7 To draw, choose a tool "
            "first: the whole desktop becomes the selection, narrow it with its handles \u00b7 Enter or Done saves "
            "\u00b7 Esc or right-click cancels");
  EXPECT_EQ(pixtrove::overlay_strings(bundle("de"), false)["hint"], "");

  // The fallback works per entry: 7 is not a text, so toolPen turns English, while toolDone beside
  // it stays German.
  const auto odd = pixtrove::overlay_strings(json::parse(R"({"regionOverlay":{"toolPen":7,"toolDone":"Fertig"}})"), true);
  EXPECT_EQ(odd["toolPen"], "Pen");
  EXPECT_EQ(odd["toolDone"], "Fertig");
}

}  // namespace
