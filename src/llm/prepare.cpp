/*
 * Edits a message list before it is sent: one function writes the language instruction into the
 * list in place, the other takes the list by value and returns it, shortened only for a
 * "foundation" provider. Neither calls the other. The cut measures the list exactly as it is
 * given, so an instruction added afterwards is not counted in the budget.
 */
#include "llm/prepare.h"

#include "logging/logging.h"

namespace llm {

std::string get_language_name(const std::string& code) {
    if (code == "en") return "English (en)";
    if (code == "ja") return "Japanese (ja)";
    if (code == "zh") return "Chinese (zh)";
    if (code == "es") return "Spanish (es)";
    return code;
}

void inject_language_instruction(std::vector<Message>& messages, const std::optional<std::string>& language) {
    if (!language || language->empty()) return;
    std::string name = get_language_name(*language);
    std::string instruction = "\n\nIMPORTANT: You MUST generate all labels, descriptions and other text in " + name +
                              ". Even if the example provided is in another language, your final JSON output must use " +
                              name + " for all user-facing strings.";
    for (auto& m : messages) {
        if (m.role == "system") {
            m.content += instruction;
            return;
        }
    }
    // Reached when no message has the system role, which includes an empty list; the new message
    // goes first.
    messages.insert(messages.begin(), Message{"system", "You are a helpful assistant." + instruction});
}

std::vector<Message> prepare_messages_for_provider_with_policy(const LlmProvider& provider, std::vector<Message> messages,
                                                               bool skip_trim) {
    if (skip_trim || provider.type != "foundation" || messages.empty()) return messages;
    // Captures the list by reference, so the call in the log line below counts the sizes after the
    // cut.
    auto total_of = [&] {
        size_t n = 0;
        for (const auto& m : messages) n += m.role.size() + m.content.size();
        return n;
    };
    size_t total = total_of();
    if (total <= kFoundationBudgetBytes) return messages;
    // The fallback index cannot wrap, because an empty list has already been returned.
    size_t target = messages.size() - 1;
    for (size_t i = messages.size(); i-- > 0;)
        if (messages[i].role == "user") {
            target = i;
            break;
        }
    std::string& content = messages[target].content;
    size_t original = content.size();
    size_t other = total - original;
    // With 8000 bytes in all and 6000 in the target, the others take 2000 and the target keeps
    // 4500. The test comes before the subtraction because size_t would wrap; when the others fill
    // the budget alone, the target is emptied.
    size_t budget = other >= kFoundationBudgetBytes ? 0 : kFoundationBudgetBytes - other;
    size_t cut = std::min(budget, content.size());
    // Back to the start of the character the cut would split.
    while (cut > 0 && cut < content.size() && (static_cast<unsigned char>(content[cut]) & 0xC0) == 0x80) --cut;
    content.resize(cut);
    logging::debug("farrowlune::llm", "Trimmed LLM messages for foundation context budget",
                   {logging::str("provider", provider.type), logging::str("model", provider.model),
                    logging::num("original_total_bytes", static_cast<uint64_t>(total)),
                    logging::num("trimmed_total_bytes", static_cast<uint64_t>(total_of())),
                    logging::num("target_message_original_bytes", static_cast<uint64_t>(original)),
                    logging::num("target_message_trimmed_bytes", static_cast<uint64_t>(cut))});
    return messages;
}

}  // namespace llm
