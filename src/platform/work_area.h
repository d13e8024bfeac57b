#pragma once
// The desktop's work area: the part of the screen that docked bars and panels leave
// free, as the window manager announces it (_NET_WORKAREA of the current desktop),
// in physical pixels of the virtual screen.
#include <cstdint>
#include <optional>

namespace pixtrove::platform {

struct WorkArea {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// None without a display or a window manager that announces one.
std::optional<WorkArea> desktop_work_area();

}  // namespace pixtrove::platform
