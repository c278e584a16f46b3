#pragma once
// The front end's files, brotli-compressed at build time (see embed_assets).

#include <cstddef>

namespace platform::gtk {

struct EmbeddedAsset {
    const char* path;  // "/index.html", "/assets/..."
    const unsigned char* data;
    size_t size;
    size_t raw_size;
};

extern const EmbeddedAsset kEmbeddedAssets[];
extern const size_t kEmbeddedAssetCount;

}  // namespace platform::gtk
