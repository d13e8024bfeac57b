#include "services/common/capture_debug_log.h"

#include <nlohmann/json.hpp>

#include <chrono>

#include "core/events.h"
#include "core/logging.h"

namespace pixtrove {
namespace {

constexpr const char* kTarget = "pixtrove_client_lib::services::capture_debug_log";

void write_entry(std::string_view stage, std::string_view message, const nlohmann::json& detail) {
  if (detail.is_null()) {
    log::info(kTarget, "[capture-debug] {}: {}", stage, message);
  } else {
    log::info(kTarget, "[capture-debug] {}: {} ({})", stage, message, detail.dump());
  }
  const auto ts = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  nlohmann::json payload = {{"stage", stage}, {"message", message}, {"detail", detail}, {"ts", ts}};
  (void)emit_app_event("capture-debug-log", payload);
}

}  // namespace

void capture_debug_log(std::string_view stage, std::string_view message) {
  write_entry(stage, message, nullptr);
}

void capture_debug_log(std::string_view stage, std::string_view message, const nlohmann::json& detail) {
  write_entry(stage, message, detail);
}

}  // namespace pixtrove
