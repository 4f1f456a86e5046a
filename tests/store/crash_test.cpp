// A process that saves messages is killed with SIGKILL in the middle of a burst; every save it saw
// acknowledged must be in the file afterwards, and the file must be sound.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lib/setup.h"
#include "store/support.h"

extern char** environ;

namespace velmoran::store_test {
namespace {

// Reads the helper's acknowledgement lines one at a time.
class Helper {
public:
    explicit Helper(const fs::path& root) {
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        std::vector<std::string> env_text = {"XDG_DATA_HOME=" + (root / "data").string(),
                                             "XDG_STATE_HOME=" + (root / "state").string(),
                                             "HOME=" + (root / "home").string(), "PATH=/usr/bin:/bin"};
        for (char** e = environ; *e; ++e)
            if (std::string_view(*e).starts_with("ASAN_OPTIONS=") ||
                std::string_view(*e).starts_with("UBSAN_OPTIONS="))
                env_text.emplace_back(*e);
        std::vector<char*> env;
        for (auto& e : env_text)
            env.push_back(e.data());
        env.push_back(nullptr);
        std::string program = VELMORAN_STORE_HELPER, conversations = "4", messages = "100000";
        char* argv[] = {program.data(), conversations.data(), messages.data(), nullptr};
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, env.data()) != 0)
            throw std::runtime_error("cannot start " + program);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        out_ = fdopen(fds[0], "r");
    }
    ~Helper() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_) fclose(out_);
    }

    // The next acknowledged save, or none once the helper's output has ended. The core's own log lines
    // share the stream and are passed over.
    std::optional<std::pair<std::string, std::int64_t>> next() {
        char line[512];
        while (std::fgets(line, sizeof line, out_)) {
            char id[64];
            long long seq = 0;
            if (std::sscanf(line, "ack %63s %lld", id, &seq) == 2)
                return std::make_pair(std::string(id), static_cast<std::int64_t>(seq));
        }
        return std::nullopt;
    }

    // Kills the helper at once and gives its wait status.
    int kill_now() {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
    FILE* out_ = nullptr;
};

TEST(StoreCrash, AcknowledgedSavesSurviveSigkill) {
    TempDir root;
    fs::create_directories(root.path() / "data");
    std::set<std::pair<std::string, std::int64_t>> acknowledged;
    // Three runs on the same file, each killed after another number of saves, the later ones over a
    // file that the earlier kills left with a live write-ahead log.
    for (int kill_after : {40, 250, 600}) {
        SCOPED_TRACE(kill_after);
        Helper helper(root.path());
        int seen = 0;
        while (seen < kill_after) {
            auto ack = helper.next();
            ASSERT_TRUE(ack) << "the helper stopped before it was killed";
            acknowledged.insert(*ack);
            ++seen;
        }
        const int status = helper.kill_now();
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        // Lines already written before the kill were acknowledged too.
        while (auto ack = helper.next())
            acknowledged.insert(*ack);
    }

    const fs::path file = root.path() / "data" / std::string(lib::kTestAppIdentifier) / "velmoran.db";
    framework::ManualClock clock;
    auto connection = store::open_database(file);
    ASSERT_TRUE(connection) << connection.error().message;
    store::Db db(std::move(*connection), clock);
    RawFile raw(file);
    EXPECT_EQ(raw.one("PRAGMA integrity_check"), "ok");
    std::set<std::pair<std::string, std::int64_t>> stored;
    for (const auto& row : raw.rows("SELECT conversation_id, seq FROM messages")) {
        const auto bar = row.find('|');
        stored.emplace(row.substr(0, bar), std::stoll(row.substr(bar + 1)));
    }
    std::vector<std::pair<std::string, std::int64_t>> missing;
    for (const auto& ack : acknowledged)
        if (!stored.contains(ack)) missing.push_back(ack);
    EXPECT_TRUE(missing.empty()) << missing.size() << " acknowledged saves are missing, the first "
                                 << missing.front().first << " " << missing.front().second;
    EXPECT_GE(stored.size(), acknowledged.size());
    auto list = store::conversations_list(db);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 4u);
}

}  // namespace
}  // namespace velmoran::store_test
