#pragma once
#include <chrono>
#include <cstdint>

namespace pixtrove {

// Now, in milliseconds since the Unix epoch (the unit of session expiries).
inline std::int64_t unix_time_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace pixtrove
