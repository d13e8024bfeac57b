#pragma once
// Decoding of a command's payload arguments by the kinds of the command table.
#include <nlohmann/json_fwd.hpp>

#include "app/command_table.h"
#include "core/result.h"

namespace pixtrove {

// Decodes the arguments in the command's order and stops at the first that fails.
// Success: an object with one key per argument, absent optional ones null. Failure:
// the rejection text (an AppError of kind Other), naming the command and the key.
// A bytes payload fails at the first argument; without arguments it is fine.
Result<nlohmann::json> decode_command_arguments(const CommandSpec& spec, const nlohmann::json& payload,
                                                bool payload_is_bytes);

}  // namespace pixtrove
