#pragma once
// Name and priority of the calling thread, for the recording's own threads.

namespace pixtrove::platform {

// Shown by ps/top and debuggers; longer names are cut to the 15 characters Linux keeps.
void set_current_thread_name(const char* name);

// Below the rest of the program (five nice steps), so recording never starves the UI.
void lower_current_thread_priority();

}  // namespace pixtrove::platform
