#include "app/single_instance_plugin.h"

#include <QDir>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/deep_links.h"
#include "app/process_arguments.h"
#include "app/setup.h"
#include "core/runtime.h"
#include "core/logging.h"
#include "shell/plugins.h"
#include "shell/single_instance.h"

namespace pixtrove {
namespace {

constexpr const char* kTarget = "pixtrove_client_lib::single_instance";

// A second start can knock before the page has called in: the set-up it needs runs first.
void hand_to_running_app(const std::vector<std::string>& args, const std::string& cwd) {
  runtime::run_on_main_and_wait(ensure_setup);
  on_second_instance(args, cwd);
}

std::unique_ptr<shell::SingleInstanceServer> server;

void claim_or_hand_over() {
  const auto role = shell::claim_single_instance(shell::single_instance_socket_path(), process_arguments(),
                                                 QDir::currentPath().toStdString(), hand_to_running_app, &server);
  switch (role) {
    case shell::InstanceRole::Primary:
      return;
    case shell::InstanceRole::HandedOver:
      log::info(kTarget, "Another instance is running; handed over the command line");
      std::fflush(stderr);
      std::_Exit(0);
    case shell::InstanceRole::Failed:
      log::warn(kTarget, "Single-instance check failed; running without it");
      return;
  }
}

}  // namespace

void release_single_instance() { server.reset(); }

void reclaim_single_instance() {
  if (server) return;
  const auto role = shell::claim_single_instance(shell::single_instance_socket_path(), {},
                                                 QDir::currentPath().toStdString(), hand_to_running_app, &server);
  // Another program answering now is not a reason to end this one: it keeps running
  // either way, as it did before the install.
  if (role != shell::InstanceRole::Primary) log::warn(kTarget, "Could not claim the single-instance socket again");
}

void install_single_instance_plugin() { shell::plugin_registry().add("single-instance", claim_or_hand_over); }

}  // namespace pixtrove
