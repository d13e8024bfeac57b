#pragma once
// The one error type of the program's own services. Only its display text ever
// leaves the back end.
#include <cstring>
#include <string>
#include <utility>

namespace pixtrove {

class AppError {
 public:
  enum class Kind {
    Io,
    Json,
    Http,
    Framework,
    NoSession,
    Unauthenticated,
    CaptureFailed,
    VideoRecord,
    Backup,
    InvalidArgument,
    Other,
  };

  static AppError io(std::string wrapped) { return {Kind::Io, std::move(wrapped)}; }
  static AppError json(std::string wrapped) { return {Kind::Json, std::move(wrapped)}; }
  static AppError http(std::string wrapped) { return {Kind::Http, std::move(wrapped)}; }
  static AppError framework(std::string wrapped) { return {Kind::Framework, std::move(wrapped)}; }
  static AppError no_session() { return {Kind::NoSession, {}}; }
  static AppError unauthenticated() { return {Kind::Unauthenticated, {}}; }
  static AppError capture_failed(std::string m) { return {Kind::CaptureFailed, std::move(m)}; }
  static AppError video_record(std::string m) { return {Kind::VideoRecord, std::move(m)}; }
  static AppError backup(std::string m) { return {Kind::Backup, std::move(m)}; }
  static AppError invalid_argument(std::string m) { return {Kind::InvalidArgument, std::move(m)}; }
  static AppError other(std::string m) { return {Kind::Other, std::move(m)}; }
  // An input/output error from an errno value: "IO error: " + the system's text.
  static AppError from_errno(int err) { return io(std::strerror(err)); }

  Kind kind() const { return kind_; }
  // The carried text: the wrapped error's text or the message; empty for the two bare cases.
  const std::string& detail() const { return detail_; }
  // The display text: the only form in which an error reaches a page or a log line.
  std::string message() const;
  // Case name with the carried value, for diagnostics only.
  std::string debug() const;

 private:
  AppError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

// Short label naming our desktop framework, put before framework errors.
inline constexpr const char* kFrameworkErrorPrefix = "Shell error: ";

}  // namespace pixtrove
