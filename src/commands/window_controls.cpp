#include "commands/window_controls.h"

#include <QWidget>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <optional>

#include "app/command_registry.h"
#include "app/window_events.h"
#include "core/runtime.h"
#include "platform/launcher_progress.h"
#include "shell/window_ops.h"

namespace pixtrove {
namespace {

std::int32_t saturating_trunc(double v) {
  if (std::isnan(v)) return 0;
  constexpr double lo = std::numeric_limits<std::int32_t>::min();
  constexpr double hi = std::numeric_limits<std::int32_t>::max();
  if (v <= lo) return std::numeric_limits<std::int32_t>::min();
  if (v >= hi) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(std::trunc(v));
}

std::int32_t wrapping_sub(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}

// Runs op on the calling page's window on the main thread.
template <typename Op>
Result<nlohmann::json> on_calling_window(const CommandContext& ctx, Op op) {
  std::optional<nlohmann::json> answer;
  runtime::run_on_main_and_wait([&] {
    if (QWidget* window = shell::find_top_level_window(ctx.window_label)) answer = op(window);
  });
  if (!answer) return AppError::other("window not found: " + ctx.window_label);
  return std::move(*answer);
}

void register_window_command(const char* name, std::function<nlohmann::json(QWidget*, const nlohmann::json&)> op) {
  register_command_handler(name, [op](const CommandContext& ctx, const nlohmann::json& args) {
    return on_calling_window(ctx, [&](QWidget* w) { return op(w, args); });
  });
}

}  // namespace

GrabOffset drag_grab_offset(double screen_x, double screen_y, std::int32_t outer_x, std::int32_t outer_y) {
  return {wrapping_sub(saturating_trunc(screen_x), outer_x), wrapping_sub(saturating_trunc(screen_y), outer_y)};
}

// Coordinates between the page and these commands are the window system's logical
// pixels (CSS pixels at zoom 1), so a drag follows the pointer 1:1 at any scale.
void register_window_controls_commands() {
  register_window_command("window_minimize", [](QWidget* w, const nlohmann::json&) {
    w->showMinimized();
    return nlohmann::json(nullptr);
  });
  register_window_command("window_maximize_toggle", [](QWidget* w, const nlohmann::json&) {
    const bool maximize = !w->isMaximized();
    if (maximize) w->showMaximized();
    else w->showNormal();
    announce_maximized(maximize);
    return nlohmann::json(nullptr);
  });
  register_window_command("window_close", [](QWidget* w, const nlohmann::json&) {
    // The same close request as a system close button: the window's close hook decides.
    runtime::post_to_main([w] { w->close(); });
    return nlohmann::json(nullptr);
  });
  register_window_command("window_is_maximized",
                          [](QWidget* w, const nlohmann::json&) { return nlohmann::json(w->isMaximized()); });
  register_window_command("window_drag_begin", [](QWidget* w, const nlohmann::json& args) {
    const QPoint outer = w->frameGeometry().topLeft();
    const auto offset =
        drag_grab_offset(args.at("screenX").get<double>(), args.at("screenY").get<double>(), outer.x(), outer.y());
    return nlohmann::json{{"grabOffsetX", offset.x}, {"grabOffsetY", offset.y}, {"ok", true}};
  });
  register_window_command("window_drag_move", [](QWidget* w, const nlohmann::json& args) {
    w->move(args.at("winX").get<std::int32_t>(), args.at("winY").get<std::int32_t>());
    return nlohmann::json(nullptr);
  });
  // The launcher's progress stands in for the taskbar button's: 0..1 shows the bar
  // (larger values fill it), a negative value takes it away.
  register_command_handler("window_set_task_progress",
                           [](const CommandContext&, const nlohmann::json& args) -> Result<nlohmann::json> {
                             const double value = args.at("value").get<double>();
                             (void)platform::set_launcher_progress(value < 0 ? std::nullopt
                                                                             : std::optional<double>(value));
                             return nlohmann::json(nullptr);
                           });
}

}  // namespace pixtrove
