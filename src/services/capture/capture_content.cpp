#include "services/capture/capture_content.h"

#include <unistd.h>

#include <cerrno>

namespace pixtrove {

std::optional<std::string_view> capture_content_type(std::string_view head) {
  using namespace std::string_view_literals;
  if (head.starts_with("\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (head.starts_with("\xFF\xD8\xFF"sv)) return "image/jpeg";
  if (head.size() >= 12 && head.starts_with("RIFF"sv) && head.substr(8, 4) == "WEBP"sv) return "image/webp";
  if (head.starts_with("\x1A\x45\xDF\xA3"sv)) return "video/x-matroska";
  // ISO media (MP4) and QuickTime (MOV): a box type at offset 4. QuickTime files may
  // open with a padding or data box before the file type.
  if (head.size() >= 8) {
    const std::string_view box = head.substr(4, 4);
    for (std::string_view known : {"ftyp"sv, "moov"sv, "mdat"sv, "wide"sv, "free"sv}) {
      if (box == known) return "video/mp4";
    }
  }
  return std::nullopt;
}

Result<std::string_view> capture_content_type_of_fd(int fd) {
  char head[kCaptureContentHeadBytes];
  ssize_t n;
  do {
    n = ::pread(fd, head, sizeof head, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return AppError::from_errno(errno);
  const auto type = capture_content_type(std::string_view(head, static_cast<std::size_t>(n)));
  if (!type) return AppError::other("not an image or video of a type the app saves");
  return *type;
}

}  // namespace pixtrove
