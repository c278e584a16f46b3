#pragma once
// libxml2 set up for documents from outside (feeds, OPML files): nothing
// beyond the given bytes is ever read (no network, no DTD, every external
// entity refused by the process-wide loader), entities are never
// substituted, an entity declaration stops the parse (no expansion bombs),
// and libxml2's default depth and size limits stay on. Errors are silent.
// For feeds the references are first read the way feeds are written: HTML
// named references and lone ampersands without a DTD (see ReadOptions).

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
    // Before parsing, outside comments, CDATA sections, processing
    // instructions and the DOCTYPE: an HTML5 named reference becomes a
    // character reference, a "&" that begins no complete reference (and
    // one naming nothing HTML knows) becomes "&amp;" so that it stays as
    // written, "&#X" reads as "&#x", and a numeric reference to a character
    // XML cannot hold becomes U+FFFD. The text is brought to UTF-8 first
    // when it is in another encoding; one that iconv cannot read is parsed
    // as given.
    bool html_references = false;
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
