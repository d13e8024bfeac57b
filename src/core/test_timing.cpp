#include "core/test_timing.h"

#include <cstdlib>

namespace pixtrove {

std::chrono::milliseconds env_ms(const char* name, std::chrono::milliseconds fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  char* end = nullptr;
  const long long ms = std::strtoll(value, &end, 10);
  return (*end == '\0' && ms > 0) ? std::chrono::milliseconds(ms) : fallback;
}

}  // namespace pixtrove
