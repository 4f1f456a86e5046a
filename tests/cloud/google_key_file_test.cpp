// Key files, strict base64 and the signed assertion, with real keys from the openssl command line and
// the assertion checked by PyJWT.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "cloud/google.h"
#include "cloud/google_keys.h"
#include "json/reader.h"

namespace velmoran::google {
namespace {

using test::good_members;
using test::key_file;
using test::keys;

// The PEM with every line end turned into "\r\n".
std::string crlf(std::string_view pem) {
    std::string out;
    for (char c : pem) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// The PEM with a blank at the end of each body line.
std::string blank_line_ends(std::string_view pem) {
    std::string out;
    std::size_t start = 0;
    while (start < pem.size()) {
        std::size_t end = pem.find('\n', start);
        std::string_view line = pem.substr(start, end - start);
        out += line;
        if (!line.starts_with("-----")) out += ' ';
        out += '\n';
        start = end + 1;
    }
    return out;
}

// The PEM whose last base64 character before "==" carries a bit that no byte uses. Such a character is
// one of A, Q, g and w (its low four bits unused); the next letter keeps the data bits and sets one.
std::string stray_bits(std::string pem) {
    const std::size_t pad = pem.find("==");
    if (pad == std::string::npos || pad == 0) {
        ADD_FAILURE() << "the test key's base64 should end in ==";
        return pem;
    }
    pem[pad - 1] = static_cast<char>(pem[pad - 1] + 1);
    return pem;
}

json::Object without(json::Object members, std::string_view name) {
    members.erase(name);
    return members;
}

json::Object with(json::Object members, std::string name, json::Value value) {
    members.set(std::move(name), std::move(value));
    return members;
}

TEST(GoogleKeyFile, RefusalsInTheirOrder) {
    const std::string pem = keys().rsa_pkcs8_pem;
    const json::Object good = good_members(pem);
    struct Case {
        std::string_view name;
        std::string text;
        std::string_view expected;
    };
    const Case cases[] = {
        {"not JSON", "{\"type\": \"service_account\",", "That isn't a service account key file (.json)."},
        {"empty", "  \n", "That isn't a service account key file (.json)."},
        {"an array", "[{\"type\":\"service_account\"}]",
         "That file isn't a service account key (its \"type\" should be \"service_account\")."},
        // Another credential type is refused before any other member is looked at.
        {"authorized user", key_file(json::Object{{"type", "authorized_user"}, {"client_id", "x"}}),
         "That file isn't a service account key (its \"type\" should be \"service_account\")."},
        {"type not a string", key_file(with(good, "type", json::Value(1))),
         "That file isn't a service account key (its \"type\" should be \"service_account\")."},
        {"no private key", key_file(without(good, "private_key")), "The key file has no \"private_key\"."},
        {"empty private key", key_file(with(good, "private_key", "")),
         "The key file has no \"private_key\"."},
        {"private key not text", key_file(with(good, "private_key", json::Value(true))),
         "The key file has no \"private_key\"."},
        {"PKCS#1 body", key_file(with(good, "private_key", keys().rsa_pkcs1_pem)),
         "The key file's private key can't be read."},
        {"EC key in PKCS#8", key_file(with(good, "private_key", keys().ec_pkcs8_pem)),
         "The key file's private key can't be read."},
        {"blanks at line ends", key_file(with(good, "private_key", blank_line_ends(pem))),
         "The key file's private key can't be read."},
        {"stray bits in the last character", key_file(with(good, "private_key", stray_bits(pem))),
         "The key file's private key can't be read."},
        {"not base64", key_file(with(good, "private_key", "-----BEGIN PRIVATE KEY-----\nnot*base64\n")),
         "The key file's private key can't be read."},
        // The key is read before the identity: a broken key wins over a missing project.
        {"broken key and no project", key_file(with(without(good, "project_id"), "private_key", "QUJD")),
         "The key file's private key can't be read."},
        {"no project", key_file(without(good, "project_id")), "The key file has no \"project_id\"."},
        {"empty project", key_file(with(good, "project_id", "")), "The key file has no \"project_id\"."},
        {"no client email", key_file(without(good, "client_email")), "The key file has no \"client_email\"."},
        {"client email not text", key_file(with(good, "client_email", json::Value(nullptr))),
         "The key file has no \"client_email\"."},
    };
    for (const Case& c : cases) {
        auto checked = check_key_file(c.text);
        ASSERT_FALSE(checked) << c.name;
        EXPECT_EQ(checked.error().message, c.expected) << c.name;
    }
}

TEST(GoogleKeyFile, AcceptedForms) {
    const std::string pem = keys().rsa_pkcs8_pem;
    struct Case {
        std::string_view name;
        std::string text;
        std::string_view private_key_id;
    };
    const Case cases[] = {
        {"as issued", key_file(good_members(pem)), "0123abcd"},
        {"blanks around the JSON", " \t\n" + key_file(good_members(pem)) + "\n\n ", "0123abcd"},
        {"CRLF line ends in the key", key_file(with(good_members(pem), "private_key", crlf(pem))),
         "0123abcd"},
        {"no private key id", key_file(without(good_members(pem), "private_key_id")), ""},
        {"private key id not text", key_file(with(good_members(pem), "private_key_id", json::Value(7))), ""},
    };
    for (const Case& c : cases) {
        auto checked = check_key_file(c.text);
        ASSERT_TRUE(checked) << c.name << ": " << checked.error().message;
        EXPECT_EQ(checked->project_id, "velmoran-test") << c.name;
        EXPECT_EQ(checked->client_email, "runner@velmoran-test.iam.gserviceaccount.com") << c.name;
        EXPECT_EQ(checked->private_key_id, c.private_key_id) << c.name;
        EXPECT_TRUE(checked->private_key == keys().rsa_pkcs8_der)
            << c.name << ": the PKCS#8 DER bytes are kept";
    }
}

TEST(GoogleBase64, StrictDecodingAndBothEncodings) {
    struct Case {
        std::string_view text;
        std::optional<std::string_view> bytes;
    };
    const Case cases[] = {
        {"", ""},
        {"Zm9v", "foo"},
        {"Zm8=", "fo"},
        {"Zg==", "f"},
        {"+/+/", "\xfb\xff\xbf"},
        {"Zm9=", std::nullopt},      // a bit set past the last byte
        {"Zh==", std::nullopt},      // the same with two padding characters
        {"Zg=", std::nullopt},       // padding incomplete
        {"Zg", std::nullopt},        // padding missing
        {"Z===", std::nullopt},      // too much padding
        {"Zm=v", std::nullopt},      // padding inside the group
        {"Zg==Zm9v", std::nullopt},  // padding before the end
        {"Zm9v\n", std::nullopt},
        {"Zm 9v", std::nullopt},
        {"-_-_", std::nullopt},  // the URL alphabet is not this one
    };
    for (const Case& c : cases) {
        EXPECT_EQ(base64::decode_strict(c.text), c.bytes) << c.text;
        if (c.bytes) {
            EXPECT_EQ(base64::encode(*c.bytes), c.text) << c.text << " written back";
            std::string url = base64::encode_url(*c.bytes);
            std::string standard(c.text);
            while (!standard.empty() && standard.back() == '=')
                standard.pop_back();
            for (char& ch : standard)
                ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
            EXPECT_EQ(url, standard) << c.text;
        }
    }
}

// Verifies the assertion with PyJWT against the key's public half; gives the header and claims it read.
json::Value verified(const std::string& jwt) {
    const std::string out =
        test::run(fmt::format("/usr/bin/python3 {}/jwt_verify.py {} {}", VELMORAN_TEST_PEERS,
                              keys().rsa_public.string(), kTokenEndpoint),
                  jwt);
    return json::parse(out).value_or(json::Value(nullptr));
}

// The segment's base64url decoded (the test's own decoder, through the standard alphabet).
std::string segment(const std::string& jwt, int index) {
    std::size_t start = 0;
    for (int i = 0; i < index; ++i)
        start = jwt.find('.', start) + 1;
    std::string part = jwt.substr(start, jwt.find('.', start) - start);
    for (char& ch : part)
        ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;
    while (part.size() % 4)
        part += '=';
    return base64::decode_strict(part).value_or("(not base64)");
}

TEST(GoogleAssertion, VerifiesWithPyJwt) {
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'123));
    auto jwt =
        sign_assertion("runner@velmoran-test.iam.gserviceaccount.com", "0123abcd", keys().rsa_pkcs8_der, now);
    ASSERT_TRUE(jwt) << jwt.error().message;
    EXPECT_EQ(std::count(jwt->begin(), jwt->end(), '.'), 2);
    EXPECT_EQ(jwt->find('='), std::string::npos);

    // The exact texts: compact, members sorted by name.
    EXPECT_EQ(segment(*jwt, 0), R"({"alg":"RS256","kid":"0123abcd","typ":"JWT"})");
    EXPECT_EQ(segment(*jwt, 1),
              R"({"aud":"https://oauth2.googleapis.com/token","exp":1700003723,"iat":1700000123,)"
              R"("iss":"runner@velmoran-test.iam.gserviceaccount.com",)"
              R"("scope":"https://www.googleapis.com/auth/cloud-platform"})");
    EXPECT_EQ(segment(*jwt, 2).size(), 256u) << "a 2048-bit key signs 256 bytes";

    const json::Value read = verified(*jwt);
    ASSERT_TRUE(read.is_object()) << "PyJWT refused the assertion";
    EXPECT_EQ(json::to_text(*read.get("header")), R"({"alg":"RS256","kid":"0123abcd","typ":"JWT"})");
    EXPECT_EQ(read.get("claims")->get("iss")->as_string(), "runner@velmoran-test.iam.gserviceaccount.com");

    // A signature over other claims does not verify: PyJWT really checks it.
    std::string forged = *jwt;
    const std::size_t second_dot = forged.rfind('.');
    forged.replace(
        forged.find('.') + 1, second_dot - forged.find('.') - 1,
        base64::encode_url(R"({"aud":"https://oauth2.googleapis.com/token","iss":"someone@else"})"));
    EXPECT_NE(test::run(fmt::format("/usr/bin/python3 {}/jwt_verify.py {} {} 2>/dev/null || echo refused",
                                    VELMORAN_TEST_PEERS, keys().rsa_public.string(), kTokenEndpoint),
                        forged)
                  .find("refused"),
              std::string::npos);
}

TEST(GoogleAssertion, EmptyKeyIdAndClockBefore1970) {
    const auto before_epoch = std::chrono::system_clock::time_point(std::chrono::seconds(-5000));
    auto jwt = sign_assertion("a@b", "", keys().rsa_pkcs8_der, before_epoch);
    ASSERT_TRUE(jwt) << jwt.error().message;
    EXPECT_EQ(segment(*jwt, 0), R"({"alg":"RS256","kid":"","typ":"JWT"})");
    EXPECT_EQ(segment(*jwt, 1),
              R"({"aud":"https://oauth2.googleapis.com/token","exp":3600,"iat":0,"iss":"a@b",)"
              R"("scope":"https://www.googleapis.com/auth/cloud-platform"})");
    EXPECT_TRUE(verified(*jwt).is_object());
}

TEST(GoogleAssertion, SavedKeysThatNoLongerRead) {
    const auto now = std::chrono::system_clock::now();
    const std::string ec_der = test::run(
        fmt::format("openssl pkcs8 -topk8 -nocrypt -in {}/ec.pem -outform DER", keys().dir.string()));
    const std::string unreadable[] = {"", "not a key", keys().rsa_pkcs8_der.substr(0, 100), ec_der,
                                      keys().rsa_pkcs8_der + "trailing"};
    for (const std::string& bytes : unreadable) {
        auto jwt = sign_assertion("a@b", "k", bytes, now);
        ASSERT_FALSE(jwt) << bytes.size();
        EXPECT_EQ(jwt.error().message, "The saved Google key can't be read; add the key file again.");
    }
}

TEST(GoogleTokenForm, GrantTypeEncodedAssertionUnchanged) {
    EXPECT_EQ(token_form("aGVh.Y2xh-_.c2ln"),
              "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=aGVh.Y2xh-_.c2ln");
}

}  // namespace
}  // namespace velmoran::google
