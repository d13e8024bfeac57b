#pragma once
// What an asset URL gets: the decision, free of the web engine, so every rule can be
// tried on its own.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pixtrove::shell {

class PathScope;

inline constexpr std::uint64_t kMaxRangeBytes = 1024000;

struct AssetAnswer {
  int status = 404;  // 200, 206, 403, 404 or 416
  std::filesystem::path file;
  std::uint64_t size = 0;   // the file's length
  std::uint64_t first = 0;  // 206: the bytes to send, both ends included
  std::uint64_t last = 0;
  std::string content_type;
};

// path: the decoded path of the URL (an absolute local path); range: the request's
// Range header, if any.
AssetAnswer decide_asset_request(std::string_view path, std::optional<std::string_view> range,
                                 const PathScope& scope);

struct ByteRange {
  enum class Kind { Whole, Partial, Unsatisfiable };
  Kind kind = Kind::Whole;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};
// One "bytes=" range against a file of the given length: its end cut to start plus
// 1,023,999; unsatisfiable when it starts after its end or reaches the length.
// Headers that are not one well-formed range are ignored (whole file).
ByteRange parse_byte_range(std::string_view header, std::uint64_t length);

// The content type of a local file by its extension (letter case ignored).
std::string local_content_type(const std::filesystem::path& file);

}  // namespace pixtrove::shell
