#pragma once
// Long timers that tests may shorten through an environment variable.
#include <chrono>

namespace pixtrove {

// The variable's whole, positive number of milliseconds; the fallback when it is
// unset, empty or anything else.
std::chrono::milliseconds env_ms(const char* name, std::chrono::milliseconds fallback);

}  // namespace pixtrove
