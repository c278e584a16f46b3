// The clustering cache keys against Python's hashlib over the same bytes.
#include "clustering/fingerprint.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

// hashlib's hex digest of the layout, computed by Debian's python3.
std::string python_fingerprint(const std::string& all, const std::string& embedded, const std::string& weights) {
    // Both id lists are sorted first, and each id goes in as eight little-endian bytes. If there
    // are weights, a four-byte float follows every id, 0.0 for an id the map doesn't hold.
    std::string script =
        "import hashlib,struct,sys\n"
        "a=sorted([" + all + "]);e=sorted([" + embedded + "]);w={" + weights + "}\n"
        "def part(ids):\n"
        " out=b''\n"
        " for i in ids:\n"
        "  out+=struct.pack('<q',i)\n"
        "  if " + std::string(weights.empty() ? "False" : "True") + ": out+=struct.pack('<f',w.get(i,0.0))\n"
        " return out\n"
        "print(hashlib.sha256(b'all'+part(a)+b'embedded'+part(e)).hexdigest())\n";
    // The quoted 'PY' marker keeps the shell from expanding anything in the script.
    std::string cmd = "/usr/bin/python3 -c \"$(cat <<'PY'\n" + script + "PY\n)\"";
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[128] = {0};
    std::string out;
    // If the command fails to start or prints nothing, the result stays empty and can't equal a
    // 64-digit fingerprint, so the test fails rather than passing unnoticed.
    if (p && ::fgets(buf, sizeof buf, p)) out = buf;
    if (p) ::pclose(p);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

TEST(ClusteringFingerprint, MatchesAnIndependentHashAndIgnoresOrder) {
    // One id is negative and one needs more than 32 bits, so narrowing or an unsigned sort would
    // show.
    std::string plain = clustering::compute_clip_embedding_state_fingerprint({9, 3, -1, 300000000000}, {300000000000, 3});
    EXPECT_EQ(plain, python_fingerprint("9,3,-1,300000000000", "300000000000,3", ""));
    EXPECT_EQ(plain, clustering::compute_clip_embedding_state_fingerprint({3, 300000000000, 9, -1}, {3, 300000000000}));
    std::map<int64_t, float> weights = {{3, 5.0f}, {9, 1.0f}};
    // Id 4 has no weight on purpose: the script hashes it with 0.0.
    std::string weighted = clustering::compute_weighted_clip_embedding_state_fingerprint({9, 3, 4}, {3}, weights);
    EXPECT_EQ(weighted, python_fingerprint("9,3,4", "3", "3:5.0,9:1.0"));
    weights[9] = 3.0f;  // one changed weight, another key
    EXPECT_NE(weighted, clustering::compute_weighted_clip_embedding_state_fingerprint({9, 3, 4}, {3}, weights));
    EXPECT_EQ(plain.size(), 64u);
}

}  // namespace
