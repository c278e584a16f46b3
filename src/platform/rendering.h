#pragma once
// How the web views draw on this machine. Without a GPU render node Mesa can
// only draw in software; WebKit's DMA-BUF renderer then spends a GL set-up in
// the application and in each web process for nothing, and the shared-memory
// path shows the first frame sooner. Called once from main(), before GTK or
// WebKit start (it may set an environment variable).

#include <filesystem>

namespace platform {

// True when `dri_dir` (normally /dev/dri) holds a render node ("renderD*").
bool has_gpu_render_node(const std::filesystem::path& dri_dir);

// Turns WebKit's DMA-BUF renderer off when /dev/dri holds no render node,
// unless WEBKIT_DISABLE_DMABUF_RENDERER is already set. Returns whether it did.
bool prefer_shared_memory_rendering_without_gpu();

}  // namespace platform
