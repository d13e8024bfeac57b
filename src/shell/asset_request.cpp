/*
 * Turns a path and an optional Range header into a status, a file and the bytes to send, without
 * opening the file for reading. Scope is settled first, then existence and size, and only then the
 * range, which needs the size. The answer's fields beyond the status are filled only once the
 * file's size is known.
 */
#include "shell/asset_request.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <system_error>

#include "config/asset_table.h"
#include "shell/scopes.h"

namespace fs = std::filesystem;

namespace pixtrove::shell {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Digits only: a sign, inner space or empty text gives nullopt, and so does a value past 64 bits,
// which from_chars reports as an error.
std::optional<std::uint64_t> number(std::string_view s) {
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

ByteRange parse_byte_range(std::string_view header, std::uint64_t length) {
  using K = ByteRange::Kind;
  header = trim(header);
  constexpr std::string_view unit = "bytes=";
  if (header.size() < unit.size()) return {};
  for (std::size_t i = 0; i < unit.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(header[i])) != unit[i]) return {};
  }
  const std::string_view spec = trim(header.substr(unit.size()));
  const auto dash = spec.find('-');
  // No dash, or a comma for several ranges, falls back to the whole file.
  if (dash == std::string_view::npos || spec.find(',') != std::string_view::npos) return {};
  const std::string_view a = trim(spec.substr(0, dash));
  const std::string_view b = trim(spec.substr(dash + 1));

  std::uint64_t first = 0, last = 0;
  if (a.empty()) {  // "-N": the last N bytes
    const auto n = number(b);
    if (!n) return {};
    if (*n == 0 || length == 0) return {K::Unsatisfiable};
    // For 2000 bytes, "-500" gives 1500 to 1999; "-5000" asks for more than there is and starts at
    // 0.
    first = *n >= length ? 0 : length - *n;
    last = length - 1;
  } else {
    const auto start = number(a);
    if (!start) return {};
    first = *start;
    if (b.empty()) {
      // With an empty file, "0-" gets last = 0 here and is then unsatisfiable, because first
      // reaches the length.
      last = length == 0 ? 0 : length - 1;
    } else {
      const auto end = number(b);
      if (!end) return {};
      last = *end;
    }
    if (first > last || first >= length || last >= length) return {K::Unsatisfiable};
  }
  // Both ends count, hence the minus one: "0-" on 5,000,000 bytes ends at 1,023,999. The sum
  // cannot wrap for real file sizes, as first is below the length.
  last = std::min(last, first + kMaxRangeBytes - 1);
  return {K::Partial, first, last};
}

std::string local_content_type(const fs::path& file) {
  std::string ext = file.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  // The "x" gives the lookup a file name in front of the extension; a file without one is looked
  // up as plain "x".
  return config::content_type_for_key("x" + ext);
}

AssetAnswer decide_asset_request(std::string_view path, std::optional<std::string_view> range,
                                 const PathScope& scope) {
  AssetAnswer answer;
  const fs::path requested{std::string(path)};
  // An embedded NUL would end the path early in the system's file calls, so they would see another
  // path than the one checked. Refusing before any lookup here gives 403 whether or not the file
  // exists.
  if (path.empty() || path.find('\0') != std::string_view::npos || !requested.is_absolute() ||
      !scope.is_allowed(requested)) {
    answer.status = 403;
    return answer;
  }
  std::error_code ec;
  // Resolves links and ".." and fails for a missing file, which becomes 404. Directories and
  // devices get the same answer.
  const fs::path file = fs::canonical(requested, ec);
  if (ec || !fs::is_regular_file(file, ec)) {
    answer.status = 404;
    return answer;
  }
  const std::uint64_t size = fs::file_size(file, ec);
  if (ec) {
    answer.status = 404;
    return answer;
  }
  answer.file = file;
  answer.size = size;
  answer.content_type = local_content_type(file);
  const ByteRange r = range ? parse_byte_range(*range, size) : ByteRange{};
  switch (r.kind) {
    case ByteRange::Kind::Whole:
      answer.status = 200;
      // An empty file and a one-byte file both get last = 0; only size tells them apart.
      answer.last = size == 0 ? 0 : size - 1;
      break;
    case ByteRange::Kind::Partial:
      answer.status = 206;
      answer.first = r.first;
      answer.last = r.last;
      break;
    case ByteRange::Kind::Unsatisfiable:
      answer.status = 416;
      break;
  }
  return answer;
}

}  // namespace pixtrove::shell
