#pragma once
// The two commands that run at once on the event-loop thread.
#include <string>
#include <string_view>

#include "core/result.h"

namespace pixtrove {

struct OAuthConfig;

// get_data_directory or get_app_config: the answer's JSON text, or the error.
Result<std::string> run_immediate_command(std::string_view name);

// The answer of get_app_config, keys in their fixed order.
std::string app_config_json(const OAuthConfig& config);

}  // namespace pixtrove
