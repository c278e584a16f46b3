/*
 * Turns bytes in a declared or marked encoding into UTF-8 text plus a flag for malformed input.
 * decode_body_text takes a charset from a content type and resolves it through for_label; decode
 * lets a byte order mark override that choice; decode_without_bom then picks the decoder. UTF-8,
 * UTF-16, Shift_JIS and EUC-JP have decoders of their own, single-byte encodings use a table, and
 * the remaining multi-byte ones go through ICU. The Encoding value is also the index into kInfo,
 * so both must keep the same order. The only state kept between calls is the tables that
 * upper_half fills on first use.
 */
#include "encoding/encoding.h"

#include <array>
#include <memory>
#include <mutex>
#include <vector>

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/unistr.h>

#include "util/text.h"

namespace encoding {

namespace {

#include "encoding/jis_indexes.inc"

using E = Encoding;

// One accepted spelling of an encoding. The label must be stored in lower case, since for_label
// lowers only its input before comparing for equality.
struct Label {
    std::string_view label;
    Encoding encoding;
};

// The Standard's label table.
constexpr Label kLabels[] = {
    {"unicode-1-1-utf-8", E::Utf8}, {"unicode11utf8", E::Utf8}, {"unicode20utf8", E::Utf8}, {"utf-8", E::Utf8},
    {"utf8", E::Utf8}, {"x-unicode20utf8", E::Utf8},
    {"866", E::Ibm866}, {"cp866", E::Ibm866}, {"csibm866", E::Ibm866}, {"ibm866", E::Ibm866},
    {"csisolatin2", E::Iso8859_2}, {"iso-8859-2", E::Iso8859_2}, {"iso-ir-101", E::Iso8859_2},
    {"iso8859-2", E::Iso8859_2}, {"iso88592", E::Iso8859_2}, {"iso_8859-2", E::Iso8859_2},
    {"iso_8859-2:1987", E::Iso8859_2}, {"l2", E::Iso8859_2}, {"latin2", E::Iso8859_2},
    {"csisolatin3", E::Iso8859_3}, {"iso-8859-3", E::Iso8859_3}, {"iso-ir-109", E::Iso8859_3},
    {"iso8859-3", E::Iso8859_3}, {"iso88593", E::Iso8859_3}, {"iso_8859-3", E::Iso8859_3},
    {"iso_8859-3:1988", E::Iso8859_3}, {"l3", E::Iso8859_3}, {"latin3", E::Iso8859_3},
    {"csisolatin4", E::Iso8859_4}, {"iso-8859-4", E::Iso8859_4}, {"iso-ir-110", E::Iso8859_4},
    {"iso8859-4", E::Iso8859_4}, {"iso88594", E::Iso8859_4}, {"iso_8859-4", E::Iso8859_4},
    {"iso_8859-4:1988", E::Iso8859_4}, {"l4", E::Iso8859_4}, {"latin4", E::Iso8859_4},
    {"csisolatincyrillic", E::Iso8859_5}, {"cyrillic", E::Iso8859_5}, {"iso-8859-5", E::Iso8859_5},
    {"iso-ir-144", E::Iso8859_5}, {"iso8859-5", E::Iso8859_5}, {"iso88595", E::Iso8859_5},
    {"iso_8859-5", E::Iso8859_5}, {"iso_8859-5:1988", E::Iso8859_5},
    {"arabic", E::Iso8859_6}, {"asmo-708", E::Iso8859_6}, {"csiso88596e", E::Iso8859_6},
    {"csiso88596i", E::Iso8859_6}, {"csisolatinarabic", E::Iso8859_6}, {"ecma-114", E::Iso8859_6},
    {"iso-8859-6", E::Iso8859_6}, {"iso-8859-6-e", E::Iso8859_6}, {"iso-8859-6-i", E::Iso8859_6},
    {"iso-ir-127", E::Iso8859_6}, {"iso8859-6", E::Iso8859_6}, {"iso88596", E::Iso8859_6},
    {"iso_8859-6", E::Iso8859_6}, {"iso_8859-6:1987", E::Iso8859_6},
    {"csisolatingreek", E::Iso8859_7}, {"ecma-118", E::Iso8859_7}, {"elot_928", E::Iso8859_7},
    {"greek", E::Iso8859_7}, {"greek8", E::Iso8859_7}, {"iso-8859-7", E::Iso8859_7}, {"iso-ir-126", E::Iso8859_7},
    {"iso8859-7", E::Iso8859_7}, {"iso88597", E::Iso8859_7}, {"iso_8859-7", E::Iso8859_7},
    {"iso_8859-7:1987", E::Iso8859_7}, {"sun_eu_greek", E::Iso8859_7},
    {"csiso88598e", E::Iso8859_8}, {"csisolatinhebrew", E::Iso8859_8}, {"hebrew", E::Iso8859_8},
    {"iso-8859-8", E::Iso8859_8}, {"iso-8859-8-e", E::Iso8859_8}, {"iso-ir-138", E::Iso8859_8},
    {"iso8859-8", E::Iso8859_8}, {"iso88598", E::Iso8859_8}, {"iso_8859-8", E::Iso8859_8},
    {"iso_8859-8:1988", E::Iso8859_8}, {"visual", E::Iso8859_8},
    {"csiso88598i", E::Iso8859_8I}, {"iso-8859-8-i", E::Iso8859_8I}, {"logical", E::Iso8859_8I},
    {"csisolatin6", E::Iso8859_10}, {"iso-8859-10", E::Iso8859_10}, {"iso-ir-157", E::Iso8859_10},
    {"iso8859-10", E::Iso8859_10}, {"iso885910", E::Iso8859_10}, {"l6", E::Iso8859_10}, {"latin6", E::Iso8859_10},
    {"iso-8859-13", E::Iso8859_13}, {"iso8859-13", E::Iso8859_13}, {"iso885913", E::Iso8859_13},
    {"iso-8859-14", E::Iso8859_14}, {"iso8859-14", E::Iso8859_14}, {"iso885914", E::Iso8859_14},
    {"csisolatin9", E::Iso8859_15}, {"iso-8859-15", E::Iso8859_15}, {"iso8859-15", E::Iso8859_15},
    {"iso885915", E::Iso8859_15}, {"iso_8859-15", E::Iso8859_15}, {"l9", E::Iso8859_15},
    {"iso-8859-16", E::Iso8859_16},
    {"cskoi8r", E::Koi8R}, {"koi", E::Koi8R}, {"koi8", E::Koi8R}, {"koi8-r", E::Koi8R}, {"koi8_r", E::Koi8R},
    {"koi8-ru", E::Koi8U}, {"koi8-u", E::Koi8U},
    {"csmacintosh", E::Macintosh}, {"mac", E::Macintosh}, {"macintosh", E::Macintosh},
    {"x-mac-roman", E::Macintosh},
    {"dos-874", E::Windows874}, {"iso-8859-11", E::Windows874}, {"iso8859-11", E::Windows874},
    {"iso885911", E::Windows874}, {"tis-620", E::Windows874}, {"windows-874", E::Windows874},
    {"cp1250", E::Windows1250}, {"windows-1250", E::Windows1250}, {"x-cp1250", E::Windows1250},
    {"cp1251", E::Windows1251}, {"windows-1251", E::Windows1251}, {"x-cp1251", E::Windows1251},
    {"ansi_x3.4-1968", E::Windows1252}, {"ascii", E::Windows1252}, {"cp1252", E::Windows1252},
    {"cp819", E::Windows1252}, {"csisolatin1", E::Windows1252}, {"ibm819", E::Windows1252},
    {"iso-8859-1", E::Windows1252}, {"iso-ir-100", E::Windows1252}, {"iso8859-1", E::Windows1252},
    {"iso88591", E::Windows1252}, {"iso_8859-1", E::Windows1252}, {"iso_8859-1:1987", E::Windows1252},
    {"l1", E::Windows1252}, {"latin1", E::Windows1252}, {"us-ascii", E::Windows1252},
    {"windows-1252", E::Windows1252}, {"x-cp1252", E::Windows1252},
    {"cp1253", E::Windows1253}, {"windows-1253", E::Windows1253}, {"x-cp1253", E::Windows1253},
    {"cp1254", E::Windows1254}, {"csisolatin5", E::Windows1254}, {"iso-8859-9", E::Windows1254},
    {"iso-ir-148", E::Windows1254}, {"iso8859-9", E::Windows1254}, {"iso88599", E::Windows1254},
    {"iso_8859-9", E::Windows1254}, {"iso_8859-9:1989", E::Windows1254}, {"l5", E::Windows1254},
    {"latin5", E::Windows1254}, {"windows-1254", E::Windows1254}, {"x-cp1254", E::Windows1254},
    {"cp1255", E::Windows1255}, {"windows-1255", E::Windows1255}, {"x-cp1255", E::Windows1255},
    {"cp1256", E::Windows1256}, {"windows-1256", E::Windows1256}, {"x-cp1256", E::Windows1256},
    {"cp1257", E::Windows1257}, {"windows-1257", E::Windows1257}, {"x-cp1257", E::Windows1257},
    {"cp1258", E::Windows1258}, {"windows-1258", E::Windows1258}, {"x-cp1258", E::Windows1258},
    {"x-mac-cyrillic", E::XMacCyrillic}, {"x-mac-ukrainian", E::XMacCyrillic},
    {"chinese", E::Gbk}, {"csgb2312", E::Gbk}, {"csiso58gb231280", E::Gbk}, {"gb2312", E::Gbk},
    {"gb_2312", E::Gbk}, {"gb_2312-80", E::Gbk}, {"gbk", E::Gbk}, {"iso-ir-58", E::Gbk}, {"x-gbk", E::Gbk},
    {"gb18030", E::Gb18030},
    {"big5", E::Big5}, {"big5-hkscs", E::Big5}, {"cn-big5", E::Big5}, {"csbig5", E::Big5}, {"x-x-big5", E::Big5},
    {"cseucpkdfmtjapanese", E::EucJp}, {"euc-jp", E::EucJp}, {"x-euc-jp", E::EucJp},
    {"csiso2022jp", E::Iso2022Jp}, {"iso-2022-jp", E::Iso2022Jp},
    {"csshiftjis", E::ShiftJis}, {"ms932", E::ShiftJis}, {"ms_kanji", E::ShiftJis}, {"shift-jis", E::ShiftJis},
    {"shift_jis", E::ShiftJis}, {"sjis", E::ShiftJis}, {"windows-31j", E::ShiftJis}, {"x-sjis", E::ShiftJis},
    {"cseuckr", E::EucKr}, {"csksc56011987", E::EucKr}, {"euc-kr", E::EucKr}, {"iso-ir-149", E::EucKr},
    {"korean", E::EucKr}, {"ks_c_5601-1987", E::EucKr}, {"ks_c_5601-1989", E::EucKr}, {"ksc5601", E::EucKr},
    {"ksc_5601", E::EucKr}, {"windows-949", E::EucKr},
    {"csiso2022kr", E::Replacement}, {"hz-gb-2312", E::Replacement}, {"iso-2022-cn", E::Replacement},
    {"iso-2022-cn-ext", E::Replacement}, {"iso-2022-kr", E::Replacement}, {"replacement", E::Replacement},
    {"unicodefffe", E::Utf16Be}, {"utf-16be", E::Utf16Be},
    {"csunicode", E::Utf16Le}, {"iso-10646-ucs-2", E::Utf16Le}, {"ucs-2", E::Utf16Le}, {"unicode", E::Utf16Le},
    {"unicodefeff", E::Utf16Le}, {"utf-16", E::Utf16Le}, {"utf-16le", E::Utf16Le},
    {"x-user-defined", E::XUserDefined},
};

// How one encoding is named and decoded: single_byte selects the table path, otherwise icu goes to
// decode_icu. A row with a null icu needs its own case in decode_without_bom, because ucnv_open
// takes a null name as the default converter.
struct Info {
    std::string_view name;
    const char* icu;  // ICU converter for the encodings decoded through ICU
    bool single_byte;
};

// Indexed by Encoding. GBK decodes as gb18030, as the Standard has it; the
// Korean and Chinese-traditional converters are the supersets the Standard's
// indexes describe.
constexpr Info kInfo[] = {
    {"UTF-8", nullptr, false},
    {"IBM866", "ibm-866_P100-1995", true},
    {"ISO-8859-2", "ISO-8859-2", true},
    {"ISO-8859-3", "ISO-8859-3", true},
    {"ISO-8859-4", "ISO-8859-4", true},
    {"ISO-8859-5", "ISO-8859-5", true},
    {"ISO-8859-6", "ISO-8859-6", true},
    {"ISO-8859-7", "ISO-8859-7", true},
    {"ISO-8859-8", "ISO-8859-8", true},
    {"ISO-8859-8-I", "ISO-8859-8", true},
    {"ISO-8859-10", "ISO-8859-10", true},
    {"ISO-8859-13", "ISO-8859-13", true},
    {"ISO-8859-14", "ISO-8859-14", true},
    {"ISO-8859-15", "ISO-8859-15", true},
    {"ISO-8859-16", "ISO-8859-16", true},
    {"KOI8-R", "KOI8-R", true},
    {"KOI8-U", "KOI8-U", true},
    {"macintosh", "macos-0_2-10.2", true},
    {"windows-874", "windows-874-2000", true},
    {"windows-1250", "windows-1250", true},
    {"windows-1251", "windows-1251", true},
    {"windows-1252", "windows-1252", true},
    {"windows-1253", "windows-1253", true},
    {"windows-1254", "windows-1254", true},
    {"windows-1255", "windows-1255", true},
    {"windows-1256", "windows-1256", true},
    {"windows-1257", "windows-1257", true},
    {"windows-1258", "windows-1258", true},
    {"x-mac-cyrillic", "macos-7_3-10.2", true},
    {"GBK", "gb18030", false},
    {"gb18030", "gb18030", false},
    {"Big5", "Big5-HKSCS", false},
    {"EUC-JP", nullptr, false},
    {"ISO-2022-JP", "ISO_2022,locale=ja,version=0", false},
    {"Shift_JIS", nullptr, false},
    {"EUC-KR", "windows-949-2000", false},
    {"replacement", nullptr, false},
    {"UTF-16BE", nullptr, false},
    {"UTF-16LE", nullptr, false},
    {"x-user-defined", nullptr, false},
};
// Catches a missing or surplus row, provided XUserDefined stays the last enumerator. Two swapped
// rows pass unnoticed and would decode with the wrong converter.
static_assert(std::size(kInfo) == static_cast<size_t>(Encoding::XUserDefined) + 1);

constexpr char32_t kReplacement = 0xFFFD;

// Collects a decoder's output; error() sets the flag and writes U+FFFD together, so the two stay
// in step. Decoders return std::move(out.d) because a member of a local would otherwise be copied.
struct Sink {
    Decoded d;
    void put(char32_t cp) { append_utf8(d.text, cp); }
    void error() {
        d.malformed = true;
        append_utf8(d.text, kReplacement);
    }
};

Decoded decode_utf8(std::string_view in) {
    if (is_valid_utf8(in)) return Decoded{std::string(in), false};
    return Decoded{util::to_valid_utf8(in), true};
}

// A state machine over single bytes: lead_byte holds the first half of a code unit, lead_surrogate
// a high surrogate that waits for its partner.
Decoded decode_utf16(std::string_view in, bool big_endian) {
    Sink out;
    std::optional<unsigned char> lead_byte;
    std::optional<char16_t> lead_surrogate;
    for (char ch : in) {
        unsigned char b = static_cast<unsigned char>(ch);
        if (!lead_byte) {
            lead_byte = b;
            continue;
        }
        char16_t unit = big_endian ? static_cast<char16_t>((*lead_byte << 8) | b)
                                   : static_cast<char16_t>((b << 8) | *lead_byte);
        lead_byte.reset();
        if (lead_surrogate) {
            char16_t lead = *lead_surrogate;
            lead_surrogate.reset();
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
                // For D83D followed by DE00 this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                out.put(0x10000 + ((static_cast<char32_t>(lead) - 0xD800) << 10) + (unit - 0xDC00));
                continue;
            }
            // The unpaired lead is the error; this unit is read afresh.
            out.error();
        }
        // Runs also for the unit that followed an unpaired lead, so that unit can itself open a
        // pair: D800 D83D DE00 gives one U+FFFD and then U+1F600.
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            lead_surrogate = unit;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            out.error();
        } else {
            out.put(unit);
        }
    }
    // An odd last byte and a lead surrogate without a partner share one U+FFFD, even when both are
    // left over.
    if (lead_byte || lead_surrogate) out.error();
    return std::move(out.d);
}

// A lead byte is held until its trail arrives; the pair becomes a pointer, with 188 trails per
// lead, into kJis0208, where 0 marks a position without a character. Bytes 82 A0 give (0x82 -
// 0x81) * 188 + 0xA0 - 0x41 = 283.
Decoded decode_shift_jis(std::string_view in) {
    Sink out;
    out.d.text.reserve(in.size() + in.size() / 2);
    unsigned char lead = 0;
    for (size_t i = 0; i < in.size(); ++i) {
        unsigned char b = static_cast<unsigned char>(in[i]);
        if (lead != 0) {
            unsigned l = lead;
            lead = 0;
            std::optional<unsigned> pointer;
            // The offsets close the gaps in the byte ranges: trails skip 0x7F, so 0x7E counts as
            // 62 and 0x80 as 63; leads skip 0xA0 to 0xDF, so 0x9F counts as 30 and 0xE0 as 31.
            unsigned offset = b < 0x7F ? 0x40 : 0x41;
            unsigned lead_offset = l < 0xA0 ? 0x81 : 0xC1;
            if ((b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFC)) pointer = (l - lead_offset) * 188 + b - offset;
            // Leads F0 to F9 map by arithmetic to the private use area, ahead of the table lookup:
            // F0 40 gives 47 * 188 = 8836 and so U+E000, F9 FC gives 10715 and so U+E757.
            if (pointer && *pointer >= 8836 && *pointer <= 10715) {
                out.put(0xE000 - 8836 + *pointer);
                continue;
            }
            char32_t cp = pointer && *pointer < std::size(kJis0208) ? kJis0208[*pointer] : 0;
            if (cp != 0) {
                out.put(cp);
                continue;
            }
            // A lead was read before, so i is at least 1 and the step back can't wrap. Without it,
            // 81 followed by '<' would swallow the '<'; a bad trail of 0x80 or more is dropped
            // with its lead.
            if (b < 0x80) --i;  // an ASCII byte is read again on its own
            out.error();
            continue;
        }
        if (b <= 0x80) {
            out.put(b);
        } else if (b >= 0xA1 && b <= 0xDF) {
            out.put(0xFF61 - 0xA1 + b);
        } else if ((b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC)) {
            lead = b;
        } else {
            out.error();
        }
    }
    if (lead != 0) out.error();
    return std::move(out.d);
}

// Same scheme as decode_shift_jis with three kinds of lead: 8E opens a half-width katakana, 8F a
// three-byte character looked up in kJis0212, and A1 to FE a two-byte one from kJis0208.
Decoded decode_euc_jp(std::string_view in) {
    Sink out;
    out.d.text.reserve(in.size() + in.size() / 2);
    unsigned char lead = 0;
    bool jis0212 = false;
    for (size_t i = 0; i < in.size(); ++i) {
        unsigned char b = static_cast<unsigned char>(in[i]);
        if (lead == 0x8E && b >= 0xA1 && b <= 0xDF) {
            lead = 0;
            out.put(0xFF61 - 0xA1 + b);
            continue;
        }
        if (lead == 0x8F && b >= 0xA1 && b <= 0xFE) {
            jis0212 = true;
            // The second byte replaces 8F as the lead, and jis0212 remembers which table the third
            // byte needs. The new lead is never 8F, so this branch can't match twice within one
            // character.
            lead = b;
            continue;
        }
        if (lead != 0) {
            unsigned l = lead;
            lead = 0;
            char32_t cp = 0;
            if (l >= 0xA1 && l <= 0xFE && b >= 0xA1 && b <= 0xFE) {
                // With 94 trails per lead, A4 A2 gives 3 * 94 + 1 = 283, the same pointer as 82 A0
                // in Shift_JIS. The largest is 93 * 94 + 93 = 8835, so the direct read of kJis0208
                // relies on at least 8836 entries.
                unsigned pointer = (l - 0xA1) * 94 + b - 0xA1;
                if (jis0212) cp = pointer < std::size(kJis0212) ? kJis0212[pointer] : 0;
                else cp = kJis0208[pointer];
            }
            // Reset on success and failure alike; a flag left on would send the next two-byte
            // character to the wrong table.
            jis0212 = false;
            if (cp != 0) {
                out.put(cp);
                continue;
            }
            if (b < 0x80) --i;
            out.error();
            continue;
        }
        if (b < 0x80) {
            out.put(b);
        } else if (b == 0x8E || b == 0x8F || (b >= 0xA1 && b <= 0xFE)) {
            lead = b;
        } else {
            out.error();
        }
    }
    if (lead != 0) out.error();
    return std::move(out.d);
}

// ICU calls this for each sequence it can't convert. context is the malformed flag registered by
// decode_icu, passed as const void*, hence the const_cast. Clearing status marks the error as
// dealt with, so the conversion goes on after the U+FFFD instead of stopping.
void to_unicode_error(const void* context, UConverterToUnicodeArgs* args, const char*, int32_t,
                      UConverterCallbackReason reason, UErrorCode* status) {
    if (reason > UCNV_IRREGULAR) return;  // reset, close, clone: nothing to write
    *static_cast<bool*>(const_cast<void*>(context)) = true;
    static const UChar kFffd = 0xFFFD;
    *status = U_ZERO_ERROR;
    ucnv_cbToUWriteUChars(args, &kFffd, 1, 0, status);
}

// Whole input through one ICU converter; U+FFFD for each malformed or
// unmapped sequence.
Decoded decode_icu(std::string_view in, const char* converter) {
    // Declared before cnv because the callback holds a pointer to d.malformed: the converter is
    // closed first and d goes last.
    Decoded d;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, decltype(&ucnv_close)> cnv(ucnv_open(converter, &status), &ucnv_close);
    if (U_FAILURE(status) || !cnv) {
        // Every converter named above ships with ICU; without one the text
        // is still returned, as UTF-8.
        return decode_utf8(in);
    }
    ucnv_setToUCallBack(cnv.get(), to_unicode_error, &d.malformed, nullptr, nullptr, &status);
    // A working size, not a limit: what doesn't fit is fetched by another pass of the loop below.
    std::u16string buf(in.size() * 2 + 16, u'\0');
    UChar* target = reinterpret_cast<UChar*>(buf.data());
    UChar* target_end = target + buf.size();
    const char* src = in.data();
    const char* src_end = in.data() + in.size();
    icu::UnicodeString text;
    for (;;) {
        UChar* t = target;
        // ICU functions return at once when status already holds a failure, so the last pass's
        // overflow must be cleared. src keeps its advanced position, while t starts again at the
        // front of the buffer.
        status = U_ZERO_ERROR;
        // flush is true as the whole input is given at once: a sequence cut off at the end is
        // reported instead of being held for a further call.
        ucnv_toUnicode(cnv.get(), &t, target_end, &src, src_end, nullptr, true, &status);
        text.append(target, static_cast<int32_t>(t - target));
        if (status == U_BUFFER_OVERFLOW_ERROR) continue;
        break;
    }
    // The callback clears the status of bad sequences; a failure that still stands here ended the
    // conversion early, so text may hold only the beginning.
    if (U_FAILURE(status)) d.malformed = true;
    text.toUTF8String(d.text);
    return d;
}

// A single-byte encoding's upper half, read out of its ICU converter once:
// the bytes below 0x80 are ASCII in all of them.
const std::array<char32_t, 128>& upper_half(Encoding e) {
    // One flag and one table per Encoding, so threads wait only for a first use of the same
    // encoding. A table is complete before call_once returns and isn't written afterwards, so the
    // returned reference can be read without a lock.
    static std::array<std::once_flag, std::size(kInfo)> once;
    static std::array<std::array<char32_t, 128>, std::size(kInfo)> tables;
    size_t idx = static_cast<size_t>(e);
    std::call_once(once[idx], [&] {
        for (int b = 0x80; b <= 0xFF; ++b) {
            char byte = static_cast<char>(b);
            Decoded one = decode_icu(std::string_view(&byte, 1), kInfo[idx].icu);
            char32_t cp = 0;
            // 0 stays for a byte that the converter rejects or maps to several code points, and
            // decode_single_byte treats it as unmapped.
            if (!one.malformed && !one.text.empty()) {
                icu::UnicodeString u = icu::UnicodeString::fromUTF8(one.text);
                if (u.countChar32() == 1) cp = static_cast<char32_t>(u.char32At(0));
            }
            tables[idx][b - 0x80] = cp;
        }
    });
    return tables[idx];
}

Decoded decode_single_byte(std::string_view in, Encoding e) {
    const auto& upper = upper_half(e);
    Sink out;
    out.d.text.reserve(in.size() + in.size() / 2);
    for (char ch : in) {
        unsigned char b = static_cast<unsigned char>(ch);
        if (b < 0x80) out.d.text += ch;
        else if (char32_t cp = upper[b - 0x80]) out.put(cp);
        else out.error();
    }
    return std::move(out.d);
}

// Unlike std::isspace, this leaves out the vertical tab and doesn't depend on the locale.
bool is_ascii_white_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// The result is a view into the caller's text and must not outlive it; input of nothing but white
// space gives an empty view.
std::string_view trim_ascii_white_space(std::string_view s) {
    while (!s.empty() && is_ascii_white_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ascii_white_space(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

// Writes one to four bytes by the size of cp: U+20AC becomes E2 82 AC. cp isn't checked, so
// callers must not pass surrogates or values above 0x10FFFF; decode_utf16 sorts surrogates out
// beforehand.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The canonical name, which need not be the label looked up: iso-8859-1 resolves to Windows1252
// and reads windows-1252 here.
std::string_view name(Encoding e) { return kInfo[static_cast<size_t>(e)].name; }

// Trims and lowers a copy, ASCII letters only, then scans kLabels for an exact match, so SHIFT_JIS
// with spaces around it finds shift_jis. An empty or unknown label gives nullopt and leaves the
// fallback to the caller.
std::optional<Encoding> for_label(std::string_view label) {
    std::string_view trimmed = trim_ascii_white_space(label);
    std::string lowered(trimmed);
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const auto& l : kLabels)
        if (l.label == lowered) return l.encoding;
    return std::nullopt;
}

// Takes e at its word: a leading byte order mark is not looked for and goes to the decoder with
// the rest. The cases cover every encoding whose kInfo row has no converter; the others leave the
// switch for the table or ICU path.
Decoded decode_without_bom(std::string_view bytes, Encoding e) {
    switch (e) {
        case E::Utf8: return decode_utf8(bytes);
        case E::Utf16Be: return decode_utf16(bytes, true);
        case E::Utf16Le: return decode_utf16(bytes, false);
        case E::ShiftJis: return decode_shift_jis(bytes);
        case E::EucJp: return decode_euc_jp(bytes);
        // The bytes are not interpreted: non-empty input of whatever length becomes a single
        // U+FFFD, and empty input is not an error.
        case E::Replacement: {
            Decoded d;
            if (!bytes.empty()) {
                d.malformed = true;
                append_utf8(d.text, kReplacement);
            }
            return d;
        }
        case E::XUserDefined: {
            Sink out;
            for (char ch : bytes) {
                unsigned char b = static_cast<unsigned char>(ch);
                // Bytes 80 to FF map to U+F780 to U+F7FF in the private use area, so each byte
                // stays recoverable and no input is malformed.
                out.put(b < 0x80 ? b : 0xF780 + b - 0x80);
            }
            return std::move(out.d);
        }
        default: break;
    }
    const Info& info = kInfo[static_cast<size_t>(e)];
    return info.single_byte ? decode_single_byte(bytes, e) : decode_icu(bytes, info.icu);
}

// A byte order mark outweighs e and is cut off the text. substr(0, n) is clamped for short input,
// and the offsets 3 and 2 are used only after a match, so they can't be out of range.
Decoded decode(std::string_view bytes, Encoding e) {
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") return decode_utf8(bytes.substr(3));
    if (bytes.substr(0, 2) == "\xFE\xFF") return decode_utf16(bytes.substr(2), true);
    if (bytes.substr(0, 2) == "\xFF\xFE") return decode_utf16(bytes.substr(2), false);
    return decode_without_bom(bytes, e);
}

// A length of 0 from util::utf8_len means an invalid sequence; returning at once also keeps the
// loop from standing still. Empty input is valid.
bool is_valid_utf8(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size();) {
        size_t n = util::utf8_len(bytes, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// Walks the parameters after the first ';' and lets the first charset decide: text/html;
// charset="Shift_JIS" selects Shift_JIS. Without one, or with a label for_label doesn't know,
// UTF-8 stays. A byte order mark in body still wins inside decode, and the malformed flag is
// dropped.
std::string decode_body_text(std::string_view content_type, std::string_view body) {
    Encoding e = Encoding::Utf8;
    // The charset parameter: name in any case, value optionally quoted.
    size_t pos = content_type.find(';');
    while (pos != std::string_view::npos) {
        size_t next = content_type.find(';', pos + 1);
        std::string_view param =
            content_type.substr(pos + 1, next == std::string_view::npos ? std::string_view::npos : next - pos - 1);
        size_t eq = param.find('=');
        if (eq != std::string_view::npos) {
            std::string key(trim_ascii_white_space(param.substr(0, eq)));
            for (char& c : key)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (key == "charset") {
                std::string_view value = trim_ascii_white_space(param.substr(eq + 1));
                if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                    value = value.substr(1, value.size() - 2);
                if (auto found = for_label(value)) e = *found;
                // Stops even when the label was unknown, so a later charset parameter is not
                // consulted.
                break;
            }
        }
        pos = next;
    }
    return decode(body, e).text;
}

}  // namespace encoding
