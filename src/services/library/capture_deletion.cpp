#include "services/library/capture_deletion.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "core/utf8.h"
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

bool has_capture_ending(const fs::path& name) {
  const std::string ending = name.extension().string();
  if (ending.size() < 2) return false;
  const std::string_view bare = std::string_view(ending).substr(1);
  return std::ranges::find(settings_enums::kImageExtension, bare) != settings_enums::kImageExtension.end() ||
         std::ranges::find(settings_enums::kVideoContainer, bare) != settings_enums::kVideoContainer.end();
}

void add_folder(std::vector<fs::path>& folders, const std::string& text) {
  const std::string_view trimmed = trim_unicode_white_space(text);
  if (trimmed.empty()) return;
  const fs::path folder = normal_folder(fs::path(std::string(trimmed)));
  // The root would make every capture ending on the disk a capture.
  if (!folder.is_absolute() || folder == folder.root_path()) return;
  if (std::ranges::find(folders, folder) == folders.end()) folders.push_back(folder);
}

// Where the opened folder really lies.
std::optional<fs::path> real_path_of(int dir_fd) {
  std::error_code ec;
  fs::path real = fs::read_symlink("/proc/self/fd/" + std::to_string(dir_fd), ec);
  if (ec) return std::nullopt;
  return real;
}

}  // namespace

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
  return has_capture_ending(file.filename()) ? CaptureFileVerdict::Delete : CaptureFileVerdict::NotCaptureFile;
}

std::string_view kept_reason(CaptureFileVerdict verdict) {
  return verdict == CaptureFileVerdict::NotCaptureFile ? "not_a_capture_file" : "not_in_save_folder";
}

CaptureDeletion delete_capture_file(const std::string& path, std::span<const fs::path> save_folders) {
  CaptureDeletion result;
  struct stat st {};
  if (path.find('\0') != std::string::npos || ::lstat(path.c_str(), &st) != 0) return result;  // nothing to delete
  if (auto verdict = capture_file_verdict(path, save_folders); verdict != CaptureFileVerdict::Delete) {
    result.kept = verdict;
    return result;
  }
  const fs::path file = fs::path(path).lexically_normal();
  // The folder is opened once and judged and used through that one handle, so it
  // cannot be swapped for a link between the check and the unlink.
  const int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    result.error = errno;
    return result;
  }
  std::vector<fs::path> real_folders;
  for (const fs::path& folder : save_folders) {
    std::error_code ec;
    fs::path real = fs::weakly_canonical(folder, ec);
    if (!ec) real_folders.push_back(std::move(real));
  }
  const auto real_dir = real_path_of(dir);
  const auto verdict = real_dir ? capture_file_verdict((*real_dir / file.filename()).string(), real_folders)
                                : CaptureFileVerdict::NotInSaveFolder;
  if (verdict != CaptureFileVerdict::Delete) {
    result.kept = verdict;
  } else if (::unlinkat(dir, file.filename().c_str(), 0) == 0) {
    result.deleted = true;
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

}  // namespace pixtrove
