#pragma once
// Whether a GPU can render for us: a DRM render node this user may open.
#include <filesystem>

namespace pixtrove::platform {

// A "renderD*" device in `dri_dir` that the user may read and write.
bool usable_render_node_in(const std::filesystem::path& dri_dir);
// The same for /dev/dri.
bool usable_render_node();

}  // namespace pixtrove::platform
