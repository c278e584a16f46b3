/*
 * Looks for a render node among a folder's entries and, when there is none, switches off WebKit's
 * DMA-BUF renderer through the environment.
 */
#include "platform/rendering.h"

#include <cstdlib>

namespace platform {

bool has_gpu_render_node(const std::filesystem::path& dri_dir) {
    // With an error code, a missing or unreadable folder ends the loop instead of throwing and
    // counts as no render node.
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dri_dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().rfind("renderD", 0) == 0) return true;
    return false;
}

bool prefer_shared_memory_rendering_without_gpu() {
    if (std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER")) return false;
    if (has_gpu_render_node("/dev/dri")) return false;
    return setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0) == 0;
}

}  // namespace platform
