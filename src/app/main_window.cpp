/*
 * Looks the window up by label each call, keeping no pointer.
 */
#include "app/main_window.h"

#include "shell/window_ops.h"

namespace pixtrove {

QWidget* main_window() { return shell::find_top_level_window(kMainWindowLabel); }

}  // namespace pixtrove
