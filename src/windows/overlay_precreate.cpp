#include "windows/overlay_precreate.h"

namespace pixtrove {

// The capture windows come with the screen-capture subsystem; until then there is
// nothing to pre-create.
Status precreate_region_overlay() { return Status::success(); }
Status precreate_monitor_picker() { return Status::success(); }

}  // namespace pixtrove
