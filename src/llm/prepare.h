#pragma once
// What is done to a message list before it goes out: the instruction to
// write in the user's language, and the cut that keeps a request to the
// on-device model within its 6500-byte budget. Pure; any thread.

#include <optional>
#include <string>
#include <vector>

#include "llm/provider.h"
#include "llm/types.h"

namespace llm {

inline constexpr size_t kFoundationBudgetBytes = 6500;

// "Japanese (ja)" for the four known codes; any other code unchanged.
std::string get_language_name(const std::string& code);
void inject_language_instruction(std::vector<Message>& messages, const std::optional<std::string>& language);
// For a "foundation" provider (unless skip_trim): the last user message (the
// last message when none is) cut on a character boundary so that roles and
// contents add up to at most 6500 bytes.
std::vector<Message> prepare_messages_for_provider_with_policy(const LlmProvider& provider, std::vector<Message> messages,
                                                               bool skip_trim);

}  // namespace llm
