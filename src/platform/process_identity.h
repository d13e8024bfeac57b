#pragma once
// Who a process is, beyond its reusable id: the id together with the start time
// the kernel reports (/proc/<pid>/stat field 22, clock ticks after boot). A folder
// or file marked with both is known to belong to that very process, not to a later
// one that got the same id.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace pixtrove::platform {

struct ProcessIdentity {
  pid_t pid = 0;
  std::uint64_t start_time = 0;
  bool operator==(const ProcessIdentity&) const = default;
};

// A numeric field (counted from 1) of a /proc/<pid>/stat text; fields before the
// command name's end cannot be asked for (the name in parentheses may hold spaces
// and parentheses itself, so fields are counted after the last ')').
std::optional<std::uint64_t> stat_field(std::string_view stat, int field);
// Field 22: the start time.
std::optional<std::uint64_t> start_time_from_stat(std::string_view stat);

// The identity of a running process; nothing when it does not run (or cannot be read).
std::optional<ProcessIdentity> process_identity(pid_t pid);
// This process, read once.
ProcessIdentity own_process_identity();
// True while the very process of `who` runs (same id, same start time).
bool process_is_running(const ProcessIdentity& who);
// The CPU time all threads of a process have used so far, in clock ticks (user
// and system); nothing when it does not run (or cannot be read).
std::optional<std::uint64_t> process_cpu_ticks(pid_t pid);

}  // namespace pixtrove::platform
