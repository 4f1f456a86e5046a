// terminal.h: the threads that serve one terminal besides its output reader: the input writer and the
// exit watcher. The terminal table that uses them is in terminals.h.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/unique_fd.h"
#include "proc/guard.h"
#include "relay/text_channel.h"

namespace velmoran::project_term {

// Between the shell's end and the entry's removal, so the output reader can still deliver the last
// output and the exit event before the terminal disappears from the table.
constexpr auto kExitPause = std::chrono::milliseconds(300);

// A terminal's input channel: chunks of bytes in the order sent. The senders' copies share it; it closes
// when the last copy is gone (when the terminal's entry leaves the table).
using InputSender = relay::TextSender;
using InputReceiver = relay::TextReceiver;
inline std::pair<InputSender, InputReceiver> input_channel() { return relay::text_channel(); }

// Starts the input writer: writes each chunk wholly to `terminal_input`, in order, until the channel
// closes or a write fails; then drops both, so later sends fail.
void start_input_writer(InputReceiver receiver, UniqueFd terminal_input);

// Starts the exit watcher: waits for the shell to end without reaping it, pauses, then calls
// `remove_entry` (which takes the table's lock and removes the terminal if it is still there). Call it
// while the shell is surely unreaped.
void start_exit_watcher(std::shared_ptr<proc_guard::Process> shell, std::function<void()> remove_entry,
                        std::chrono::milliseconds pause = kExitPause);

}  // namespace velmoran::project_term
