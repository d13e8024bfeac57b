#pragma once
// The environment of the programs the app starts (the browser, the file manager,
// FFmpeg). Start-up changes a few variables for the app's own web engine; the
// programs get the user's values back instead of inheriting ours. The app's own
// environment is left alone after start-up, since changing it while other threads
// may read it is not safe.
#include <QtCore/qcontainerfwd.h>

#include <optional>
#include <string>
#include <vector>

class QString;

namespace pixtrove::platform {

// A variable start-up changed for the app, with the value the user started it with
// (none: it was unset).
struct UsersValue {
  std::string name;
  std::optional<std::string> value;
};

// `environment` ("NAME=value" entries) with each variable of `users` back to the
// user's value: in the place of its first entry (or at the end), left out when the
// user had none. Every other entry stays as it is, in its order.
std::vector<std::string> environment_with_users_values(const std::vector<std::string>& environment,
                                                       const std::vector<UsersValue>& users);

// Makes the programs' environment from the current one. Call once, on the main
// thread, when start-up is done with the environment and before anything starts a
// program.
void settle_child_environment(const std::vector<UsersValue>& users);

// The settled environment, for posix_spawn (the current one when none was settled).
char* const* child_environ();

// Starts `program` with `args` on its own, in the settled environment. False when it
// could not be started.
bool start_detached_program(const QString& program, const QStringList& args);

}  // namespace pixtrove::platform
