/*
 * The recursion goes deeper only while both sides are objects; at the first mismatch the patch
 * overwrites that subtree.
 */
#include "core/json_merge.h"

#include <nlohmann/json.hpp>

namespace pixtrove {

void merge_json_value(nlohmann::json& target, const nlohmann::json& patch) {
  if (target.is_object() && patch.is_object()) {
    for (const auto& item : patch.items()) merge_json_value(target[item.key()], item.value());
    return;
  }
  target = patch;
}

}  // namespace pixtrove
