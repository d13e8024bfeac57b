/*
 * Checks at start-up that the history file, if there is one, parses as a JSON object, and hands
 * back an empty store when it does.
 */
#include "services/capture_history_store.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <fstream>
#include <sstream>

namespace pixtrove {

Result<CaptureHistoryStore> open_capture_history(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return CaptureHistoryStore{};
  std::ifstream in(path, std::ios::binary);
  if (!in) return AppError::from_errno(errno);
  std::ostringstream text;
  text << in.rdbuf();
  try {
    const auto doc = nlohmann::json::parse(text.str());
    if (!doc.is_object()) return AppError::json("capture history is not a JSON object");
  } catch (const nlohmann::json::parse_error& e) {
    // An empty file lands here too, since empty text is not valid JSON.
    return AppError::json(e.what());
  }
  // The entries are read by the capture-history code itself.
  return CaptureHistoryStore{};
}

}  // namespace pixtrove
