// The configuration record as the rest of the program reads it.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QList>

#include <nlohmann/json.hpp>

#include "config/app_context.h"

using namespace pixtrove::config;

namespace {

// Builds a fresh record on each call, so tests share nothing. The expectation does not stop the
// test; it records a failed build before the value is taken out.
AppContext record() {
  auto built = build_app_context(packed_asset_table());
  EXPECT_TRUE(built.ok());
  return std::move(built).value();
}

}  // namespace

TEST(ConfigRecord, defines_the_hidden_undecorated_main_window) {
  const AppContext ctx = record();
  ASSERT_EQ(ctx.config.app.windows.size(), 1u);
  const WindowDefinition& w = ctx.config.app.windows.front();
  EXPECT_EQ(w.label, "main");
  EXPECT_TRUE(w.create);
  EXPECT_EQ(w.url, "src/index.html");
  EXPECT_EQ(w.title, "pixtrove.app");
  EXPECT_EQ(std::pair(w.width, w.height), std::pair(960, 640));
  EXPECT_EQ(w.min_width, 480);
  EXPECT_EQ(w.min_height, 360);
  // One combined check covers all four optional settings: no upper size limit and no fixed
  // position, so a failure does not tell which of them is set.
  EXPECT_FALSE(w.max_width || w.max_height || w.x || w.y);
  EXPECT_FALSE(w.visible);
  EXPECT_FALSE(w.decorations);
  EXPECT_TRUE(w.resizable && w.shadow && w.focus && w.drag_drop_enabled);
  EXPECT_FALSE(w.transparent || w.always_on_top || w.skip_taskbar || w.fullscreen || w.zoom_hotkeys_enabled);
  EXPECT_EQ(std::tuple(w.background_color.r, w.background_color.g, w.background_color.b, w.background_color.a),
            std::tuple(10, 10, 10, 255));
}

TEST(ConfigRecord, identity_policy_and_asset_scope) {
  const AppContext ctx = record();
  EXPECT_EQ(ctx.config.identity.product_name, "pixtrove.app");
  // The version is checked twice, as text in the identity and as parsed numbers in the package,
  // and both must agree when it is raised.
  EXPECT_EQ(ctx.config.identity.version, "2.1.3");
  EXPECT_EQ(ctx.package.version.to_string(), "2.1.3");
  EXPECT_EQ(ctx.package.name, "pixtrove.app");
  EXPECT_EQ(ctx.package.package_name, "pixtrove-client");
  // Only the length of the policy is compared, so an edit that changes its length must update this
  // number too.
  EXPECT_EQ(ctx.config.app.security.csp.size(), 214u);
  EXPECT_TRUE(ctx.config.app.security.extend_csp);
  EXPECT_EQ(ctx.config.app.security.asset_scope_allow,
            (std::vector<std::string>{"$PICTURES/**", "$VIDEO/**", "$APPDATA/**", "$APPLOCALDATA/**", "$DOCUMENT/**"}));
  // The context must carry over as many assets as the table it was built from.
  EXPECT_EQ(ctx.assets.list().size(), packed_asset_table().list().size());
}

TEST(ConfigRecord, plugin_sections) {
  const ShellConfig config = record().config;
  // A plugin without settings still yields valid JSON text, the literal null.
  EXPECT_EQ(plugin_section_json(config, "autostart"), "null");
  EXPECT_EQ(plugin_section_json(config, "deep-link"), R"({"desktop":{"schemes":["pixtrove"]}})");
  // Parsed before checking, so the order of the keys in the text does not matter.
  const auto updater = nlohmann::json::parse(plugin_section_json(config, "updater"));
  EXPECT_EQ(updater["dialog"], false);
  ASSERT_EQ(updater["endpoints"].size(), 1u);
  // The placeholder has to survive in the endpoint unfilled at this stage.
  EXPECT_NE(updater["endpoints"][0].get<std::string>().find("{{current_version}}"), std::string::npos);
}

// The update signature key: Base64 of a minisign public-key file, two lines, the
// second an Ed25519 key ("Ed" tag, 8-byte key id, 32-byte key).
TEST(ConfigRecord, updater_key_is_a_minisign_public_key_file) {
  const std::string pubkey = record().config.plugins.updater.pubkey;
  if (pubkey.empty()) GTEST_SKIP() << "built without a signature key (minisign missing)";
  // Strict decoding matters here: by default Qt skips invalid characters, and a damaged key could
  // pass as a shorter one.
  const auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(pubkey),
                                                      QByteArray::AbortOnBase64DecodingErrors);
  ASSERT_TRUE(decoded);
  const QList<QByteArray> lines = decoded.decoded.split('\n');
  // Splitting at two line feeds gives three parts, the last one empty.
  ASSERT_EQ(lines.size(), 3);  // two lines, each ending in a line feed
  EXPECT_TRUE(lines[0].startsWith("untrusted comment: "));
  EXPECT_TRUE(lines[2].isEmpty());
  // The second line is Base64 once more; decoded it has 2 + 8 + 32 = 42 bytes.
  const QByteArray key = QByteArray::fromBase64(lines[1]);
  EXPECT_EQ(key.size(), 42);
  EXPECT_TRUE(key.startsWith("Ed"));
}

TEST(ConfigRecord, semantic_versions) {
  // Exactly three decimal numbers without leading zeros are accepted. A pre-release suffix is
  // refused here, unlike in the updater's version comparison.
  const std::pair<const char*, bool> cases[] = {
      {"2.1.3", true}, {"0.0.0", true}, {"10.20.30", true}, {"2.1", false},   {"2.1.3.4", false},
      {"02.1.3", false}, {"2.1.x", false}, {"", false},     {"2.1.3-beta", false}, {"-1.0.0", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(parse_semver(text).has_value(), ok) << text;
  EXPECT_EQ(parse_semver("10.20.30")->minor, 20u);
}
