#include "core/test_kill_point.h"

#include <csignal>
#include <cstdlib>
#include <mutex>

namespace pixtrove {
namespace {

std::mutex g_mutex;
bool g_read = false;
std::string g_step;

}  // namespace

void kill_point(std::string_view step) {
  std::lock_guard lock(g_mutex);
  if (!g_read) {
    g_read = true;
    if (const char* value = std::getenv("PIXTROVE_TEST_KILL_AT")) g_step = value;
  }
  if (!g_step.empty() && g_step == step) std::raise(SIGKILL);
}

void arm_kill_point(std::string step) {
  std::lock_guard lock(g_mutex);
  g_read = true;
  g_step = std::move(step);
}

}  // namespace pixtrove
