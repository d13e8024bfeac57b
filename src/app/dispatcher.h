#pragma once
// The command hook: every call a page makes to an application command, after the
// permission check, arrives here.
#include "shell/invoke.h"

namespace pixtrove {

// Returns false only for a name outside the command table (the transport then
// rejects with the command-not-found text). Otherwise the call is answered exactly
// once: the two immediate commands and the inline ones at once on this thread, every
// other command from a detached task of the runtime, on the lane its table entry
// names (rejected with a clear error when that lane has no thread for it). A
// deferred body settles the call when its work ends.
bool dispatch_command(shell::InvokeRequest request, shell::InvokeResolver resolve);

// The task side of a call, run synchronously: decodes the arguments, runs the
// registered body and settles the call.
void run_command(const shell::InvokeRequest& request, const shell::InvokeResolver& resolve);

}  // namespace pixtrove
