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

struct VideoSessionState {
  bool active = false;
  bool dashcam = false;
  std::optional<std::uint32_t> plannedSeconds;
  bool mainWindowHud = false;
  std::uint64_t dashcamCachedBytes = 0;
};

// The sending end of a running recording's control queue; sending never blocks.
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
