#include "windows/overlay_precreate.h"

namespace pixtrove {

// The monitor picker comes with its own window and page; until then there is
// nothing to pre-create.
Status precreate_monitor_picker() { return Status::success(); }

}  // namespace pixtrove
