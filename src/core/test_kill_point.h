#pragma once
// A test-only way to die at a named step (as a kill -9 would), so tests can show
// that what a step leaves behind is completed or cleaned up by the next start.
// The step comes from PIXTROVE_TEST_KILL_AT, read once, or from `arm_kill_point`.
#include <string>
#include <string_view>

namespace pixtrove {

// Raises SIGKILL when `step` is the armed one; nothing otherwise.
void kill_point(std::string_view step);
// Arms `step` in this process (an empty text disarms), overriding the environment.
void arm_kill_point(std::string step);

}  // namespace pixtrove
