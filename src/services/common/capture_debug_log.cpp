#include "services/common/capture_debug_log.h"

#include <nlohmann/json.hpp>

#include <chrono>

#include "core/events.h"
#include "core/logging.h"
#include "core/utf8.h"

namespace pixtrove {
namespace {

constexpr const char* kTarget = "pixtrove_client_lib::services::capture_debug_log";

// A diagnostic line must never break the road it describes: text that is not
// valid UTF-8 is replaced, and any other failure only loses this line.
void write_entry(std::string_view stage, std::string_view message, const nlohmann::json& detail) noexcept {
  try {
    if (detail.is_null()) {
      log::info(kTarget, "[capture-debug] {}: {}", utf8_lossy(stage), utf8_lossy(message));
    } else {
      log::info(kTarget, "[capture-debug] {}: {} ({})", utf8_lossy(stage), utf8_lossy(message),
                detail.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    const auto ts = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    nlohmann::json payload = {{"stage", stage}, {"message", message}, {"detail", detail}, {"ts", ts}};
    (void)emit_app_event("capture-debug-log", payload);
  } catch (...) {
  }
}

}  // namespace

void capture_debug_log(std::string_view stage, std::string_view message) noexcept {
  write_entry(stage, message, nullptr);
}

void capture_debug_log(std::string_view stage, std::string_view message, const nlohmann::json& detail) noexcept {
  write_entry(stage, message, detail);
}

}  // namespace pixtrove
