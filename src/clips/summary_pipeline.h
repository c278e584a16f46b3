#pragma once
// The summary pipeline: a saved article becomes one summary of at most 280
// characters in the user's language, through structured JSON requests. The
// pure half budgets the model, estimates tokens, plans direct or ordered
// parts and builds the four prompts; the run sends the requests one after
// another through a SummaryCompletionClient, checks every answer and
// repairs an overlong summary once, never more than six requests a run.
// Callers (the automatic step, the manual command) own the time limit.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "llm/provider.h"
#include "llm/types.h"
#include "runtime/runtime.h"

namespace clips::summary_pipeline {

using llm::Message;
using llm::SummaryError;

struct SummaryInput {
    std::string title;
    std::string article;
    std::string language;         // may be empty
    std::string persona_context;  // "" or "\nUser Persona Context:\n{persona}"
};

struct SummaryModelBudget {
    uint64_t context_tokens = 0;
    uint64_t output_tokens = 0;
    uint64_t max_parts = 4;
};

struct ByteRange {
    size_t start = 0, end = 0;
    bool operator==(const ByteRange&) const = default;
};
// Empty: Direct; otherwise the ordered parts.
struct SummaryInputPlan {
    bool direct = true;
    std::vector<ByteRange> ranges;
};

struct OrderedSummaryEvidence {
    uint64_t part = 0, total_parts = 0;
    std::vector<std::string> claims, facts, caveats;
};

template <class T>
using Outcome = std::variant<T, SummaryError>;

std::string model_id(std::string_view model);
bool is_reasoning_model(std::string_view id);
Outcome<SummaryModelBudget> summary_model_budget(const llm::LlmProvider& provider);
uint64_t estimated_text_tokens(std::string_view text);
uint64_t estimated_message_tokens(const std::vector<Message>& messages);
std::optional<SummaryError> ensure_messages_fit(const SummaryModelBudget& budget, const std::vector<Message>& messages);
// C - O - max(C / 10, 256), each step stopping at 0.
uint64_t available_tokens(const SummaryModelBudget& budget);
Outcome<SummaryInputPlan> plan_summary_input(std::string_view article, uint64_t part_budget, uint64_t max_parts);

std::vector<Message> direct_messages(const SummaryInput& input, std::string_view article);
std::vector<Message> extraction_messages(const SummaryInput& input, std::string_view part, uint64_t part_number,
                                         uint64_t total_parts);
Outcome<std::vector<Message>> reduction_messages(const SummaryInput& input,
                                                 const std::vector<OrderedSummaryEvidence>& evidence);
std::vector<Message> repair_messages(const SummaryInput& input, std::string_view summary);
void inject_preferred_language(std::vector<Message>& messages, const std::string& language);

// The four system texts, byte for byte.
extern const std::string_view kDirectSystem, kExtractionSystem, kReductionSystem, kRepairSystem;

SummaryError too_large();

// ---- the run ----

struct Completed {
    nlohmann::json value;
    std::optional<llm::TokenUsage> usage;
};

class SummaryCompletionClient {
public:
    virtual ~SummaryCompletionClient() = default;
    // Owns the messages for the whole request.
    virtual runtime::Task<Outcome<Completed>> complete(std::vector<Message> messages, std::optional<float> temperature) = 0;
};

// The structured completion of the active provider, retrying, messages as
// the pipeline fitted them (no trim, no language added). Once `stop` is
// requested (the run's time limit) the request in flight ends and no other
// goes out.
class ProviderSummaryClient final : public SummaryCompletionClient {
public:
    explicit ProviderSummaryClient(llm::LlmProvider provider, std::stop_token stop = {})
        : m_provider(std::move(provider)), m_stop(std::move(stop)) {}
    runtime::Task<Outcome<Completed>> complete(std::vector<Message> messages, std::optional<float> temperature) override;

private:
    llm::LlmProvider m_provider;
    std::stop_token m_stop;
};

using AvailabilityHook = std::function<bool()>;
using UsageHook = std::function<void(const llm::TokenUsage&)>;

inline constexpr uint64_t kRequestLimit = 6;
inline constexpr size_t kMaxSummaryChars = 280;

Outcome<std::string> parse_summary(const nlohmann::json& value);
Outcome<OrderedSummaryEvidence> parse_evidence(const nlohmann::json& value);
Outcome<std::vector<std::string>> clean_evidence_items(std::vector<std::string> items, size_t limit);
// Whether the trimmed text is above 280 characters, and the trimmed text.
std::pair<bool, std::string> validate_final_summary(std::string_view summary);

runtime::Task<Outcome<nlohmann::json>> complete_value(SummaryCompletionClient& client, std::vector<Message> messages,
                                                      uint64_t& requests, const AvailabilityHook& available,
                                                      const UsageHook& usage);

runtime::Task<Outcome<std::string>> summarize_article_with_client(SummaryCompletionClient& client, SummaryInput input,
                                                                  SummaryModelBudget budget, AvailabilityHook available,
                                                                  UsageHook usage);

}  // namespace clips::summary_pipeline
