#pragma once
// Pre-creation of the hidden capture windows at start-up, so the first capture
// opens at once. The screen-capture subsystem owns these windows and their pages.
#include "core/result.h"

namespace pixtrove {

// When no window "region-overlay" exists yet: create it hidden.
Status precreate_region_overlay();
// When no window "monitor-picker" exists yet: create it hidden.
Status precreate_monitor_picker();

}  // namespace pixtrove
