// Terminals through the commands on a real pseudo-terminal and shell: output and input, sizes, the
// ends of a terminal (its shell's exit, close, the limit) and that no process of its session is left.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "json/reader.h"
#include "proc/tree.h"
#include "projects/terminals.h"
#include "projects/support.h"
#include "relay/buffer.h"
#include "support/scoped_env.h"

namespace velmoran::projects::test {
namespace {

using namespace std::chrono_literals;

// Each test starts with a project already open and reaches terminals only through app commands.
// What a terminal sends is read back from the app's capture by channel number, so a test gives
// each terminal its own channel.
class Terms : public ProjectTree {
protected:
    Terms() { project_id = open(); }

    // Opens a terminal whose events go to `channel`; answers its id.
    std::string open_term(std::uint32_t channel, std::string_view size = R"("cols":80,"rows":24)") {
        // The size is spliced in as raw JSON members, so a test can ask for sizes out of range.
        // open_term(1) sends "cols":80,"rows":24,"onEvent":"__CHANNEL__:1".
        auto reply = json::parse(call("project_term_open", project_id,
                                      std::string(size) + ",\"onEvent\":\"__CHANNEL__:" + std::to_string(channel) + "\""));
        // ADD_FAILURE marks the test as failed but lets it run on, here with an empty id. A fatal
        // ASSERT can't be used in a function that returns a value.
        if (!reply || !reply->is_string()) {
            ADD_FAILURE() << "no terminal";
            return {};
        }
        return reply->as_string();
    }
    std::string write(const std::string& term, std::string_view data) {
        return app.invoke("project_term_write", "{\"termId\":" + as_json(term) + ",\"data\":" + as_json(data) + "}");
    }
    std::string close(const std::string& term) {
        return app.invoke("project_term_close", "{\"termId\":" + as_json(term) + "}");
    }
    // The output text of a channel so far, and whether its exit event came (always last).
    std::pair<std::string, bool> events(std::uint32_t channel) {
        // Rebuilt from the channel's first message on every call, so the text is cumulative and
        // the polling helpers below can call it repeatedly.
        std::string text;
        bool exited = false;
        for (const auto& message : app.capture().messages(channel)) {
            auto event = json::parse(message);
            // Checked before this message's kind is looked at, so a second exit event fails here
            // just as late output does.
            EXPECT_FALSE(exited) << "an event after the exit: " << message;
            if (event->get("kind")->as_string() == "exit")
                exited = true;
            else
                text += event->get("text")->as_string();
        }
        return {text, exited};
    }
    // Searches everything since the terminal opened: a needle that earlier output already contains
    // matches at once and proves nothing about the latest command.
    bool output_has(std::uint32_t channel, std::string_view needle) {
        return eventually([&] { return events(channel).first.find(needle) != std::string::npos; });
    }
    bool exited(std::uint32_t channel) {
        return eventually([&] { return events(channel).second; });
    }
    // The number after "pid=" in the output, once it is there.
    pid_t pid_shown(std::uint32_t channel) {
        // Stays 0 if no number turns up, so callers must check for a positive pid before using it.
        pid_t pid = 0;
        eventually([&] {
            // The typed line comes back too, but only the output has digits after "pid=".
            const std::string text = events(channel).first;
            for (auto at = text.find("pid="); at != std::string::npos; at = text.find("pid=", at + 1)) {
                const auto digits = text.find_first_not_of("0123456789", at + 4);
                // With "pid=4321\r\n" at 0, digits is 8 and the number is the 4 characters from
                // index 4. No end found means the number may still be arriving, so it isn't taken
                // yet.
                if (digits == std::string::npos || digits == at + 4) continue;
                pid = std::stoi(text.substr(at + 4, digits - at - 4));
                return true;
            }
            return false;
        });
        return pid;
    }

    // Members are initialised before the constructor's body, so SHELL is already set when open()
    // runs.
    testing::ScopedEnv shell{"SHELL", "/bin/sh"};
    std::string project_id;
};

TEST_F(Terms, EchoesWhatIsTyped) {
    const std::string term = open_term(1);
    // An id is 't' and 12 lowercase hex digits; the search below starts at index 1 because 't' is
    // no hex digit.
    EXPECT_EQ(term.size(), 13u);
    EXPECT_EQ(term.find_first_not_of("0123456789abcdef", 1), std::string::npos) << term;
    EXPECT_EQ(term[0], 't');
    // The terminal echoes the typed line with its quotes, so "hi" followed by a line end can only
    // be the command's output. pwd shows that the shell starts in the project's directory.
    EXPECT_EQ(write(term, "echo h\"\"i; pwd\n"), "null");
    EXPECT_TRUE(output_has(1, "hi\r\n" + project.string() + "\r\n")) << events(1).first;
    EXPECT_EQ(close(term), "null");
    EXPECT_TRUE(exited(1));
    // Closing a closed terminal still answers null, while writing to it is refused.
    EXPECT_EQ(close(term), "null");
    EXPECT_EQ(write(term, "echo again\n"), "rejected: This terminal was closed.");
}

TEST_F(Terms, SizesAreClamped) {
    const std::string term = open_term(1, R"("cols":0,"rows":1)");
    write(term, "stty size; echo TERM=$TERM\n");
    // stty prints rows before columns: 0 columns and 1 row are both raised to 2. Further down,
    // 5000 by 5000 is cut to 500 rows and 1000 columns.
    EXPECT_TRUE(output_has(1, "2 2\r\nTERM=xterm-256color\r\n")) << events(1).first;
    EXPECT_EQ(app.invoke("project_term_resize", "{\"termId\":" + as_json(term) + R"(,"cols":5000,"rows":5000})"),
              "null");
    write(term, "stty size\n");
    EXPECT_TRUE(output_has(1, "500 1000\r\n")) << events(1).first;
    close(term);
    EXPECT_EQ(app.invoke("project_term_resize", "{\"termId\":" + as_json(term) + R"(,"cols":5,"rows":5})"),
              "rejected: This terminal was closed.");
}

TEST_F(Terms, TheShellsExitEndsTheTerminal) {
    const std::string term = open_term(1);
    write(term, "exit\n");
    EXPECT_TRUE(exited(1));
    // The exit event and the refusal of writes needn't come at the same moment, so the write is
    // repeated until it is refused.
    EXPECT_TRUE(eventually([&] { return write(term, "x") == "rejected: This terminal was closed."; }));
}

TEST_F(Terms, NoProcessOfTheSessionIsLeft) {
    testing::ScopedEnv bash{"SHELL", "/bin/bash"};
    // Closed with a job running, and ended by `exit` with a job running.
    const std::string closed = open_term(1);
    const std::string left = open_term(2);
    // The quotes keep "pid=" out of the echoed line. $! is the pid of the background sleep, which
    // runs far too long to end by itself during the test.
    for (const auto& term : {closed, left}) write(term, "sleep 600 & echo \"p\"id=$!\n");
    const pid_t first = pid_shown(1);
    const pid_t second = pid_shown(2);
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    // Without a job that is alive here, finding it gone at the end would prove nothing.
    EXPECT_FALSE(process_gone(first));
    close(closed);
    write(left, "exit\n");
    EXPECT_TRUE(exited(1));
    EXPECT_TRUE(exited(2));
    EXPECT_TRUE(eventually([&] { return process_gone(first) && process_gone(second); }));
}

TEST_F(Terms, ANinthOpenIsRefusedBeforeTheLookup) {
    std::vector<std::string> open_ones;
    for (std::uint32_t i = 0; i < project_term::kMaxTerminals; ++i) open_ones.push_back(open_term(i + 1));
    // No project has the id "gone", so getting the limit's message shows that the limit is checked
    // first. Once one terminal is closed, the same call gets as far as the lookup.
    EXPECT_EQ(app.invoke("project_term_open", R"({"id":"gone","cols":80,"rows":24,"onEvent":"__CHANNEL__:99"})"),
              "rejected: 8 terminals are open already: close one first.");
    close(open_ones.back());
    EXPECT_EQ(app.invoke("project_term_open", R"({"id":"gone","cols":80,"rows":24,"onEvent":"__CHANNEL__:99"})"),
              "rejected: This project isn't in the list any more.");
    for (const auto& term : open_ones) close(term);
    for (std::uint32_t i = 0; i < project_term::kMaxTerminals; ++i) EXPECT_TRUE(exited(i + 1)) << i;
}

// Keeps what a reader sends, for the reader's own test.
class Collect : public framework::ChannelSink {
public:
    // Runs on the reader's thread while the test polls messages() from its own, hence the lock in
    // both and the copy that messages() returns.
    Result<void> deliver(std::uint32_t, std::string message_json) override {
        std::lock_guard lock(mutex_);
        messages_.push_back(std::move(message_json));
        return {};
    }
    std::vector<std::string> messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
};

TEST(TermReader, HoldsBackAsTheRelayDoes) {
    // The euro sign (E2 82 AC) is split over the first two chunks, FF is never valid in UTF-8, and
    // the last chunk ends in a lead byte whose character never comes.
    const std::string_view chunks[] = {"a\xE2\x82", "\xAC b\xFF", "c\xE2"};
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    UniqueFd writer(ends[1]);
    auto fds = std::make_shared<project_term::ReaderFds>();
    fds->output.reset(ends[0]);
    auto sink = std::make_shared<Collect>();
    std::thread reader([fds, sink] { project_term::reader_loop(*fds, framework::Channel(sink, 1)); });

    relay::RelayBuffer relay;
    std::vector<std::string> expected;
    for (auto chunk : chunks) {
        ASSERT_EQ(::write(writer.get(), chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
        const std::string text = relay.push(chunk);
        if (!text.empty()) expected.push_back("{\"kind\":\"output\",\"text\":" + relay::json_string(text) + "}");
        // Waiting here keeps the chunks in separate reads; written back to back, two could be
        // gathered into one message and the list would differ from the relay's.
        EXPECT_TRUE(eventually([&] { return sink->messages().size() == expected.size(); }));
    }
    // Closing the only write end gives the reader its end of file; joining before that would wait
    // forever.
    writer.reset();
    reader.join();
    // What is held at the end is dropped, not flushed.
    expected.push_back(R"({"kind":"exit"})");
    EXPECT_EQ(sink->messages(), expected);
}

// Output that was waiting when the reader looked: a flood. It goes in a few full batches, not a
// message per read, with every byte in order and no character cut at a read's border.
TEST(TermReader, GathersAFloodIntoFewMessages) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    UniqueFd writer(ends[1]);
    auto fds = std::make_shared<project_term::ReaderFds>();
    fds->output.reset(ends[0]);
    std::string flood;
    for (int line = 0; flood.size() < 256 * 1024; ++line)
        flood += "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC" + std::to_string(line) + "\r\n";
    // The whole flood is written before anything reads it, so the pipe must hold all of it or the
    // write would block for good. The call returns the capacity actually set.
    ASSERT_GE(::fcntl(writer.get(), F_SETPIPE_SZ, static_cast<int>(2 * flood.size())),
              static_cast<int>(flood.size()));
    ASSERT_EQ(::write(writer.get(), flood.data(), flood.size()), static_cast<ssize_t>(flood.size()));
    // The loop below runs on this same thread and returns only at end of file, so the write end
    // has to be closed first.
    writer.reset();
    auto sink = std::make_shared<Collect>();
    project_term::reader_loop(*fds, framework::Channel(sink, 1));

    auto messages = sink->messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), R"({"kind":"exit"})");
    messages.pop_back();
    std::string text;
    for (const auto& message : messages) {
        auto event = json::parse(message);
        ASSERT_TRUE(event) << message;
        const std::string piece = event->get("text")->as_string();
        // Leaves room for a batch just short of full that takes one more read, plus the bytes held
        // back from before.
        EXPECT_LE(piece.size(), project_term::kBatchBytes + project_term::kReadBytes + relay::kMaxHeldBytes);
        text += piece;
    }
    EXPECT_EQ(text, flood);
    // The extra one allows for a last batch that is only partly full.
    EXPECT_LE(messages.size(), flood.size() / project_term::kBatchBytes + 1);
}

}  // namespace
}  // namespace velmoran::projects::test
