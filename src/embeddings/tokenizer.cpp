/*
 * Turns text into the token ids of a Unigram model described by a tokenizer.json. Loading
 * translates the JSON into normalizer and pre-tokenizer steps, a scored vocabulary, added tokens
 * and an output template, and refuses step and model types it has no code for. Encoding makes the
 * text valid UTF-8, cuts out added tokens, and sends each stretch between them through
 * normalization, splitting into words and a best-score search over vocabulary pieces. The
 * collected ids are then cut to length and placed in the template.
 */
#include "embeddings/tokenizer.h"

#include "util/base64.h"
#include "util/text.h"

#include <unicode/ubrk.h>
#include <unicode/utext.h>
// ICU has its own UChar.
#define ONIG_ESCAPE_UCHAR_COLLISION 1
#include <oniguruma.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace embeddings {
namespace {

using json = nlohmann::json;

// ---- UTF-8 helpers ---------------------------------------------------------

using util::is_white_space;
using util::utf8_len;

// ---- Precompiled character map ---------------------------------------------

// A sentencepiece normalisation map: a little-endian u32 byte size of a
// double-array trie over UTF-8 keys, the trie's 32-bit units, then the
// NUL-terminated replacement texts the trie's values point into.
class CharsMap {
public:
    // Splits the blob into trie units and replacement texts. A size field of 8 gives two units
    // from bytes 4 to 11 and texts from byte 12 on. The size must be a multiple of 4 and fit in
    // what follows the field, so that the reads below stay inside the blob.
    static util::Result<CharsMap> parse(const std::string& blob) {
        if (blob.size() < 4) return util::err("precompiled_charsmap is too short");
        uint32_t trie_bytes = 0;
        // Bytes are joined from the highest down, which gives the same value on a host of either
        // byte order; the cast to unsigned char stops a byte above 127 from being sign-extended.
        for (int k = 3; k >= 0; --k) trie_bytes = (trie_bytes << 8) | static_cast<unsigned char>(blob[k]);
        if (trie_bytes % 4 != 0 || trie_bytes > blob.size() - 4)
            return util::err("precompiled_charsmap has an invalid trie size");
        CharsMap m;
        m.m_units.resize(trie_bytes / 4);
        for (size_t u = 0; u < m.m_units.size(); ++u) {
            uint32_t v = 0;
            for (int k = 3; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(blob[4 + u * 4 + k]);
            m.m_units[u] = v;
        }
        m.m_normalized = blob.substr(4 + trie_bytes);
        if (m.m_units.empty()) return util::err("precompiled_charsmap has an empty trie");
        return m;
    }

    // The replacement of the shortest key that is a prefix of `chunk`.
    std::optional<std::string_view> transform(std::string_view chunk) const {
        // A unit holds its child offset from bit 10 up, and bit 9 scales that offset: (1 << 9) >>
        // 6 is 8, so it is shifted left by 8 more bits. Bit 8 tells that a key ends here. The
        // label keeps bit 31 next to the low byte, so a unit with that bit set never matches an
        // input byte.
        auto offset = [](uint32_t u) { return (u >> 10) << ((u & (1u << 9)) >> 6); };
        auto label = [](uint32_t u) { return u & ((1u << 31) | 0xFFu); };
        auto has_leaf = [](uint32_t u) { return ((u >> 8) & 1u) != 0; };
        auto value = [](uint32_t u) { return u & ((1u << 31) - 1); };
        size_t pos = offset(m_units[0]);
        for (char ch : chunk) {
            auto c = static_cast<unsigned char>(ch);
            // Children are found by XOR: the parent's offset combined with the byte gives the
            // child's index, and the label check confirms that the slot belongs to this byte. A
            // wrong label or an index past the units ends the lookup with no replacement.
            pos ^= c;
            if (pos >= m_units.size()) return std::nullopt;
            uint32_t unit = m_units[pos];
            if (label(unit) != c) return std::nullopt;
            pos ^= offset(unit);
            if (pos >= m_units.size()) return std::nullopt;
            // After the XOR with the offset, pos is the slot of the value unit. Returning at the
            // first key end is what makes the shortest key win over a longer one.
            if (has_leaf(unit)) {
                size_t start = value(m_units[pos]);
                if (start >= m_normalized.size()) return std::nullopt;
                size_t end = m_normalized.find('\0', start);
                if (end == std::string::npos) end = m_normalized.size();
                // The view points into m_normalized, so it is good only while this map lives and
                // is not moved; grapheme_normalize copies it at once.
                return std::string_view(m_normalized).substr(start, end - start);
            }
        }
        return std::nullopt;
    }

private:
    std::vector<uint32_t> m_units;
    std::string m_normalized;
};

// ---- Oniguruma -------------------------------------------------------------

void init_oniguruma() {
    static std::once_flag once;
    std::call_once(once, [] {
        OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
        onig_initialize(encodings, 1);
    });
}

class Regex {
public:
    // Oniguruma takes the pattern as a begin and an end pointer, so it needs no terminator. On
    // success the compiled regex_t passes to the new Regex, which frees it; on failure the
    // library's own message goes into the error.
    static util::Result<std::shared_ptr<Regex>> compile(const std::string& pattern) {
        init_oniguruma();
        regex_t* reg = nullptr;
        OnigErrorInfo einfo{};
        auto p = reinterpret_cast<const OnigUChar*>(pattern.data());
        int r = onig_new(&reg, p, p + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8, ONIG_SYNTAX_DEFAULT,
                         &einfo);
        if (r != ONIG_NORMAL) {
            OnigUChar buf[ONIG_MAX_ERROR_MESSAGE_LEN];
            onig_error_code_to_str(buf, r, &einfo);
            return util::err("invalid pattern '" + pattern + "': " + reinterpret_cast<char*>(buf));
        }
        return std::make_shared<Regex>(reg);
    }
    explicit Regex(regex_t* r) : m_reg(r) {}
    ~Regex() { onig_free(m_reg); }
    Regex(const Regex&) = delete;

    // Every non-overlapping match replaced by `content`.
    std::string replace_all(const std::string& s, const std::string& content) const {
        std::unique_ptr<OnigRegion, void (*)(OnigRegion*)> region(onig_region_new(),
                                                                  [](OnigRegion* r) { onig_region_free(r, 1); });
        auto begin = reinterpret_cast<const OnigUChar*>(s.data());
        auto end = begin + s.size();
        std::string out;
        size_t at = 0;
        // The bound is inclusive so that an empty match at the very end is still found. For the
        // pattern x* and the content "-", the text ab becomes -a-b-: one match before each letter
        // and one at the end.
        while (at <= s.size()) {
            int r = onig_search(m_reg, begin, end, begin + at, end, region.get(), ONIG_OPTION_NONE);
            if (r < 0) break;
            size_t mb = static_cast<size_t>(region->beg[0]);
            size_t me = static_cast<size_t>(region->end[0]);
            out.append(s, at, mb - at);
            out += content;
            if (me == mb) {
                // An empty match: keep the next character and move past it.
                if (mb >= s.size()) { at = s.size() + 1; break; }
                size_t n = std::max<size_t>(1, utf8_len(s, mb));
                out.append(s, mb, n);
                at = mb + n;
            } else {
                at = me;
            }
        }
        if (at < s.size()) out.append(s, at, std::string::npos);
        return out;
    }

private:
    regex_t* m_reg;
};

// ---- Components ------------------------------------------------------------

struct NormalizerStep {
    // Tells which of the fields below are in use: Precompiled reads map, Replace reads content
    // with either regex or literal. When regex is set, literal is not looked at.
    enum Kind { Precompiled, Replace } kind;
    std::shared_ptr<CharsMap> map;
    std::shared_ptr<Regex> regex;     // Replace with a regex pattern
    std::string literal;              // Replace with a plain string pattern
    std::string content;
};

struct PreTokenizerStep {
    enum Kind { Metaspace, WhitespaceSplit } kind;
    std::string replacement = "\xE2\x96\x81";  // ▁
    enum Prepend { Always, First, Never } prepend = Always;
    bool split = true;
};

// A token matched as plain text in the input before any normalization. lstrip and rstrip make it
// swallow the white space before or after it.
struct AddedToken {
    std::string content;
    int64_t id;
    bool lstrip = false;
    bool rstrip = false;
};

// One slot of the output template: either the place of the encoded text, with ids left empty, or a
// run of special token ids. type_id is given to every id the slot emits.
struct TemplatePiece {
    bool is_sequence;
    std::vector<int64_t> ids;  // special token ids
    int64_t type_id = 0;
};

// Lets piece_ids be searched with a string_view, so unigram builds no string for each candidate.
// Both this marker and std::equal_to<> are needed for that, and stored keys and lookups hash
// through the same string_view function.
struct TransparentHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

std::string grapheme_normalize(const CharsMap& map, const std::string& text) {
    if (text.empty()) return text;
    std::string out;
    out.reserve(text.size());
    auto each_char = [&](std::string_view g) {
        for (size_t i = 0; i < g.size();) {
            size_t n = std::max<size_t>(1, utf8_len(g, i));
            std::string_view part = g.substr(i, n);
            if (auto rep = map.transform(part)) out.append(*rep);
            else out.append(part);
            i += n;
        }
    };
    UErrorCode status = U_ZERO_ERROR;
    UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    UBreakIterator* bi = U_SUCCESS(status) ? ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status) : nullptr;
    if (bi) ubrk_setUText(bi, ut, &status);
    if (!bi || U_FAILURE(status)) {
        // No segmentation available: character by character.
        if (bi) ubrk_close(bi);
        if (ut) utext_close(ut);
        each_char(text);
        return out;
    }
    int32_t start = ubrk_first(bi);
    for (int32_t end = ubrk_next(bi); end != UBRK_DONE; start = end, end = ubrk_next(bi)) {
        std::string_view g(text.data() + start, static_cast<size_t>(end - start));
        // A short cluster is looked up whole first (a base letter with its
        // combining marks composes), then character by character.
        if (g.size() < 6) {
            // The letter e followed by a combining acute accent is 3 bytes, so it is looked up as
            // a unit; clusters of 6 bytes or more, such as emoji joined into one, go straight to
            // the single characters.
            if (auto rep = map.transform(g)) {
                out.append(*rep);
                continue;
            }
        }
        each_char(g);
    }
    ubrk_close(bi);
    utext_close(ut);
    return out;
}

}  // namespace

struct Tokenizer::Impl {
    std::vector<NormalizerStep> normalizers;
    std::vector<PreTokenizerStep> pre_tokenizers;
    // Ordered by content length, longest first, without empty contents; encode relies on both.
    std::vector<AddedToken> added;

    // The index is the token id, so every id in piece_ids is a valid index here.
    std::vector<std::pair<std::string, double>> vocab;
    std::unordered_map<std::string, int64_t, TransparentHash, std::equal_to<>> piece_ids;
    size_t max_piece_bytes = 0;
    std::optional<int64_t> unk_id;
    double unk_score = 0;

    std::vector<TemplatePiece> single;
    size_t added_in_single = 0;
    int64_t pad = 0;

    // Each step works on the result of the one before, so the order from the JSON matters. A
    // Replace step with an empty literal leaves the text as it is, since an empty string would be
    // found at every position without advancing.
    std::string normalize(std::string text) const {
        for (const auto& n : normalizers) {
            if (n.kind == NormalizerStep::Precompiled) {
                text = grapheme_normalize(*n.map, text);
            } else if (n.regex) {
                text = n.regex->replace_all(text, n.content);
            } else if (!n.literal.empty()) {
                std::string out;
                size_t at = 0;
                for (size_t f; (f = text.find(n.literal, at)) != std::string::npos; at = f + n.literal.size())
                    out.append(text, at, f - at).append(n.content);
                out.append(text, at, std::string::npos);
                text = std::move(out);
            }
        }
        return text;
    }

    // Every step splits the words left by the step before it. Metaspace with its default settings
    // turns "a b" into ▁a▁b and then into the words ▁a and ▁b; a WhitespaceSplit in front of it
    // leads to the same two words.
    std::vector<std::string> pre_tokenize(std::string text, bool first_segment) const {
        std::vector<std::string> words{std::move(text)};
        for (const auto& p : pre_tokenizers) {
            std::vector<std::string> next;
            for (size_t wi = 0; wi < words.size(); ++wi) {
                const std::string& w = words[wi];
                if (p.kind == PreTokenizerStep::WhitespaceSplit) {
                    size_t i = 0, start = 0;
                    while (i < w.size()) {
                        char32_t cp = 0;
                        size_t n = std::max<size_t>(1, utf8_len(w, i, &cp));
                        if (is_white_space(cp)) {
                            if (i > start) next.push_back(w.substr(start, i - start));
                            start = i + n;
                        }
                        i += n;
                    }
                    if (w.size() > start) next.push_back(w.substr(start));
                    continue;
                }
                if (w.empty()) continue;
                std::string s;
                s.reserve(w.size() + 3);
                for (char c : w) {
                    if (c == ' ') s += p.replacement;
                    else s.push_back(c);
                }
                // First applies to a single word of the whole input: word 0 of the segment that
                // opens the text. Always marks each word.
                bool prepend = p.prepend == PreTokenizerStep::Always ||
                               (p.prepend == PreTokenizerStep::First && first_segment && wi == 0);
                // A word that already begins with the mark gets no second one, so " a" and "a"
                // both give ▁a.
                if (prepend && s.compare(0, p.replacement.size(), p.replacement) != 0) s.insert(0, p.replacement);
                if (!p.split) { next.push_back(std::move(s)); continue; }
                // Each word starts at a replacement character.
                size_t start = 0;
                // The search starts past the first byte, so a mark at the front opens the first
                // word and is not taken as a cut: ▁a▁b gives ▁a and ▁b, and ▁▁a gives ▁ and ▁a.
                for (size_t f = s.find(p.replacement, p.replacement.size() > s.size() ? 0 : 1);
                     f != std::string::npos; f = s.find(p.replacement, f + p.replacement.size())) {
                    if (f > start) next.push_back(s.substr(start, f - start));
                    start = f;
                }
                if (start < s.size()) next.push_back(s.substr(start));
            }
            words = std::move(next);
        }
        return words;
    }

    // Viterbi over the pieces of one word; consecutive unknowns are fused.
    util::Status unigram(const std::string& w, std::vector<int64_t>& out) const {
        const size_t n = w.size();
        constexpr double kNone = -std::numeric_limits<double>::infinity();
        // Per byte offset: the best score of a split that ends there, the id of its last piece,
        // and where that piece starts. Offsets no piece reaches keep minus infinity and are
        // skipped.
        std::vector<double> best(n + 1, kNone);
        std::vector<size_t> from(n + 1, 0);
        std::vector<int64_t> via(n + 1, -1);
        best[0] = 0;
        for (size_t i = 0; i < n;) {
            size_t clen = std::max<size_t>(1, utf8_len(w, i));
            if (best[i] != kNone) {
                bool single = false;
                size_t j = i;
                while (j < n && j - i < max_piece_bytes) {
                    j += std::max<size_t>(1, utf8_len(w, j));
                    if (j - i > max_piece_bytes) break;
                    auto it = piece_ids.find(std::string_view(w).substr(i, j - i));
                    if (it == piece_ids.end()) continue;
                    // Only a piece of exactly this one character counts; without it the unknown
                    // step below is needed so that the next character stays reachable.
                    if (j == i + clen) single = true;
                    double s = best[i] + vocab[static_cast<size_t>(it->second)].second;
                    // With a at -1, b at -2 and ab at -2.5, offset 2 is first reached at -2.5, and
                    // the path a, b at -3 does not replace it. On a tie the earlier start stays,
                    // which is the longer piece.
                    if (s > best[j]) { best[j] = s; from[j] = i; via[j] = it->second; }
                }
                if (!single) {
                    if (!unk_id) return util::err("the text holds a character the vocabulary lacks and the model has no unk_id");
                    double s = best[i] + unk_score;
                    if (s > best[i + clen]) { best[i + clen] = s; from[i + clen] = i; via[i + clen] = *unk_id; }
                }
            }
            i += clen;
        }
        std::vector<int64_t> ids;
        for (size_t at = n; at > 0; at = from[at]) ids.push_back(via[at]);
        for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
            // Two unknown characters in a row become one unk id. The first id of the word is
            // exempt, so an unknown at the end of the previous word is not merged with one at the
            // start of this.
            if (unk_id && *it == *unk_id && !out.empty() && out.back() == *unk_id && it != ids.rbegin()) continue;
            out.push_back(*it);
        }
        return util::ok();
    }

    util::Status encode_segment(const std::string& raw, bool first, std::vector<int64_t>& out) const {
        for (const auto& w : pre_tokenize(normalize(raw), first)) TRY_STATUS(unigram(w, out));
        return util::ok();
    }
};

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

util::Result<Tokenizer> Tokenizer::from_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return util::err("Failed to read tokenizer '" + file.string() + "'");
    std::stringstream ss;
    ss << in.rdbuf();
    auto r = from_json_text(ss.str());
    if (!r.ok()) return util::err("Failed to load tokenizer '" + file.string() + "': " + r.error());
    return r;
}

namespace {

// A token id or type id that is not an integer in range; nlohmann would cast
// a fraction or a huge number without any check.
struct NotAnId : std::runtime_error {
    using std::runtime_error::runtime_error;
};

int64_t read_id(const json& v, const char* what) {
    // nlohmann counts unsigned values as integers too, so 2^63 and above need their own test: as
    // an int64 they would turn negative. Values such as 2.5 or "3" throw.
    if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX)))
        return v.get<int64_t>();
    throw NotAnId(std::string(what) + " is not an integer id: " + v.dump());
}

int64_t read_id_or(const json& obj, const char* key, int64_t fallback) {
    auto it = obj.find(key);
    return it == obj.end() ? fallback : read_id(*it, key);
}

// Flattens nested Sequence nodes into one list by recursion, in the order they are written. A null
// normalizer adds no step, while an unknown type fails the load, since skipping it could change
// the token ids.
util::Status parse_normalizer(const json& j, std::vector<NormalizerStep>& out) {
    if (j.is_null()) return util::ok();
    std::string type = j.value("type", "");
    if (type == "Sequence") {
        for (const auto& n : j.at("normalizers")) TRY_STATUS(parse_normalizer(n, out));
        return util::ok();
    }
    if (type == "Precompiled") {
        auto blob = util::base64_decode(j.at("precompiled_charsmap").get<std::string>());
        if (!blob) return util::err("precompiled_charsmap is not valid base64");
        TRY_ASSIGN(auto map, CharsMap::parse(*blob));
        NormalizerStep s{NormalizerStep::Precompiled, std::make_shared<CharsMap>(std::move(map)), {}, {}, {}};
        out.push_back(std::move(s));
        return util::ok();
    }
    if (type == "Replace") {
        NormalizerStep s{NormalizerStep::Replace, nullptr, nullptr, {}, j.at("content").get<std::string>()};
        const json& p = j.at("pattern");
        if (p.contains("Regex")) {
            TRY_ASSIGN(s.regex, Regex::compile(p.at("Regex").get<std::string>()));
        } else if (p.contains("String")) {
            s.literal = p.at("String").get<std::string>();
        } else {
            return util::err("Replace normalizer without a String or Regex pattern");
        }
        out.push_back(std::move(s));
        return util::ok();
    }
    return util::err("unsupported normalizer type '" + type + "'");
}

util::Status parse_pre_tokenizer(const json& j, std::vector<PreTokenizerStep>& out) {
    if (j.is_null()) return util::ok();
    std::string type = j.value("type", "");
    if (type == "Sequence") {
        for (const auto& p : j.at("pretokenizers")) TRY_STATUS(parse_pre_tokenizer(p, out));
        return util::ok();
    }
    PreTokenizerStep s{};
    if (type == "WhitespaceSplit") {
        s.kind = PreTokenizerStep::WhitespaceSplit;
    } else if (type == "Metaspace") {
        s.kind = PreTokenizerStep::Metaspace;
        s.replacement = j.value("replacement", std::string("\xE2\x96\x81"));
        // An empty mark would match at every position, and the splitting loop in pre_tokenize
        // would never move on.
        if (s.replacement.empty()) return util::err("Metaspace with an empty replacement");
        if (j.contains("prepend_scheme") && j["prepend_scheme"].is_string()) {
            std::string scheme = j["prepend_scheme"];
            if (scheme == "always") s.prepend = PreTokenizerStep::Always;
            else if (scheme == "first") s.prepend = PreTokenizerStep::First;
            else if (scheme == "never") s.prepend = PreTokenizerStep::Never;
            else return util::err("unsupported Metaspace prepend_scheme '" + scheme + "'");
        } else {
            // Without a string prepend_scheme, add_prefix_space decides, and its absence counts as
            // true.
            s.prepend = j.value("add_prefix_space", true) ? PreTokenizerStep::Always : PreTokenizerStep::Never;
        }
        s.split = j.value("split", true);
    } else {
        return util::err("unsupported pre-tokenizer type '" + type + "'");
    }
    out.push_back(std::move(s));
    return util::ok();
}

}  // namespace

util::Result<Tokenizer> Tokenizer::from_json_text(std::string_view text) {
    // The last argument turns parse exceptions off, so bad syntax gives a discarded value; wrong
    // types and missing keys further down throw and are caught at the end.
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return util::err("tokenizer.json is not a JSON object");
    auto impl = std::make_unique<Impl>();
    try {
        TRY_STATUS(parse_normalizer(j.value("normalizer", json()), impl->normalizers));
        TRY_STATUS(parse_pre_tokenizer(j.value("pre_tokenizer", json()), impl->pre_tokenizers));

        const json& model = j.at("model");
        std::string mtype = model.value("type", "");
        if (mtype != "Unigram") return util::err("unsupported model type '" + mtype + "'");
        if (model.value("byte_fallback", false)) return util::err("unsupported Unigram option 'byte_fallback'");
        double min_score = std::numeric_limits<double>::infinity();
        for (const auto& entry : model.at("vocab")) {
            // A piece's id is its position in the list. When a piece occurs twice, emplace keeps
            // the first id, while the list still grows so that later ids stay in step.
            std::string piece = entry.at(0).get<std::string>();
            double score = entry.at(1).get<double>();
            auto id = static_cast<int64_t>(impl->vocab.size());
            impl->piece_ids.emplace(piece, id);
            impl->max_piece_bytes = std::max(impl->max_piece_bytes, piece.size());
            impl->vocab.emplace_back(std::move(piece), score);
            min_score = std::min(min_score, score);
        }
        if (impl->vocab.empty()) return util::err("the Unigram vocabulary is empty");
        if (model.contains("unk_id") && !model["unk_id"].is_null()) {
            impl->unk_id = read_id(model["unk_id"], "unk_id");
            if (*impl->unk_id < 0 || *impl->unk_id >= static_cast<int64_t>(impl->vocab.size()))
                return util::err("unk_id is outside the vocabulary");
        }
        // Ten below the lowest piece score: with a minimum of -12 an unknown character scores -22,
        // worse than any single piece.
        impl->unk_score = min_score - 10.0;

        for (const auto& t : j.value("added_tokens", json::array())) {
            impl->added.push_back({t.at("content").get<std::string>(), read_id(t.at("id"), "added token id"),
                                   t.value("lstrip", false), t.value("rstrip", false)});
        }
        // Longest first, so a token that contains another wins at one place.
        std::stable_sort(impl->added.begin(), impl->added.end(),
                         [](const AddedToken& a, const AddedToken& b) { return a.content.size() > b.content.size(); });
        // encode would find an empty token at its current position again and again without moving
        // forward.
        std::erase_if(impl->added, [](const AddedToken& a) { return a.content.empty(); });

        auto token_id = [&](const std::string& tok) -> util::Result<int64_t> {
            auto it = impl->piece_ids.find(tok);
            if (it != impl->piece_ids.end()) return it->second;
            for (const auto& a : impl->added)
                if (a.content == tok) return a.id;
            return util::err("special token '" + tok + "' is not in the vocabulary");
        };

        const json post = j.value("post_processor", json());
        std::string ptype = post.is_null() ? "" : post.value("type", "");
        if (ptype == "TemplateProcessing") {
            const json& specials = post.at("special_tokens");
            for (const auto& item : post.at("single")) {
                if (item.contains("Sequence")) {
                    impl->single.push_back({true, {}, read_id_or(item["Sequence"], "type_id", 0)});
                } else if (item.contains("SpecialToken")) {
                    const json& st = item["SpecialToken"];
                    std::string id = st.at("id").get<std::string>();
                    if (!specials.contains(id)) return util::err("template names unknown special token '" + id + "'");
                    std::vector<int64_t> ids;
                    for (const auto& v : specials[id].at("ids")) ids.push_back(read_id(v, "special token id"));
                    TemplatePiece piece{false, std::move(ids), read_id_or(st, "type_id", 0)};
                    impl->added_in_single += piece.ids.size();
                    impl->single.push_back(std::move(piece));
                } else {
                    return util::err("unsupported template piece " + item.dump());
                }
            }
        } else if (ptype == "RobertaProcessing" || ptype == "BertProcessing") {
            // cls and sep are read as pairs whose element 1 is the id. The template becomes cls,
            // text, sep, which takes 2 places from the maximum length.
            int64_t cls = read_id(post.at("cls").at(1), "cls");
            int64_t sep = read_id(post.at("sep").at(1), "sep");
            impl->single = {{false, {cls}, 0}, {true, {}, 0}, {false, {sep}, 0}};
            impl->added_in_single = 2;
        } else if (ptype.empty()) {
            impl->single = {{true, {}, 0}};
        } else {
            return util::err("unsupported post-processor type '" + ptype + "'");
        }

        const json padding = j.value("padding", json());
        // The pad id comes from the padding section, else from the token looked up by name, else
        // it stays 0.
        if (padding.is_object() && padding.contains("pad_id")) {
            impl->pad = read_id(padding["pad_id"], "pad_id");
        } else if (auto p = token_id("<pad>"); p.ok()) {
            impl->pad = p.value();
        }
    } catch (const json::exception& e) {
        return util::err(std::string("malformed tokenizer.json: ") + e.what());
    } catch (const NotAnId& e) {
        return util::err(std::string("malformed tokenizer.json: ") + e.what());
    }
    return Tokenizer(std::move(impl));
}

std::string Tokenizer::normalize(std::string_view text) const { return m_impl->normalize(util::to_valid_utf8(text)); }

int64_t Tokenizer::pad_id() const { return m_impl->pad; }

util::Result<Encoding> Tokenizer::encode(std::string_view input, size_t max_length) const {
    const Impl& t = *m_impl;
    std::string text = util::to_valid_utf8(input);
    std::vector<int64_t> content;

    // Added tokens are cut out of the raw text first; the pieces between
    // them go through the pipeline on their own.
    size_t at = 0;
    bool first = true;
    while (at <= text.size()) {
        size_t best = std::string::npos;
        const AddedToken* tok = nullptr;
        for (const auto& a : t.added) {
            size_t f = text.find(a.content, at);
            // The strict comparison keeps the earliest hit and, at the same position, the one
            // tried first, which is the longest because of the sort order.
            if (f != std::string::npos && (best == std::string::npos || f < best)) { best = f; tok = &a; }
        }
        size_t seg_end = tok ? best : text.size();
        size_t after = tok ? best + tok->content.size() : text.size();
        if (tok && tok->lstrip) {
            // Steps back over white space one character at a time, skipping continuation bytes
            // (10xxxxxx) to find where a character starts. It stops at `at`, so text already
            // handled is not touched.
            while (seg_end > at) {
                size_t k = seg_end - 1;
                while (k > at && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
                char32_t cp = 0;
                if (utf8_len(text, k, &cp) == 0 || !is_white_space(cp)) break;
                seg_end = k;
            }
        }
        if (tok && tok->rstrip) {
            char32_t cp = 0;
            size_t n;
            while (after < text.size() && (n = utf8_len(text, after, &cp)) > 0 && is_white_space(cp)) after += n;
        }
        if (seg_end > at) TRY_STATUS(t.encode_segment(text.substr(at, seg_end - at), first, content));
        // Cleared even when no text came before the token, so text after a leading added token
        // does not count as first.
        first = false;
        if (!tok) break;
        content.push_back(tok->id);
        at = after;
    }

    // With a maximum of 512 and 2 special tokens, 510 content ids are kept and the tail is
    // dropped. When the special tokens alone fill the limit, the content is dropped whole and they
    // are still emitted.
    size_t room = max_length > t.added_in_single ? max_length - t.added_in_single : 0;
    if (content.size() > room) content.resize(room);

    Encoding e;
    for (const auto& piece : t.single) {
        const auto& ids = piece.is_sequence ? content : piece.ids;
        e.ids.insert(e.ids.end(), ids.begin(), ids.end());
        e.type_ids.insert(e.type_ids.end(), ids.size(), piece.type_id);
    }
    return e;
}

}  // namespace embeddings
