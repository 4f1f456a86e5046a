// The rules project walks share: text decoding, secret names and name order.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <string>
#include <string_view>

#include "projects/files.h"
#include "support/files.h"

namespace velmoran::projects {
namespace {

TEST(DecodeText, BomZeroBytesAndStrictUtf8) {
    struct Case {
        std::string name, bytes;
        std::optional<std::string> text;
    };
    // 8,192 letters put the zero at byte 8,193, just past the stretch in which a zero marks a file
    // as binary, so that text decodes with the zero kept. At byte 101 it is refused.
    std::string late_zero(8192, 'a');
    late_zero += '\0';
    std::string early_zero(100, 'a');
    early_zero += '\0';
    // No value means not text, which differs from an empty text. The first literal is split
    // because "a" is a hex digit and would be read as part of the escape before it. The overlong
    // case spells "/" in two bytes, which strict UTF-8 forbids.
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
    // Case is ignored, and a key ending wins over the exemption for samples: .env.example.pem
    // counts as secret though .env.example doesn't.
    for (std::string_view name :
         {".env", ".ENV", ".env.local", ".env.production", "server.KEY", "cert.pem", "id_rsa", "id_rsa.pub",
          "id_ed25519", ".npmrc", "credentials.json", "a.p12", "x.keystore", ".env.example.pem"})
        EXPECT_TRUE(is_secret_file(name)) << name;
    // Near misses: .env and credentials count at the start of a name only, and .pe and id_rs are
    // one letter short.
    for (std::string_view name : {".env.example", ".env.sample", ".env.template", ".env.dist", ".envrc",
                                  "prod.env", "my-credentials.json", "key.txt", "env", ".pe", "id_rs"})
        EXPECT_FALSE(is_secret_file(name)) << name;
}

TEST(FileNames, ByteOrderWithPrefixFirst) {
    // True means the first name sorts first. "Z" is 0x5A and "a" is 0x61, so capitals come before
    // small letters.
    EXPECT_TRUE(compare_file_names("Zeta", "alpha"));
    EXPECT_TRUE(compare_file_names("B.txt", "a"));
    EXPECT_TRUE(compare_file_names("a", "b.txt"));
    EXPECT_TRUE(compare_file_names("ab", "abc"));
    EXPECT_FALSE(compare_file_names("abc", "ab"));
    EXPECT_TRUE(compare_file_names("z", "\xC3\xA9"));  // bytes above 0x7f sort after ASCII
    EXPECT_TRUE(is_skipped_folder("node_modules"));
    EXPECT_FALSE(is_skipped_folder("Node_modules"));
    // The check takes a single folder name, not a path.
    EXPECT_FALSE(is_skipped_folder("a/node_modules"));
}

// Mode bits stop no read for root, so as root the read runs in a child that has dropped to nobody.
TEST(ReadFile, PermissionDeniedIsToldAsItIsNotAsALock) {
    namespace fs = std::filesystem;
    testing::TempDir temp;
    const fs::path project = fs::canonical(temp.path());
    // Others may pass through the folder, so the refusal comes from the file itself and not from
    // the way to it.
    fs::permissions(project, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    velmoran::test::write_file(project / "closed.txt", "secret");
    fs::permissions(project / "closed.txt", fs::perms::none);
    auto message = [&] {
        auto read = read_file(project, "closed.txt", false);
        return read ? std::string("read") : read.error().message;
    };
    const std::string expected = "\"closed.txt\" can't be read: Permission denied (os error 13)";
    if (::geteuid() != 0) {
        EXPECT_EQ(message(), expected);
        return;
    }
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipe_fds[0]);
        // Groups go first and the user last, because once the user is no longer root the process
        // may not change its groups.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(3);
        // The child sends its result through the pipe and leaves with _exit, so it never returns
        // into the test runner it was forked from.
        const std::string text = message();
        [[maybe_unused]] auto n = ::write(pipe_fds[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    // Reading ends when the last write end closes, which is why the parent closed its own first.
    const std::string got = velmoran::test::read_all(pipe_fds[0]);
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Exit code 3 means the child couldn't drop its rights, so its text would prove nothing.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace velmoran::projects
