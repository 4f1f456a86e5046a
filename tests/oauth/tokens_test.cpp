#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "oauth/loopback.h"

namespace velmoran::oauth {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

TEST(OauthTokens, PkceChallengeMatchesTheRfc7636Example) {
    EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    EXPECT_EQ(kPkceMethod, "S256");
}

TEST(OauthTokens, RandomTokensAre43Base64UrlCharactersOf32FreshBytes) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string token = random_token();
        ASSERT_EQ(token.size(), 43u) << token;
        for (const char c : token)
            ASSERT_NE(kAlphabet.find(c), std::string_view::npos) << token;
        // 32 bytes fill 42 characters and 4 bits of the 43rd; its 2 low bits are always zero.
        EXPECT_EQ(kAlphabet.find(token.back()) % 4, 0u) << token;
        seen.insert(token);
    }
    EXPECT_EQ(seen.size(), 200u);
    // The challenge of a token has the same form.
    const std::string challenge = pkce_challenge(random_token());
    EXPECT_EQ(challenge.size(), 43u);
    EXPECT_EQ(challenge.find_first_not_of(kAlphabet), std::string::npos) << challenge;
}

}  // namespace
}  // namespace velmoran::oauth
