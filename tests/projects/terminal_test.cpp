#include "projects/terminal.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>

#include "support/files.h"

namespace velmoran::project_term {
namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = 20s;

// A stand-in for the terminal table: one entry per terminal, holding the sending end.
struct Table {
    std::mutex mutex;
    std::map<std::string, InputSender> entries;

    // As the terminal write command does it.
    bool write(const std::string& id, std::string data) {
        std::lock_guard lock(mutex);
        auto it = entries.find(id);
        return it != entries.end() && it->second.send(std::move(data));
    }
};

struct Shell {
    std::shared_ptr<proc_guard::Process> process;
    UniqueFd input;   // what the input writer writes to
    UniqueFd output;  // what the shell prints
};

Shell start_shell() {
    proc_guard::Command command;
    command.program = "/bin/sh";
    command.stdin_mode = proc_guard::Stdio::Pipe;
    command.stdout_mode = proc_guard::Stdio::Pipe;
    auto child = proc_guard::spawn(command);
    EXPECT_TRUE(child.has_value());
    return {child->process, std::move(child->stdin_pipe), std::move(child->stdout_pipe)};
}

TEST(TerminalThreads, InputArrivesInOrderAndTheEntryGoesAfterTheShellEnds) {
    Shell shell = start_shell();
    Table table;
    auto [sender, receiver] = input_channel();
    start_input_writer(std::move(receiver), std::move(shell.input));
    table.entries.emplace("t1", sender);

    std::promise<bool> removed;
    auto shell_process = shell.process;
    start_exit_watcher(
        shell.process,
        [&] {
            std::lock_guard lock(table.mutex);
            bool ended = shell_process->try_wait().has_value();
            table.entries.erase("t1");
            removed.set_value(ended);
        },
        10ms);
    sender = InputSender();  // the table's entry holds the only sending end now

    // Sent much faster than the shell reads: the channel keeps them queued and in order.
    std::string expected;
    for (int i = 0; i < 500; ++i) {
        ASSERT_TRUE(table.write("t1", "echo line-" + std::to_string(i) + "\n"));
        expected += "line-" + std::to_string(i) + "\n";
    }
    ASSERT_TRUE(table.write("t1", "exit\n"));
    EXPECT_EQ(test::read_all(shell.output.get()), expected);

    auto done = removed.get_future();
    ASSERT_EQ(done.wait_for(kPatience), std::future_status::ready);
    EXPECT_TRUE(done.get()) << "the entry is removed only after the shell has ended";
    EXPECT_FALSE(table.write("t1", "echo late\n")) << "This terminal was closed.";
}

TEST(TerminalThreads, TheWriterStopsWhenTheShellIsGoneAndLaterSendsFail) {
    Shell shell = start_shell();
    auto [sender, receiver] = input_channel();
    start_input_writer(std::move(receiver), std::move(shell.input));
    ASSERT_TRUE(sender.send("exit 0\n"));
    shell.process->wait();

    // The write after the shell's end fails (EPIPE, not a SIGPIPE that ends this process); the
    // writer stops and drops its end, and from then on every send is refused.
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (sender.send("echo nobody\n") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(sender.send("echo nobody\n"));
}

TEST(TerminalThreads, WhenTheEntryLeavesTheWriterEndsAndClosesTheShellsInput) {
    Shell shell = start_shell();
    auto [sender, receiver] = input_channel();
    start_input_writer(std::move(receiver), std::move(shell.input));
    std::promise<void> watcher_done;
    start_exit_watcher(
        shell.process, [&] { watcher_done.set_value(); }, 0ms);
    ASSERT_TRUE(sender.send("echo before\n"));

    // The shell reads EOF only once the writer has let go of its input, and then exits by itself.
    sender = InputSender();
    EXPECT_EQ(test::read_all(shell.output.get()), "before\n");
    EXPECT_EQ(watcher_done.get_future().wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(shell.process->wait(), (proc_guard::ExitStatus{0, 0}));
}

TEST(InputChannel, KeepsChunksWhenTheLastSenderLeavesEarly) {
    auto [sender, receiver] = input_channel();
    InputSender copy = sender;
    EXPECT_TRUE(sender.send("a"));
    EXPECT_TRUE(copy.send("b"));
    sender = InputSender();
    copy = InputSender();
    EXPECT_EQ(receiver.receive(), "a");
    EXPECT_EQ(receiver.receive(), "b");
    EXPECT_EQ(receiver.receive(), std::nullopt) << "closed once every sender is gone";
}

}  // namespace
}  // namespace velmoran::project_term
