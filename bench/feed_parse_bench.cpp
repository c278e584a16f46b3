// The feed parser over a document of about 4 MB: 2000 RSS 2.0 entries, once
// written with plain text and links only, once as feeds write them in the
// wild (HTML named references, lone ampersands in links and text, numeric
// references, CDATA descriptions), once the latter in windows-1252 (brought
// to UTF-8 before the references are read). Counter: bytes per second; the
// references should cost a small share on top of the plain document.

#include <benchmark/benchmark.h>

#include <iconv.h>

#include <stdexcept>
#include <string>

#include "rss/feed_parser.h"

namespace {

constexpr int kEntries = 2000;

std::string document(bool references) {
    std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><rss version=\"2.0\"><channel><title>Bench</title>";
    std::string words;
    for (int w = 0; w < 200; ++w)
        words += references ? (w % 9 == 0 ? "caf&eacute; R&D &#8217;q&rsquo; " : "word" + std::to_string(w) + " ")
                            : "word" + std::to_string(w) + " ";
    for (int i = 0; i < kEntries; ++i) {
        std::string n = std::to_string(i);
        std::string link = "https://bench.example/a?id=" + n + (references ? "&ref=rss&amp;utm=x" : "");
        doc += "<item><title>Article " + n + (references ? " &ndash; caf&eacute;&nbsp;&amp; more" : " and more") +
               "</title><link>" + link + "</link><guid>g" + n + "</guid><pubDate>Mon, 01 Jan 2024 10:00:00 GMT</pubDate>" +
               "<description>" + words + "</description>" +
               (references ? "<content:encoded xmlns:content=\"http://purl.org/rss/1.0/modules/content/\"><![CDATA[<p>" +
                                 words + "</p>]]></content:encoded>"
                           : "") +
               "</item>";
    }
    return doc + "</channel></rss>";
}

std::string to_windows_1252(const std::string& utf8) {
    std::string doc = utf8;
    doc.replace(doc.find("UTF-8"), 5, "windows-1252");
    iconv_t cd = iconv_open("WINDOWS-1252", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv_open");
    std::string out(doc.size() + 16, '\0');
    char* in = doc.data();
    size_t in_left = doc.size(), out_left = out.size();
    char* o = out.data();
    if (iconv(cd, &in, &in_left, &o, &out_left) == static_cast<size_t>(-1)) throw std::runtime_error("iconv");
    iconv_close(cd);
    out.resize(out.size() - out_left);
    return out;
}

void BM_ParseFeed(benchmark::State& state) {
    std::string doc = document(state.range(0) > 0);
    if (state.range(0) == 2) doc = to_windows_1252(doc);
    for (auto _ : state) {
        auto parsed = rss::parse_feed(doc, "https://bench.example/feed.xml");
        if (!parsed.ok() || parsed->entries.size() != kEntries) {
            state.SkipWithError("the document did not parse");
            break;
        }
        benchmark::DoNotOptimize(parsed->entries.back().title);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
    state.counters["doc_bytes"] = static_cast<double>(doc.size());
}

}  // namespace

BENCHMARK(BM_ParseFeed)->ArgName("references")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
