/*
 * Turns an AppError into text: a prefixed message for display, and the kind's name with its
 * carried value for diagnostics.
 */
#include "core/app_error.h"

namespace pixtrove {

std::string AppError::message() const {
  switch (kind_) {
    case Kind::Io: return "IO error: " + detail_;
    case Kind::Json: return "JSON error: " + detail_;
    case Kind::Http: return "HTTP error: " + detail_;
    case Kind::Framework: return kFrameworkErrorPrefix + detail_;
    case Kind::NoSession: return "No active session";
    case Kind::Unauthenticated: return "Not authenticated";
    case Kind::CaptureFailed: return "Capture failed: " + detail_;
    case Kind::VideoRecord: return "Video record error: " + detail_;
    case Kind::Backup: return "Backup error: " + detail_;
    case Kind::InvalidArgument: return "Invalid argument: " + detail_;
    case Kind::Other: return detail_;
  }
  // Reached only if kind_ holds a value outside the enum.
  return detail_;
}

std::string AppError::debug() const {
  // Indexed by the numeric value of Kind, so the names must stay in the enum's order and gain an
  // entry with each new kind.
  static const char* const names[] = {"Io",          "Json",          "Http",    "Framework",
                                      "NoSession",   "Unauthenticated", "CaptureFailed",
                                      "VideoRecord", "Backup",        "InvalidArgument", "Other"};
  std::string name = names[static_cast<int>(kind_)];
  if (kind_ == Kind::NoSession || kind_ == Kind::Unauthenticated) return name;
  // For example, an Io error carrying x gives Io("x"); quotes inside the detail are not escaped.
  return name + "(\"" + detail_ + "\")";
}

}  // namespace pixtrove
