// OPML import and export on a real library file, with OPML files the tests
// write: the round trip byte for byte, the reader's refusals, hostile files
// (external entities, entity expansion, deep nesting), an import that fails
// part-way, and export writes that fail.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sys/resource.h>

#include "rss/feed_library.h"
#include "support/test_env.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Binary, so line ends arrive unchanged for the byte comparisons. A file that cannot be opened
// reads as an empty string.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces what the file held. The stream closes on return, so a command called next reads the
// full text.
void write_file(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

// Puts the body in as it stands, without escaping, so a case can pass broken markup. The doctype
// goes between the XML declaration and the root element, the place XML requires for it.
std::string opml(const std::string& body, const std::string& version = "2.0", const std::string& doctype = "") {
    return "<?xml version=\"1.0\"?>\n" + doctype + "<opml version=\"" + version + "\"><head><title>Mine</title></head><body>" + body +
           "</body></opml>\n";
}

class Opml : public ::testing::Test {
protected:
    // Returns the path as text for the command's filePath argument. Using a name again overwrites
    // the earlier file.
    std::string file(const std::string& name, const std::string& text) {
        fs::path p = dir.path() / name;
        write_file(p, text);
        return p.string();
    }

    testing_support::TempDir dir;
    feed_library::Library lib;
    feed_library::Commands commands{lib};
};

TEST_F(Opml, ImportThenExportIsByteExactAndReadsBack) {
    // Three of the six are added: the first after trimming, the second, and the third despite its
    // capital HTTPS. The ftp address, the text that is no URL and the repeat of the second are
    // skipped. Blank folder names are dropped, and "tech" joins the " Tech " made just before, so
    // one folder is created.
    json feeds = {
        {{"url", " https://a.example/feed?x=1&y=2 "}, {"title", "Tom & Jerry <\"quoted\"> 'it'"}, {"folderPath", {" Tech ", ""}}},
        {{"url", "https://b.example/rss"}, {"title", "Line\tone\ntwo\rthree\x01"}, {"folderPath", {"tech"}}},
        {{"url", "HTTPS://c.example/atom"}, {"title", ""}, {"folderPath", json::array()}},
        {{"url", "ftp://d.example/x"}, {"title", "ftp"}, {"folderPath", json::array()}},
        {{"url", "not a url"}, {"title", "junk"}, {"folderPath", json::array()}},
        {{"url", "https://b.example/rss"}, {"title", "again"}, {"folderPath", json::array()}},
    };
    EXPECT_EQ(commands.ok("import_opml_feeds", {{"feeds", feeds}}),
              json({{"feedsAdded", 3}, {"feedsSkipped", 3}, {"foldersCreated", 1}}));
    // One event for the whole import with the number added, not one for each feed.
    EXPECT_EQ(commands.events("feed-added"), std::vector<json>{json({{"count", 3}, {"batch", true}})});
    // The spelling that came first is kept, without its spaces.
    EXPECT_EQ(lib.scalar<std::string>("SELECT name FROM feed_folders"), "Tech");
    EXPECT_EQ(lib.scalar<int64_t>("SELECT COUNT(*) FROM feeds WHERE url = 'https://a.example/feed?x=1&y=2'"), 1);
    // An empty title is stored as NULL, which the export writes as empty text again.
    EXPECT_EQ(lib.scalar<int64_t>("SELECT COUNT(*) FROM feeds WHERE title IS NULL"), 1);
    // Gives one feed a site address, so the export shows both forms: htmlUrl present here and left
    // out for the other two.
    lib.exec("UPDATE feeds SET site_url = 'https://a.example/?p=1&q=2' WHERE url LIKE 'https://a.%'");

    std::string out = (dir.path() / "export.opml").string();
    EXPECT_EQ(commands.ok("export_opml_feeds", {{"filePath", out}}), 3);
    // Tab, newline and carriage return become character references, because an XML reader turns
    // the raw characters into spaces inside an attribute. The \x01 is dropped, as XML 1.0 has no
    // way to write it.
    const std::string b_title = "Line&#9;one&#10;two&#13;three";
    const std::string a_title = "Tom &amp; Jerry &lt;&quot;quoted&quot;&gt; &#x27;it&#x27;";
    // Compared byte by byte, so indentation and attribute order count. Folders come before feeds
    // outside them, and "Line" stands before "Tom" although it was imported after it.
    EXPECT_EQ(read_file(out),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<opml version=\"1.0\">\n"
              "    <head>\n"
              "        <title>Farrowlune Feeds Export</title>\n"
              "    </head>\n"
              "    <body>\n"
              "        <outline text=\"Tech\" title=\"Tech\">\n"
              "            <outline type=\"rss\" text=\"" + b_title + "\" title=\"" + b_title +
                  "\" xmlUrl=\"https://b.example/rss\"/>\n"
              "            <outline type=\"rss\" text=\"" + a_title + "\" title=\"" + a_title +
                  "\" xmlUrl=\"https://a.example/feed?x=1&amp;y=2\" htmlUrl=\"https://a.example/?p=1&amp;q=2\"/>\n"
              "        </outline>\n"
              "        <outline type=\"rss\" text=\"\" title=\"\" xmlUrl=\"HTTPS://c.example/atom\"/>\n"
              "    </body>\n"
              "</opml>\n");

    // Reading the export gives back the titles and addresses with the references resolved. The
    // control character is the one thing lost.
    json parsed = commands.ok("parse_opml", {{"filePath", out}});
    EXPECT_EQ(parsed, json({{"title", "Farrowlune Feeds Export"},
                            {"feeds",
                             {{{"url", "https://b.example/rss"}, {"title", "Line\tone\ntwo\rthree"}, {"folderPath", {"Tech"}}},
                              {{"url", "https://a.example/feed?x=1&y=2"},
                               {"title", "Tom & Jerry <\"quoted\"> 'it'"},
                               {"folderPath", {"Tech"}}},
                              {{"url", "HTTPS://c.example/atom"}, {"title", ""}, {"folderPath", json::array()}}}},
                            {"folderCount", 1}}));

    // The same feeds again: nothing new, and the event still goes out.
    commands.clear_events();
    // The addresses are now known, so all three are skipped and the existing folder is found again
    // instead of being made twice.
    EXPECT_EQ(commands.ok("import_opml_feeds", {{"feeds", parsed["feeds"]}}),
              json({{"feedsAdded", 0}, {"feedsSkipped", 3}, {"foldersCreated", 0}}));
    EXPECT_EQ(commands.events("feed-added"), std::vector<json>{json({{"count", 0}, {"batch", true}})});
}

TEST_F(Opml, EmptyLibraryExportsTheFrame) {
    std::string out = (dir.path() / "empty.opml").string();
    // The result is the number of feeds written, and 0 is a success that still produces a file.
    EXPECT_EQ(commands.ok("export_opml_feeds", {{"filePath", out}}), 0);
    EXPECT_EQ(read_file(out),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<opml version=\"1.0\">\n    <head>\n"
              "        <title>Farrowlune Feeds Export</title>\n    </head>\n    <body>\n    </body>\n</opml>\n");
    // A path of nothing but white space counts as empty.
    EXPECT_EQ(commands.err("export_opml_feeds", {{"filePath", " \t "}}), "File path is empty");
}

TEST_F(Opml, ReaderCases) {
    // An outline with an xmlUrl is a feed, and the outlines around it give its folder path. What
    // sits inside a feed is ignored, so "hidden" is not expected. An xmlUrl that is present but
    // empty still makes a feed.
    const std::string nested =
        "<outline text=\"Tech\"><outline text=\"AI\"><outline text=\"Deep\" xmlUrl=\"https://ai.example/rss\">"
        "<outline text=\"hidden\" xmlUrl=\"https://hidden.example/rss\"/></outline></outline></outline>"
        "<outline text=\"Empty folder\"><outline text=\"nothing\"/></outline>"
        "<outline xmlUrl=\"\"/>";
    // The folder count that goes with this list is 1: the path Tech, AI counts once, and a folder
    // without feeds does not count.
    const json nested_feeds = {{{"url", "https://ai.example/rss"}, {"title", "Deep"}, {"folderPath", {"Tech", "AI"}}},
                               {{"url", ""}, {"title", ""}, {"folderPath", json::array()}}};
    struct Case {
        std::string name;
        std::string text;
        json want;  // a string: the rejection
    };
    // An unsupported version and a body without outlines have messages of their own; other XML
    // trouble shares one. Bytes that are not UTF-8 are refused earlier, while the file is read,
    // hence the different prefix. A declared encoding is not followed: the two bytes C3 A9 come
    // out as one letter although the file says Latin-1.
    const std::vector<Case> cases = {
        {"two deep", opml(nested), {{"title", "Mine"}, {"feeds", nested_feeds}, {"folderCount", 1}}},
        {"byte-order mark", "\xEF\xBB\xBF" + opml(nested), {{"title", "Mine"}, {"feeds", nested_feeds}, {"folderCount", 1}}},
        {"version 1.1, no head",
         "<opml version=\"1.1\"><body><outline text=\"&#xE9;t&amp;\" xmlUrl=\"https://e.example/?a=1&amp;b=2\"/></body></opml>",
         {{"title", nullptr},
          {"feeds", {{{"url", "https://e.example/?a=1&b=2"}, {"title", "\u00e9t&"}, {"folderPath", json::array()}}}},
          {"folderCount", 0}}},
        {"declared Latin-1, read as UTF-8",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><opml version=\"1.0\"><body>"
         "<outline text=\"caf\xC3\xA9\" xmlUrl=\"https://c.example/\"/></body></opml>",
         {{"title", nullptr},
          {"feeds", {{{"url", "https://c.example/"}, {"title", "caf\u00e9"}, {"folderPath", json::array()}}}},
          {"folderCount", 0}}},
        {"version 3.0", opml("<outline xmlUrl=\"https://x.example/\"/>", "3.0"),
         "Failed to parse OPML: Unsupported OPML version: 3.0"},
        {"no outline", opml("<p/>"), "Failed to parse OPML: OPML body has no <outline> elements"},
        {"no body", "<opml version=\"2.0\"><head/></opml>", "Failed to parse OPML: Failed to process XML file"},
        {"duplicate attribute", opml("<outline text=\"a\" text=\"b\" xmlUrl=\"https://x.example/\"/>"),
         "Failed to parse OPML: Failed to process XML file"},
        {"not well-formed", opml("<outline text=\"a\" xmlUrl=\"https://x.example/\">"),
         "Failed to parse OPML: Failed to process XML file"},
        {"another root", "<rss version=\"2.0\"><body><outline xmlUrl=\"https://x.example/\"/></body></rss>",
         "Failed to parse OPML: Failed to process XML file"},
        {"declared entity",
         opml("<outline text=\"&n;\" xmlUrl=\"https://x.example/\"/>", "2.0", "<!DOCTYPE opml [<!ENTITY n \"name\">]>"),
         "Failed to parse OPML: Failed to process XML file"},
        {"not UTF-8", opml("<outline text=\"caf\xE9\" xmlUrl=\"https://x.example/\"/>"),
         "Failed to read file: stream did not contain valid UTF-8"},
    };
    int n = 0;
    for (const Case& c : cases) {
        // The counter gives each case its own file, so the cases stay side by side in the folder.
        std::string path = file("case" + std::to_string(n++) + ".opml", c.text);
        // The type of the expected value picks the check: text means the command must fail with
        // exactly that message, and an object means it must succeed.
        if (c.want.is_string()) EXPECT_EQ(commands.err("parse_opml", {{"filePath", path}}), c.want) << c.name;
        else EXPECT_EQ(commands.ok("parse_opml", {{"filePath", path}}), c.want) << c.name;
    }
    EXPECT_EQ(commands.err("parse_opml", {{"filePath", (dir.path() / "missing.opml").string()}}),
              "Failed to read file: No such file or directory");

    json parsed = commands.ok("parse_opml", {{"filePath", file("nested.opml", opml(nested))}});
    // Parsing keeps the feed with the empty address and the import skips it, which gives one added
    // and one skipped.
    EXPECT_EQ(commands.ok("import_opml_feeds", {{"feeds", parsed["feeds"]}}),
              json({{"feedsAdded", 1}, {"feedsSkipped", 1}, {"foldersCreated", 1}}));
    // Folders have a single level in the library, so the path Tech, AI becomes one name joined
    // with a slash.
    EXPECT_EQ(lib.scalar<std::string>("SELECT name FROM feed_folders"), "Tech / AI");
}

TEST_F(Opml, HostileFilesAreRefusedCleanly) {
    fs::path secret = dir.path() / "secret.txt";
    // A marker text: if a parser followed a reference to this file, these words could appear in
    // the reply.
    write_file(secret, "TOP-SECRET-CONTENT");
    std::string bomb = "<!DOCTYPE opml [<!ENTITY a \"aaaaaaaaaa\">";
    // Each entity is ten references to the one before. With a at 10 characters, b is 100, c is
    // 1000, and j, the tenth, would be 10^10 characters, all from a file of a few hundred bytes.
    for (char c = 'b'; c <= 'j'; ++c) {
        std::string refs;
        for (int i = 0; i < 10; ++i) refs += std::string("&") + static_cast<char>(c - 1) + ";";
        bomb += std::string("<!ENTITY ") + c + " \"" + refs + "\">";
    }
    // The closing brackets end the declarations that the loop left open. The single use of j in
    // the text attribute asks for the whole expansion.
    bomb = opml("<outline text=\"&j;\" xmlUrl=\"https://x.example/\"/>", "2.0", bomb + "]>");
    std::string deep = "<opml version=\"2.0\"><body>";
    // The document is well-formed and has a real feed at the bottom, so its depth is the only
    // reason left to refuse it.
    for (int i = 0; i < 100000; ++i) deep += "<outline text=\"f\">";
    deep += "<outline xmlUrl=\"https://deep.example/\"/>";
    for (int i = 0; i < 100000; ++i) deep += "</outline>";
    deep += "</body></opml>";

    const std::vector<std::pair<std::string, std::string>> files = {
        {"external entity",
         opml("<outline text=\"&s;\" xmlUrl=\"https://x.example/\"/>", "2.0",
              "<!DOCTYPE opml [<!ENTITY s SYSTEM \"file://" + secret.string() + "\">]>")},
        {"parameter entity",
         opml("<outline text=\"a\" xmlUrl=\"https://x.example/\"/>", "2.0",
              "<!DOCTYPE opml [<!ENTITY % s SYSTEM \"file://" + secret.string() + "\"> %s;]>")},
        {"entity bomb", bomb},
        {"100k nested outlines", deep},
    };
    for (const auto& [name, text] : files) {
        // Uses call() because it returns failures as values, so the outcome and the text can be
        // checked apart.
        lib::Reply r = commands.call("parse_opml", {{"filePath", file("hostile.opml", text)}});
        EXPECT_FALSE(r.ok) << name;
        // The message is the same fixed one for all four, so nothing of the file's content or the
        // reason reaches the caller.
        EXPECT_EQ(r.value, "Failed to parse OPML: Failed to process XML file") << name;
    }
    // An external DTD is not fetched: the document reads without it.
    json external_dtd = commands.ok(
        "parse_opml", {{"filePath", file("dtd.opml", opml("<outline text=\"a\" xmlUrl=\"https://x.example/\"/>", "2.0",
                                                          "<!DOCTYPE opml SYSTEM \"file://" + secret.string() + "\">"))}});
    // Only the DTD is left out; the feed after it is still read.
    EXPECT_EQ(external_dtd["feeds"].size(), 1u);
    // Searches the reply as one text, so the marker would be found in whichever field it landed.
    EXPECT_EQ(external_dtd.dump().find("TOP-SECRET"), std::string::npos);
}

TEST_F(Opml, AFailureAtTheTenthFeedLeavesNothing) {
    // Runs before each insert and aborts once nine feeds are there, so feeds one to nine go in and
    // the tenth fails.
    lib.exec("CREATE TRIGGER tenth BEFORE INSERT ON feeds WHEN (SELECT COUNT(*) FROM feeds) >= 9 "
             "BEGIN SELECT RAISE(ABORT, 'tenth feed refused'); END");
    json feeds = json::array();
    // The folder number is i % 4, so all four folders have been needed before the tenth feed is
    // reached, and the rollback has both folders and feeds to undo.
    for (int i = 0; i < 12; ++i)
        feeds.push_back({{"url", "https://f.example/" + std::to_string(i)},
                         {"title", "F" + std::to_string(i)},
                         {"folderPath", {"Folder " + std::to_string(i % 4)}}});
    // The text raised in the trigger reaches the caller unchanged.
    EXPECT_EQ(commands.err("import_opml_feeds", {{"feeds", feeds}}), "tenth feed refused");
    // Zero and not nine: the import is all or nothing, and the same holds for the folders it made
    // on the way.
    EXPECT_EQ(lib.scalar<int64_t>("SELECT COUNT(*) FROM feeds"), 0);
    EXPECT_EQ(lib.scalar<int64_t>("SELECT COUNT(*) FROM feed_folders"), 0);
    // The event is tied to a finished import, so listeners hear nothing of one that was undone.
    EXPECT_TRUE(commands.events("feed-added").empty());
    // A malformed entry is refused before anything runs.
    std::string e = commands.err("import_opml_feeds", {{"feeds", {{{"url", "https://x.example/"}, {"title", "t"}}}}});
    // Only part of the message is compared, since more text may stand around it.
    EXPECT_NE(e.find("missing field `folderPath`"), std::string::npos) << e;
}

TEST_F(Opml, FailedWritesLeaveTheEarlierFileWhole) {
    fs::path regular = dir.path() / "regular";
    write_file(regular, "x");
    // The parent of this path is an ordinary file, so the write fails before there is anything to
    // replace.
    EXPECT_EQ(commands.err("export_opml_feeds", {{"filePath", (regular / "feeds.opml").string()}}),
              "Failed to write OPML file: Not a directory");

    // Forty entries make the document longer than the 1024 bytes allowed below, so the failure
    // comes after some of it could be written.
    for (int i = 0; i < 40; ++i) lib.feed("Feed number " + std::to_string(i));
    fs::path target = dir.path() / "feeds.opml";
    write_file(target, "EARLIER EXPORT");
    // The file size limit makes the write fail part-way through the document.
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // Going over the limit raises SIGXFSZ, which by default ends the process. With the signal
    // ignored, the write returns an error instead, and that is what the command has to report.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    // Starts from the old values so that only the soft limit changes. With the hard limit left
    // alone, the process may raise the soft one again.
    struct rlimit small = old;
    small.rlim_cur = 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // The reply is only stored here and checked later, once the limit is back, because the limit
    // holds for all files this process writes, including any test output.
    lib::Reply r = commands.call("export_opml_feeds", {{"filePath", target.string()}});
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, "Failed to write OPML file: File too large");
    // The old content is whole, so the export cannot have been writing straight into the target.
    EXPECT_EQ(read_file(target), "EARLIER EXPORT");
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
    // The two are "regular" and "feeds.opml"; the library keeps its own file elsewhere, so it does
    // not add to the count.
    EXPECT_EQ(entries, 2u);  // no temporary file left beside them
}

}  // namespace
