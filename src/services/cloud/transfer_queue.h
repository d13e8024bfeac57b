#pragma once
// Uploads and downloads started by a person or after a capture: a few run at once,
// the rest wait their turn in the order they came, and each can be cancelled by the
// key it was started with (the capture's path, the cloud item's media address).
#include <cstddef>
#include <functional>
#include <string>

namespace pixtrove {

inline constexpr std::size_t kTransfersAtOnce = 3;

// Runs `job` on the calling thread once a slot is free, inside a cancel scope of
// its own, and returns when it has ended. A transfer cancelled while it waits runs
// at once in its cancelled scope, so its request fails at the start and the job
// reports the failure by its usual road (no item is left with a spinner).
void run_transfer(const std::string& key, const std::function<void()>& job);

// Cancels every waiting or running transfer with this key; how many there were.
std::size_t cancel_transfers(const std::string& key);

}  // namespace pixtrove
