#pragma once
// Runs one piece of start-up work on a thread with a stack of a given size and
// waits for it: the configuration record is built there, since its tables are
// deep enough to need more than a default stack.
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "core/result.h"

namespace pixtrove {

inline constexpr std::size_t kConfigThreadStackBytes = 8 * 1024 * 1024;

// Fails with the system's error when the thread cannot be created; otherwise
// runs body to its end on that thread.
Status run_on_stack_thread(std::size_t stack_bytes, const std::function<void()>& body);

// Builds the configuration record on an 8 MiB thread and hands it back whole.
// Both failures end the process with status 101: a thread that cannot be created
// is a fatal error "unable to create thread with 8MiB stack: <system error>"; a
// build that fails or throws writes one line saying the record failed during
// creation to standard error and exits at once.
template <typename T, typename Build>
T build_config_record_on_stack_thread(Build&& build, std::size_t stack_bytes = kConfigThreadStackBytes);

[[noreturn]] void config_record_creation_failed(const std::string& why);
[[noreturn]] void config_thread_not_created(const AppError& error);

template <typename T, typename Build>
T build_config_record_on_stack_thread(Build&& build, std::size_t stack_bytes) {
  std::optional<T> record;
  const Status started = run_on_stack_thread(stack_bytes, [&] {
    try {
      Result<T> built = build();
      if (!built) config_record_creation_failed(built.error().message());
      record.emplace(std::move(built).value());
    } catch (const std::exception& e) {
      config_record_creation_failed(e.what());
    }
  });
  if (!started) config_thread_not_created(started.error());
  return std::move(*record);
}

}  // namespace pixtrove
