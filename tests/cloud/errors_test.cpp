// The sentences for failed provider and account answers, from error bodies in the providers' own
// shapes.
#include <gtest/gtest.h>

#include <string>

#include "http/status_text.h"

namespace velmoran::cloud {
namespace {

struct Case {
    std::string_view name;
    std::uint16_t status;
    std::string body;
    std::string expected;
};

TEST(CloudProviderError, StatusTextsAndDetails) {
    const Case cases[] = {
        {"openai key", 401,
         R"({"error":{"message":"Incorrect API key provided: sk-abc. You can find your API key at https://platform.openai.com/account/api-keys.","type":"invalid_request_error","param":null,"code":"invalid_api_key"}})",
         "The API key was refused (wrong, expired, or without access) (HTTP 401): Incorrect API key "
         "provided: "
         "sk-abc. You can find your API key at https://platform.openai.com/account/api-keys."},
        {"anthropic key", 401,
         R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})",
         "The API key was refused (wrong, expired, or without access) (HTTP 401): invalid x-api-key"},
        {"gemini wraps its error in a list", 400,
         R"([{"error":{"code":400,"message":"API key not valid. Please pass a valid API key.","status":"INVALID_ARGUMENT"}}])",
         "The API key was refused (wrong, expired, or without access) (HTTP 400): API key not valid. Please "
         "pass "
         "a valid API key."},
        {"400 without a key in it", 400,
         R"({"error":{"message":"max_tokens is too large","type":"invalid_request_error"}})",
         "The provider rejected the request. Try again; if it happens again, start a new chat or choose "
         "another "
         "model (HTTP 400): max_tokens is too large"},
        {"bedrock's capital Message", 403,
         R"({"Message":"User is not authorized to perform: bedrock:Invoke"})",
         "The API key was refused (wrong, expired, or without access) (HTTP 403): User is not authorized to "
         "perform: bedrock:Invoke"},
        {"bedrock's lower-case message", 404, R"({"message":"The provided model identifier is invalid."})",
         "That model isn't available with this key (HTTP 404): The provided model identifier is invalid."},
        {"404 with an empty body", 404, "", "That model isn't available with this key (HTTP 404)."},
        {"402", 402, R"({"error":{"message":"Insufficient credits","code":402}})",
         "The account has no credit left (HTTP 402): Insufficient credits"},
        {"429", 429, R"({"error":{"message":"Rate limit reached","type":"requests"}})",
         "Too many requests or quota used up; wait a moment or check your plan (HTTP 429): Rate limit "
         "reached"},
        {"503 html", 503, "<html><body>Service Unavailable</body></html>",
         "The provider is having problems; try again shortly (HTTP 503)."},
        {"599", 599, "", "The provider is having problems; try again shortly (HTTP 599)."},
        {"redirect", 302, "",
         "The server sent the request somewhere else; enter its final address (redirects aren't followed, so "
         "keys stay with the address they were saved for) (HTTP 302)."},
        {"418 teapot", 418, "", "The provider returned an error (HTTP 418)."},
        {"600", 600, "", "The provider returned an error (HTTP 600)."},
        {"101", 101, "", "The provider returned an error (HTTP 101)."},
        {"405", 405, R"({"message":"Method Not Allowed"})",
         "The provider returned an error (HTTP 405): Method Not Allowed"},
        {"the error member is a string", 500, R"({"error":"boom","message":"fallback"})",
         "The provider is having problems; try again shortly (HTTP 500): fallback"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(provider_error(c.status, c.body), c.expected) << c.name;
}

TEST(CloudProviderError, NoTextForSuccess) {
    for (std::uint16_t status : {200, 201, 204, 299})
        EXPECT_EQ(provider_error(status, R"({"error":{"message":"x"}})"), std::nullopt) << status;
    EXPECT_NE(provider_error(300, ""), std::nullopt);
    EXPECT_NE(provider_error(199, ""), std::nullopt);
}

TEST(CloudProviderError, ApiKeyInAnyLetterCase) {
    const std::string_view details[] = {"Invalid API Key", "api key missing", "bad API KEY here",
                                        // The Kelvin sign lower-cases to an ASCII k.
                                        "API \xE2\x84\xAA"
                                        "ey expired"};
    for (auto detail : details) {
        std::string body = R"({"message":")" + std::string(detail) + R"("})";
        auto text = provider_error(400, body);
        ASSERT_TRUE(text) << detail;
        EXPECT_EQ(text->substr(0, 27), "The API key was refused (wr") << detail;
    }
    EXPECT_EQ(provider_error(400, R"({"message":"apikey"})")->substr(0, 28), "The provider rejected the re");
}

TEST(CloudErrorDetail, UpstreamRawErrors) {
    struct Detail {
        std::string_view name;
        std::string body;
        std::string expected;
    };
    const Detail cases[] = {
        {"openrouter with the upstream's json",
         R"({"error":{"message":"Provider returned error","code":400,"metadata":{"raw":"{\"error\":{\"message\":\"context too long\"}}","provider_name":"Mistral"}}})",
         "Provider returned error: context too long"},
        {"raw text that is not json is trimmed",
         R"({"error":{"message":"Provider returned error","metadata":{"raw":"  upstream exploded\n"}}})",
         "Provider returned error: upstream exploded"},
        {"raw equal to the message appears once",
         R"({"error":{"message":"overloaded","metadata":{"raw":"overloaded"}}})", "overloaded"},
        {"raw json whose message equals the outer one",
         R"({"error":{"message":"overloaded","metadata":{"raw":"{\"message\":\"overloaded\"}"}}})",
         "overloaded"},
        {"raw alone", R"({"error":{"metadata":{"raw":"{\"Message\":\"inner\"}"}}})", "inner"},
        {"raw that is blank", R"({"error":{"message":"outer","metadata":{"raw":" \t "}}})", "outer"},
        {"raw that is not a string", R"({"error":{"message":"outer","metadata":{"raw":{"message":"x"}}}})",
         "outer"},
        {"a raw inside the raw is not followed",
         R"({"error":{"message":"a","metadata":{"raw":"{\"error\":{\"metadata\":{\"raw\":\"deep\"}}}"}}})",
         "a: {\"error\":{\"metadata\":{\"raw\":\"deep\"}}}"},
        {"empty array", "[]", ""},
        {"array of a string", R"(["message"])", ""},
        {"not json", "Bad Gateway", ""},
        {"message of another type", R"({"message":5,"Message":"second"})", "second"},
        {"not utf-8", "{\"message\":\"\xFF\"}", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_detail(c.body), c.expected) << c.name;
}

TEST(CloudErrorDetail, CutTo300Characters) {
    std::string long_text;
    for (int i = 0; i < 400; ++i)
        long_text += "\xC3\xA9";  // two bytes, one character
    std::string detail = error_detail(R"({"message":")" + long_text + R"("})");
    EXPECT_EQ(detail, long_text.substr(0, 600));
    std::string exact(300, 'x');
    EXPECT_EQ(error_detail(R"({"message":")" + exact + R"("})"), exact);
}

TEST(CloudHostedError, Texts) {
    const Case cases[] = {
        {"401 always asks to sign in", 401, R"({"error":{"message":"token revoked"},"resetsAt":"tomorrow"})",
         "Your sign-in has ended. Sign in again on the Account page to use hosted models."},
        {"quota with its reset time", 429,
         R"({"error":{"message":"Daily limit reached."},"resetsAt":"at 00:00 UTC"})",
         "Daily limit reached. It resets at 00:00 UTC."},
        {"an empty resetsAt is ignored", 429, R"({"message":"Daily limit reached.","resetsAt":""})",
         "Daily limit reached."},
        {"a resetsAt of another type is ignored", 429, R"({"message":"Daily limit reached.","resetsAt":5})",
         "Daily limit reached."},
        {"reset time without a detail", 429, R"({"resetsAt":"in 2 hours"})",
         "Hosted models aren't available right now (HTTP 429). It resets in 2 hours."},
        {"detail alone", 403, R"({"error":{"message":"Your plan has no hosted models."}})",
         "Your plan has no hosted models."},
        {"503 not json", 503, "upstream connect error",
         "Hosted models aren't available right now (HTTP 503)."},
        {"302", 302, "", "Hosted models aren't available right now (HTTP 302)."},
        {"resetsAt inside a list is not looked at", 429, R"([{"message":"m","resetsAt":"x"}])", "m"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hosted_error(c.status, c.body), c.expected) << c.name;
}

}  // namespace
}  // namespace velmoran::cloud
