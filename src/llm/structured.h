#pragma once
// The structured JSON completion every AI feature uses: one attempt picks
// the provider's dialect (the OpenAI chain of JSON modes, Gemini's JSON
// request, Anthropic's text with the JSON taken out of it); the wrapper
// starts the on-device model when needed, prepares the messages once and
// makes up to three attempts behind the call-rate gate, retrying only
// transient failures after 2 s and 4 s. Recording usage and reporting
// errors stay the callers'.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "llm/openai.h"
#include "llm/provider.h"
#include "llm/types.h"
#include "runtime/runtime.h"
#include "util/result.h"

namespace llm {

// Makes sure the local model sidecar answers before a "foundation" request
// (sidecar::ensure_afm_ready; tests may replace it).
extern std::function<runtime::Task<util::Status>(std::string provider_type)> ensure_afm_ready;
// Whether the sidecar's executable ("afm") lies beside ours.
extern std::function<bool()> sidecar_executable_exists;

runtime::Task<JsonOutcome> execute_completion_json(LlmProvider provider, std::vector<Message> messages,
                                                   std::optional<float> temperature,
                                                   std::optional<uint32_t> timeout_secs, RecordCheck check = any_json,
                                                   std::stop_token stop = {});

// skip_trim: the summary pipeline keeps its own budget and passes true.
// `stop` (a time limit's) ends the request in flight and every later one,
// and no attempt follows it.
runtime::Task<JsonOutcome> completion_json_with_provider(LlmProvider provider, std::vector<Message> messages,
                                                         std::optional<float> temperature,
                                                         std::optional<uint32_t> timeout_secs, bool skip_trim = false,
                                                         RecordCheck check = any_json, std::stop_token stop = {});

// Whether a failure is worth another attempt: 429, 500 and above, or a
// failed connection.
bool is_transient(const SummaryError& e);

// Tests: the back-off sleep between attempts.
void set_retry_sleep_for_tests(std::function<runtime::Task<void>(std::chrono::seconds)> sleep);

}  // namespace llm
