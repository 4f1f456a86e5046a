// Two processes open one store file at the same moment, on a new file and on files whose version was
// set back behind their tables (as racing openers of older builds left them): both must start, and the
// file must come out current and whole.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "store/support.h"

// POSIX leaves it to the program to declare this variable; it hands the helper the test's own
// environment.
extern char** environ;

namespace velmoran::store_test {
namespace {

// Whether two openers collide depends on timing, so a single round could pass by luck.
constexpr int kRounds = 50;

// A helper process held at its start until `release`, then opening `file`.
class Opener {
public:
    explicit Opener(const fs::path& file) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The pipe ends are copied onto stdin and stdout first and the originals closed
        // afterwards. A child that kept in[1] would hold its own stdin open and could never see it
        // end.
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        for (int fd : {in[0], in[1], out[0], out[1]})
            posix_spawn_file_actions_addclose(&actions, fd);
        std::string program = VELMORAN_STORE_OPEN_HELPER, path = file.string();
        char* argv[] = {program.data(), path.data(), nullptr};
        const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent gives up the ends the child uses. If it kept out[1], reading the helper's
        // output would never reach the end.
        close(in[0]);
        close(out[1]);
        release_ = in[1];
        out_ = fdopen(out[0], "r");
        if (rc != 0) throw std::runtime_error("cannot start " + program);
    }
    ~Opener() {
        // The release end is closed before the wait, since a helper still held at its start would
        // not exit and waitpid would block. After release and outcome both members are -1, so
        // nothing is closed or waited for twice.
        if (release_ >= 0) close(release_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
        if (out_) fclose(out_);
    }

    void release() {
        close(release_);
        release_ = -1;
    }

    // What the helper printed: "opened" or "failed: {error}".
    std::string outcome() {
        std::string text;
        char buffer[512];
        // Reads to the end of the output before waiting, so a long message cannot fill the pipe
        // and leave the helper stuck while the parent waits for it.
        while (std::fgets(buffer, sizeof buffer, out_))
            text += buffer;
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    FILE* out_ = nullptr;
};

// Starts two openers on `file` together; gives what each printed.
std::array<std::string, 2> open_twice(const fs::path& file) {
    // Both helpers are spawned before either is released, and both are released before the first
    // outcome is read, because outcome blocks until its helper has finished.
    Opener first(file), second(file);
    first.release();
    second.release();
    return {first.outcome(), second.outcome()};
}

// Rows are checked only when the caller put them in; a new file has the tables but none of these
// rows.
void expect_current_and_whole(const fs::path& file, bool with_rows) {
    RawFile raw(file);
    EXPECT_EQ(raw.one("PRAGMA user_version"), "9");
    EXPECT_EQ(raw.one("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(raw.one("SELECT count(*) FROM sqlite_master WHERE name = 'chat_instructions'"), "0");
    EXPECT_EQ(
        raw.one("SELECT count(*) FROM pragma_table_info('projects') WHERE name IN ('checks', 'verify')"),
        "2");
    if (!with_rows) return;
    EXPECT_EQ(raw.one("SELECT count(*) FROM messages"), "2");
    // Joining all ids gives exactly p1 only if the project was neither lost nor doubled.
    EXPECT_EQ(raw.one("SELECT group_concat(id) FROM (SELECT id FROM projects)"), "p1");
    // The stored text says "peanuts", so this match also needs the index to treat both forms as
    // one word. The rowid must be the memory's own id, 9.
    EXPECT_EQ(raw.one("SELECT rowid FROM memories_fts WHERE memories_fts MATCH 'peanut'"), "9");
}

TEST(StoreRace, TwoOpenersOfANewFileBothStart) {
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TempDir dir;
        const fs::path file = dir.path() / "velmoran.db";
        const auto outcomes = open_twice(file);
        EXPECT_EQ(outcomes[0], "opened");
        EXPECT_EQ(outcomes[1], "opened");
        expect_current_and_whole(file, false);
    }
}

TEST(StoreRace, TwoOpenersOfAFileSetBackBothStartAndKeepItsRows) {
    for (int round = 0; round < kRounds; ++round) {
        // With the version at 9, as the check expects, round 13 sets the file back to 4, and fifty
        // rounds cover each of 0 to 8 at least five times.
        const int set_back_to = round % store::kSchemaVersion;
        SCOPED_TRACE("round " + std::to_string(round) + ", version set back to " +
                     std::to_string(set_back_to));
        TempDir dir;
        const fs::path file = dir.path() / "velmoran.db";
        ASSERT_TRUE(store::open_database(file));
        {
            // The inner scope closes this connection before the helpers start, so only they
            // compete for the file.
            RawFile raw(file);
            // The messages insert names no columns, so it depends on the table having exactly
            // these six in this order. Nothing is written to memories_fts here; the later search
            // relies on the store's own schema to fill it.
            raw.exec(
                "INSERT INTO conversations (id, title, created_at, updated_at) VALUES ('c1', 'Trip', 1, 2);"
                "INSERT INTO messages VALUES ('c1', 0, 'user', 'a', 'a', '{}'), ('c1', 1, 'assistant', 'b', "
                "'b', '{}');"
                "INSERT INTO memories (id, text, origin, created_at, updated_at) VALUES (9, 'Allergic to "
                "peanuts', 'user', 3, 3);"
                "INSERT INTO projects (id, name, path, created_at, opened_at) VALUES ('p1', 'site', '/s', 4, "
                "5);");
            // Only the version number changes while the tables keep their latest shape. At 0 the
            // file claims to be new although every table exists, so the upgrade steps must cope
            // with work already done.
            raw.exec("PRAGMA user_version = " + std::to_string(set_back_to));
        }
        const auto outcomes = open_twice(file);
        EXPECT_EQ(outcomes[0], "opened");
        EXPECT_EQ(outcomes[1], "opened");
        expect_current_and_whole(file, true);
    }
}

}  // namespace
}  // namespace velmoran::store_test
