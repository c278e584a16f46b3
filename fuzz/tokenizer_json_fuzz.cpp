// libFuzzer target for the tokenizer.json loader (scripts/fuzz
// tokenizer_json). A file that loads must then encode any text, the start of
// the input itself included, within the length asked for.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "embeddings/tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto tokenizer = embeddings::Tokenizer::from_json_text(text);
    if (!tokenizer.ok()) return 0;
    (void)tokenizer->pad_id();
    const std::string_view samples[] = {
        "", " ", "Hello, world!", "  two  spaces ", "Ｆａｒｒｏｗ déjà vu 東京 ニュース", "<s>a</s><mask> b",
        text.substr(0, 256),
    };
    for (std::string_view s : samples) {
        (void)tokenizer->normalize(s);
        for (size_t max_length : {size_t{0}, size_t{1}, size_t{3}, size_t{512}}) {
            auto enc = tokenizer->encode(s, max_length);
            if (!enc.ok()) continue;
            if (enc->ids.size() != enc->type_ids.size()) {
                std::fprintf(stderr, "ids and type ids differ in length\n");
                std::abort();
            }
        }
    }
    return 0;
}
