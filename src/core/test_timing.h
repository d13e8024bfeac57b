#pragma once
// Test-only environment values that shorten the app's long waits.
#include <chrono>

namespace pixtrove {

// The variable's value as a positive whole number of milliseconds, else the fallback.
std::chrono::milliseconds test_env_ms(const char* name, std::chrono::milliseconds fallback);

}  // namespace pixtrove
