#pragma once
// Uploads and downloads started by a person or after a capture: a few run at once,
// the rest wait their turn in the order they came, and each can be cancelled by the
// key it was started with (the capture's path, the cloud item's media address).
//
// A transfer waiting its turn is a record in a queue, not a thread: the transfer that
// ends starts the next one on its own thread of the waiting lane.
#include <cstddef>
#include <functional>
#include <string>

#include "core/app_error.h"

namespace pixtrove {

inline constexpr std::size_t kTransfersAtOnce = 3;
// Records kept waiting at most; past it a new transfer is refused.
inline constexpr std::size_t kTransfersWaiting = 2000;

using TransferJob = std::function<void()>;
// Tells the one who started a transfer that it will never run, with why. Called at
// most once, on whatever thread found out; it must not wait.
using TransferRefused = std::function<void(const AppError& why)>;

// Queues `job` and returns at once. It runs on the waiting lane once a slot is free,
// inside a cancel scope of its own. A transfer cancelled while it waits leaves the
// queue and runs at once in its cancelled scope, so its request fails at the start
// and the job reports the failure by its usual road (no item is left with a
// spinner). `refused` is called instead of the job when the queue is full or no
// thread can be had for it.
void start_transfer(const std::string& key, TransferJob job, TransferRefused refused);

// Cancels every waiting or running transfer with this key; how many there were.
std::size_t cancel_transfers(const std::string& key);

// Transfers running and waiting now (for tests).
struct TransferCounts {
  std::size_t running = 0;
  std::size_t waiting = 0;
};
TransferCounts transfer_counts();

}  // namespace pixtrove
