#pragma once
// The model fixture of the embedding tests: generated once per test process
// by make_fixture.py with Debian's python3 (a random-weight encoder of the
// real output shape and a tokenizer.json of the real structure), plus helpers
// that lay it out as a model cache and serve it as a model repository.

#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "embeddings/text_embedding.h"
#include "hashing/hashing.h"
#include "support/test_env.h"

namespace embeddings_fixture {

namespace fs = std::filesystem;

inline constexpr const char* kRepo = "intfloat/multilingual-e5-small";
inline constexpr const char* kRevision = "0123abcdef";

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

inline fs::path script() { return fs::path(FARROWLUNE_SOURCE_DIR) / "tests/embeddings/make_fixture.py"; }

// The generated snapshot folder (model files as the runtime expects them).
inline const fs::path& dir() {
    // Removed when the process ends: every ctest case is its own process, so a
    // folder kept past exit would pile up 10 MB per case in the temp folder.
    static testing_support::TempDir tmp;
    static std::once_flag once;
    std::call_once(once, [] {
        auto r = testing_support::run_process({"/usr/bin/python3", script().string(), "model", tmp.path().string()},
                                              {}, "", 300);
        if (r.exit_code != 0) throw std::runtime_error("make_fixture.py failed: " + r.err);
    });
    return tmp.path();
}

// Lays the fixture out as a complete cache under `cache_dir`.
inline fs::path install(const fs::path& cache_dir, const std::string& ref_text = kRevision) {
    fs::path model = cache_dir / "models--intfloat--multilingual-e5-small";
    fs::path snap = model / "snapshots" / kRevision;
    for (const auto& f : embeddings::model_files()) {
        fs::create_directories((snap / f).parent_path());
        fs::copy_file(dir() / f, snap / f, fs::copy_options::overwrite_existing);
    }
    write_file(model / "refs" / "main", ref_text);
    return model;
}

// Sets or clears an environment variable for a scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : m_name(name) {
        if (const char* old = std::getenv(name)) m_old = old;
        if (value) setenv(name, value->c_str(), 1);
        else unsetenv(name);
    }
    ~ScopedEnv() {
        if (m_old) setenv(m_name, m_old->c_str(), 1);
        else unsetenv(m_name);
    }

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

// A loopback model repository serving the fixture files (or overrides). As
// the public repository does for large files, the model file's address
// answers with a redirect to a content host that carries the file's SHA-256
// as its linked ETag; the other files are served at their address.
class FakeRepository {
public:
    FakeRepository() {
        m_server.Get("/api/models/intfloat/multilingual-e5-small/revision/main",
                     [this](const httplib::Request&, httplib::Response& res) {
                         ++m_revision_requests;
                         res.set_content(std::string("{\"sha\":\"") + kRevision + "\"}", "application/json");
                     });
        m_server.Get(R"(/intfloat/multilingual-e5-small/resolve/([^/]+)/(.+))",
                     [this](const httplib::Request& req, httplib::Response& res) {
                         std::string file = req.matches[2];
                         std::lock_guard lock(m_mu);
                         m_requests.push_back(file + (req.has_header("Range") ? " " + req.get_header_value("Range") : ""));
                         if (req.matches[1] != kRevision) { res.status = 404; return; }
                         if (file == kLargeFile) {
                             auto announced = m_announced.find(file);
                             std::string sha = announced != m_announced.end()
                                                   ? announced->second
                                                   : hashing::sha256_hex(body_locked(file));
                             res.status = 302;
                             res.set_header("Location", "/content/" + file);
                             res.set_header("X-Linked-Etag", "\"" + sha + "\"");
                             return;
                         }
                         serve_locked(file, req, res);
                     });
        m_server.Get(R"(/content/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(m_mu);
            serve_locked(req.matches[1], req, res);
        });
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (!m_server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~FakeRepository() {
        m_server.stop();
        m_thread.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    void override_file(const std::string& file, std::string body) {
        std::lock_guard lock(m_mu);
        m_overrides[file] = std::move(body);
    }
    // The next plain request for `file` breaks off after `bytes`.
    void cut_file(const std::string& file, size_t bytes) {
        std::lock_guard lock(m_mu);
        m_cuts[file] = bytes;
    }
    // The SHA-256 announced for the model file, in place of its own.
    void announce_sha256(std::string hex) {
        std::lock_guard lock(m_mu);
        m_announced[kLargeFile] = std::move(hex);
    }
    std::vector<std::string> requests() {
        std::lock_guard lock(m_mu);
        return m_requests;
    }
    int revision_requests() const { return m_revision_requests; }

private:
    static constexpr const char* kLargeFile = "onnx/model.onnx";

    std::string body_locked(const std::string& file) {
        auto o = m_overrides.find(file);
        return o != m_overrides.end() ? o->second : read_file(dir() / file);
    }
    void serve_locked(const std::string& file, const httplib::Request& req, httplib::Response& res) {
        std::string body = body_locked(file);
        if (body.empty() && !fs::exists(dir() / file)) { res.status = 404; return; }
        auto cut = m_cuts.find(file);
        if (cut != m_cuts.end() && !req.has_header("Range")) {
            // Announce the whole file, send a part, drop the connection.
            size_t keep = cut->second;
            m_cuts.erase(cut);
            auto data = std::make_shared<std::string>(std::move(body));
            res.set_content_provider(data->size(), "application/octet-stream",
                                     [data, keep](size_t offset, size_t, httplib::DataSink& sink) {
                                         if (offset >= keep) return false;
                                         sink.write(data->data() + offset, keep - offset);
                                         return true;
                                     });
            return;
        }
        res.set_content(body, "application/octet-stream");
    }

    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
    std::mutex m_mu;
    std::vector<std::string> m_requests;
    std::map<std::string, std::string> m_overrides;
    std::map<std::string, size_t> m_cuts;
    std::map<std::string, std::string> m_announced;
    std::atomic<int> m_revision_requests{0};
};

}  // namespace embeddings_fixture
