/*
 * Checks the 64-bit hasher against published digests, and checks that streaming gives the same
 * digest as the one-shot Hash. Streaming is tested with input in any split, with one byte per
 * call, and with input fed as integers. Each test builds a fresh hasher from a seed, feeds bytes
 * through Update or UpdateInteger, and compares Digest with Hash over the same bytes and seed.
 */
#include "General.FastHash.h"
#include "TestNames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One published vector: the input bytes, the seed they are hashed with, and the expected 64-bit
// digest.
struct KnownDigest {
    std::string input;
    uint64_t seed;
    uint64_t digest;
};

class FastHashVectors : public testing::TestWithParam<KnownDigest> {};

TEST_P(FastHashVectors, OneShotAndStreamedGiveThePublishedDigest) {
    const KnownDigest& k = GetParam();
    EXPECT_EQ(TFastHash64::Hash(k.input.data(), k.input.size(), k.seed), k.digest);
    TFastHash64 hasher(k.seed);
    // Feeding one byte per Update makes the hasher carry partial input across every call, so each
    // buffered tail path is exercised.
    for (char c : k.input)
        hasher.Update(&c, 1);
    EXPECT_EQ(hasher.Digest(), k.digest);
}

INSTANTIATE_TEST_SUITE_P(Published, FastHashVectors,
                         testing::Values(KnownDigest{"", 0, 0xEF46DB3751D8E999ull},
                                         KnownDigest{"abc", 0, 0x44BC2CF5AD770999ull},
                                         KnownDigest{"", 1, 0xD5AFBA1336A3BE4Bull}),
                         NamedBy([](const KnownDigest& c) {
                             return "length_" + std::to_string(c.input.size());
                         }));

std::vector<uint8_t> Pattern(size_t length) {
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<uint8_t>(i * 31 + 7);
    return bytes;
}

// Lengths around the 32-byte stripe and the 8-, 4- and 1-byte tails, fed in every split.
TEST(FastHash, StreamingMatchesOneShotForEverySplit) {
    for (size_t length : {1u, 3u, 4u, 7u, 8u, 31u, 32u, 33u, 57u, 64u, 100u}) {
        std::vector<uint8_t> bytes = Pattern(length);
        uint64_t expected = TFastHash64::Hash(bytes.data(), length);
        // Split runs from 0 to length inclusive, so both an empty first Update and an empty second
        // Update are covered.
        for (size_t split = 0; split <= length; ++split) {
            TFastHash64 hasher;
            hasher.Update(bytes.data(), split);
            hasher.Update(bytes.data() + split, length - split);
            ASSERT_EQ(hasher.Digest(), expected) << length << " split at " << split;
        }
    }
}

TEST(FastHash, DigestLeavesTheStateAndResetRestartsFromTheSeed) {
    std::vector<uint8_t> bytes = Pattern(80);
    TFastHash64 hasher(42);
    hasher.Update(bytes.data(), 40);
    // Digest is read mid-stream and Update continues afterwards, so Digest must not finalise or
    // alter the running state.
    uint64_t half = hasher.Digest();
    EXPECT_EQ(half, TFastHash64::Hash(bytes.data(), 40, 42));
    hasher.Update(bytes.data() + 40, 40);
    EXPECT_EQ(hasher.Digest(), TFastHash64::Hash(bytes.data(), 80, 42));

    hasher.Reset();
    EXPECT_EQ(hasher.Digest(), TFastHash64::Hash(nullptr, 0, 42));
    // After Reset the digest matches seed 42 and differs from seed 0, so Reset keeps the
    // constructor's seed rather than falling back to the default.
    EXPECT_NE(hasher.Digest(), TFastHash64::Hash(nullptr, 0, 0));
}

TEST(FastHash, IntegersAreFedAsLittleEndianBytes) {
    // Each integer contributes exactly sizeof bytes, least significant first: 6 as one byte,
    // 0x12345678 as 78 56 34 12, 443 (0x01BB) as BB 01, and int16 -1 as FF FF.
    const uint8_t key[] = {6, 0x78, 0x56, 0x34, 0x12, 0xBB, 0x01, 0xFF, 0xFF};
    TFastHash64 hasher;
    hasher.UpdateInteger(uint8_t{6});
    hasher.UpdateInteger(uint32_t{0x12345678});
    hasher.UpdateInteger(uint16_t{443});
    hasher.UpdateInteger(int16_t{-1});
    EXPECT_EQ(hasher.Digest(), TFastHash64::Hash(key, sizeof key));
}

} // namespace
