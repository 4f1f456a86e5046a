/*
 * Checks reading, writing and deleting secrets against a live Secret Service, with the keychain
 * functions called in-process on one side and the store's own tools, run through a shell, on the
 * other. What one side writes the other must see, so the tests cover the service and account
 * attributes and the exact bytes as well as the return values. Tests that need a broken connection
 * or a locked collection run a helper program instead and compare what it prints, because that
 * state would last beyond the test. Entries may stay behind after a test, so tests that write use
 * different account names and do not meet in a shared session.
 */
#include "keychain/keychain.h"

#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "keychain/recent_secrets.h"
#include "support/files.h"

namespace velmoran::keychain {
namespace {

// The shell commands below spell this name out as a literal, so changing it here alone would make
// the tools look for other entries than the functions write.
constexpr std::string_view kService = "com.velmoran.test";

// What a shell command left: its exit code, or -1 if it could not be started or did not exit
// normally, and its standard output. Standard error is not captured.
struct Outcome {
    int status;
    std::string output;
};

// Runs the command through the shell and waits for it. For a pipeline the status is that of the
// last program, so "printf x | secret-tool store ..." reports whether the storing worked.
Outcome run(const std::string& command) {
    Outcome result{-1, {}};
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[4096];
    std::size_t n;
    // Reads to the end of the output before pclose, since a command with more output than the pipe
    // holds would otherwise block. Appending by count keeps NUL bytes.
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        result.output.append(buffer, n);
    int status = ::pclose(pipe);
    // pclose returns a wait status, not an exit code: an exit with 1 arrives as 256 and is
    // unpacked to 1. A shell ended by a signal gives -1, which no expected status equals.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// The real Secret Service of a private session, which tests/support/with-keyring.sh sets up (ctest runs
// every test of this binary through it). Never the user's own keyring.
class Keychain : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so without the variable no
    // keyring is read or written.
    void SetUp() override {
        if (std::getenv("VELMORAN_TEST_KEYRING") == nullptr)
            FAIL() << "run this test through tests/support/with-keyring.sh, which provides a private keyring";
    }
};

TEST_F(Keychain, AMissingEntryIsNoEntryAndDeletingItSucceeds) {
    auto text = read_secret(kService, "never-written");
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error(), KeychainError::no_entry());
    EXPECT_EQ(error_text(text.error()), "No matching entry found in secure storage");
    EXPECT_EQ(read_secret_raw(kService, "never-written").error(), KeychainError::no_entry());
    // Deleting what is not there counts as success, so a caller need not look first and may repeat
    // a delete.
    EXPECT_TRUE(delete_secret(kService, "never-written").has_value());
    EXPECT_TRUE(delete_secret(kService, "never-written").has_value()) << "twice";
}

TEST_F(Keychain, ARoundTripShowsInTheSystemTools) {
    ASSERT_TRUE(write_secret(kService, "provider:openai", "sk-first").has_value());
    // The second write has to replace the first. A second entry under the same names would make
    // the next read fail as ambiguous instead of giving sk-second.
    ASSERT_TRUE(write_secret(kService, "provider:openai", "sk-second").has_value());
    EXPECT_EQ(read_secret(kService, "provider:openai"), "sk-second");

    // The tool searches by attributes alone, so this finds the secret only if it was stored under
    // exactly the attribute names service and account.
    Outcome lookup = run("secret-tool lookup service com.velmoran.test account provider:openai");
    EXPECT_EQ(lookup.status, 0);
    EXPECT_EQ(lookup.output, "sk-second");

    ASSERT_TRUE(delete_secret(kService, "provider:openai").has_value());
    EXPECT_EQ(read_secret(kService, "provider:openai").error(), KeychainError::no_entry());
    EXPECT_NE(run("secret-tool lookup service com.velmoran.test account provider:openai").status, 0);
}

TEST_F(Keychain, TextAndBytesComeBackExactly) {
    struct Case {
        std::string_view name;
        std::string secret;
    };
    // The length 12 counts six bytes of "before", the NUL and five of "after"; without it the
    // string would end at the NUL. The empty secret must read back as an entry holding nothing,
    // not as a missing one.
    const Case texts[] = {
        {"empty", ""},
        {"with a NUL inside", std::string("before\0after", 12)},
        {"non-ASCII", "cl\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x91"},
        {"JSON tokens", R"({"access_token":"a","refresh_token":"b"})"},
    };
    for (const auto& c : texts) {
        ASSERT_TRUE(write_secret(kService, "text-case", c.secret).has_value()) << c.name;
        EXPECT_EQ(read_secret(kService, "text-case"), c.secret) << c.name;
    }
    // Six bytes with a NUL second, hence the explicit length. They are not valid UTF-8, which the
    // raw functions must not mind.
    const std::string bytes("\xFF\x00\xC3(\x80\xFE", 6);
    ASSERT_TRUE(write_secret_raw(kService, "connection:vertex-1", bytes).has_value());
    EXPECT_EQ(read_secret_raw(kService, "connection:vertex-1"), bytes);
}

TEST_F(Keychain, TextThatIsNotUtf8IsRefusedBothWays) {
    // C3 opens a two-byte character, but 28 is no continuation byte. The raw write takes the pair
    // as it is, and only reading it as text fails.
    ASSERT_TRUE(write_secret_raw(kService, "raw-entry", "\xC3\x28").has_value());
    auto text = read_secret(kService, "raw-entry");
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(error_text(text.error()), "Password data is not valid UTF-8");

    // The byte FF occurs nowhere in UTF-8. The check has to come before the store is touched,
    // which the missing entry below confirms.
    auto write = write_secret(kService, "text-entry", "\xFF");
    ASSERT_FALSE(write.has_value());
    EXPECT_EQ(error_text(write.error()), "Value of 'password' is invalid: not valid UTF-8");
    EXPECT_EQ(read_secret(kService, "text-entry").error(), KeychainError::no_entry())
        << "nothing was written";
}

TEST_F(Keychain, AnEntryMadeByAnotherToolIsTheSameEntry) {
    // Only service and account identify an entry, so the label given here plays no part in finding
    // or replacing it.
    ASSERT_EQ(run("printf from-tool | secret-tool store --label=tool service com.velmoran.test account "
                  "searxng-token")
                  .status,
              0);
    EXPECT_EQ(read_secret(kService, "searxng-token"), "from-tool");
    ASSERT_TRUE(write_secret(kService, "searxng-token", "from-app").has_value());
    EXPECT_EQ(read_secret(kService, "searxng-token"), "from-app") << "replaced, not added beside it";
    EXPECT_EQ(run("secret-tool lookup service com.velmoran.test account searxng-token").output, "from-app");
}

TEST_F(Keychain, SeveralMatchingEntriesAreReportedNotPicked) {
    // The extra attribute copy differs between the two, so the store keeps both, while a search by
    // service and account alone matches each. Without it the second store would replace the first.
    for (const char* copy : {"1", "2"})
        ASSERT_EQ(
            run(std::string(
                    "printf x | secret-tool store --label=dup service com.velmoran.test account dup copy ") +
                copy)
                .status,
            0);
    // Both item paths are matched by pattern, as their numbers depend on the store. The delete
    // comes after the refused write and still reports two entries.
    const auto expected = ::testing::MatchesRegex(
        "Entry is matched by 2 credentials: /org/freedesktop/secrets/collection/[a-z_0-9]+/[0-9]+, "
        "/org/freedesktop/secrets/collection/[a-z_0-9]+/[0-9]+");
    EXPECT_THAT(error_text(read_secret(kService, "dup").error()), expected);
    EXPECT_THAT(error_text(write_secret(kService, "dup", "y").error()), expected);
    EXPECT_THAT(error_text(delete_secret(kService, "dup").error()), expected);
}

TEST_F(Keychain, AReadAfterAnotherProgramChangedTheEntryGivesWhatIsThereNow) {
    // After a first read the entry's place is known and later reads ask for it there; whatever another
    // program did meanwhile, the read gives what a first read would.
    struct Case {
        const char* account;
        std::string by_tool;  // run with ACCOUNT set to the entry's account
        // Holds the secret expected after the tool ran; nullopt means the read must fail with a
        // text starting with error.
        std::optional<std::string> value;
        const char* error = "";
    };
    const std::string store = "secret-tool store --label=tool service com.velmoran.test account \"$ACCOUNT\"";
    const std::string clear = "secret-tool clear service com.velmoran.test account \"$ACCOUNT\"";
    // The last case appends "copy 2" to the store command, which adds an attribute and so leaves a
    // second entry beside the first instead of changing it.
    const Case cases[] = {
        {"changed:in-place", "printf changed | " + store, "changed"},
        {"changed:removed", clear, std::nullopt, "No matching entry found in secure storage"},
        {"changed:made-anew", clear + " && printf anew | " + store, "anew"},
        {"changed:second-beside", "printf other | " + store + " copy 2", std::nullopt,
         "Entry is matched by 2 credentials"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.account);
        ASSERT_TRUE(write_secret(kService, c.account, "first").has_value());
        ASSERT_EQ(read_secret(kService, c.account), "first");
        ASSERT_EQ(read_secret(kService, c.account), "first") << "read again where it was found";
        // The semicolon matters: ACCOUNT is set as a shell variable first and then expanded in the
        // command. Put directly before the command as an environment prefix, it would be set too
        // late for that expansion.
        ASSERT_EQ(run("ACCOUNT=" + std::string(c.account) + "; " + c.by_tool).status, 0) << c.by_tool;
        // The second pass checks that the read which met the change left nothing behind that
        // alters the next answer.
        for (int again = 0; again < 2; ++again) {
            auto read = read_secret(kService, c.account);
            if (c.value) {
                EXPECT_EQ(read, *c.value) << again;
            } else {
                ASSERT_FALSE(read.has_value()) << again;
                EXPECT_THAT(error_text(read.error()), ::testing::StartsWith(c.error)) << again;
            }
        }
    }
}

// Compares the batch read with single reads of the same entries, slot by slot, so a failure in one
// slot must neither spoil the others nor shift their order.
TEST_F(Keychain, SeveralEntriesReadAtOnceGiveWhatEachReadGives) {
    ASSERT_TRUE(write_secret(kService, "many:text", "sk-one").has_value());
    ASSERT_TRUE(write_secret(kService, "many:empty", "").has_value());
    ASSERT_TRUE(write_secret_raw(kService, "many:bytes", std::string("\xFF\x00\xC3(", 4)).has_value());
    for (const char* copy : {"1", "2"})
        ASSERT_EQ(
            run(std::string("printf x | secret-tool store --label=dup service com.velmoran.test account "
                            "many:dup copy ") +
                copy)
                .status,
            0);
    // Each entry as text and as bytes, some twice, in an order that is not the order they were written.
    const std::string_view accounts[] = {"many:bytes", "many:missing", "many:text",
                                         "many:dup",   "many:empty",   "many:text"};
    // Six accounts, first as text and then as bytes, make twelve requests. The views in them point
    // at string literals, which outlive the vector.
    std::vector<Wanted> wanted;
    for (bool text : {true, false})
        for (std::string_view account : accounts)
            wanted.push_back({account, text});
    const auto got = read_secrets(kService, wanted);
    ASSERT_EQ(got.size(), wanted.size());
    int found = 0;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        const auto one = wanted[i].text ? read_secret(kService, wanted[i].account)
                                        : read_secret_raw(kService, wanted[i].account);
        SCOPED_TRACE(std::string(wanted[i].account) + (wanted[i].text ? " as text" : " as bytes"));
        ASSERT_EQ(got[i].has_value(), one.has_value());
        if (one) {
            EXPECT_EQ(*got[i], *one);
            ++found;
        } else {
            // For many:dup this text includes the item paths, so the batch has to list the same
            // entries in the same order as a single read.
            EXPECT_EQ(error_text(got[i].error()), error_text(one.error()));
        }
    }
    // As text three succeed: many:text twice and many:empty. As bytes many:bytes joins them,
    // making four. The count keeps the comparison above from passing when both ways fail alike.
    EXPECT_EQ(found, 7) << "text, empty and text again, both ways, and the bytes as bytes";
    EXPECT_TRUE(read_secrets(kService, {}).empty());
}

TEST_F(Keychain, ServesSeveralThreadsAtOnce) {
    std::vector<std::thread> threads;
    // One slot for each thread, sized before any starts, so the threads write without a lock and
    // nothing is moved under them. A slot keeps its last failing round.
    std::vector<std::string> failures(8);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &failures] {
            // Each thread has an account of its own, such as connector:c3:user, so a wrong value
            // means that calls got mixed up, not that two threads wrote the same entry.
            std::string account = "connector:c" + std::to_string(t) + ":user";
            for (int round = 0; round < 5; ++round) {
                std::string secret = "token-" + std::to_string(t) + "-" + std::to_string(round);
                if (!write_secret(kService, account, secret) || read_secret(kService, account) != secret)
                    failures[t] = "round " + std::to_string(round);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (int t = 0; t < 8; ++t)
        EXPECT_EQ(failures[t], "") << "thread " << t;
}

TEST_F(Keychain, ARecentReadIsAnsweredFromMemoryUntilOursChangeItOrTheLifetimeEnds) {
    using namespace std::chrono_literals;
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    // The clock stands still until the test moves it, so the time the store and the tools take
    // cannot end a lifetime by chance.
    recent_secrets().set_clock([&now] { return now; });
    const auto store_by_tool = [](const char* value) {
        return run(std::string("printf ") + value +
                   " | secret-tool store --label=tool service com.velmoran.test account recent-entry")
            .status;
    };

    EXPECT_EQ(read_secret_recent(kService, "recent-entry", true).error(), KeychainError::no_entry());
    ASSERT_EQ(store_by_tool("by-tool"), 0);
    EXPECT_EQ(read_secret_recent(kService, "recent-entry", true).error(), KeychainError::no_entry())
        << "missing, as read a moment ago";
    EXPECT_EQ(read_secret(kService, "recent-entry"), "by-tool") << "a plain read always asks the store";
    // Moving by exactly the lifetime is enough: an entry of that age no longer answers, and the
    // next read goes to the store.
    now += kRecentLifetime;
    EXPECT_EQ(read_secret_recent(kService, "recent-entry", true), "by-tool");

    ASSERT_TRUE(write_secret(kService, "recent-entry", "by-app").has_value());
    EXPECT_EQ(read_secret_recent(kService, "recent-entry", true), "by-app") << "our write is seen at once";
    ASSERT_EQ(store_by_tool("changed"), 0);
    // The read just above put by-app into memory and the clock has not moved since, so the tool's
    // change stays unseen until the lifetime is over.
    EXPECT_EQ(read_secret_recent(kService, "recent-entry", true), "by-app");
    now += kRecentLifetime;
    EXPECT_EQ(read_secret_recent(kService, "recent-entry", true), "changed") << "another program's, soon";

    ASSERT_TRUE(write_secret_raw(kService, "recent-entry", "\xC3\x28").has_value());
    EXPECT_EQ(error_text(read_secret_recent(kService, "recent-entry", true).error()),
              "Password data is not valid UTF-8");
    // The last argument chooses text or bytes. The same entry fails as text and succeeds as bytes
    // with no time passing, so the refusal as text must not be remembered as the answer for bytes.
    EXPECT_EQ(read_secret_recent(kService, "recent-entry", false), "\xC3\x28");
    ASSERT_TRUE(delete_secret(kService, "recent-entry").has_value());
    EXPECT_EQ(read_secret_recent(kService, "recent-entry", false).error(), KeychainError::no_entry())
        << "our delete is seen at once";
    // The clock set above reads a local variable of this test, while recent_secrets() is shared by
    // the process, so it is replaced before that variable goes out of scope.
    recent_secrets().set_clock({});
}

TEST(KeychainWithoutService, EveryOperationFailsWithTheAccessText) {
    // A fresh process: the connection of this one may already be made.
    Outcome probe = run("DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent " +
                        std::string(VELMORAN_TEST_HELPER) + " keychain com.velmoran.test provider:openai");
    // The helper exits with 0 although its operations fail: the errors are in its output, and the
    // status shows that it ran to its end.
    EXPECT_EQ(probe.status, 0);
    const std::string line =
        "error:Couldn't access platform storage: Could not connect: No such file or directory\n";
    EXPECT_EQ(probe.output, line + line + line + line + line + line + line + line);
}

// Waits, a few seconds at most, until the store itself reports the default collection locked, so the
// program run next never meets it still open.
constexpr const char* kUntilLocked =
    "for i in $(seq 100); do "
    "dbus-send --session --print-reply --dest=org.freedesktop.secrets "
    "/org/freedesktop/secrets/aliases/default "
    "org.freedesktop.DBus.Properties.Get string:org.freedesktop.Secret.Collection string:Locked "
    "| grep -q \"boolean true\" && break; sleep 0.05; done";

// The script is joined with &&, so a failed store or lock stops it before the helper runs. The
// waiting loop ends with success even if the lock never shows, and then the expected output
// decides.
TEST(KeychainLocked, AnEntryLeftLockedGivesTheStoresReason) {
    // A keyring session of its own: once locked, the collection stays locked for the rest of the
    // session, since unlocking it needs a prompt and there is no prompter here.
    const std::string script =
        "printf v | secret-tool store --label=locked service com.velmoran.test account locked-entry && "
        "dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
        "org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/aliases/default "
        ">/dev/null && " +
        std::string(kUntilLocked) + " && \"$0\" keychain com.velmoran.test locked-entry";
    // Under the leak checker, the helper skips libsecret's own leak of the unanswered unlock prompt;
    // matching it by name needs full stacks at each allocation.
    const std::string leak_options =
        "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}fast_unwind_on_malloc=0\" "
        "LSAN_OPTIONS=suppressions=" +
        std::string(VELMORAN_TESTS_DIR) + "/support/libsecret.supp ";
    // The script stands in single quotes, so it must contain none itself, and the outer shell
    // leaves its dollar signs alone. The helper's path follows as the next argument and becomes $0
    // inside. The sanitizer options are expanded by the outer shell, which keeps those already set
    // and adds to them.
    Outcome probe = run(leak_options + std::string(VELMORAN_TESTS_DIR) + "/support/with-keyring.sh sh -c '" +
                        script + "' " + VELMORAN_TEST_HELPER);
    EXPECT_EQ(probe.status, 0);
    // One line for each operation, in the helper's order. The wording after the common prefix
    // differs between getting, setting and deleting, so a reordered or dropped operation shows.
    EXPECT_EQ(probe.output,
              "error:Couldn't access platform storage: Cannot get secret of a locked object\n"
              "error:Couldn't access platform storage: Cannot get secret of a locked object\n"
              "error:Couldn't access platform storage: Cannot get secret of a locked object\n"
              "error:Couldn't access platform storage: Cannot set secret of a locked item\n"
              "error:Couldn't access platform storage: Cannot set secret of a locked item\n"
              "error:Couldn't access platform storage: Cannot delete a locked item\n"
              "error:Couldn't access platform storage: Cannot get secret of a locked object\n"
              "error:Couldn't access platform storage: Cannot get secret of a locked object\n");
}

// Runs the probe twice in one session, before and after locking, so the two lines differ only
// through the lock.
TEST(KeychainLocked, TheProbeTellsALockedCollectionFromAnOpenOneAndFromNone) {
    // A keyring session of its own, as above: the lock outlasts the test.
    const std::string script =
        "\"$0\" probe && "
        "dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
        "org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/aliases/default "
        ">/dev/null && " +
        std::string(kUntilLocked) + " && \"$0\" probe";
    Outcome probe = run(std::string(VELMORAN_TESTS_DIR) + "/support/with-keyring.sh sh -c '" + script + "' " +
                        VELMORAN_TEST_HELPER);
    EXPECT_EQ(probe.status, 0);
    EXPECT_EQ(probe.output, "answers=1 locked=0\nanswers=1 locked=1\n");

    Outcome none = run("DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent " +
                       std::string(VELMORAN_TEST_HELPER) + " probe");
    // Without a service locked is 0 as well, just as for an open collection, so only answers tells
    // the two apart.
    EXPECT_EQ(none.output, "answers=0 locked=0\n");
}

}  // namespace
}  // namespace velmoran::keychain
