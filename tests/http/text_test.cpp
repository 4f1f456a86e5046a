/*
 * Checks the parts of the HTTP client that need no connection: decoding a body to UTF-8 by its
 * content type, reading a head, telling credential headers from others, and naming statuses. Most
 * tests walk a table with EXPECT and print the row with it, so one bad row leaves the others to
 * run. Response and Head are filled in by hand, then questioned through their own methods.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "http/client.h"
#include "http/reason_phrase.h"

namespace velmoran {
namespace {

struct DecodeCase {
    std::string_view name;
    std::string_view content_type;
    std::string bytes;
    std::string expected;
};

TEST(HttpDecodeText, ReadsTheBodyByTheCharsetOfItsContentType) {
    // Some literals are split in two because a hex escape takes in every hex digit after it:
    // "\xff" followed by b would be read as one escape. The UTF-16LE row gives its length, 4,
    // since a string built from the pointer alone would end at the first NUL.
    const DecodeCase cases[] = {
        {"no content type: UTF-8", "", "gr\xc3\xbc\xc3\x9f", "gr\xc3\xbc\xc3\x9f"},
        {"no charset: UTF-8 with bad bytes replaced", "text/plain",
         "a\xff"
         "b",
         "a\xef\xbf\xbd"
         "b"},
        {"utf-8 in any case", "text/html; Charset=UTF-8", "\xe2\x82\xac", "\xe2\x82\xac"},
        {"ISO-8859-1", "text/plain; charset=ISO-8859-1",
         "caf\xe9 \xa3"
         "5",
         "caf\xc3\xa9 \xc2\xa3"
         "5"},
        {"quoted charset among other parameters", "text/plain; format=flowed; charset=\"windows-1252\"",
         "\x80", "\xe2\x82\xac"},
        {"Shift_JIS", "text/plain;charset=Shift_JIS", "\x82\xa0", "\xe3\x81\x82"},
        {"UTF-16LE", "application/json; charset=utf-16le", std::string("{\0}\0", 4), "{}"},
        {"unknown charset: UTF-8", "text/plain; charset=no-such-set", "ok\xc3", "ok\xef\xbf\xbd"},
        {"empty charset: UTF-8", "text/plain; charset=", "\xc3\xa9", "\xc3\xa9"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(http::decode_text(c.content_type, c.bytes), c.expected) << c.name;
}

TEST(HttpDecodeText, ResponseTextUsesItsOwnContentType) {
    http::Response response;
    response.head.status = 200;
    // The name is in capitals, so text() must find the header whatever its case; byte e0 then
    // becomes c3 a0.
    response.head.headers = {{"CONTENT-TYPE", "text/plain; charset=iso-8859-1"}};
    response.body = "\xe0 bient\xf4t";
    EXPECT_EQ(response.text(), "\xc3\xa0 bient\xc3\xb4t");
}

TEST(HttpHead, LooksHeadersUpWithoutRegardToCaseAndKnowsRedirects) {
    http::Head head;
    head.status = 302;
    head.headers = {{"Set-Cookie", "a=1"}, {"set-cookie", "b=2"}, {"LOCATION", "/next"}};
    EXPECT_EQ(head.header("set-COOKIE"), "a=1") << "the first value";
    EXPECT_EQ(head.header("Location"), "/next");
    EXPECT_EQ(head.header("missing"), std::nullopt);
    EXPECT_TRUE(head.redirect());
    EXPECT_FALSE(head.success());
    // Location is still set here, so the status alone must rule the redirect out.
    head.status = 304;
    EXPECT_FALSE(head.redirect()) << "not modified leads nowhere";
    head.status = 308;
    head.headers = {{"Content-Length", "0"}};
    EXPECT_FALSE(head.redirect()) << "no Location";
    head.status = 204;
    EXPECT_TRUE(head.success());

    auto failure = http::status_failure(head);
    EXPECT_EQ(failure.kind, http::FailureKind::Status);
    EXPECT_EQ(failure.status, 204);
}

TEST(HttpCredentialHeaders, AreTheOnesThatCarryAKeyOrSession) {
    for (std::string_view name : {"Authorization", "cookie", "Proxy-Authorization", "X-Api-Key",
                                  "x-goog-api-key", "api-key", "Anthropic-Api-Key"})
        EXPECT_TRUE(http::is_credential_header(name)) << name;
    // "x-api-keys" is a known name plus one letter: a prefix match would wrongly accept it.
    for (std::string_view name :
         {"Accept", "Content-Type", "x-api-keys", "authorisation", "anthropic-version", ""})
        EXPECT_FALSE(http::is_credential_header(name)) << name;
}

TEST(HttpReasonPhrase, StandardPhrasesAndNoneForUnregisteredStatuses) {
    struct Case {
        int status;
        std::optional<std::string_view> phrase;
    };
    // 499 has no phrase although it lies among the 4xx statuses, so there is no fallback by class.
    const Case cases[] = {
        {200, "OK"},
        {204, "No Content"},
        {401, "Unauthorized"},
        {404, "Not Found"},
        {413, "Payload Too Large"},
        {429, "Too Many Requests"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {499, std::nullopt},
        {600, std::nullopt},
        {0, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(http::reason_phrase(c.status), c.phrase) << c.status;
}

}  // namespace
}  // namespace velmoran
