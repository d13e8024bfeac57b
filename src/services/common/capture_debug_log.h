#pragma once
// Diagnostic lines of the capture and hotkey roads: one info line in the log and
// the event "capture-debug-log" for the pages.
#include <nlohmann/json_fwd.hpp>

#include <string_view>

namespace pixtrove {

// Never fails towards the caller, whatever bytes the texts hold.
void capture_debug_log(std::string_view stage, std::string_view message) noexcept;
void capture_debug_log(std::string_view stage, std::string_view message, const nlohmann::json& detail) noexcept;

}  // namespace pixtrove
