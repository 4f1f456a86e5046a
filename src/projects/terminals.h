// terminals.h: interactive shells in a project on a pseudo-terminal, their screen output streamed to
// the frontend and keystrokes written back. At most a few are open; closing one, its project, or the
// app ends every process of the shell's session.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "framework/channel.h"
#include "projects/terminal.h"

namespace velmoran::project_term {

inline constexpr std::size_t kMaxTerminals = 8;
inline constexpr std::uint16_t kMinRows = 2;
inline constexpr std::uint16_t kMaxRows = 500;
inline constexpr std::uint16_t kMinCols = 2;
inline constexpr std::uint16_t kMaxCols = 1'000;
inline constexpr std::size_t kReadBytes = 8'192;
// Output that keeps coming is gathered into one message of up to kBatchBytes, sent at the latest
// kBatchWait after its first piece: a flood reaches the page as a few hundred messages rather than one
// per read. Output read after input was written (a typed key's echo) or after a pause of kQuietGap goes
// at once.
inline constexpr std::size_t kBatchBytes = 32 * 1024;
inline constexpr std::chrono::milliseconds kBatchWait{4};
inline constexpr std::chrono::milliseconds kQuietGap{12};
inline constexpr std::string_view kClosedText = "This terminal was closed.";

struct WindowSize {
    std::uint16_t rows;
    std::uint16_t cols;
};
WindowSize clamp_size(std::uint16_t cols, std::uint16_t rows);

// What the output reader reads: the controlling side of the terminal, and a wake-up that says the
// terminal was released. Closed when the last of the entry and the reader lets go, never under a read.
struct ReaderFds {
    UniqueFd output;
    UniqueFd released;  // an eventfd
    // Set as input is queued for the shell: the output read next (most likely its echo) goes at once.
    std::atomic<bool> typed{false};
};

// Reads `fds.output` until it ends, sending {"kind":"output","text":…} for each batch of whole text
// (see kBatchBytes) and {"kind":"exit"} last. Once `released` is signalled it takes what is still there
// and ends. The start of a character cut off at the end is dropped. Blocks until then.
void reader_loop(ReaderFds& fds, const framework::Channel& events);

struct Terminal {
    std::string project;
    InputSender input;
    std::shared_ptr<ReaderFds> fds;
    std::shared_ptr<proc_guard::Process> shell;
};

// Every open terminal by id. The table is shared with each terminal's exit watcher.
class Terminals {
public:
    Terminals();
    // Whatever is still open goes with the table: no shell outlives the state that owns it.
    ~Terminals();
    Terminals(const Terminals&) = delete;
    Terminals& operator=(const Terminals&) = delete;
    std::size_t open_count() const;

private:
    friend struct Access;
    struct Table {
        // A plain mutex: a failure while it is held must not leave the terminals unclosable.
        std::mutex mutex;
        std::unordered_map<std::string, Terminal> entries;
    };
    std::shared_ptr<Table> table_;
};

// Opens a shell in `folder`; the answer is the terminal's id. `folder` comes from the project's lookup,
// which the caller makes after `check_room`.
Result<void> check_room(const Terminals& terms);
Result<std::string> open_terminal(Terminals& terms, const std::string& project, const std::filesystem::path& folder,
                                  std::uint16_t cols, std::uint16_t rows, framework::Channel events);
Result<void> write_terminal(Terminals& terms, std::string_view id, std::string data);
Result<void> resize_terminal(Terminals& terms, std::string_view id, std::uint16_t cols, std::uint16_t rows);
// Null whether or not the id was known.
void close_terminal(Terminals& terms, std::string_view id);
std::vector<std::string> collect_terminal_ids(const Terminals& terms, std::string_view project);
void close_for_project(Terminals& terms, std::string_view project);
void close_all(Terminals& terms);

// The shell a terminal starts: $SHELL when it is an absolute path to a program, else the user's login
// shell, else /bin/sh.
std::string choose_shell();

}  // namespace velmoran::project_term
