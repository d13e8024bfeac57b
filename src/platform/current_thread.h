#pragma once
// Name, priority and cores of the calling thread, for the recording's own threads
// and for work split over the cores.

namespace pixtrove::platform {

// Shown by ps/top and debuggers; longer names are cut to the 15 characters Linux keeps.
void set_current_thread_name(const char* name);

// Below the rest of the program (five nice steps), so recording never starves the UI.
void lower_current_thread_priority();

// The cores the calling thread may run on (its affinity: a container's or a
// `taskset`'s share of the machine), at least 1; all of the machine's when unknown.
unsigned current_thread_core_count();

}  // namespace pixtrove::platform
