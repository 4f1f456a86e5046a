/*
 * Runs application commands from a shell against a headless host, one at a time with invoke or
 * line by line from the input with batch. Control enters at run, which queues the answers for file
 * dialogs and then picks the verb. Both verbs put a Printer on the host's capture before they call
 * a command, so events and channel messages reach the output while the command still runs, and the
 * reply goes through the same printer. Printed lines are JSON in valid UTF-8; invoke writes a
 * bytes reply as it is. The rest builds the help text and suggests names for a mistyped command.
 */
#include "cli.h"

#include <fmt/format.h>

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <istream>
#include <iterator>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>

#include "base/utf8.h"
#include "commands/table.h"
#include "json/writer.h"
#include "lib/identity.h"
#include "lib/setup.h"

namespace velmoran::cli {

namespace {

using framework::Reply;

// Gives nullopt when the file can't be opened; an empty file gives an empty string, so callers
// test the optional and not the text.
std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The result carries its own quotes, which is why the format strings below put it in without any.
std::string json_string(std::string_view text) {
    std::string out;
    json::write_string(out, text);
    return out;
}

// What the tool prints is read as UTF-8 JSON lines. Bytes that are not UTF-8 (a command name typed with
// them, a reply or an error that echoes them) can only stand inside a JSON string, so writing each
// faulty run as U+FFFD keeps the line's JSON as it was.
std::string as_utf8(std::string text) {
    if (utf8::is_valid(text)) return text;
    return utf8::lossy(text);
}

// One writer for every line, so lines from the command's threads and the reply never interleave.
class Printer {
public:
    // The callback holds this printer's address, so the object must stay where it is until the
    // destructor takes the watch off. The two flags choose which kinds of message are printed; the
    // others are dropped here.
    Printer(std::ostream& out, int out_fd, framework::Capture& capture, bool channels, bool events)
        : out_(out), out_fd_(out_fd), capture_(capture) {
        // The tool only prints what arrives, so nothing is kept: a long answer streams in constant memory.
        capture_.watch(
            [this, channels, events](const framework::CapturedEvent* e, const framework::ChannelMessage* m) {
                // The payload goes in unquoted because it is JSON already, while the name is plain
                // text and has to be quoted.
                if (e && events)
                    line(fmt::format(R"({{"event":{},"payload":{}}})", json_string(e->name), e->payload));
                if (m && channels) channel_line(*m);
            },
            /*keep=*/false);
    }
    // Takes the callback off the capture, which outlives this object and would otherwise keep a
    // pointer to a printer that is gone.
    ~Printer() { capture_.watch(nullptr); }

    void line(std::string text) {
        // The check and any repair happen before the lock is taken, so a long text doesn't hold up
        // other threads' lines.
        const std::string checked = as_utf8(std::move(text));
        std::lock_guard lock(mutex_);
        out_ << checked << '\n';
        out_.flush();
    }
    // {"channel":N,"message":M} written in its parts: a message may be a large piece of an answer,
    // and building the line first would copy it once more. A message sent as checked UTF-8 is not
    // read again.
    void channel_line(const framework::ChannelMessage& m) {
        const std::string& message = m.message;
        const std::string head = fmt::format(R"({{"channel":{},"message":)", m.channel);
        std::string repaired;
        if (!m.checked_utf8 && !utf8::is_valid(message)) repaired = utf8::lossy(message);
        // An empty repaired string means nothing had to be repaired: a faulty message holds at
        // least one bad byte, and that becomes a U+FFFD, so its repaired form is never empty.
        const std::string& body = repaired.empty() ? message : repaired;
        std::lock_guard lock(mutex_);
        // A descriptor of 0 or above is written directly; a negative one means there is only the
        // stream to write to.
        if (out_fd_ >= 0) {
            // What the stream holds goes first; every line flushes it, so mostly nothing.
            out_.flush();
            write_all({std::string_view(head), std::string_view(body), std::string_view("}\n")});
            return;
        }
        out_.write(head.data(), static_cast<std::streamsize>(head.size()));
        out_.write(body.data(), static_cast<std::streamsize>(body.size()));
        out_.write("}\n", 2);
        out_.flush();
    }
    // Writes a bytes reply unchanged, with no newline and no UTF-8 repair, since either would
    // alter the data.
    void raw(const framework::Bytes& bytes) {
        std::lock_guard lock(mutex_);
        out_.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        out_.flush();
    }

private:
    // Writes the parts to the descriptor as one line, in as few writes as it takes. Once a write fails
    // (the reader went away) nothing more is written, as a stream stops after its first failure.
    void write_all(std::initializer_list<std::string_view> parts) {
        if (out_failed_) return;
        // Room for the three parts channel_line passes; a call with more non-empty parts would
        // need a larger array.
        std::array<iovec, 3> vectors{};
        std::size_t count = 0;
        // Empty parts are left out, so each vector has something to write and the loop below moves
        // on with every byte written.
        for (std::string_view part : parts)
            if (!part.empty()) vectors[count++] = {const_cast<char*>(part.data()), part.size()};
        iovec* next = vectors.data();
        while (count > 0) {
            const ssize_t wrote = ::writev(out_fd_, next, static_cast<int>(count));
            if (wrote < 0) {
                // A signal interrupted the call before anything was written, so the same vectors
                // are tried again.
                if (errno == EINTR) continue;
                out_failed_ = true;
                return;
            }
            auto left = static_cast<std::size_t>(wrote);
            // A write may stop anywhere in the line. With a head of 23 bytes and a body of 10, a
            // write of 30 passes the head, leaves 7, and the next write starts 7 bytes into the
            // body with 3 of its bytes to go.
            while (count > 0 && left >= next->iov_len) {
                left -= next->iov_len;
                ++next;
                --count;
            }
            if (count > 0) {
                next->iov_base = static_cast<char*>(next->iov_base) + left;
                next->iov_len -= left;
            }
        }
    }

    std::ostream& out_;
    int out_fd_;
    // Set by the first failed write to the descriptor; only write_all reads and sets it, under the
    // lock channel_line holds.
    bool out_failed_ = false;
    framework::Capture& capture_;
    // Guards the stream and the descriptor together, as both may lead to the same output.
    std::mutex mutex_;
};

struct InvokeArgs {
    std::string name;
    framework::Payload payload;
    framework::Headers headers;
    std::optional<std::string> out_file;
    bool channels = false;
    bool events = false;
};

// Parses invoke's arguments; the error is the line to print before the usage.
Result<InvokeArgs> parse_invoke(std::span<const std::string> args) {
    // The name must come first: args[0] is taken as the command even if it looks like an option.
    if (args.empty()) return fail("invoke needs a command name");
    InvokeArgs parsed;
    parsed.name = args[0];
    bool have_payload = false;
    bool bytes = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes the argument after the option and moves i onto it, so the loop doesn't read it
        // again. It is taken whatever it looks like: "--out --events" names a file "--events".
        auto value = [&]() -> Result<std::string> {
            if (i + 1 >= args.size()) return fail("{} needs a value", a);
            return args[++i];
        };
        if (a == "--channels") {
            parsed.channels = true;
        } else if (a == "--events") {
            parsed.events = true;
        } else if (a == "--out") {
            parsed.out_file = TRY(value());
        } else if (a == "--header") {
            std::string kv = TRY(value());
            auto eq = kv.find('=');
            // Splits at the first "=", so A=b=c gives the name A and the value b=c. An empty value
            // is accepted, an empty name is not.
            if (eq == std::string::npos || eq == 0) return fail("--header takes NAME=VALUE, not {}", kv);
            parsed.headers.add(kv.substr(0, eq), kv.substr(eq + 1));
        } else if (a == "--bytes") {
            std::string path = TRY(value());
            if (have_payload) return fail("give one payload");
            auto body = read_file(path);
            if (!body) return fail("cannot read {}", path);
            parsed.payload = framework::Payload::bytes(framework::Bytes(body->begin(), body->end()));
            have_payload = bytes = true;
        } else if (a.starts_with("--")) {
            return fail("unknown option {}", a);
        } else {
            // JSON text, @FILE and --bytes share this one flag, so any two of them together are
            // refused, in either order.
            if (have_payload) return fail("give one payload");
            if (a.starts_with("@")) {
                auto text = read_file(a.substr(1));
                if (!text) return fail("cannot read {}", a.substr(1));
                parsed.payload = framework::Payload::json_text(std::move(*text));
            } else {
                parsed.payload = framework::Payload::json_text(a);
            }
            have_payload = true;
        }
    }
    // Checked after the loop so that --header may stand before or after --bytes.
    if (parsed.headers.size() > 0 && !bytes) return fail("--header goes with --bytes");
    return parsed;
}

// Runs one command and waits for its reply. A reply in JSON or bytes goes to the output, an error
// to the error stream, and the exit code tells bad usage, a rejected command and a reply apart.
int invoke(std::span<const std::string> args, framework::HeadlessHost& host, Streams io) {
    auto parsed = parse_invoke(args);
    if (!parsed) {
        io.err << "velmoran-cli: " << as_utf8(parsed.error().message) << "\n" << usage();
        return kExitUsage;
    }
    Reply reply;
    {
        // Made before the call so that messages sent while the command runs are seen.
        Printer printer(io.out, io.out_fd, host.capture(), parsed->channels, parsed->events);
        // The name is passed without a move because the suggestions below still need it.
        reply = host.call(parsed->name, std::move(parsed->payload), std::move(parsed->headers)).get();
        // The printer stops watching when it goes: every message sent before the reply is printed by now.
        switch (reply.kind) {
            case Reply::Kind::Json:
                printer.line(reply.text);
                return kExitReplied;
            case Reply::Kind::Error:
                // Leaves only the switch; the error is written after the block, once the printer
                // is gone.
                break;
            case Reply::Kind::Bytes:
                // The --out file is used only for a bytes reply; a JSON reply is printed even when
                // it was given.
                if (!parsed->out_file) {
                    printer.raw(reply.bytes);
                    return kExitReplied;
                }
                std::ofstream file(*parsed->out_file, std::ios::binary | std::ios::trunc);
                file.write(reinterpret_cast<const char*>(reply.bytes.data()),
                           static_cast<std::streamsize>(reply.bytes.size()));
                // One test covers all three steps: a failed open or write leaves the stream in its
                // failed state, and the flush brings out errors held back by buffering.
                if (!file.flush()) {
                    io.err << "velmoran-cli: cannot write " << *parsed->out_file << "\n";
                    return kExitRejected;
                }
                return kExitReplied;
        }
    }
    io.err << as_utf8(reply.text) << "\n";
    // Names are suggested only when the command isn't in the table; an error from a command that
    // exists is left to speak for itself.
    if (auto table = lib::command_table();
        std::none_of(table.begin(), table.end(), [&](const auto& e) { return e.name == parsed->name; })) {
        if (auto near = nearest_names(parsed->name, table); !near.empty()) {
            std::string list;
            for (auto n : near)
                list += fmt::format("{}{}", list.empty() ? "" : ", ", n);
            io.err << "Did you mean " << list << "?\n";
        }
    }
    return kExitRejected;
}

// Edits (insert, delete, replace, swap of neighbours) between two names.
std::size_t distance(std::string_view a, std::string_view b) {
    const std::size_t n = a.size(), m = b.size();
    // Three rows are enough: a swap of neighbours looks back two rows, the other edits one.
    std::vector<std::size_t> before2(m + 1), before(m + 1), row(m + 1);
    for (std::size_t j = 0; j <= m; ++j)
        before[j] = j;
    for (std::size_t i = 1; i <= n; ++i) {
        row[0] = i;
        for (std::size_t j = 1; j <= m; ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            row[j] = std::min({before[j] + 1, row[j - 1] + 1, before[j - 1] + cost});
            // The last two letters are each other's reverse, so one swap covers both. For "ab" and
            // "ba" at i = j = 2 this takes before2[0] + 1 = 1, where the other edits would give 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                row[j] = std::min(row[j], before2[j - 2] + 1);
        }
        // Moves the rows on by one without copying: before becomes before2, row becomes before,
        // and the oldest storage is reused as the next row, which is overwritten in full.
        before2.swap(before);
        before.swap(row);
    }
    return before[m];
}

std::string_view kind_word(commands::Kind kind) {
    return kind == commands::Kind::Sync ? "sync" : "task";
}

std::string argument_text(const commands::Argument& a) {
    using K = commands::Argument::Kind;
    switch (a.kind) {
        case K::Json:
            return std::string(a.key);
        case K::Optional:
            return fmt::format("{}?", a.key);
        case K::Channel:
            return fmt::format("{} (channel)", a.key);
        case K::Raw:
            return "(the request as sent: JSON, or --bytes with --header)";
    }
    return {};
}

std::string reply_line(std::size_t line, const Reply& reply) {
    switch (reply.kind) {
        case Reply::Kind::Json:
            return fmt::format(R"({{"line":{},"reply":{}}})", line, reply.text);
        case Reply::Kind::Bytes:
            return fmt::format(R"({{"line":{},"bytes":{}}})", line, reply.bytes.size());
        case Reply::Kind::Error:
            return fmt::format(R"({{"line":{},"error":{}}})", line, json_string(reply.text));
    }
    return {};
}

// Reads one command per line and gives each a reply line. The exit code doesn't tell whether
// commands failed; their errors stand in the reply lines.
int batch(framework::HeadlessHost& host, Streams io) {
    Printer printer(io.out, io.out_fd, host.capture(), true, true);
    std::mutex mutex;
    std::condition_variable settled;
    std::size_t outstanding = 0;

    std::string text;
    // The number goes up for skipped blank lines too, so it matches the line's place in the input.
    for (std::size_t number = 1; std::getline(io.in, text); ++number) {
        // The carriage return has to go before the test for " &", or the marker would be missed in
        // input with CRLF line ends.
        if (!text.empty() && text.back() == '\r') text.pop_back();
        bool background = text.size() >= 2 && text.ends_with(" &");
        if (background) text.resize(text.size() - 2);
        auto start = text.find_first_not_of(" \t");
        if (start == std::string::npos) continue;
        auto space = text.find_first_of(" \t", start);
        std::string name = text.substr(start, space == std::string::npos ? std::string::npos : space - start);
        // A name alone, or one followed only by blanks, is called with an empty object.
        std::string payload = "{}";
        if (space != std::string::npos) {
            auto rest = text.find_first_not_of(" \t", space);
            if (rest != std::string::npos) payload = text.substr(rest);
        }

        {
            std::lock_guard lock(mutex);
            // Counted before the call, so a reply that arrives at once can't take the count below
            // zero. The lock is let go before the call because the reply callback takes it too.
            ++outstanding;
        }
        // Each line has its own flag, shared with its callback: a background line's callback can
        // outlast this turn of the loop, so it couldn't refer to a local of the loop body.
        auto finished = std::make_shared<bool>(false);
        host.call(std::move(name), framework::Payload::json_text(std::move(payload)), {},
                  [&, number, finished](Reply reply) {
                      // Printed before the flag is set, so a foreground line's reply is out before
                      // the next line is read.
                      printer.line(reply_line(number, reply));
                      std::lock_guard lock(mutex);
                      *finished = true;
                      --outstanding;
                      // Notified with the lock held, so the waiting thread can't return and
                      // destroy the condition variable while this call is still using it.
                      settled.notify_all();
                  });
        if (!background) {
            std::unique_lock lock(mutex);
            settled.wait(lock, [&] { return *finished; });
        }
    }
    std::unique_lock lock(mutex);
    // The callbacks refer to the printer, the mutex and the counter on this stack frame, so the
    // function must not return while one is still to come, even when the input has ended.
    settled.wait(lock, [&] { return outstanding == 0; });
    return kExitReplied;
}

}  // namespace

std::vector<std::string_view> nearest_names(std::string_view name, std::span<const commands::CommandEntry> table) {
    // A name within a third of its length in edits is a slip of the keys; a name that contains what was
    // typed (at least four letters of it) is the word half remembered.
    const std::size_t limit = std::max<std::size_t>(2, name.size() / 3);
    std::vector<std::pair<std::size_t, std::string_view>> near;
    for (const auto& e : table) {
        const std::size_t d = distance(name, e.name);
        // Names that merely contain the typed text rank from limit + 1 up, behind every close
        // spelling, and those with fewer extra letters come first. With 4 letters typed and the
        // limit at 2, a containing name of 9 letters ranks 2 + 1 + 9 - 4 = 8.
        if (d <= limit)
            near.emplace_back(d, e.name);
        else if (name.size() >= 4 && e.name.find(name) != std::string_view::npos)
            near.emplace_back(limit + 1 + e.name.size() - name.size(), e.name);
    }
    // Pairs sort by rank and then by name, so equal ranks come out in alphabetical order.
    std::sort(near.begin(), near.end());
    constexpr std::size_t kShown = 5;
    std::vector<std::string_view> out;
    for (std::size_t i = 0; i < near.size() && i < kShown; ++i)
        out.push_back(near[i].second);
    return out;
}

// A given flag decides alone and must match a flavour exactly; the environment's value is looked
// at only when flag is null.
Result<std::string_view> flavour_identifier(const std::string* flag, const char* environment) {
    if (!flag) return lib::identifier_for_flavour(environment);
    if (*flag == "dev") return lib::kDevAppIdentifier;
    if (*flag == "test") return lib::kTestAppIdentifier;
    if (*flag == "release") return lib::kBuiltinAppIdentifier;
    return fail("--flavour takes dev, test or release, not {}", as_utf8(*flag));
}

std::string help(std::span<const commands::CommandEntry> table) {
    // Pointers are sorted because the table comes as a read-only span; they are used only within
    // this call.
    std::vector<const commands::CommandEntry*> sorted;
    for (const auto& e : table)
        sorted.push_back(&e);
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });
    // The longest name sets the column, so the kinds line up below each other whatever commands
    // the table holds.
    std::size_t width = 0;
    for (auto* e : sorted)
        width = std::max(width, e->name.size());
    std::string out = usage();
    out += "\n"
           "Before the verb, --flavour dev|test|release opens that flavour's data folder, as the app does;\n"
           "without it VELMORAN_FLAVOUR decides (dev, test, anything else the released one).\n"
           "\n";
    out += fmt::format("Commands ({}): name, kind (sync: answered at once; task: runs on its own), "
                       "arguments (? optional)\n",
                       sorted.size());
    for (auto* e : sorted) {
        std::string args;
        for (const auto& a : e->arguments)
            args += fmt::format("{}{}", args.empty() ? "" : ", ", argument_text(a));
        std::string line = fmt::format("  {:<{}}  {}  {}", e->name, width, kind_word(e->kind), args);
        // A command without arguments would leave the two blanks of the column gap at the end of
        // its line.
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        out += line + "\n";
    }
    return out;
}

// Ends with a newline, so callers write it as it is and help can add its own sections below.
std::string usage() {
    return "usage: velmoran-cli invoke NAME [JSON | @FILE | --bytes FILE [--header "
           "K=V]...] [--out FILE] "
           "[--channels] [--events]\n"
           "       velmoran-cli --dialog-answer PATH [--dialog-answer PATH]... invoke ...   (answers for the "
           "file dialogs, in order)\n"
           "       velmoran-cli batch   (reads \"NAME JSON\" lines; a line ending in \" &\" is not waited "
           "for)\n"
           "       velmoran-cli read FILE [--passages]   (a document's pages, tables and unit as JSON; needs "
           "no "
           "data folder)\n"
           "       velmoran-cli read FILE --sheets   (a table file's sheets of cells as JSON)\n"
           "       velmoran-cli read FILE --text-form   (a workbook as the text a chat attachment gives)\n"
           "       velmoran-cli --help   (this, the options and every command with its arguments)\n";
}

// Dialog answers are taken from the front first, so --dialog-answer has to come before the verb;
// after invoke it would be read as one of that verb's own arguments.
int run(std::span<const std::string> args, framework::HeadlessHost& host, Streams io) {
    // Each answer is given to the next file dialog the command opens, in order, so that the commands
    // that ask the user for a folder work from a shell; a dialog beyond them is closed without a choice.
    host.dialogs().close_unanswered(true);
    while (!args.empty() && args[0] == "--dialog-answer") {
        if (args.size() < 2) {
            io.err << "velmoran-cli: --dialog-answer needs a value\n" << usage();
            return kExitUsage;
        }
        host.dialogs().queue_answer(std::vector<std::filesystem::path>{args[1]});
        // Drops the option and its value, so the loop ends with the verb in args[0], or with
        // nothing left, which falls through to the usage.
        args = args.subspan(2);
    }
    if (!args.empty() && args[0] == "invoke") return invoke(args.subspan(1), host, io);
    // Batch takes its commands from the input, so any further argument is a usage error.
    if (args.size() == 1 && args[0] == "batch") return batch(host, io);
    io.err << usage();
    return kExitUsage;
}

}  // namespace velmoran::cli
