/*
 * Reports whether a directory holds a renderD entry this process may read and write; a directory
 * that cannot be listed gives false, not an error.
 */
#include "platform/render_node.h"

#include <unistd.h>

namespace pixtrove::platform {

bool usable_render_node_in(const std::filesystem::path& dri_dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dri_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with("renderD")) continue;
    if (::access(it->path().c_str(), R_OK | W_OK) == 0) return true;
  }
  return false;
}

bool usable_render_node() { return usable_render_node_in("/dev/dri"); }

}  // namespace pixtrove::platform
