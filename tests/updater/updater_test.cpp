/*
 * Runs the updater's check, download, install and version comparison against an HTTP server on
 * this machine. Most tests make a key pair, sign some bytes, publish a manifest holding the link
 * and signature through serve, and then call check with a config naming the manifest's address and
 * the public key. The info that check returns is what the download and install calls take, so
 * serve has to come first and check second. The server thread and the test thread share the
 * manifest, its status, the artifact and the download count, all under one mutex.
 */
#include <gtest/gtest.h>

#include <httplib.h>
#include <openssl/evp.h>

#include <memory>
#include <thread>

#include "updater/updater.h"

using nlohmann::json;

namespace {

// Padded base64 takes 4 characters for every 3 bytes begun, so a 32-byte key gives 4 * 11 = 44 and
// a 64-byte signature 4 * 22 = 88. EVP_EncodeBlock also writes a zero byte after the text, which
// lands on the string's own terminator.
std::string base64(const std::vector<uint8_t>& in) {
    std::string out(4 * ((in.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), in.data(), static_cast<int>(in.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// A fresh Ed25519 key pair made by the test.
struct KeyPair {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
    // EXPECT rather than ASSERT, here and in the methods below: ASSERT expands to a plain return,
    // which neither a constructor nor a function returning a value accepts.
    KeyPair() {
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                         EVP_PKEY_CTX_free);
        // Must start as null, which makes EVP_PKEY_keygen allocate the key. Ownership passes to
        // the member by reset.
        EVP_PKEY* k = nullptr;
        EXPECT_EQ(EVP_PKEY_keygen_init(ctx.get()), 1);
        EXPECT_EQ(EVP_PKEY_keygen(ctx.get(), &k), 1);
        key.reset(k);
    }
    std::string public_b64() const {
        std::vector<uint8_t> raw(32);
        // In and out: the buffer's capacity before the call, the bytes written after it. A raw
        // Ed25519 public key is 32 bytes.
        size_t len = raw.size();
        EXPECT_EQ(EVP_PKEY_get_raw_public_key(key.get(), raw.data(), &len), 1);
        return base64(raw);
    }
    std::string sign(const std::vector<uint8_t>& data) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        // The digest argument stays null because Ed25519 does its own hashing, and the signature
        // has to be made by the one-shot EVP_DigestSign, not by update calls.
        EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()), 1);
        std::vector<uint8_t> sig(64);
        size_t len = sig.size();
        EXPECT_EQ(EVP_DigestSign(ctx.get(), sig.data(), &len, data.data(), data.size()), 1);
        return base64(sig);
    }
};

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A loopback update host: serves a manifest and an artifact that each test
// sets up, and counts the downloads.
class UpdateHost {
public:
    // The handlers capture this and run on the server's threads, so both take the lock. The port
    // is bound before the thread starts, so url() is valid as soon as the constructor returns, and
    // letting the system pick the port keeps parallel runs from colliding.
    UpdateHost() {
        m_server.Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lk(m_mu);
            res.status = m_manifest_status;
            res.set_content(m_manifest, "application/json");
        });
        m_server.Get("/farrowlune.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lk(m_mu);
            ++m_downloads;
            res.set_content(std::string(m_artifact.begin(), m_artifact.end()), "application/octet-stream");
        });
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        // stop() before the accept loop runs would be lost.
        while (!m_server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~UpdateHost() {
        // Order matters: stop ends the accept loop, and without it join would wait forever.
        // Leaving the thread unjoined would end the process when m_thread is destroyed.
        m_server.stop();
        m_thread.join();
    }
    std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(m_port) + std::string(path); }
    // Replaces manifest, artifact and status under one lock, so a request can't see half of a
    // change. The default status also undoes an earlier 204 or 500.
    void serve(json manifest, std::vector<uint8_t> artifact, int status = 200) {
        std::lock_guard lk(m_mu);
        m_manifest = manifest.dump();
        m_artifact = std::move(artifact);
        m_manifest_status = status;
    }
    // For text that serve can't produce, since dump() writes valid JSON. The status and artifact
    // of the last serve call stay in force.
    void serve_raw_manifest(std::string text) {
        std::lock_guard lk(m_mu);
        m_manifest = std::move(text);
    }
    int downloads() {
        std::lock_guard lk(m_mu);
        return m_downloads;
    }

private:
    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
    std::mutex m_mu;
    std::string m_manifest = "{}";
    int m_manifest_status = 200;
    std::vector<uint8_t> m_artifact;
    int m_downloads = 0;
};

// Files the download under the running machine's own platform key, so check finds an entry
// wherever the test runs.
json manifest(const std::string& version, const std::string& url, const std::string& signature) {
    return {{"version", version},
            {"notes", "Faster feeds."},
            {"pub_date", "2026-12-01T00:00:00Z"},
            {"platforms", {{updater::platform_key(), {{"url", url}, {"signature", signature}}}}}};
}

TEST(Updater, ASignedUpdateIsFoundDownloadedAndVerified) {
    KeyPair keys;
    UpdateHost host;
    auto artifact = bytes("release 0.6.0 payload \x01\x02\x03");
    // Plain HTTP to this machine, by either name.
    std::string by_name = host.url("/farrowlune.tar.gz");
    by_name.replace(by_name.find("127.0.0.1"), 9, "localhost");
    host.serve(manifest("0.6.0", by_name, keys.sign(artifact)), artifact);
    updater::UpdaterConfig config{host.url("/latest.json"), keys.public_b64()};

    auto found = updater::check(config, "0.5.0");
    ASSERT_TRUE(found.ok()) << found.error();
    // Two layers: the outer result tells whether the check worked, the inner optional whether
    // there is an update. Hence the double dereference below.
    ASSERT_TRUE(found->has_value());
    const auto& info = **found;
    // The manifest's notes come out as body and pub_date as date, while currentVersion is the
    // version passed to check.
    EXPECT_EQ(updater::to_json(info), (nlohmann::ordered_json{{"version", "0.6.0"},
                                                              {"currentVersion", "0.5.0"},
                                                              {"body", "Faster feeds."},
                                                              {"date", "2026-12-01T00:00:00Z"}}));
    auto downloaded = updater::download_and_verify(config, info);
    ASSERT_TRUE(downloaded.ok()) << downloaded.error();
    EXPECT_EQ(*downloaded, artifact);

    // Installing is where Linux stops, after the signature has been checked.
    auto installed = updater::download_and_install(config, info);
    ASSERT_FALSE(installed.ok());
    EXPECT_TRUE(installed.error().starts_with("Installing updates is not supported on Linux: version 0.6.0 was "
                                              "downloaded and its signature verified"))
        << installed.error();
}

TEST(Updater, TamperedDownloadsAndSignaturesAreRefused) {
    KeyPair keys, other;
    UpdateHost host;
    auto artifact = bytes("release 0.6.0 payload");
    const std::string mismatch = "Update signature verification failed: the download does not match its signature";
    // The last two rows fail on length: 40 base64 characters decode to 30 bytes where a signature
    // has 64, and "AAAA" to 3 where a key has 32.
    struct Case {
        const char* name;
        std::vector<uint8_t> served;
        std::string signature;
        std::string key;
        std::string error;
    } cases[] = {
        {"one byte changed", bytes("release 0.6.1 payload"), keys.sign(artifact), keys.public_b64(), mismatch},
        {"truncated", bytes("release 0.6.0 payloa"), keys.sign(artifact), keys.public_b64(), mismatch},
        {"signed by another key", artifact, other.sign(artifact), keys.public_b64(), mismatch},
        {"configured with another key", artifact, keys.sign(artifact), other.public_b64(), mismatch},
        {"signature not base64", artifact, "!!!!", keys.public_b64(),
         "Update signature verification failed: malformed signature"},
        {"signature too short", artifact, keys.sign(artifact).substr(0, 40), keys.public_b64(),
         "Update signature verification failed: malformed signature"},
        {"public key too short", artifact, keys.sign(artifact), "AAAA",
         "The updater's public key is not a base64 Ed25519 key"},
    };
    for (const auto& c : cases) {
        host.serve(manifest("0.6.0", host.url("/farrowlune.tar.gz"), c.signature), c.served);
        updater::UpdaterConfig config{host.url("/latest.json"), c.key};
        auto found = updater::check(config, "0.5.0");
        // check succeeds in every row, even with a malformed key or signature: those are judged
        // only once the download is asked for.
        ASSERT_TRUE(found.ok() && found->has_value()) << c.name;
        auto downloaded = updater::download_and_verify(config, **found);
        ASSERT_FALSE(downloaded.ok()) << c.name;
        EXPECT_EQ(downloaded.error(), c.error) << c.name;
        // Installing must give the same text as verifying, which shows that the signature is
        // judged before the platform is.
        auto installed = updater::download_and_install(config, **found);
        ASSERT_FALSE(installed.ok()) << c.name;
        EXPECT_EQ(installed.error(), c.error) << c.name;
    }
}

TEST(Updater, NoUpdateWhenTheManifestIsNotNewer) {
    KeyPair keys;
    UpdateHost host;
    updater::UpdaterConfig config{host.url("/latest.json"), keys.public_b64()};
    // Equal, equal with a "v" prefix, older, and a pre-release, which sorts before the release of
    // the same number.
    for (const char* version : {"0.5.0", "v0.5.0", "0.4.9", "0.5.0-beta.1"}) {
        host.serve(manifest(version, host.url("/farrowlune.tar.gz"), keys.sign({})), {});
        auto found = updater::check(config, "0.5.0");
        ASSERT_TRUE(found.ok()) << version << ": " << found.error();
        EXPECT_FALSE(found->has_value()) << version;
    }
    // A 204 means no update, not a broken manifest, although this body has no version.
    host.serve(json::object(), {}, 204);
    auto none = updater::check(config, "0.5.0");
    ASSERT_TRUE(none.ok()) << none.error();
    EXPECT_FALSE(none->has_value());
    EXPECT_EQ(host.downloads(), 0);
}

TEST(Updater, BrokenManifestsAndHostsGiveTexts) {
    KeyPair keys;
    UpdateHost host;
    updater::UpdaterConfig config{host.url("/latest.json"), keys.public_b64()};
    // A check that succeeds by mistake turns into a text too, so it shows up as a plain mismatch.
    auto error_of = [&] {
        auto r = updater::check(config, "0.5.0");
        return r.ok() ? std::string("(no error)") : r.error();
    };
    host.serve_raw_manifest("not json");
    EXPECT_EQ(error_of(), "Invalid update manifest: not a JSON object");
    // The platforms are empty as well, so this also fixes the order: the version is judged first.
    host.serve({{"version", "soon"}, {"platforms", json::object()}}, {});
    EXPECT_EQ(error_of(), "Invalid update manifest: missing or malformed version");
    host.serve({{"version", "0.6.0"}, {"platforms", {{"windows-x86_64", {{"url", "https://x"}, {"signature", "s"}}}}}}, {});
    EXPECT_EQ(error_of(), "The update manifest offers no download for " + updater::platform_key());
    // Refused by check itself, before anything is downloaded.
    host.serve(manifest("0.6.0", "http://updates.example.com/farrowlune.tar.gz", "sig"), {});
    EXPECT_EQ(error_of(), "The update download must use HTTPS: http://updates.example.com/farrowlune.tar.gz");
    host.serve(json::object(), {}, 500);
    EXPECT_EQ(error_of(), "The update server answered with HTTP status 500");

    // An endpoint that is not HTTPS, none at all, or a host that is offline.
    EXPECT_EQ(updater::check({"http://updates.example.com/latest.json", keys.public_b64()}, "0.5.0").error(),
              "The update endpoint must use HTTPS: http://updates.example.com/latest.json");
    // Plain HTTP only to this machine, judged by the parsed host.
    for (std::string endpoint : {"http://localhost:80@evil.example/latest.json", "http://127.0.0.1:80@evil.example/",
                                 "http://[::1]:1@evil.example/", "http://localhost.evil.example/latest.json",
                                 "http://127.0.0.1.evil.example/latest.json",
                                 "ftp://localhost/latest.json", "not a url"}) {
        EXPECT_EQ(updater::check({endpoint, keys.public_b64()}, "0.5.0").error(),
                  "The update endpoint must use HTTPS: " + endpoint);
    }
    host.serve(manifest("0.6.0", "http://localhost:80@evil.example/farrowlune.tar.gz", "sig"), {});
    EXPECT_EQ(error_of(), "The update download must use HTTPS: http://localhost:80@evil.example/farrowlune.tar.gz");
    EXPECT_EQ(updater::check({"", ""}, "0.5.0").error(),
              "The updater is not configured: no update endpoint or public key is set");
    // Outlives the host below, whose destructor closes the port, so the address is well formed but
    // nobody listens there.
    std::string offline_url;
    {
        UpdateHost gone;
        offline_url = gone.url("/latest.json");
    }
    auto offline = updater::check({offline_url, keys.public_b64()}, "0.5.0");
    ASSERT_FALSE(offline.ok());
    EXPECT_TRUE(offline.error().starts_with("Could not reach the update server: ")) << offline.error();
}

TEST(Updater, VersionsCompareNumerically) {
    // Parts compare as numbers, so 0.10.0 beats 0.9.9 where text order would say the reverse. A
    // pre-release tag counts only when the numbers are equal, build metadata not at all, and an
    // unreadable version sorts below 0.0.1. Results are exactly -1, 0 or 1.
    struct Case {
        const char* a;
        const char* b;
        int result;
    } cases[] = {
        {"0.5.0", "0.5.0", 0},   {"0.10.0", "0.9.9", 1}, {"v1.0", "1.0.0", 0},       {"0.5.0-rc.1", "0.5.0", -1},
        {"0.5.1", "0.5.0-rc", 1}, {"1.2.3", "1.2.4", -1}, {"garbage", "0.0.1", -1},   {"0.5.0+build.7", "0.5.0", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(updater::compare_versions(c.a, c.b), c.result) << c.a << " vs " << c.b;
}

}  // namespace
