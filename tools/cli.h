// cli.h: velmoran-cli, the core without a window, driven from a shell:
//
//   velmoran-cli [--flavour dev|test|release] VERB ...   (the flavour's data folder, as the app opens it)
//   velmoran-cli --help                   (the verbs and every registered command, on standard output)
//   velmoran-cli read FILE [--passages]   (a document's pages, tables and unit as JSON)
//   velmoran-cli invoke NAME [JSON | @FILE | --bytes FILE [--header K=V]...] [--out FILE] [--channels]
//   [--events] velmoran-cli batch        (calls from standard input, one "NAME JSON" a line; " &" at the end:
//   don't wait)
//
// invoke prints the reply's JSON on standard output and exits 0 (a binary reply goes to --out, or to
// standard output), or prints the rejection on standard error and exits 1. --channels prints every channel
// message as {"channel":N,"message":...} and --events every event as {"event":NAME,"payload":...}, each
// on its own line, before the reply they came before. batch prints every reply as {"line":N,"reply":...},
// {"line":N,"error":"..."} or {"line":N,"bytes":LENGTH}, beside the channel and event lines, and exits
// after the last reply.
#pragma once
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command.h"
#include "framework/headless.h"

namespace velmoran::cli {

struct Streams {
    std::istream& in;
    std::ostream& out;
    std::ostream& err;
    // The descriptor under `out`, when it is one (the tool's standard output): a channel's line then
    // goes out in one write, however large its message.
    int out_fd = -1;
};

inline constexpr int kExitReplied = 0;
inline constexpr int kExitRejected = 1;
inline constexpr int kExitUsage = 2;

std::string usage();

// The usage, then each command of `table` by name with its kind and the arguments it reads ("?" after
// an optional one). Written from the table itself, so it lists exactly the commands that are registered.
std::string help(std::span<const commands::CommandEntry> table);

// The names in `table` nearest to an unknown `name`, nearest first; empty when none is near.
std::vector<std::string_view> nearest_names(std::string_view name, std::span<const commands::CommandEntry> table);

// The identifier a run of the tool opens: `--flavour` as given ("dev", "test" or "release"), else the
// app's own rule for VELMORAN_FLAVOUR. An unknown flavour is an error.
Result<std::string_view> flavour_identifier(const std::string* flag, const char* environment);

// `read FILE [--passages]`: needs no data folder and takes no lock, so main runs it before either.
int read_document(std::span<const std::string> args, Streams io);

// Runs the tool's arguments (without the program name) on a host whose commands are set up.
int run(std::span<const std::string> args, framework::HeadlessHost& host, Streams io);

}  // namespace velmoran::cli
