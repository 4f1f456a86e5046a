// The gate's building blocks and the answer-line records, through their headers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/record.h"
#include "local_api/gate.h"
#include "local_api/records.h"

namespace velmoran::local_api {
namespace {

TEST(LocalApiGate, HostMustNameThisServerExactly) {
    struct Case {
        std::string_view name;
        HeaderList headers;
        bool allowed;
    };
    // Several refused rows would reach the same machine, such as the IPv6 loopback or "localhost."
    // with its dot; they fail because the text is compared, not the address it stands for. With
    // two Host headers the first decides, even when the second would pass.
    const Case cases[] = {
        {"ip and port", {{"Host", "127.0.0.1:5000"}}, true},
        {"localhost and port", {{"host", "localhost:5000"}}, true},
        {"capitals", {{"Host", "LOCALHOST:5000"}}, false},
        {"no port", {{"Host", "127.0.0.1"}}, false},
        {"ipv6 loopback", {{"Host", "[::1]:5000"}}, false},
        {"another port", {{"Host", "127.0.0.1:5001"}}, false},
        {"port with a leading zero", {{"Host", "127.0.0.1:05000"}}, false},
        {"trailing dot", {{"Host", "localhost.:5000"}}, false},
        {"a rebinding name", {{"Host", "evil.example:5000"}}, false},
        {"no Host", {}, false},
        {"only the first Host counts", {{"Host", "evil:5000"}, {"Host", "127.0.0.1:5000"}}, false},
        {"a control byte", {{"Host", "127.0.0.1:5000\x01"}}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(host_allowed(c.headers, 5000), c.allowed) << c.name;
}

// Once Authorization starts with "Bearer ", what follows decides alone, and a right x-api-key
// can't rescue a wrong one. With another scheme, lower-case "bearer" included, the header is
// passed over and x-api-key is looked at.
TEST(LocalApiGate, KeyTestTakesBearerFirstThenTheApiKeyHeader) {
    const std::string key = "vm-0123456789abcdef";
    struct Case {
        std::string_view name;
        HeaderList headers;
        bool matches;
    };
    // With two spaces the offered key begins with a space and so differs. The "last byte differs"
    // row swaps the final f for a 0 and keeps the length, so comparing lengths would not be enough
    // to refuse it.
    const Case cases[] = {
        {"bearer", {{"Authorization", "Bearer " + key}}, true},
        {"x-api-key", {{"x-api-key", key}}, true},
        {"bearer wrong, header right", {{"Authorization", "Bearer nope"}, {"x-api-key", key}}, false},
        {"two spaces", {{"Authorization", "Bearer  " + key}}, false},
        {"lower-case scheme passes over", {{"Authorization", "bearer " + key}, {"x-api-key", key}}, true},
        {"basic scheme passes over", {{"Authorization", "Basic abc"}, {"x-api-key", key}}, true},
        {"another scheme, no header", {{"Authorization", "bearer " + key}}, false},
        {"one extra character", {{"x-api-key", key + "0"}}, false},
        {"one character short", {{"x-api-key", key.substr(1)}}, false},
        {"last byte differs", {{"x-api-key", key.substr(0, key.size() - 1) + "0"}}, false},
        {"empty bearer", {{"Authorization", "Bearer "}}, false},
        {"nothing offered", {}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(key_matches(c.headers, key), c.matches) << c.name;
    // An empty value has no byte that could differ from the key "x", so this fails if the
    // comparison runs over the offered bytes without looking at the length.
    EXPECT_FALSE(key_matches({{"x-api-key", ""}}, "x")) << "the empty key";
}

// The messages shape has an outer "type":"error" and leaves the code out even when one is given,
// as the first row shows. The other shape keeps the code field and writes null when there is none.
TEST(LocalApiGate, ErrorBodiesInBothShapesWithTheTypeOfTheirStatus) {
    struct Case {
        bool messages;
        std::uint16_t status;
        std::optional<std::string_view> code;
        std::string_view body;
    };
    // 409 shares rate_limit_error with 429, 405 shares invalid_request_error with 400, and the 5xx
    // rows give api_error. A client that reads the type instead of the status depends on these
    // pairs.
    const Case cases[] = {
        {true, 401, "UNAUTHORIZED",
         R"({"error":{"message":"m","type":"authentication_error"},"type":"error"})"},
        {false, 401, "UNAUTHORIZED",
         R"({"error":{"code":"UNAUTHORIZED","message":"m","type":"authentication_error"}})"},
        {false, 400, std::nullopt, R"({"error":{"code":null,"message":"m","type":"invalid_request_error"}})"},
        {false, 405, std::nullopt, R"({"error":{"code":null,"message":"m","type":"invalid_request_error"}})"},
        {false, 403, std::nullopt, R"({"error":{"code":null,"message":"m","type":"permission_error"}})"},
        {false, 404, "NOT_FOUND", R"({"error":{"code":"NOT_FOUND","message":"m","type":"not_found_error"}})"},
        {false, 409, std::nullopt, R"({"error":{"code":null,"message":"m","type":"rate_limit_error"}})"},
        {true, 429, std::nullopt, R"({"error":{"message":"m","type":"rate_limit_error"},"type":"error"})"},
        {false, 500, std::nullopt, R"({"error":{"code":null,"message":"m","type":"api_error"}})"},
        {false, 502, std::nullopt, R"({"error":{"code":null,"message":"m","type":"api_error"}})"},
        {false, 503, "MODEL_STOPPED",
         R"({"error":{"code":"MODEL_STOPPED","message":"m","type":"api_error"}})"},
        {true, 504, std::nullopt, R"({"error":{"message":"m","type":"api_error"},"type":"error"})"},
    };
    for (const auto& c : cases) {
        Answer answer = error_response(c.messages, c.status, "m", c.code);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.body, c.body) << c.status;
        EXPECT_EQ(first_header(answer.headers, "content-type"), "application/json");
    }
}

TEST(LocalApiGate, JsonAnswersSortKeysAndSendOnlyRealStatuses) {
    // The keys are out of order at both levels, b before a and d before c, so sorting just the
    // outer object would not pass.
    auto value = json::parse(R"({"b":1,"a":{"d":null,"c":[2]}})");
    ASSERT_TRUE(value);
    EXPECT_EQ(json_response(201, *value).body, R"({"a":{"c":[2],"d":null},"b":1})");
    EXPECT_EQ(json_response(201, *value).status, 201);
    // 1000 and 99 lie just outside the three-digit statuses, and both are sent as 200 instead.
    EXPECT_EQ(json_response(1000, *value).status, 200);
    EXPECT_EQ(json_response(99, *value).status, 200);
}

TEST(LocalApiGate, PathAndMessagesStyle) {
    EXPECT_EQ(request_path("/v1/models?x=1"), "/v1/models");
    // A target that is nothing but a query has an empty path, which is read as the root.
    EXPECT_EQ(request_path("?x"), "/");
    EXPECT_TRUE(messages_style("/v1/messages"));
    // Paths below /v1/messages count as messages style too, while "/v1/message", one letter short,
    // does not.
    EXPECT_TRUE(messages_style("/v1/messages/count"));
    EXPECT_FALSE(messages_style("/v1/message"));
    EXPECT_FALSE(messages_style("/v1/chat/completions"));
}

TEST(LocalApiRecords, FirstReadsTheFourVariantsAndRefusesTheRest) {
    // The body may be null but must be there: the last of the refused lines is a forward without
    // it.
    auto forward = json::from_text<First>(R"({"forward":{"role":"chat-a","path":"/v1/x","body":null}})");
    ASSERT_TRUE(forward);
    // std::get throws when the variant holds another alternative, so a line read as the wrong kind
    // fails the test here.
    EXPECT_EQ(std::get<Forward>(*forward).role, "chat-a");
    // A head may also be written as an array, its values in the order status, type. The refused
    // list shows that a two-value array for an error is not taken.
    auto head = json::from_text<First>(R"({"head":[200,"ndjson"]})");
    ASSERT_TRUE(head);
    EXPECT_EQ(std::get<Head>(*head).type, "ndjson");
    auto error = json::from_text<First>(R"({"error":{"status":429,"message":"Busy"}})");
    ASSERT_TRUE(error);
    EXPECT_FALSE(std::get<ErrorLine>(*error).code);
    auto value = json::from_text<First>(R"({"json":null})");
    // A json null is an answer whose value is null, not a line without an answer.
    ASSERT_TRUE(value);
    EXPECT_TRUE(std::get<json::Value>(*value).is_null());

    // Each line breaks one rule: a bare name, an unknown name, no name, a name in the wrong case,
    // two names at once, a status written as a fraction, a status one above the largest 16-bit
    // value (65535), a key given twice, an error as a short array, and a forward without its body.
    const std::string_view refused[] = {
        R"("json")",
        R"({"reply":1})",
        R"({})",
        R"({"Head":{"status":200,"type":"x"}})",
        R"({"json":1,"error":{"status":1,"message":"m"}})",
        R"({"head":{"status":200.0,"type":"x"}})",
        R"({"head":{"status":65536,"type":"x"}})",
        R"({"head":{"status":200,"status":201,"type":"x"}})",
        R"({"error":[500,"m"]})",
        R"({"forward":{"role":"r","path":"/"}})",
    };
    for (auto line : refused)
        EXPECT_FALSE(json::from_text<First>(line)) << line;
}

TEST(LocalApiRecords, NamedFindsTheModelOnlyWhenItIsOneText) {
    struct Case {
        std::string_view body;
        std::optional<std::string> model;
    };
    // An array is read by position, so ["m2"] names the model. A model given twice, or text after
    // the closing brace, gives no model at all, not the first one found.
    const Case cases[] = {
        {R"({"model":"m1","messages":[]})", "m1"},
        {R"(["m2"])", "m2"},
        {R"({"model":null})", std::nullopt},
        {R"({"model":1})", std::nullopt},
        {R"({"model":"a","model":"b"})", std::nullopt},
        {R"({"model":"a"} x)", std::nullopt},
        {"not json", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto named = json::from_text<Named>(c.body);
        // A body that can't be read and one that reads without a model count as the same result
        // here, so the table doesn't say which of the two happened.
        EXPECT_EQ(named ? named->model : std::nullopt, c.model) << c.body;
    }
}

}  // namespace
}  // namespace velmoran::local_api
