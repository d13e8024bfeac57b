#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "app/tray.h"

namespace {

nlohmann::json bundle(const char* code) {
  std::ifstream in(std::filesystem::path(PIXTROVE_TEST_FIXTURES) / ".." / ".." / "locales" / (std::string(code) + ".json"));
  return nlohmann::json::parse(in);
}

std::vector<std::string> texts(const nlohmann::json& b) {
  std::vector<std::string> out;
  for (const auto& item : pixtrove::tray_menu_items(b)) out.push_back(item.text);
  return out;
}

// The installed bundles give the menu its texts; a bundle without them (or with a
// text that is not a text) gives English, never a key.
TEST(TrayMenu, texts_come_from_the_interface_languages_bundle) {
  using V = std::vector<std::string>;
  EXPECT_EQ(texts(bundle("en")), (V{"Show window", "Quit"}));
  EXPECT_EQ(texts(bundle("de")), (V{"Fenster anzeigen", "Beenden"}));
  EXPECT_EQ(texts(nlohmann::json::object()), (V{"Show window", "Quit"}));
  EXPECT_EQ(texts(nlohmann::json::parse(R"({"tray":{"showWindow":"Zeigen","quit":7}})")), (V{"Zeigen", "Quit"}));
  EXPECT_EQ(texts(nlohmann::json::parse(R"({"tray":"x"})")), (V{"Show window", "Quit"}));
  const auto items = pixtrove::tray_menu_items(bundle("de"));
  EXPECT_EQ(items[0].id, "show");
  EXPECT_EQ(items[1].id, "quit");
}

}  // namespace
