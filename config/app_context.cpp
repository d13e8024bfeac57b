/*
 * Assembles the program's fixed settings into one AppContext and publishes it to the whole process
 * through an atomic pointer. build_app_context fills the record from constants and build macros,
 * and returns an error if the development address or the version does not parse.
 * install_app_context moves the result to the heap and has to run before the first app_context
 * call: an early read or a second install aborts the process. Nothing here deletes the record, so
 * references from app_context stay valid.
 */
#include "config/app_context.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "build_info.h"
#include "config_values.h"

namespace pixtrove::config {
namespace {

constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' asset: https: http: data: blob:; media-src 'self' asset: https: http: blob: data:; "
    "connect-src 'self' https: http: ipc: asset:";

WindowDefinition main_window_definition() {
  WindowDefinition w;
  w.label = "main";
  w.create = true;
  w.url = "src/index.html";
  w.title = "pixtrove.app";
  w.width = 960;
  w.height = 640;
  w.min_width = 480;
  w.min_height = 360;
  w.visible = false;       // shown by the start-up reveal once the page has started
  w.decorations = false;   // the page draws its own title bar
  w.background_color = {10, 10, 10, 255};
  return w;
}

// Only the http form with a host is accepted; enough to catch a broken constant.
bool looks_like_http_url(std::string_view url) {
  const std::string_view scheme = "http://";
  return url.substr(0, scheme.size()) == scheme && url.size() > scheme.size();
}

// Set once on the main thread, read by every thread afterwards.
std::atomic<const AppContext*> installed{nullptr};

}  // namespace

std::string SemVer::to_string() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

// Reads three numbers separated by dots and accepts nothing before, between or after them. Each
// pass of the loop leaves p on the first character it has not used.
std::optional<SemVer> parse_semver(std::string_view text) {
  unsigned parts[3] = {0, 0, 0};
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 3; ++i) {
    // Refuses a missing part and a leading zero: "1.02.3" stops at the 0 because a 2 follows it,
    // while "0.1.0" passes because a dot does.
    if (p == end || (*p == '0' && p + 1 != end && p[1] != '.')) return std::nullopt;
    auto [next, ec] = std::from_chars(p, end, parts[i]);
    // from_chars fails on a sign, a letter or a number too large for unsigned, so such text gives
    // no version instead of a wrapped one.
    if (ec != std::errc() || next == p) return std::nullopt;
    p = next;
    if (i < 2) {
      if (p == end || *p != '.') return std::nullopt;
      ++p;
    }
  }
  // Text after the third number, such as "-beta" in "1.2.3-beta", makes the whole version invalid.
  if (p != end) return std::nullopt;
  return SemVer{parts[0], parts[1], parts[2]};
}

Result<AppContext> build_app_context(AssetTable assets) {
  AppContext ctx{};
  // A reference into ctx, so everything set through c below is part of the returned record.
  ShellConfig& c = ctx.config;
  c.identity = {"pixtrove.app", PIXTROVE_VERSION, kAppIdentifier};
  c.app.windows.push_back(main_window_definition());
  c.app.security.csp = kContentSecurityPolicy;
  // Recordings saved in the Videos folder play and get stills in the library (read only).
  c.app.security.asset_scope_allow = {"$PICTURES/**", "$VIDEO/**", "$APPDATA/**", "$APPLOCALDATA/**", "$DOCUMENT/**"};
  c.build.dev_url = "http://localhost:4000/";
  if (!looks_like_http_url(c.build.dev_url)) return AppError::other("invalid development server address");
  c.build.frontend_dist = "../dist";
  c.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.ico"};
  c.bundle.external_bins = {"binaries/ffmpeg"};
  c.plugins.deep_link.desktop_schemes = {"pixtrove"};
  c.plugins.updater = {
      false, {std::string(PIXTROVE_UPDATE_FEED_URL) + "/" + PIXTROVE_DEFAULT_PRODUCT_ID + "/{{current_version}}"},
      PIXTROVE_UPDATER_PUBKEY};

  const std::optional<SemVer> version = parse_semver(PIXTROVE_VERSION);
  if (!version) return AppError::other("invalid version: " + c.identity.version);
  ctx.package = {c.identity.product_name, *version, "pixtrove", "pixtrove Desktop Client", "pixtrove-client"};

  ctx.assets = assets;
  ctx.default_window_icon_key = "/assets/icon.png";
  return ctx;
}

std::string plugin_section_json(const ShellConfig& config, std::string_view name) {
  if (name == "autostart") return "null";
  if (name == "deep-link") {
    return nlohmann::ordered_json{{"desktop", {{"schemes", config.plugins.deep_link.desktop_schemes}}}}.dump();
  }
  if (name == "updater") {
    const UpdaterSection& u = config.plugins.updater;
    return nlohmann::ordered_json{{"dialog", u.dialog}, {"endpoints", u.endpoints}, {"pubkey", u.pubkey}}.dump();
  }
  // An unknown name gives the same text as a plug-in without options, so the caller cannot tell
  // the two apart.
  return "null";
}

void install_app_context(AppContext context) {
  const AppContext* expected = nullptr;
  // The exchange succeeds only while the pointer is still null, so of two racing installs one wins
  // and the other aborts. The record is complete before its address is stored, and a reader that
  // sees the pointer also sees the filled fields.
  if (!installed.compare_exchange_strong(expected, new AppContext(std::move(context)))) {
    std::fputs("the configuration record is installed twice\n", stderr);
    std::abort();
  }
}

const AppContext& app_context() {
  const AppContext* context = installed.load();
  if (!context) {
    std::fputs("the configuration record was asked for before it was installed\n", stderr);
    std::abort();
  }
  return *context;
}

bool app_context_installed() { return installed.load() != nullptr; }

}  // namespace pixtrove::config
