/*
 * Turns system clock times into UTC text, either in a fixed RFC 3339 form or by a caller's
 * pattern. Both formatters go through split, which separates calendar fields from a nanosecond
 * part that is never negative.
 */
#include "core/utc_time.h"

#include <fmt/format.h>

#include <ctime>
#include <string_view>

namespace pixtrove {
namespace {

struct SplitTime {
  std::tm utc{};
  long long nanos = 0;
};

SplitTime split(std::chrono::system_clock::time_point at) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  long long seconds = since_epoch / 1'000'000'000;
  long long nanos = since_epoch % 1'000'000'000;
  // Division rounds toward zero, so times before 1970 need a borrow: -1 ms gives 0 seconds and
  // -1,000,000 ns, which becomes second -1 and 999,000,000 ns, or 23:59:59.999.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --seconds;
  }
  SplitTime out;
  const std::time_t t = static_cast<std::time_t>(seconds);
  gmtime_r(&t, &out.utc);
  out.nanos = nanos;
  return out;
}

}  // namespace

std::string rfc3339_utc(std::chrono::system_clock::time_point at) {
  const SplitTime t = split(at);
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", t.utc.tm_year + 1900, t.utc.tm_mon + 1,
                                 t.utc.tm_mday, t.utc.tm_hour, t.utc.tm_min, t.utc.tm_sec);
  // The shortest exact fraction wins: 120,000,000 ns gives ".120", while 1,500 ns is no whole
  // microsecond and gives ".000001500".
  if (t.nanos % 1'000'000 == 0) {
    if (t.nanos != 0) text += fmt::format(".{:03}", t.nanos / 1'000'000);
  } else if (t.nanos % 1'000 == 0) {
    text += fmt::format(".{:06}", t.nanos / 1'000);
  } else {
    text += fmt::format(".{:09}", t.nanos);
  }
  return text + "+00:00";
}

std::string utc_time_text(std::chrono::system_clock::time_point at, const char* pattern) {
  const SplitTime t = split(at);
  std::string out;
  const std::string_view p(pattern);
  std::size_t start = 0;
  // The bound includes p.size() because a pattern ending in "%3f" leaves start there; the last
  // piece is then empty and the loop breaks.
  while (start <= p.size()) {
    const std::size_t mark = p.find("%3f", start);
    const std::string piece(p.substr(start, mark == std::string_view::npos ? std::string_view::npos : mark - start));
    char buffer[128];
    if (!piece.empty()) {
      const std::size_t n = std::strftime(buffer, sizeof buffer, piece.c_str(), &t.utc);
      out.append(buffer, n);
    }
    if (mark == std::string_view::npos) break;
    // Milliseconds are cut off, not rounded, so 999,999,999 ns gives "999" and never carries into
    // the seconds.
    out += fmt::format("{:03}", t.nanos / 1'000'000);
    start = mark + 3;
  }
  return out;
}

}  // namespace pixtrove
