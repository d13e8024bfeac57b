#pragma once
// The title-bar operations of our undecorated main window.
#include <cstdint>

namespace pixtrove {

struct GrabOffset {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

// Pointer position (truncated toward zero, saturated to 32 bits) minus the window's
// outer top-left corner.
GrabOffset drag_grab_offset(double screen_x, double screen_y, std::int32_t outer_x, std::int32_t outer_y);

}  // namespace pixtrove
