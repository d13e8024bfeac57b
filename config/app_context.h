#pragma once
// The configuration record: everything about the program that is fixed when it is
// built and that the shell needs before the first window exists. Built once at start,
// never changed afterwards, shared read-only by every thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/asset_table.h"
#include "core/result.h"

namespace pixtrove::config {

inline constexpr const char* kAppIdentifier = "app.pixtrove.client";

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

// One window the shell creates. Keys that this platform has no use for are left out.
struct WindowDefinition {
  std::string label;
  bool create = true;
  std::string url;  // a path on our own origin, e.g. "src/index.html"
  std::string title;
  int width = 800;
  int height = 600;
  std::optional<int> min_width, min_height, max_width, max_height;
  std::optional<int> x, y;
  bool center = false;
  bool visible = true;
  bool decorations = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool focus = true;
  bool focusable = true;
  bool shadow = true;
  bool drag_drop_enabled = true;
  Rgba background_color{255, 255, 255, 255};
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool skip_taskbar = false;
  bool content_protected = false;
  bool visible_on_all_workspaces = false;
  bool incognito = false;
  bool zoom_hotkeys_enabled = false;
  bool javascript_disabled = false;
};

struct IdentitySection {
  std::string product_name;
  std::string version;
  std::string identifier;
};

struct BuildSection {
  std::string dev_url;          // not used by the released program
  std::string frontend_dist;    // its src/ and assets/ are what the packer packs
};

struct SecuritySection {
  std::string csp;
  bool extend_csp = true;  // each served page gains its script hashes and nonces
  bool asset_protocol_enabled = true;
  std::vector<std::string> asset_scope_allow;  // "$PICTURES/**" and the like
  std::vector<std::string> asset_scope_deny;
};

struct AppSection {
  bool with_global_shell_api = true;
  std::vector<WindowDefinition> windows;
  SecuritySection security;
};

struct BundleSection {
  std::vector<std::string> icons;
  std::vector<std::string> external_bins;
};

struct DeepLinkSection {
  std::vector<std::string> desktop_schemes;
};

struct UpdaterSection {
  bool dialog = false;
  std::vector<std::string> endpoints;  // last path segment "{{current_version}}"
  std::string pubkey;  // Base64 of a minisign public-key file (comment line, key line)
};

struct PluginSections {
  // The start-at-login plug-in takes no options (null).
  DeepLinkSection deep_link;
  UpdaterSection updater;
};

struct ShellConfig {
  IdentitySection identity;
  BuildSection build;
  AppSection app;
  BundleSection bundle;
  PluginSections plugins;
};

struct SemVer {
  unsigned major = 0, minor = 0, patch = 0;
  std::string to_string() const;
};
std::optional<SemVer> parse_semver(std::string_view text);

struct PackageIdentity {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct AppContext {
  ShellConfig config;
  AssetTable assets;
  PackageIdentity package;
  std::string default_window_icon_key;  // a key of the packed table
};

// Assembles the record. It fails only when one of its constants does not parse; the
// caller treats that as fatal.
Result<AppContext> build_app_context(AssetTable assets);

// The plug-in section of that name as JSON text ("autostart", "deep-link", "updater").
std::string plugin_section_json(const ShellConfig& config, std::string_view name);

// The record handed to the shell at start; installed once, read by every thread.
void install_app_context(AppContext context);
const AppContext& app_context();
bool app_context_installed();

}  // namespace pixtrove::config
