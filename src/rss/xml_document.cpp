#include "rss/xml_document.h"

#include <cstdint>
#include <mutex>

#include <libxml/parser.h>
#include <libxml/parserInternals.h>

namespace rss::xml {

namespace {

xmlParserInputPtr refuse_external_entity(const char*, const char*, xmlParserCtxtPtr) { return nullptr; }

void init_libxml() {
    static std::once_flag once;
    std::call_once(once, [] {
        xmlInitParser();
        // Nothing outside the document is ever read, whatever a caller's options.
        xmlSetExternalEntityLoader(refuse_external_entity);
    });
}

struct ParseGuard {
    bool entity_declared = false;
};

void on_entity_decl(void* ctx, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*) {
    auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
    static_cast<ParseGuard*>(ctxt->_private)->entity_declared = true;
    xmlStopParser(ctxt);
}

void silent_error(void*, const char*, ...) {}

}  // namespace

ReadResult read_document(std::string_view bytes, const ReadOptions& options) {
    ReadResult out;
    init_libxml();
    if (bytes.size() > static_cast<size_t>(INT32_MAX)) {
        out.error = "document too large";
        return out;
    }
    xmlParserCtxtPtr ctxt = xmlCreateMemoryParserCtxt(bytes.data(), static_cast<int>(bytes.size()));
    if (!ctxt) {
        out.error = "cannot create the XML parser";
        return out;
    }
    ParseGuard guard;
    ctxt->_private = &guard;
    ctxt->sax->entityDecl = on_entity_decl;
    ctxt->sax->error = silent_error;
    ctxt->sax->warning = silent_error;
    ctxt->vctxt.error = silent_error;
    ctxt->vctxt.warning = silent_error;
    // No XML_PARSE_NOENT, XML_PARSE_DTDLOAD, XML_PARSE_DTDATTR or
    // XML_PARSE_HUGE: entities are never substituted, no DTD is fetched and
    // the default depth (256) and size limits apply.
    int opts = XML_PARSE_NONET | XML_PARSE_NOCDATA | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    if (options.recover) opts |= XML_PARSE_RECOVER;
    if (options.ignore_declared_encoding) opts |= XML_PARSE_IGNORE_ENC;
    xmlCtxtUseOptions(ctxt, opts);
    xmlParseDocument(ctxt);
    out.doc.reset(ctxt->myDoc);
    if (ctxt->lastError.message) {
        std::string text = ctxt->lastError.message;
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        out.error = "XML error at line " + std::to_string(ctxt->lastError.line) + ": " + text;
    }
    out.failed = !out.doc || (!ctxt->wellFormed && !ctxt->recovery);
    out.entity_declared = guard.entity_declared;
    xmlFreeParserCtxt(ctxt);
    return out;
}

}  // namespace rss::xml
