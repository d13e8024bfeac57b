/*
 * Holds the settings as nested plain records whose member initialisers are the defaults, so a
 * value-initialised AppSettings is already complete. Choices such as the close action or the proxy
 * mode are strings, and the types themselves do not refuse an unknown one.
 */
#pragma once
// The settings record. Outline for the shell; the settings store fills in every
// section, default and reading rule.
#include <cstdint>
#include <optional>
#include <string>

namespace pixtrove {

struct WindowBounds {
  // Signed, so that positions left of or above the origin can be held.
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct GeneralSettings {
  bool showTrayIcon = true;
  std::string mainWindowCloseAction = "hide_to_tray";  // "hide_to_tray" | "quit"
  bool rememberWindowPosition = true;
  bool rememberWindowSize = true;
  // Empty means no bounds are recorded, which differs from bounds of all zeros.
  std::optional<WindowBounds> windowBounds;
  bool startMinimizedToTray = false;
  bool launchAtLogin = false;
  bool launchAtLoginMinimized = false;
  std::string locale = "auto";
  std::string proxyMode = "none";  // "none" | "manual" | "auto"
  std::string proxyHost;
  std::uint16_t proxyPort = 8080;
  std::string proxyUsername;
  // build_backup_document removes this field by its JSON name, so renaming the key would let the
  // password into backups.
  std::string proxyPassword;
};

struct CaptureSettings {
  std::string saveLocationMode = "pictures";  // "pictures" | "videos" | "custom"
  std::string customSavePath;
};

struct ShortcutSettings {
  std::string selectRegion = "CmdOrCtrl+Shift+R";
  std::string selectRegionLabel;
  std::string captureMonitor = "CmdOrCtrl+Shift+M";
  std::string captureMonitorLabel;
  std::string recordVideo;
  std::string recordVideoLabel;
  std::string recordVideoEvidence;
  std::string recordVideoEvidenceLabel;
};

struct VideoSettings {
  std::string customSavePath;
};

struct VideoEvidenceSettings {
  bool enabled = false;
  std::string customSavePath;
};

struct AppSettings {
  std::uint32_t schemaVersion = 1;
  GeneralSettings general;
  CaptureSettings capture;
  ShortcutSettings shortcuts;
  VideoSettings video;
  VideoEvidenceSettings videoEvidence;
};

AppSettings app_settings_default();
GeneralSettings general_settings_default();

}  // namespace pixtrove
