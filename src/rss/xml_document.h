#pragma once
// libxml2 set up for documents from outside (feeds, OPML files): nothing
// beyond the given bytes is ever read (no network, no DTD, every external
// entity refused by the process-wide loader), entities are never
// substituted, an entity declaration stops the parse (no expansion bombs),
// and libxml2's default depth and size limits stay on. Errors are silent.

#include <memory>
#include <string>
#include <string_view>

#include <libxml/tree.h>

namespace rss::xml {

struct DocFree {
    void operator()(xmlDocPtr d) const { xmlFreeDoc(d); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocFree>;

struct ReadOptions {
    // Keep what a broken document yields (feeds in the wild) instead of
    // failing on the first well-formedness error.
    bool recover = false;
    // Decode as UTF-8 whatever the encoding declaration says.
    bool ignore_declared_encoding = false;
};

struct ReadResult {
    DocPtr doc;  // null when nothing usable came out
    bool entity_declared = false;
    // The document is unusable: nothing parsed, or (without recovery) not
    // well-formed.
    bool failed = true;
    // "XML error at line N: ..." from libxml2, or empty.
    std::string error;
};

ReadResult read_document(std::string_view bytes, const ReadOptions& options);

}  // namespace rss::xml
