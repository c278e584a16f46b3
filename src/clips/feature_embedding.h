#pragma once
// The feature embedding of a saved clip and its interest score. After a save
// that hands back an EmbeddingRequest, the saving path awaits
// complete_embedding_request before it emits its events: the model runs on
// the blocking pool with no lock held, then one retried database operation
// ("save_clip_feature_embedding") stores the vector only while the clip still
// holds the embedded text, and scores the clip. Best effort: nothing here
// fails the save, every problem ends in a log record.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "clips/db/clips_state.h"
#include "clips/types.h"
#include "runtime/runtime.h"
#include "util/result.h"

namespace clips {

// The title, two line feeds and the body; the title alone when the body is
// empty or only white space. The body is used untrimmed.
std::string feature_text(const EmbeddingRequest& request);

// The feature vector of a feature text (the process-wide model on the
// blocking pool).
runtime::Task<util::Result<std::vector<float>>> generate_feature_embedding(std::string feature_text);

// Upserts the clip's vector under the feature-model key in one statement,
// only while the clip's title and body (NULL read as "") still equal the
// request's. True when a row was written, false when the clip changed or is
// gone.
util::Result<bool> save_feature_embedding_if_source_is_current(db::Connection& conn, const EmbeddingRequest& request,
                                                               std::span<const float> vector);

}  // namespace clips

namespace clips::crud {

// What became of a request; for callers and tests that look (the saving
// paths need not).
enum class EmbeddingOutcome { Stored, Stale, Failed };

using EmbedFunction = std::function<runtime::Task<util::Result<std::vector<float>>>(std::string feature_text)>;

runtime::Task<EmbeddingOutcome> complete_embedding_request(db::ClipsState state, EmbeddingRequest request);
// The same with another embedding function (tests).
runtime::Task<EmbeddingOutcome> complete_embedding_request_with(db::ClipsState state, EmbeddingRequest request,
                                                               EmbedFunction embed);

// Scores the clip from its stored feature vector against the user-signal
// centroids (clips/interest.h) and stores the score. Without centroids it
// writes nothing. Only a vector of the feature model's size is used, and a
// score that is not finite is never stored (both are errors).
util::Status calculate_and_save_clip_score(db::Connection& conn, int64_t clip_id);

}  // namespace clips::crud
