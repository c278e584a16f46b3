#pragma once
// The settings view's two provider actions: the model list a provider
// offers and the connection check (one "Hello" through its dialect). No
// gate, no retry, no usage recorded. Any number at once.

#include <string>
#include <vector>

#include "llm/openai.h"
#include "llm/provider.h"
#include "runtime/runtime.h"
#include "util/result.h"

namespace llm {

runtime::Task<util::Result<std::vector<std::string>>> list_models(LlmProvider provider);
// The plain text completion of any provider (the check's one request).
runtime::Task<util::Result<Completion>> completion_with_provider(LlmProvider provider, std::vector<Message> messages,
                                                                 std::optional<float> temperature);
// "" when the provider answered, else "Connection Failed: {error}".
runtime::Task<util::Result<std::string>> check_provider_connection(LlmProvider provider);

}  // namespace llm
