#pragma once
// Fetches a model's files from the public model repository into the cache in
// the repository's own cache layout:
//   {cache}/models--{publisher}--{name}/refs/main             (the revision)
//   {cache}/models--{publisher}--{name}/snapshots/{rev}/{file}
// Each file is written under "{file}.part" and renamed when complete; a
// ".part" left by an interrupted run is resumed with a range request. A file
// whose answer carries its SHA-256 (the linked ETag of large files) is checked
// before the rename, and a mismatch removes the part. The revision reference
// is written last, so a cache with "refs/main" and all files is complete.

#include <filesystem>
#include <string>
#include <vector>

#include "util/result.h"

namespace embeddings {

// The repository's base address: set_model_repository_url's value, else
// $FARROWLUNE_MODEL_REPOSITORY_URL, else the public repository.
inline constexpr const char* kDefaultModelRepositoryUrl = "https://huggingface.co";
std::string model_repository_url();
void set_model_repository_url(std::string url);  // empty: back to the default

// "publisher/name" → {cache}/models--publisher--name
std::filesystem::path model_folder_in_cache(const std::filesystem::path& cache_dir, const std::string& repo_id);

struct DownloadOptions {
    std::string base_url;
    bool show_progress = true;
};

// The snapshot folder holding every one of `files`, downloading what is
// missing first.
util::Result<std::filesystem::path> ensure_model_snapshot(const std::filesystem::path& cache_dir,
                                                          const std::string& repo_id,
                                                          const std::vector<std::string>& files,
                                                          const DownloadOptions& options);

}  // namespace embeddings
