#include "core/stack_thread.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>

#include "core/logging.h"

namespace pixtrove {
namespace {

void* call_body(void* arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return nullptr;
}

}  // namespace

Status run_on_stack_thread(std::size_t stack_bytes, const std::function<void()>& body) {
  pthread_attr_t attr;
  if (int err = pthread_attr_init(&attr)) return AppError::from_errno(err);
  int err = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  if (!err) err = pthread_create(&thread, &attr, call_body, const_cast<std::function<void()>*>(&body));
  pthread_attr_destroy(&attr);
  if (err) return AppError::from_errno(err);
  pthread_join(thread, nullptr);
  return {};
}

void config_record_creation_failed(const std::string& why) {
  std::fprintf(stderr, "building the configuration record failed during creation: %s\n", why.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

void config_thread_not_created(const AppError& error) {
  log::fatal_exit("unable to create thread with 8MiB stack: " + error.detail());
}

}  // namespace pixtrove
