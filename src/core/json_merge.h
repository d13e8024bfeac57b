#pragma once
// Deep merge of JSON values: objects merge key by key, anything else replaces.
#include <nlohmann/json_fwd.hpp>

namespace pixtrove {

// Merges `patch` into `target` in place. When both are objects, each member of the
// patch is merged into the target's member of that key (inserted as null first when
// missing); in every other case the target becomes a copy of the patch, so arrays
// are replaced whole and a null in the patch sets null.
void merge_json_value(nlohmann::json& target, const nlohmann::json& patch);

}  // namespace pixtrove
