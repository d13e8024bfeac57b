/*
 * Keeps the process's one AppState behind an atomic pointer, so that threads can look it up
 * without a lock.
 */
#include "state/app_state.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace pixtrove {
namespace {
std::atomic<AppState*> g_state{nullptr};
}

void register_app_state(std::unique_ptr<AppState> state) {
  AppState* expected = nullptr;
  // Registering twice keeps the first state, as the framework's manage() does.
  if (g_state.compare_exchange_strong(expected, state.get())) state.release();
}

AppState& app_state() {
  AppState* s = g_state.load();
  if (!s) {
    std::fprintf(stderr,
                 "state() called before manage() for pixtrove_client_lib::state::app_state::AppState\n");
    std::abort();
  }
  return *s;
}

bool app_state_registered() { return g_state.load() != nullptr; }

}  // namespace pixtrove
