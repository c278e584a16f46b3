/*
 * Downloads a model's files from a model repository into a local cache folder and returns the
 * snapshot folder that holds them. A complete cache is answered from disk alone; otherwise the
 * revision comes from refs/main or, lacking that, from the repository, and the missing files are
 * fetched one at a time. Bytes go to a ".part" file that a later call can resume, and a file gets
 * its final name only once its transfer has succeeded. libcurl drives the transfer through
 * callbacks that share one Transfer record. A new refs/main is written last, after the files are
 * in place.
 */
#include "embeddings/model_download.h"

#include <curl/curl.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "hashing/hashing.h"
#include "http/client.h"
#include "logging/logging.h"
#include "util/recoverable_mutex.h"

namespace fs = std::filesystem;

namespace embeddings {
namespace {

constexpr std::string_view kTarget = "farrowlune::embeddings";

util::RecoverableMutex<std::string>& url_setting() {
    static util::RecoverableMutex<std::string> s{std::string()};
    return s;
}

// curl_global_init has to run before a handle is made, so fetch_revision and download_file call
// this ahead of constructing a Curl.
void init_curl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A revision names a folder: only plain names are accepted from the server.
bool safe_revision(const std::string& rev) {
    // The revision becomes a folder name and part of a URL. Dots are allowed within a name, so "."
    // and ".." are refused separately, as they would lead to the snapshots folder itself or its
    // parent.
    if (rev.empty() || rev.size() > 128 || rev == "." || rev == "..") return false;
    for (char c : rev) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
                  c == '_' || c == '.';
        if (!ok) return false;
    }
    return true;
}

std::string read_trimmed(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return {};
    std::stringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    size_t b = s.find_first_not_of(" \t\r\n\v\f");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t\r\n\v\f");
    return s.substr(b, e - b + 1);
}

struct Curl {
    CURL* h = curl_easy_init();
    ~Curl() { if (h) curl_easy_cleanup(h); }
};

void common_options(CURL* h, const std::string& url) {
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals for timeouts, which act on the whole process and can
    // disturb other threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
    // A stalled transfer is abandoned; its partial file is resumed next time.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
    // Turns a status of 400 or above into a failed transfer, so an error page does not end up in
    // the file being downloaded.
    curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "Farrowlune/" FARROWLUNE_VERSION);
    // Quitting ends a download at once; its partial file is resumed later.
    http::stop_with_transfers(h);
}

std::string curl_failure(CURL* h, CURLcode rc, const char* errbuf) {
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    if (rc == CURLE_HTTP_RETURNED_ERROR && code) return "HTTP status " + std::to_string(code);
    // The caller must zero the buffer beforehand, as its first byte decides whether libcurl left a
    // message; failing that, the generic text for the code is used.
    return *errbuf ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
}

util::Result<std::string> fetch_revision(const std::string& base, const std::string& repo_id) {
    init_curl();
    Curl c;
    if (!c.h) return util::err("Failed to create an HTTP handle");
    std::string url = base + "/api/models/" + repo_id + "/revision/main";
    std::string body;
    char errbuf[CURL_ERROR_SIZE] = {0};
    common_options(c.h, url);
    curl_easy_setopt(c.h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c.h, CURLOPT_TIMEOUT, 120L);
    curl_easy_setopt(c.h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* ud) -> size_t {
        auto* b = static_cast<std::string*>(ud);
        // Returning fewer bytes than were offered makes libcurl abort the transfer, so a body
        // above 1 MiB (1,048,576 bytes) ends as an error.
        if (b->size() + s * n > (1u << 20)) return 0;  // a revision record is small
        b->append(p, s * n);
        return s * n;
    });
    curl_easy_setopt(c.h, CURLOPT_WRITEDATA, &body);
    CURLcode rc = curl_easy_perform(c.h);
    if (rc != CURLE_OK) return util::err("Failed to look up the revision of " + repo_id + " at " + url + ": " +
                                         curl_failure(c.h, rc, errbuf));
    // With exceptions off, invalid JSON gives a discarded value that is not an object, so it ends
    // in the same error as a missing "sha".
    auto j = nlohmann::json::parse(body, nullptr, false);
    std::string sha = j.is_object() && j.contains("sha") && j["sha"].is_string() ? j["sha"].get<std::string>() : "";
    if (!safe_revision(sha)) return util::err("The model repository answered no usable revision for " + repo_id);
    return sha;
}

struct Transfer {
    std::FILE* file = nullptr;
    CURL* h = nullptr;
    int64_t resume_from = 0;
    bool decided = false;
    bool failed = false;
    int64_t written = 0;
    // Progress display.
    std::string name;
    bool progress = false;
    int last_decile = -1;
    // The file's SHA-256 as the repository announced it (lower-case hex).
    std::optional<std::string> linked_sha256;
};

// The repository answers a large file's address with a redirect carrying the
// file's SHA-256 as its linked ETag ("X-Linked-Etag: \"<64 hex>\""); small
// files carry a git object id there or nothing, which is not checked.
std::optional<std::string> sha256_from_etag(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n')) v.remove_suffix(1);
    if (v.starts_with("W/")) v.remove_prefix(2);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    if (v.size() != 64) return std::nullopt;
    std::string out;
    for (char c : v) {
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
        out.push_back(c);
    }
    return out;
}

size_t read_header(char* p, size_t s, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    std::string_view line(p, s * n);
    constexpr std::string_view kName = "x-linked-etag:";
    // libcurl passes the headers of each response in a redirect chain, so a hash found on the
    // redirect is kept and later responses do not replace it.
    if (!t->linked_sha256 && line.size() > kName.size()) {
        bool match = true;
        for (size_t i = 0; i < kName.size() && match; ++i) {
            char c = line[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            match = c == kName[i];
        }
        if (match) t->linked_sha256 = sha256_from_etag(line.substr(kName.size()));
    }
    return s * n;
}

size_t write_part(char* p, size_t s, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    if (!t->decided) {
        t->decided = true;
        long code = 0;
        curl_easy_getinfo(t->h, CURLINFO_RESPONSE_CODE, &code);
        // A server that ignored the range sends the whole file again.
        if (code != 206 && t->resume_from > 0) {
            // Buffered bytes must be flushed before truncating, or they could be written back
            // afterwards, and the position must return to 0. With 1000 bytes on disk and status
            // 200, the file restarts empty instead of growing to 1000 bytes plus a full copy.
            if (std::fflush(t->file) != 0 || ftruncate(fileno(t->file), 0) != 0 || std::fseek(t->file, 0, SEEK_SET) != 0) {
                t->failed = true;
                return 0;
            }
            t->resume_from = 0;
        }
    }
    size_t got = std::fwrite(p, 1, s * n, t->file);
    t->written += static_cast<int64_t>(got);
    // The short count stops the transfer, and the flag lets download_file report a write failure
    // instead of a network one.
    if (got != s * n) t->failed = true;
    return got;
}

int progress_cb(void* ud, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(ud);
    if (!t->progress || total <= 0) return 0;
    // libcurl counts only this transfer. With 300 bytes resumed, 700 to come and 200 received,
    // full is 1000 and have is 500, so decile 5 is logged as 50 percent.
    int64_t full = t->resume_from + total;
    int64_t have = t->resume_from + now;
    int decile = static_cast<int>(have * 10 / full);
    if (decile != t->last_decile) {
        t->last_decile = decile;
        logging::info(kTarget, "Downloading model file",
                      {logging::str("file", t->name), logging::num("percent", static_cast<int64_t>(decile * 10)),
                       logging::num("bytes", have), logging::num("total", full)});
    }
    return 0;
}

util::Status download_file(const std::string& url, const fs::path& dest, const std::string& name, bool progress) {
    fs::path part = dest;
    part += ".part";
    std::error_code ec;
    // The second round runs only after a partial file could not be resumed; other outcomes return.
    for (int attempt = 0; attempt < 2; ++attempt) {
        int64_t have = fs::exists(part, ec) ? static_cast<int64_t>(fs::file_size(part, ec)) : 0;
        if (ec) have = 0;
        // "r+b" keeps the bytes to resume from and still permits the truncation in write_part;
        // "wb" starts an empty file.
        std::FILE* f = std::fopen(part.c_str(), have > 0 ? "r+b" : "wb");
        if (!f) return util::err("Failed to write '" + part.string() + "': " + std::strerror(errno));
        if (have > 0) std::fseek(f, 0, SEEK_END);

        init_curl();
        Curl c;
        if (!c.h) { std::fclose(f); return util::err("Failed to create an HTTP handle"); }
        // Positional values: they have to follow the order of the members in Transfer.
        Transfer t{f, c.h, have, false, false, 0, name, progress, -1, std::nullopt};
        char errbuf[CURL_ERROR_SIZE] = {0};
        common_options(c.h, url);
        curl_easy_setopt(c.h, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(c.h, CURLOPT_WRITEFUNCTION, write_part);
        curl_easy_setopt(c.h, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(c.h, CURLOPT_HEADERFUNCTION, read_header);
        curl_easy_setopt(c.h, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(c.h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c.h, CURLOPT_XFERINFOFUNCTION, progress_cb);
        curl_easy_setopt(c.h, CURLOPT_XFERINFODATA, &t);
        if (have > 0) {
            std::string range = std::to_string(have) + "-";
            curl_easy_setopt(c.h, CURLOPT_RANGE, range.c_str());
            logging::info(kTarget, "Resuming model file download", {logging::str("file", name), logging::num("bytes", have)});
        }
        CURLcode rc = curl_easy_perform(c.h);
        long code = 0;
        curl_easy_getinfo(c.h, CURLINFO_RESPONSE_CODE, &code);
        // Closing flushes the last buffered bytes and can fail, so it comes before the file is
        // judged, hashed or renamed.
        bool closed_ok = std::fclose(f) == 0;
        if (rc == CURLE_OK && !t.failed && closed_ok) {
            // Checked on the whole file, so a resumed part that does not
            // belong to this file is caught as well; a mismatch starts over.
            if (t.linked_sha256) {
                auto got = hashing::sha256_file_hex(part);
                if (!got) return util::err("Failed to read '" + part.string() + "'");
                if (*got != *t.linked_sha256) {
                    fs::remove(part, ec);
                    return util::err("Downloaded model file '" + name +
                                     "' does not match the SHA-256 the model repository gave (expected " +
                                     *t.linked_sha256 + ", got " + *got + "); the download was removed");
                }
            }
            // The rename within one folder makes the final name appear only for a finished file,
            // which lets ensure_model_snapshot skip files by existence alone.
            fs::rename(part, dest, ec);
            if (ec) return util::err("Failed to move '" + part.string() + "' into place: " + ec.message());
            if (progress) logging::info(kTarget, "Downloaded model file", {logging::str("file", name)});
            return util::ok();
        }
        // A range past the end means the partial file cannot be resumed.
        if (have > 0 && (code == 416 || rc == CURLE_RANGE_ERROR)) {
            // This can also happen when the part was already complete but not yet renamed: 1000 of
            // 1000 bytes leave nothing for the range "1000-", and the file is fetched anew.
            fs::remove(part, ec);
            continue;
        }
        if (t.failed || !closed_ok) return util::err("Failed to write '" + part.string() + "'");
        return util::err("Failed to download " + url + ": " + curl_failure(c.h, rc, errbuf));
    }
    return util::err("Failed to download " + url);
}

}  // namespace

std::string model_repository_url() {
    // The string is copied while the temporary guard still holds the lock. A value set in the
    // program wins over the environment variable, which wins over the built-in default.
    std::string url = *url_setting().lock();
    if (url.empty()) {
        const char* env = std::getenv("FARROWLUNE_MODEL_REPOSITORY_URL");
        url = env && *env ? env : kDefaultModelRepositoryUrl;
    }
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

void set_model_repository_url(std::string url) { *url_setting().lock() = std::move(url); }

fs::path model_folder_in_cache(const fs::path& cache_dir, const std::string& repo_id) {
    std::string name = "models--";
    for (char c : repo_id) {
        if (c == '/') name += "--";
        else name.push_back(c);
    }
    return cache_dir / name;
}

util::Result<fs::path> ensure_model_snapshot(const fs::path& cache_dir, const std::string& repo_id,
                                             const std::vector<std::string>& files, const DownloadOptions& options) {
    fs::path model_dir = model_folder_in_cache(cache_dir, repo_id);
    fs::path ref = model_dir / "refs" / "main";
    std::string rev = read_trimmed(ref);
    bool have_ref = !rev.empty();
    // The ref comes from disk but is checked like a server's answer, since it is used in paths and
    // URLs.
    if (have_ref && !safe_revision(rev)) return util::err("'" + ref.string() + "' names no usable revision");
    if (have_ref) {
        bool complete = true;
        for (const auto& f : files) complete = complete && fs::is_regular_file(model_dir / "snapshots" / rev / f);
        if (complete) return model_dir / "snapshots" / rev;
    }

    std::string base = options.base_url.empty() ? model_repository_url() : options.base_url;
    // A known revision is kept even if files are missing, so filling the gaps does not mix files
    // of two revisions.
    if (!have_ref) {
        TRY_ASSIGN(rev, fetch_revision(base, repo_id));
    }
    fs::path snapshot = model_dir / "snapshots" / rev;
    logging::info(kTarget, "Downloading model files", {logging::str("model", repo_id), logging::disp("revision", rev),
                                                       logging::path("dir", snapshot)});
    for (const auto& f : files) {
        fs::path dest = snapshot / f;
        if (fs::is_regular_file(dest)) continue;
        std::error_code ec;
        fs::create_directories(dest.parent_path(), ec);
        if (ec && !fs::is_directory(dest.parent_path()))
            return util::err("Failed to create '" + dest.parent_path().string() + "': " + ec.message());
        TRY_STATUS(download_file(base + "/" + repo_id + "/resolve/" + rev + "/" + f, dest, f, options.show_progress));
    }
    // Written after the last file: an interrupted first download leaves no ref, and
    // model_cache_is_available then reports the cache as incomplete.
    if (!have_ref) {
        std::error_code ec;
        fs::create_directories(ref.parent_path(), ec);
        fs::path tmp = ref;
        tmp += ".tmp";
        {
            std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
            out << rev;
            if (!out.flush()) return util::err("Failed to write '" + tmp.string() + "'");
        }
        // The stream is closed by the end of the block above, and the rename then lets readers of
        // refs/main see either no ref or a whole one.
        fs::rename(tmp, ref, ec);
        if (ec) return util::err("Failed to write '" + ref.string() + "': " + ec.message());
    }
    return snapshot;
}

}  // namespace embeddings
