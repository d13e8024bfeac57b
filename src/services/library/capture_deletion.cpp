#include "services/library/capture_deletion.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "core/utf8.h"
#include "services/library/own_captures.h"
#include "services/capture/capture_content.h"
#include "platform/known_folders.h"
#include "state/app_state.h"

namespace pixtrove {
namespace {

namespace fs = std::filesystem;

// The folder as compared: lexically normal, without a trailing separator.
fs::path normal_folder(const fs::path& folder) {
  fs::path normal = folder.lexically_normal();
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

bool plain_absolute(std::string_view text) {
  if (text.empty() || text.front() != '/') return false;
  if (std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) return false;
  for (const auto& part : fs::path(text)) {
    if (part == "." || part == "..") return false;
  }
  return true;
}

void add_folder(std::vector<fs::path>& folders, const std::string& text) {
  const std::string_view trimmed = trim_unicode_white_space(text);
  if (trimmed.empty()) return;
  const fs::path folder = normal_folder(fs::path(std::string(trimmed)));
  // The root would make every capture ending on the disk a capture.
  if (!folder.is_absolute() || folder == folder.root_path()) return;
  if (std::ranges::find(folders, folder) == folders.end()) folders.push_back(folder);
}

}  // namespace

bool has_capture_file_ending(const fs::path& name) {
  const std::string ending = name.extension().string();
  if (ending.size() < 2) return false;
  const std::string_view bare = std::string_view(ending).substr(1);
  return std::ranges::find(settings_enums::kImageExtension, bare) != settings_enums::kImageExtension.end() ||
         std::ranges::find(settings_enums::kVideoContainer, bare) != settings_enums::kVideoContainer.end();
}

std::optional<fs::path> real_path_of_fd(int fd) {
  std::error_code ec;
  fs::path real = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (ec) return std::nullopt;
  return real;
}

std::vector<fs::path> capture_save_folders(const AppSettings& settings, const std::optional<fs::path>& pictures,
                                           const std::optional<fs::path>& videos) {
  std::vector<fs::path> folders;
  for (const std::string* custom :
       {&settings.capture.customSavePath, &settings.video.customSavePath, &settings.videoEvidence.customSavePath}) {
    add_folder(folders, *custom);
  }
  for (const auto& known : {pictures, videos}) {
    if (known) add_folder(folders, known->string());
  }
  return folders;
}

CaptureFileVerdict capture_file_verdict(std::string_view path, std::span<const fs::path> save_folders) {
  if (!plain_absolute(path)) return CaptureFileVerdict::NotInSaveFolder;
  const fs::path file = fs::path(path).lexically_normal();
  if (!file.has_filename()) return CaptureFileVerdict::NotInSaveFolder;
  const fs::path parent = file.parent_path();
  const bool in_save_folder = std::ranges::any_of(save_folders, [&](const fs::path& folder) {
    const fs::path normal = normal_folder(folder);
    return parent == normal || (parent.has_relative_path() && parent.parent_path() == normal);
  });
  if (!in_save_folder) return CaptureFileVerdict::NotInSaveFolder;
  return has_capture_file_ending(file.filename()) ? CaptureFileVerdict::Capture : CaptureFileVerdict::NotCaptureFile;
}

std::string_view kept_reason(CaptureFileVerdict verdict) {
  switch (verdict) {
    case CaptureFileVerdict::NotCaptureFile: return "not_a_capture_file";
    case CaptureFileVerdict::NotOwnCapture: return "not_own_capture";
    default: return "not_in_save_folder";
  }
}

CaptureDeletion delete_capture_file(const std::string& path) {
  CaptureDeletion result;
  struct stat st {};
  if (path.find('\0') != std::string::npos || ::lstat(path.c_str(), &st) != 0) return result;  // nothing to delete
  if (S_ISDIR(st.st_mode)) {
    result.error = EISDIR;
    return result;
  }
  const fs::path file(path);
  if (!file.is_absolute() || !file.has_filename()) {
    result.kept = CaptureFileVerdict::NotOwnCapture;
    return result;
  }
  // Judged and unlinked through one handle on the folder, so the file cannot be
  // swapped between the check and the unlink.
  const int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    result.error = errno;
    return result;
  }
  const std::string name = file.filename().string();
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) result.error = errno;
  } else if (!S_ISREG(st.st_mode) || !is_own_capture(path, st)) {
    result.kept = CaptureFileVerdict::NotOwnCapture;
  } else if (::unlinkat(dir, name.c_str(), 0) == 0) {
    result.deleted = true;
    forget_own_capture(path);
  } else {
    result.error = errno;
  }
  ::close(dir);
  return result;
}

std::vector<fs::path> current_capture_save_folders() {
  return capture_save_folders(app_state().current_settings.get(), platform::known_folder(platform::KnownFolder::Pictures),
                              platform::known_folder(platform::KnownFolder::Videos));
}

Status check_capture_may_be_sent(const std::string& path, int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return AppError::from_errno(errno);
  if (!S_ISREG(st.st_mode)) return AppError::io("not sent: not a regular file");
  const auto real = real_path_of_fd(fd);
  if (!real || *real != fs::path(path).lexically_normal()) return AppError::io("not sent: the path leads through a link");
  if (!is_own_capture(path, st)) {
    std::vector<fs::path> real_folders;
    for (const fs::path& folder : current_capture_save_folders()) {
      std::error_code ec;
      fs::path resolved = fs::weakly_canonical(folder, ec);
      if (!ec) real_folders.push_back(std::move(resolved));
    }
    if (capture_file_verdict(real->string(), real_folders) != CaptureFileVerdict::Capture) {
      return AppError::io("not sent: neither a capture of this app nor a capture in a save folder");
    }
  }
  if (auto type = capture_content_type_of_fd(fd); !type) return AppError::io("not sent: " + type.error().message());
  return Status::success();
}

}  // namespace pixtrove
