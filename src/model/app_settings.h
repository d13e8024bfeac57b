#pragma once
// The settings record: every user choice the program keeps. A plain value; copies
// share nothing. Enumerations that are JSON texts are held as their texts (the
// reader only ever stores one of the listed values); the two that other code acts
// on by value also have an enum form below.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

namespace pixtrove {

struct WindowBounds {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const WindowBounds&) const = default;
};

struct LastUpdateProbe {
  bool updateAvailable = false;
  std::optional<std::string> latestVersion;
  std::optional<std::string> currentVersion;
  std::optional<std::string> channel;
  std::optional<std::string> checkedAt;
  bool operator==(const LastUpdateProbe&) const = default;
};

struct GeneralSettings {
  std::string locale = "auto";
  bool showTrayIcon = true;
  bool startMinimizedToTray = false;
  bool trayProgressIndicator = false;
  bool taskbarProgressIndicator = false;
  bool rememberWindowPosition = true;
  bool rememberWindowSize = true;
  std::string mainWindowCloseAction = "hide_to_tray";  // MainWindowCloseAction
  std::optional<WindowBounds> windowBounds;
  bool backupExportIncludeSettings = true;
  bool backupExportIncludeHistory = true;
  bool backupExportIncludeCaptureFilesZip = false;
  bool backupAutoCleanup = false;
  bool logAutoCleanup = false;
  std::uint32_t backupRetentionFileCount = 10;
  std::string proxyMode = "none";  // ProxyMode
  std::string proxyHost;
  std::uint16_t proxyPort = 8080;
  std::string proxyUsername;
  std::string proxyPassword;  // clear text in memory; protected only in the file
  bool launchAtLogin = true;
  bool launchAtLoginMinimized = false;
  std::string updateChannel = "stable";
  bool checkUpdatesOnStartup = true;
  std::optional<LastUpdateProbe> lastUpdateProbe;
  std::string captureHistoryDeleteScope = "history_and_disk";  // CaptureHistoryDeleteScope
  bool captureViewerMagnifierEnabled = false;
  bool captureViewerMagnifierInvertScroll = true;
  bool captureViewerMagnifierNearestNeighbor = false;
  bool captureViewerMagnifierSquareLens = false;
  double captureViewerMagnifierZoom = 2.0;
  std::uint32_t captureViewerMagnifierSize = 100;
  double captureViewerMagnifierZoomSpeed = 0.5;
  bool discordRpcEnabled = false;
  bool discordRpcBioEnabled = false;
  std::string discordRpcBioUsername;
  bool operator==(const GeneralSettings&) const = default;
};

struct CaptureSettings {
  std::string fileNamePattern = "Screenshot_%y-%mo-%d_%h-%mi-%s";
  std::string imageExtension = "png";  // ImageExtension
  bool useDateSubfolder = true;
  std::string subfolderPattern = "%y-%mo-%d";
  std::string saveLocationMode = "pictures";  // SaveLocationMode
  std::string customSavePath;
  std::uint32_t imageQuality = 92;
  std::string pngColorDepth = "standard";  // PngColorDepth
  std::string fileExistsAction = "ask";    // FileExistsAction
  bool copyToClipboard = false;
  std::string historyPanelViewMode = "tiles";  // LibraryViewMode
  std::string cloudLibraryViewMode = "tiles";  // LibraryViewMode
  std::uint32_t cloudLibraryPageSize = 24;
  std::uint32_t localLibraryPageSize = 24;
  std::string cloudLibraryMediaFilter = "all";  // LibraryMediaFilter
  std::string localLibraryMediaFilter = "all";  // LibraryMediaFilter
  std::string cloudLibraryMimeSubfilter = "all";
  std::string localLibraryMimeSubfilter = "all";
  bool uploadToCloudAfterCapture = true;
  bool operator==(const CaptureSettings&) const = default;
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
  bool operator==(const ShortcutSettings&) const = default;
};

struct VideoAudioSettings {
  bool include = true;
  std::string inputMode = "both";        // AudioInputMode
  std::string codec = "aac";             // AudioCodec
  std::uint32_t sampleRateHz = 48000;    // AudioSampleRate: 44100 or 48000
  std::uint32_t bitrateKbps = 128;
  bool operator==(const VideoAudioSettings&) const = default;
};

// Where and under which name a recording is saved. Its keys stand directly in the
// recording sections, so the sections derive from it: `video.customSavePath` is
// the block's field, and a section passes for its block where one is wanted.
struct RecordingSaveSettings {
  std::string fileNamePattern = "Pixtrove_Video_%y-%mo-%d_%h-%mi-%s";
  bool useDateSubfolder = true;
  std::string subfolderPattern = "%y-%mo-%d";
  std::string saveLocationMode = "videos";  // SaveLocationMode
  std::string customSavePath;
  std::string fileExistsAction = "ask";  // FileExistsAction
  bool operator==(const RecordingSaveSettings&) const = default;
};

struct VideoSettings : RecordingSaveSettings {
  std::optional<std::int64_t> recordDisplayId;  // none: the primary display
  std::uint32_t recordClipDurationAmount = 30;
  std::string recordClipDurationUnit = "seconds";        // ClipDurationUnit
  std::string recordVideoContainer = "mp4";              // VideoContainer
  std::string recordVideoCodec = "h264";                 // VideoCodec
  std::uint32_t recordVideoFps = 30;                     // VideoFps: 24, 30 or 60
  std::uint32_t recordVideoBitrateKbps = 8000;
  std::string recordVideoResolutionPreset = "native";    // VideoResolutionPreset
  bool uploadToCloudAfterSave = true;
  VideoAudioSettings audio;
  bool operator==(const VideoSettings&) const = default;
};

// The dashcam: the recording keys with its own defaults, and the switch in front.
struct VideoEvidenceSettings : VideoSettings {
  VideoEvidenceSettings();
  bool enabled = false;
  bool operator==(const VideoEvidenceSettings&) const = default;
};

struct AppSettings {
  std::uint32_t schemaVersion = 1;
  GeneralSettings general;
  CaptureSettings capture;
  ShortcutSettings shortcuts;
  VideoSettings video;
  VideoEvidenceSettings videoEvidence;
  bool operator==(const AppSettings&) const = default;
};

AppSettings app_settings_default();
GeneralSettings general_settings_default();
CaptureSettings capture_settings_default();
ShortcutSettings shortcut_settings_default();
VideoSettings video_settings_default();
VideoEvidenceSettings video_evidence_settings_default();
VideoAudioSettings video_audio_settings_default();
RecordingSaveSettings recording_save_settings_default();

AppSettings clone_app_settings(const AppSettings& settings);
GeneralSettings clone_general_settings(const GeneralSettings& general);

// The texts of each enumeration, in declaration order (the order errors list them in).
namespace settings_enums {
using namespace std::string_view_literals;
inline constexpr std::array kMainWindowCloseAction{"hide_to_tray"sv, "quit"sv};
inline constexpr std::array kProxyMode{"none"sv, "manual"sv, "auto"sv};
inline constexpr std::array kCaptureHistoryDeleteScope{"history_only"sv, "history_and_disk"sv};
inline constexpr std::array kImageExtension{"png"sv, "jpg"sv, "webp"sv};
inline constexpr std::array kSaveLocationMode{"pictures"sv, "videos"sv, "custom"sv};
inline constexpr std::array kPngColorDepth{"standard"sv, "automatic"sv, "bpp32"sv, "bpp24"sv};
inline constexpr std::array kFileExistsAction{"ask"sv, "overwrite"sv, "append_number"sv, "skip"sv};
inline constexpr std::array kLibraryViewMode{"tiles"sv, "list"sv};
inline constexpr std::array kLibraryMediaFilter{"all"sv, "images"sv, "videos"sv};
inline constexpr std::array kClipDurationUnit{"seconds"sv, "minutes"sv, "hours"sv};
inline constexpr std::array kVideoContainer{"mp4"sv, "webm"sv, "mkv"sv, "mov"sv};
inline constexpr std::array kVideoCodec{"h264"sv, "vp9"sv, "vp8"sv};
inline constexpr std::array kVideoResolutionPreset{"native"sv, "2160p"sv, "1440p"sv, "1080p"sv, "720p"sv};
inline constexpr std::array kAudioInputMode{"desktop"sv, "microphone"sv, "both"sv};
inline constexpr std::array kAudioCodec{"aac"sv, "opus"sv, "pcm"sv};
}  // namespace settings_enums

// The position of `text` among `allowed`, or a JSON error that lists them.
Result<std::size_t> enum_index_of(std::string_view text, std::span<const std::string_view> allowed);
// "one of `a`, `b`": how errors name the texts an enumeration takes.
std::string enum_texts_expected(std::span<const std::string_view> allowed);

enum class SaveLocationMode { Pictures, Videos, Custom };
enum class FileExistsAction { Ask, Overwrite, AppendNumber, Skip };

std::string_view to_string(SaveLocationMode mode);
std::string_view to_string(FileExistsAction action);
// The value whose text equals `text` exactly, or a JSON error naming the allowed texts.
Result<SaveLocationMode> save_location_mode_from_str(std::string_view text);
Result<FileExistsAction> file_exists_action_from_str(std::string_view text);

}  // namespace pixtrove
