#include "services/settings/settings_json.h"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <span>
#include <type_traits>

namespace pixtrove {
namespace {

using nlohmann::json;
namespace enums = settings_enums;

// An enumeration held as its text, with the texts it may take.
template <typename Text>
struct EnumField {
  Text& text;
  std::span<const std::string_view> allowed;
};
template <typename Text, std::size_t N>
EnumField<Text> enum_field(Text& text, const std::array<std::string_view, N>& allowed) {
  return {text, allowed};
}

// A number held as one of a few values; the reader maps every other integer to
// `fallback`.
template <typename Number>
struct LenientChoice {
  Number& value;
  std::uint32_t special_a;
  std::uint32_t special_b;
  std::uint32_t fallback;
};
template <typename Number>
LenientChoice<Number> fps_field(Number& value) { return {value, 24, 60, 30}; }
template <typename Number>
LenientChoice<Number> sample_rate_field(Number& value) { return {value, 44100, 44100, 48000}; }

// The field lists: one per record type, in declaration order. Writing walks them
// in order; reading looks keys up in them. `R` is the record, const or not.
template <typename T, typename As>
using same_const_t = std::conditional_t<std::is_const_v<T>, const As, As>;

template <typename R, typename F>
  requires std::is_same_v<std::remove_const_t<R>, WindowBounds>
void for_each_field(R& r, F&& f) {
  f("x", r.x);
  f("y", r.y);
  f("width", r.width);
  f("height", r.height);
}

template <typename R, typename F>
  requires std::is_same_v<std::remove_const_t<R>, LastUpdateProbe>
void for_each_field(R& r, F&& f) {
  f("updateAvailable", r.updateAvailable);
  f("latestVersion", r.latestVersion);
  f("currentVersion", r.currentVersion);
  f("channel", r.channel);
  f("checkedAt", r.checkedAt);
}

template <typename R, typename F>
  requires std::is_same_v<std::remove_const_t<R>, GeneralSettings>
void for_each_field(R& r, F&& f) {
  f("locale", r.locale);
  f("showTrayIcon", r.showTrayIcon);
  f("startMinimizedToTray", r.startMinimizedToTray);
  f("trayProgressIndicator", r.trayProgressIndicator);
  f("taskbarProgressIndicator", r.taskbarProgressIndicator);
  f("rememberWindowPosition", r.rememberWindowPosition);
  f("rememberWindowSize", r.rememberWindowSize);
  f("mainWindowCloseAction", enum_field(r.mainWindowCloseAction, enums::kMainWindowCloseAction));
  f("windowBounds", r.windowBounds);
  f("backupExportIncludeSettings", r.backupExportIncludeSettings);
  f("backupExportIncludeHistory", r.backupExportIncludeHistory);
  f("backupExportIncludeCaptureFilesZip", r.backupExportIncludeCaptureFilesZip);
  f("backupAutoCleanup", r.backupAutoCleanup);
  f("logAutoCleanup", r.logAutoCleanup);
  f("backupRetentionFileCount", r.backupRetentionFileCount);
  f("proxyMode", enum_field(r.proxyMode, enums::kProxyMode));
  f("proxyHost", r.proxyHost);
  f("proxyPort", r.proxyPort);
  f("proxyUsername", r.proxyUsername);
  f("proxyPassword", r.proxyPassword);
  f("launchAtLogin", r.launchAtLogin);
  f("launchAtLoginMinimized", r.launchAtLoginMinimized);
  f("updateChannel", r.updateChannel);
  f("checkUpdatesOnStartup", r.checkUpdatesOnStartup);
  f("lastUpdateProbe", r.lastUpdateProbe);
  f("captureHistoryDeleteScope",
    enum_field(r.captureHistoryDeleteScope, enums::kCaptureHistoryDeleteScope));
  f("captureViewerMagnifierEnabled", r.captureViewerMagnifierEnabled);
  f("captureViewerMagnifierInvertScroll", r.captureViewerMagnifierInvertScroll);
  f("captureViewerMagnifierNearestNeighbor", r.captureViewerMagnifierNearestNeighbor);
  f("captureViewerMagnifierSquareLens", r.captureViewerMagnifierSquareLens);
  f("captureViewerMagnifierZoom", r.captureViewerMagnifierZoom);
  f("captureViewerMagnifierSize", r.captureViewerMagnifierSize);
  f("captureViewerMagnifierZoomSpeed", r.captureViewerMagnifierZoomSpeed);
  f("discordRpcEnabled", r.discordRpcEnabled);
  f("discordRpcBioEnabled", r.discordRpcBioEnabled);
  f("discordRpcBioUsername", r.discordRpcBioUsername);
}

template <typename R, typename F>
  requires std::is_same_v<std::remove_const_t<R>, CaptureSettings>
void for_each_field(R& r, F&& f) {
  f("fileNamePattern", r.fileNamePattern);
  f("imageExtension", enum_field(r.imageExtension, enums::kImageExtension));
  f("useDateSubfolder", r.useDateSubfolder);
  f("subfolderPattern", r.subfolderPattern);
  f("saveLocationMode", enum_field(r.saveLocationMode, enums::kSaveLocationMode));
  f("customSavePath", r.customSavePath);
  f("imageQuality", r.imageQuality);
  f("pngColorDepth", enum_field(r.pngColorDepth, enums::kPngColorDepth));
  f("fileExistsAction", enum_field(r.fileExistsAction, enums::kFileExistsAction));
  f("copyToClipboard", r.copyToClipboard);
  f("historyPanelViewMode", enum_field(r.historyPanelViewMode, enums::kLibraryViewMode));
  f("cloudLibraryViewMode", enum_field(r.cloudLibraryViewMode, enums::kLibraryViewMode));
  f("cloudLibraryPageSize", r.cloudLibraryPageSize);
  f("localLibraryPageSize", r.localLibraryPageSize);
  f("cloudLibraryMediaFilter", enum_field(r.cloudLibraryMediaFilter, enums::kLibraryMediaFilter));
  f("localLibraryMediaFilter", enum_field(r.localLibraryMediaFilter, enums::kLibraryMediaFilter));
  f("cloudLibraryMimeSubfilter", r.cloudLibraryMimeSubfilter);
  f("localLibraryMimeSubfilter", r.localLibraryMimeSubfilter);
  f("uploadToCloudAfterCapture", r.uploadToCloudAfterCapture);
}

template <typename R, typename F>
  requires std::is_same_v<std::remove_const_t<R>, ShortcutSettings>
void for_each_field(R& r, F&& f) {
  f("selectRegion", r.selectRegion);
  f("selectRegionLabel", r.selectRegionLabel);
  f("captureMonitor", r.captureMonitor);
  f("captureMonitorLabel", r.captureMonitorLabel);
  f("recordVideo", r.recordVideo);
  f("recordVideoLabel", r.recordVideoLabel);
  f("recordVideoEvidence", r.recordVideoEvidence);
  f("recordVideoEvidenceLabel", r.recordVideoEvidenceLabel);
}

template <typename R, typename F>
  requires std::is_same_v<std::remove_const_t<R>, VideoAudioSettings>
void for_each_field(R& r, F&& f) {
  f("include", r.include);
  f("inputMode", enum_field(r.inputMode, enums::kAudioInputMode));
  f("codec", enum_field(r.codec, enums::kAudioCodec));
  f("sampleRateHz", sample_rate_field(r.sampleRateHz));
  f("bitrateKbps", r.bitrateKbps);
}

template <typename R, typename F>
  requires std::is_same_v<std::remove_const_t<R>, VideoSettings>
void for_each_field(R& r, F&& f) {
  f("recordDisplayId", r.recordDisplayId);
  f("recordClipDurationAmount", r.recordClipDurationAmount);
  f("recordClipDurationUnit", enum_field(r.recordClipDurationUnit, enums::kClipDurationUnit));
  f("recordVideoContainer", enum_field(r.recordVideoContainer, enums::kVideoContainer));
  f("recordVideoCodec", enum_field(r.recordVideoCodec, enums::kVideoCodec));
  f("recordVideoFps", fps_field(r.recordVideoFps));
  f("recordVideoBitrateKbps", r.recordVideoBitrateKbps);
  f("recordVideoResolutionPreset",
    enum_field(r.recordVideoResolutionPreset, enums::kVideoResolutionPreset));
  f("uploadToCloudAfterSave", r.uploadToCloudAfterSave);
  f("audio", r.audio);
  // The save block's keys stand in the section itself, after `audio`.
  f("fileNamePattern", r.fileNamePattern);
  f("useDateSubfolder", r.useDateSubfolder);
  f("subfolderPattern", r.subfolderPattern);
  f("saveLocationMode", enum_field(r.saveLocationMode, enums::kSaveLocationMode));
  f("customSavePath", r.customSavePath);
  f("fileExistsAction", enum_field(r.fileExistsAction, enums::kFileExistsAction));
}

template <typename R, typename F>
  requires std::is_same_v<std::remove_const_t<R>, VideoEvidenceSettings>
void for_each_field(R& r, F&& f) {
  f("enabled", r.enabled);
  for_each_field(static_cast<same_const_t<R, VideoSettings>&>(r), f);
}

template <typename R, typename F>
  requires std::is_same_v<std::remove_const_t<R>, AppSettings>
void for_each_field(R& r, F&& f) {
  f("schemaVersion", r.schemaVersion);
  f("general", r.general);
  f("capture", r.capture);
  f("shortcuts", r.shortcuts);
  f("video", r.video);
  f("videoEvidence", r.videoEvidence);
}

template <typename R>
constexpr const char* record_name() {
  if constexpr (std::is_same_v<R, WindowBounds>) return "WindowBounds";
  else if constexpr (std::is_same_v<R, LastUpdateProbe>) return "LastUpdateProbe";
  else if constexpr (std::is_same_v<R, GeneralSettings>) return "GeneralSettings";
  else if constexpr (std::is_same_v<R, CaptureSettings>) return "CaptureSettings";
  else if constexpr (std::is_same_v<R, ShortcutSettings>) return "ShortcutSettings";
  else if constexpr (std::is_same_v<R, VideoAudioSettings>) return "VideoAudioSettings";
  else if constexpr (std::is_same_v<R, VideoSettings>) return "VideoSettings";
  else if constexpr (std::is_same_v<R, VideoEvidenceSettings>) return "VideoEvidenceSettings";
  else return "AppSettings";
}

// Sub-records without defaults: their keys must all be given, except texts that
// may be absent.
template <typename R>
constexpr bool requires_every_key() {
  return std::is_same_v<R, WindowBounds> || std::is_same_v<R, LastUpdateProbe>;
}

template <typename T>
constexpr bool is_record() {
  return std::is_class_v<T> && !std::is_same_v<T, std::string>;
}

// The value tree: every key of every record.
struct TreeWriter {
  template <typename T>
  static json value(const T& v) {
    if constexpr (std::is_same_v<T, std::string> || std::is_arithmetic_v<T>) {
      return json(v);
    } else {
      json out = json::object();
      for_each_field(v, [&out](const char* key, const auto& field) { out[key] = value(field); });
      return out;
    }
  }
  template <typename T>
  static json value(const std::optional<T>& v) {
    return v ? value(*v) : json(nullptr);
  }
  template <typename Text>
  static json value(const EnumField<Text>& e) { return json(e.text); }
  template <typename Number>
  static json value(const LenientChoice<Number>& c) { return json(c.value); }
};

// The two text forms, written straight from the record in declaration order.
// `indent` < 0 is the compact form; scalars are printed by the JSON library, so
// numbers and escapes look exactly as in any other JSON text of ours.
class TextWriter {
 public:
  TextWriter(int indent, json::error_handler_t on_bad_utf8) : indent_(indent), on_bad_utf8_(on_bad_utf8) {}

  template <typename T>
  void value(const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
      out_ += v ? "true" : "false";
    } else if constexpr (std::is_integral_v<T>) {
      out_ += fmt::format("{}", v);
    } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, std::string>) {
      out_ += json(v).dump(-1, ' ', false, on_bad_utf8_);
    } else {
      object(v);
    }
  }
  template <typename T>
  void value(const std::optional<T>& v) {
    if (v) value(*v);
    else out_ += "null";
  }
  template <typename Text>
  void value(const EnumField<Text>& e) { value(e.text); }
  template <typename Number>
  void value(const LenientChoice<Number>& c) { value(c.value); }

  std::string take() { return std::move(out_); }

 private:
  template <typename R>
  void object(const R& record) {
    out_ += '{';
    ++depth_;
    bool first = true;
    for_each_field(record, [&](const char* key, const auto& field) {
      if (!first) out_ += ',';
      first = false;
      line_break();
      out_ += '"';
      out_ += key;
      out_ += indent_ < 0 ? "\":" : "\": ";
      value(field);
    });
    --depth_;
    line_break();
    out_ += '}';
  }
  void line_break() {
    if (indent_ < 0) return;
    out_ += '\n';
    out_.append(static_cast<std::size_t>(indent_ * depth_), ' ');
  }

  std::string out_;
  int indent_;
  int depth_ = 0;
  json::error_handler_t on_bad_utf8_;
};

// Reading. A refusal is thrown inside this file only and becomes the JSON error.
struct Refusal {
  std::string text;
};

std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.dump());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case json::value_t::string: return fmt::format("string {}", v.dump());
    case json::value_t::array: return "sequence";
    default: return "map";
  }
}

[[noreturn]] void refuse_type(const json& v, std::string_view expected) {
  throw Refusal{fmt::format("invalid type: {}, expected {}", describe(v), expected)};
}

template <typename Int>
constexpr const char* integer_name() {
  if constexpr (std::is_same_v<Int, std::uint16_t>) return "an unsigned 16-bit integer";
  else if constexpr (std::is_same_v<Int, std::uint32_t>) return "an unsigned 32-bit integer";
  else if constexpr (std::is_same_v<Int, std::int32_t>) return "a signed 32-bit integer";
  else return "a signed 64-bit integer";
}

// Only a JSON integer within the type: no fraction, no exponent, no rounding.
template <typename Int>
Int read_integer(const json& v) {
  constexpr auto name = integer_name<Int>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
      throw Refusal{fmt::format("invalid value: integer `{}`, expected {}", u, name)};
    }
    return static_cast<Int>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
        (i > 0 && static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))) {
      throw Refusal{fmt::format("invalid value: integer `{}`, expected {}", i, name)};
    }
    return static_cast<Int>(i);
  }
  refuse_type(v, name);
}

template <typename R>
R read_record(const json& v);

template <typename T>
void read_into(const json& v, T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) refuse_type(v, "a boolean");
    out = v.get<bool>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) refuse_type(v, "a string");
    out = v.get<std::string>();
  } else if constexpr (std::is_same_v<T, double>) {
    if (!v.is_number()) refuse_type(v, "a number");
    out = v.get<double>();
  } else if constexpr (std::is_integral_v<T>) {
    out = read_integer<T>(v);
  } else {
    out = read_record<T>(v);
  }
}

template <typename T>
void read_into(const json& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return;
  }
  T value{};
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) refuse_type(v, "a string or null");
  } else if constexpr (is_record<T>()) {
    if (!v.is_object()) refuse_type(v, fmt::format("struct {} or null", record_name<T>()));
  }
  read_into(v, value);
  out = std::move(value);
}

// An enumeration is its text; the form {"text": null} is taken as well.
void read_into(const json& v, EnumField<std::string> e) {
  std::string text;
  if (v.is_string()) {
    text = v.get<std::string>();
  } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    text = v.begin().key();
  } else {
    refuse_type(v, enum_texts_expected(e.allowed));
  }
  auto index = enum_index_of(text, e.allowed);
  if (!index) throw Refusal{index.error().detail()};
  e.text = e.allowed[*index];
}

void read_into(const json& v, LenientChoice<std::uint32_t> c) {
  auto number = read_integer<std::uint32_t>(v);
  c.value = (number == c.special_a || number == c.special_b) ? number : c.fallback;
}

template <typename R>
R read_record(const json& v) {
  if (!v.is_object()) refuse_type(v, fmt::format("struct {}", record_name<R>()));
  R record{};
  std::set<std::string_view> met;
  // The tree keeps its keys in byte order, so the first fault is the smallest key's.
  for (const auto& item : v.items()) {
    for_each_field(record, [&](const char* name, auto&& field) {
      if (item.key() != name) return;
      read_into(item.value(), field);
      met.insert(name);
    });
  }
  if constexpr (requires_every_key<R>()) {
    for_each_field(record, [&](const char* name, const auto& field) {
      using Field = std::remove_cvref_t<decltype(field)>;
      constexpr bool optional_text = std::is_same_v<Field, std::optional<std::string>>;
      if (!optional_text && !met.contains(name)) throw Refusal{fmt::format("missing field `{}`", name)};
    });
  }
  return record;
}

}  // namespace

json settings_to_value(const AppSettings& settings) { return TreeWriter::value(settings); }

Result<AppSettings> settings_from_value(const json& value) {
  try {
    return read_record<AppSettings>(value);
  } catch (const Refusal& refusal) {
    return AppError::json(refusal.text);
  }
}

std::string settings_to_json_text(const AppSettings& settings) {
  TextWriter writer(-1, json::error_handler_t::replace);
  writer.value(settings);
  return writer.take();
}

Result<std::string> settings_to_file_text(const AppSettings& settings) {
  try {
    TextWriter writer(2, json::error_handler_t::strict);
    writer.value(settings);
    return writer.take();
  } catch (const json::exception& e) {
    return AppError::json(e.what());
  }
}

}  // namespace pixtrove
