#pragma once
// Reading ZIP archives from outside: the directory is listed once with what each
// entry claims (name bytes, sizes, method, encryption, link), and an entry's data is
// streamed in chunks with its size and CRC-32 checked. Store, Deflate and bzip2 go
// through libzip; XZ and Zstandard, which Debian's libzip cannot decode, are read
// as raw data and decoded with liblzma and libzstd.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace pixtrove {

inline constexpr std::uint16_t kZipMethodZstd = 93;
inline constexpr std::uint16_t kZipMethodXz = 95;
inline constexpr std::size_t kZipMaxEntries = 100'000;

struct ZipEntryInfo {
  std::uint64_t index = 0;
  std::string name;  // the stored bytes, unconverted
  bool name_is_utf8 = false;
  std::uint64_t size = 0;
  std::uint64_t compressed_size = 0;
  std::uint32_t crc = 0;
  std::uint16_t method = 0;
  bool encrypted = false;
  bool symlink = false;
};

// Whether this reader can decode the method.
bool zip_method_readable(std::uint16_t method);

class ZipArchiveReader {
 public:
  // A regular file only (never blocking on a FIFO); more than kZipMaxEntries
  // entries is refused. Errors: input/output for the file, else libzip's own text.
  static Result<ZipArchiveReader> open(const std::filesystem::path& path);
  ZipArchiveReader(ZipArchiveReader&&) noexcept;
  ZipArchiveReader& operator=(ZipArchiveReader&&) noexcept;
  ~ZipArchiveReader();

  const std::vector<ZipEntryInfo>& entries() const;
  // The first entry of exactly this name.
  const ZipEntryInfo* find(std::string_view name) const;

  // Streams the decoded data to `sink` in chunks. More data than the entry
  // declares, less, or a CRC mismatch is an input/output error, as are encrypted
  // entries and methods this reader cannot decode.
  using ChunkSink = std::function<Status(std::string_view chunk)>;
  Status read_entry(const ZipEntryInfo& entry, const ChunkSink& sink);
  // The whole entry, refused when it declares more than `max_bytes`.
  Result<std::string> read_entry_whole(const ZipEntryInfo& entry, std::uint64_t max_bytes);

  struct State;

 private:
  explicit ZipArchiveReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace pixtrove
