/*
 * Checks SHA-256 against known digests, through the one-call functions and through a Hasher fed
 * piece by piece. Both routes hash a million letters a, so they must end in the same digest.
 */
#include "base/sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "base/hex.h"

namespace velmoran {
namespace {

TEST(Sha256, GivesTheKnownDigests) {
    struct Case {
        std::string_view name;
        std::string input;
        std::string_view hex;
    };
    const Case cases[] = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"a million a", std::string(1'000'000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sha256::hex_digest(c.input), c.hex) << c.name;
        // The raw digest, encoded here, has to agree with the direct hex form.
        EXPECT_EQ(hex::encode(sha256::digest(c.input)), c.hex) << c.name;
    }
}

// Pieces of every size up to one that spans many blocks, so that block borders fall everywhere inside
// a piece and between pieces.
TEST(Sha256, PiecesGiveTheDigestOfTheWhole) {
    const std::string whole(1'000'000, 'a');
    sha256::Hasher hasher;
    std::size_t at = 0;
    // Sizes run 0, 7, 14 up to 994, then 1, 8 and so on; as 7 and 1000 share no factor, each size
    // from 0 to 999 occurs. The empty piece adds nothing, but the size still moves on.
    for (std::size_t piece = 0; at < whole.size(); piece = (piece + 7) % 1000) {
        // The last piece is cut to what remains.
        const std::size_t n = std::min(piece, whole.size() - at);
        hasher.update(std::string_view(whole).substr(at, n));
        at += n;
    }
    EXPECT_EQ(hasher.hex_digest(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

}  // namespace
}  // namespace velmoran
