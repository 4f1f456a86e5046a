// The signer against botocore's SigV4Auth: the same requests, the same pinned times, and every part
// of the signature must agree. A signature that only agrees with itself would prove nothing.
#include <gtest/gtest.h>

#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/aws.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "url/url.h"

namespace velmoran::aws {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

system_clock::time_point at(std::int64_t unix_seconds) {
    return system_clock::time_point(seconds(unix_seconds));
}

std::string hex(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes)
        out += fmt::format("{:02x}", c);
    return out;
}

struct Case {
    std::string_view name;
    std::string_view method;
    std::string url;  // as the caller writes it; the parsed form goes on the wire
    std::string body;
    std::string_view region;
    Credentials credentials;
    std::int64_t time;
};

std::vector<Case> cases() {
    const std::string converse =
        fmt::format("https://bedrock-runtime.us-east-1.amazonaws.com/model/{}/converse-stream",
                    uri_encode("anthropic.claude-3-5-sonnet-20240620-v1:0"));
    const std::string profile = fmt::format(
        "https://bedrock-runtime.us-west-2.amazonaws.com/model/{}/converse-stream",
        uri_encode("arn:aws:bedrock:us-west-2:123456789012:inference-profile/us.anthropic.claude-3-haiku"));
    return {
        {"model id with a colon",
         "POST",
         converse,
         R"({"messages":[{"content":[{"text":"hi"}],"role":"user"}]})",
         "us-east-1",
         {"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"},
         1709175845},  // 2024-02-29 03:04:05, a leap day with one-digit hours, minutes and seconds
        {"model id with slashes and colons",
         "POST",
         profile,
         "{}",
         "us-west-2",
         {"AKIA1", "s3cr3t"},
         1700000000},
        {"empty body, query to sort and decode",
         "GET",
         "https://bedrock.eu-central-1.amazonaws.com/foundation-models?b=2&a=1&q=a+b",
         "",
         "eu-central-1",
         {"AKIA2", "k"},
         86399},
        {"repeated names, empty values, encoded bytes",
         "GET",
         "https://bedrock.ap-southeast-2.amazonaws.com/list?x=1&x=0&y=%2Fz&empty=&flag&t=~*!'()&u=%C3%A9%20x",
         "",
         "ap-southeast-2",
         {"AKIA3", "key with spaces"},
         1234567890},
        {"path with bytes the parser encodes",
         "POST",
         "https://bedrock-runtime.us-east-2.amazonaws.com/model/a b/é!$&'()*+,;=@x/invoke",
         "\x01\x02\xff binary",
         "us-east-2",
         {"AKIA4", "+/="},
         4102444799},  // 2099-12-31 23:59:59
        {"root path",
         "POST",
         "https://bedrock-runtime.sa-east-1.amazonaws.com",
         "{\"a\":1}",
         "sa-east-1",
         {"AKIA5", "x"},
         0},
        {"percent sequences already in the path",
         "POST",
         "https://bedrock-runtime.us-east-1.amazonaws.com/model/a%2Fb%3Ac%25d/converse",
         "{}",
         "us-east-1",
         {"AKIA6", "y"},
         951782400},  // 2000-02-29 00:00:00
    };
}

// Runs the botocore signer over the cases, each at its wire address, and gives its answers.
json::Array botocore_signatures(const std::vector<Case>& all) {
    json::Array input;
    for (const Case& c : all) {
        auto parsed = url::parse(c.url);
        EXPECT_TRUE(parsed) << c.name;
        input.emplace_back(json::Object{
            {"method", std::string(c.method)},
            {"url", parsed ? parsed->href() : c.url},
            {"body_hex", hex(c.body)},
            {"region", std::string(c.region)},
            {"service", "bedrock"},
            {"access_key", c.credentials.access_key_id},
            {"secret_key", c.credentials.secret_access_key},
            {"time", c.time},
        });
    }
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / fmt::format("sigv4-cases-{}.json", ::getpid());
    std::ofstream(file) << json::to_text(json::Value(std::move(input)));
    const std::string command =
        fmt::format("/usr/bin/python3 {}/sigv4_botocore.py {}", VELMORAN_TEST_PEERS, file.string());
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            output.append(buffer, n);
        EXPECT_EQ(::pclose(pipe), 0) << "the botocore signer failed";
    }
    std::filesystem::remove(file);
    auto value = json::parse(output);
    if (!value || !value->is_array()) {
        ADD_FAILURE() << "the botocore signer gave no answers: " << output;
        return {};
    }
    return value->as_array();
}

std::string member(const json::Value& v, std::string_view key) {
    const json::Value* m = v.get(key);
    return m && m->is_string() ? m->as_string() : "(missing)";
}

TEST(AwsSigning, AgreesWithBotocoreOnEveryRequest) {
    const std::vector<Case> all = cases();
    const json::Array reference = botocore_signatures(all);
    ASSERT_EQ(reference.size(), all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        const Case& c = all[i];
        auto address = url::parse(c.url);
        ASSERT_TRUE(address) << c.name;
        const Signing ours = sign(c.method, *address, c.body, c.region, "bedrock", c.credentials, at(c.time));
        EXPECT_EQ(ours.canonical_request, member(reference[i], "canonical_request")) << c.name;
        EXPECT_EQ(ours.string_to_sign, member(reference[i], "string_to_sign")) << c.name;
        ASSERT_EQ(ours.headers.size(), 3u) << c.name;
        const std::string_view names[] = {"x-amz-date", "x-amz-content-sha256", "authorization"};
        for (std::size_t h = 0; h < 3; ++h) {
            EXPECT_EQ(ours.headers[h].first, names[h]) << c.name;
            EXPECT_EQ(ours.headers[h].second, member(reference[i], names[h])) << c.name << ": " << names[h];
        }
        EXPECT_EQ(sign_request(c.method, *address, c.body, c.region, "bedrock", c.credentials, at(c.time)),
                  ours.headers)
            << c.name;
    }
}

TEST(AwsSigning, CanonicalFormsOfTheEdgeCases) {
    const Credentials credentials{"AKID", "secret"};
    struct Expect {
        std::string_view url;
        std::string_view canonical_uri_and_query;  // the second and third lines of the canonical request
    };
    const Expect expects[] = {
        {"https://bedrock-runtime.us-east-1.amazonaws.com/model/a%3Ab/converse-stream",
         "/model/a%253Ab/converse-stream\n"},
        {"https://h.example/x?b=2&a=1", "/x\na=1&b=2"},
        {"https://h.example/x?q=a+b", "/x\nq=a%20b"},
        {"https://h.example/x?", "/x\n"},
        {"https://h.example/x", "/x\n"},
    };
    for (const Expect& e : expects) {
        auto address = url::parse(e.url);
        ASSERT_TRUE(address) << e.url;
        const std::string canonical =
            sign("GET", *address, "", "r", "bedrock", credentials, at(0)).canonical_request;
        const std::size_t first = canonical.find('\n') + 1;
        const std::size_t third_end = canonical.find('\n', canonical.find('\n', first) + 1);
        EXPECT_EQ(canonical.substr(first, third_end - first), e.canonical_uri_and_query) << e.url;
    }
    auto empty = url::parse("https://h.example/");
    ASSERT_TRUE(empty);
    EXPECT_EQ(sign_request("POST", *empty, "", "r", "s", credentials, at(0))[1].second,
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(AwsSigning, TimeStamps) {
    const std::pair<std::int64_t, std::string_view> stamps[] = {
        {0, "19700101T000000Z"},
        {-1, "19700101T000000Z"},  // a clock before 1970 counts as the epoch
        {-86400 * 400, "19700101T000000Z"},
        {951782400, "20000229T000000Z"},
        {1709175845, "20240229T030405Z"},
        {4102444799, "20991231T235959Z"},
    };
    for (const auto& [seconds_since_epoch, stamp] : stamps)
        EXPECT_EQ(time_stamp(at(seconds_since_epoch)), stamp) << seconds_since_epoch;
    // Sub-second parts are dropped, never rounded up.
    EXPECT_EQ(time_stamp(at(59) + std::chrono::milliseconds(999)), "19700101T000059Z");
}

TEST(AwsSigning, UriEncoding) {
    const std::pair<std::string_view, std::string_view> encodings[] = {
        {"AZaz09-._~", "AZaz09-._~"},
        {"a:b/c", "a%3Ab%2Fc"},
        {"x@1 +%", "x%401%20%2B%25"},
        {"\xc3\xa9\xff", "%C3%A9%FF"},
        {"", ""},
    };
    for (const auto& [in, out] : encodings)
        EXPECT_EQ(uri_encode(in), out) << in;
}

}  // namespace
}  // namespace velmoran::aws
