#pragma once
// The fixed set of application commands: each name with its payload arguments in
// decoding order and where it runs: at once, as a quick task, or on the lane for
// work that waits outside the app.
#include <span>
#include <string_view>

namespace pixtrove {

enum class ArgKind {
  Text,              // required JSON string
  Int32,             // required integer within the signed 32-bit range
  Float,             // required JSON number
  Json,              // required JSON value, null included
  OptionalJson,      // any JSON value; absent and null are the same
  OptionalText,      // JSON string, absent or null
  OptionalBool,      // true or false, absent or null
  OptionalTextList,  // JSON array of strings, absent or null
};

// Waiting: the body waits on a person (a dialog or question), the network or a
// child process, so it runs on the runtime's waiting lane and never holds a thread
// a quick command or hotkey needs.
// Inline: the body only records or queues work and returns at once, so it runs on
// the thread that dispatches the calls, in the order the page made them (a cancel
// made right after a start always finds what the start queued).
enum class CommandMode { Immediate, Task, Waiting, Inline };

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
  // For a text argument: the only texts accepted (empty: any text).
  std::span<const std::string_view> allowed_texts = {};
};

struct CommandSpec {
  std::string_view name;
  std::span<const ArgSpec> args;
  CommandMode mode = CommandMode::Task;
};

// Every application command, in the order of the main window's permission list.
std::span<const CommandSpec> command_table();
// nullptr unless the name is exactly (case-sensitive) one of the table's.
const CommandSpec* find_command_spec(std::string_view name);

}  // namespace pixtrove
