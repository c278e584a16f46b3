#pragma once
// The Anthropic messages dialect: base URL, one-shot and streamed
// completion. System messages become the request's "system" text; the key
// goes in "x-api-key", sent even when empty. Any number at once.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/commands.h"
#include "llm/openai.h"
#include "llm/types.h"
#include "runtime/runtime.h"
#include "util/result.h"

namespace llm::anthropic {

// The vendor's API domain: an endpoint on it without "/v1" gets "/v1".
inline constexpr std::string_view kVendorDomain = "anthropic.com";

std::string build_anthropic_base_url(std::string_view endpoint);
// The request body of the one-shot (temperature when given) or the streamed
// completion ("stream":true, no temperature).
std::string request_body(std::string_view model, const std::vector<Message>& messages, std::optional<float> temperature,
                         bool stream);

runtime::Task<util::Result<Completion>> completion_anthropic(std::optional<uint32_t> timeout_secs,
                                                             std::vector<Message> messages,
                                                             std::optional<float> temperature, std::string api_key,
                                                             std::string endpoint, std::string model,
                                                             std::stop_token stop = {});
runtime::Task<util::Result<Completion>> stream_completion_anthropic(std::string api_key, std::string endpoint,
                                                                    std::string model, std::vector<Message> messages,
                                                                    lib::Channel out);

}  // namespace llm::anthropic
