#pragma once
// The capture and recording roads need an X11 session: on Wayland they would save
// pictures that are black where no X program's window is, and call it a success.
#include "core/result.h"

namespace pixtrove {

// Success on X11. On Wayland: an error whose text, in the interface language, says
// that an X11 session is needed; the first such answer of a run also shows that text
// as a desktop notification.
Status require_x11_session();

}  // namespace pixtrove
