#pragma once
// The set-up hook: turns the freshly built state into a working application.
#include <QRect>

#include <optional>
#include <vector>

#include "core/result.h"
#include "model/app_settings.h"

namespace pixtrove {

// Runs on the main thread. When the user data directory or one of the two stores
// cannot be opened, the process ends here, before any window is shown.
void setup_app();
// Runs setup_app the first time it is called (main thread); later calls return at once.
void ensure_setup();
// The same steps, answering the failure instead of ending the process.
Status run_setup();

struct BoundsRestorePlan {
  std::optional<QPoint> move_to;  // physical pixels
  bool center = false;
  std::optional<QSize> resize_to;  // physical pixels
};

// Where the stored bounds put window "main" on these monitors (physical pixels).
BoundsRestorePlan plan_bounds_restore(const GeneralSettings& general, const std::vector<QRect>& monitors);

}  // namespace pixtrove
