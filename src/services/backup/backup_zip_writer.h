#pragma once
// Writing ZIP archives (backups, diagnostics) with libzip: Deflate at the default
// level, no directory entries, no comment. Files are read in chunks while the
// archive is written, so memory stays small whatever their size. The archive first
// takes a temporary name beside the target and replaces it only when complete, so
// a failure leaves an earlier file at that path as it was.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace pixtrove {

// The largest entry an archive without ZIP64 holds.
inline constexpr std::uint64_t kZipEntryMaxBytes = 0xFFFFFFFFull;

class ZipArchiveWriter {
 public:
  static Result<ZipArchiveWriter> create(const std::filesystem::path& destination);
  ZipArchiveWriter(ZipArchiveWriter&&) noexcept;
  ZipArchiveWriter& operator=(ZipArchiveWriter&&) noexcept;
  ~ZipArchiveWriter();  // an unfinished archive is discarded

  Status add_bytes(std::string_view name, std::string bytes);
  // The file is opened and checked now: a regular file (never through a symbolic
  // link) no larger than an entry holds and, when it was `judged`, the very file
  // judged (device and inode) really lying where it was found (no link swapped in on
  // the way); one that fails is refused here, so the caller may leave it out and go
  // on. Its entry holds the bytes it had now.
  struct JudgedFile {
    std::filesystem::path real_path;
    dev_t device = 0;
    ino_t inode = 0;
  };
  Status add_file(std::string_view name, const std::filesystem::path& file,
                  const std::optional<JudgedFile>& judged = std::nullopt);
  // Writes the archive and gives it the destination's name.
  Status finish();

  struct State;  // the open archive and the first file error; the file sources reach it

 private:
  explicit ZipArchiveWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace pixtrove
