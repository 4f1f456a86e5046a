// The rules project walks share: text decoding, secret names and name order.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "projects/files.h"

namespace velmoran::projects {
namespace {

TEST(DecodeText, BomZeroBytesAndStrictUtf8) {
    struct Case {
        std::string name, bytes;
        std::optional<std::string> text;
    };
    std::string late_zero(8192, 'a');
    late_zero += '\0';
    std::string early_zero(100, 'a');
    early_zero += '\0';
    const Case cases[] = {
        {"bom and a",
         "\xEF\xBB\xBF"
         "a",
         "a"},
        {"bom alone", "\xEF\xBB\xBF", ""},
        {"cut bom", "\xEF\xBB", std::nullopt},
        {"empty", "", ""},
        {"zero at 8193", late_zero, late_zero},
        {"zero at 101", early_zero, std::nullopt},
        {"lone continuation", "a\x80", std::nullopt},
        {"cut character at the end", "caf\xC3", std::nullopt},
        {"overlong", "\xC0\xAF", std::nullopt},
        {"two byte", "caf\xC3\xA9", "caf\xC3\xA9"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode_text(c.bytes), c.text) << c.name;
}

TEST(SecretFiles, NamesThatMayHoldKeys) {
    for (std::string_view name :
         {".env", ".ENV", ".env.local", ".env.production", "server.KEY", "cert.pem", "id_rsa", "id_rsa.pub",
          "id_ed25519", ".npmrc", "credentials.json", "a.p12", "x.keystore", ".env.example.pem"})
        EXPECT_TRUE(is_secret_file(name)) << name;
    for (std::string_view name : {".env.example", ".env.sample", ".env.template", ".env.dist", ".envrc",
                                  "prod.env", "my-credentials.json", "key.txt", "env", ".pe", "id_rs"})
        EXPECT_FALSE(is_secret_file(name)) << name;
}

TEST(FileNames, ByteOrderWithPrefixFirst) {
    EXPECT_TRUE(compare_file_names("Zeta", "alpha"));
    EXPECT_TRUE(compare_file_names("B.txt", "a"));
    EXPECT_TRUE(compare_file_names("a", "b.txt"));
    EXPECT_TRUE(compare_file_names("ab", "abc"));
    EXPECT_FALSE(compare_file_names("abc", "ab"));
    EXPECT_TRUE(compare_file_names("z", "\xC3\xA9"));  // bytes above 0x7f sort after ASCII
    EXPECT_TRUE(is_skipped_folder("node_modules"));
    EXPECT_FALSE(is_skipped_folder("Node_modules"));
    EXPECT_FALSE(is_skipped_folder("a/node_modules"));
}

}  // namespace
}  // namespace velmoran::projects
