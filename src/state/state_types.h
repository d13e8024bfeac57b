#pragma once
// Values that the application state holds for the capture, recording, account and
// update subsystems. Each subsystem widens its own type as it is built.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pixtrove {

struct CaptureEntry;  // defined by the capture history

struct CaptureHistoryStore {
  std::uint32_t schemaVersion = 6;
  std::vector<std::shared_ptr<const CaptureEntry>> entries;  // newest first
};

// Whether a recording runs and of which kind; idle at start.
struct VideoSessionState {
  bool active = false;
  bool dashcamMode = false;
  std::optional<double> deadlineMs;  // a standard recording's planned length
  bool useMainWindowRecordingHud = false;
  std::uint64_t cachedBytes = 0;  // never serialised
};

// The sending end of a running recording's control channel; sending never blocks.
// The channel counts as closed once every copy of the sender is gone.
using RecordingControlSender = std::function<void(std::uint8_t code)>;

struct LatestUpdateInfo {
  std::string version;
  std::string notes;
  bool available = false;
};

struct PkceSession {
  std::string codeVerifier;
  std::string state;
};

struct MonitorPickerSession;
struct PendingFileExistsPrompt;
struct RecordingSession;

}  // namespace pixtrove
