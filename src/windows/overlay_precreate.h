#pragma once
// Pre-creation of the hidden monitor picker at start-up, so the first capture opens
// at once. The region overlay's lives with its window (region_overlay_window.h).
#include "core/result.h"

namespace pixtrove {

// When no window "monitor-picker" exists yet: create it hidden.
Status precreate_monitor_picker();

}  // namespace pixtrove
