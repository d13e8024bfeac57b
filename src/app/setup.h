#pragma once
// The set-up hook: turns the freshly built state into a working application.
#include <QRect>

#include <optional>
#include <vector>

#include "core/result.h"
#include "model/app_settings.h"

namespace pixtrove {

// Runs once on the main thread when the event loop starts. When the user data
// directory or one of the two stores cannot be opened, the process ends here,
// before any window is shown.
void setup_app();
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
