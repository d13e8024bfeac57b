#pragma once
// UTC time stamps as the stores and exported documents write them.
#include <chrono>
#include <string>

namespace pixtrove {

// RFC 3339 with the offset "+00:00" and the fraction in 3, 6 or 9 digits, the fewest
// that hold it exactly, none when it is zero: "2026-01-02T03:04:05.123+00:00".
std::string rfc3339_utc(std::chrono::system_clock::time_point at);

// strftime-style text of the UTC time; "%3f" in the pattern stands for the
// milliseconds in three digits.
std::string utc_time_text(std::chrono::system_clock::time_point at, const char* pattern);

}  // namespace pixtrove
