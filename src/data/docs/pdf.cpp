#include "data/docs/pdf.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>

#include "base/no_sigpipe.h"
#include "data/docs/pdf_answer.h"
#include "data/docs/text.h"
#include "proc/guard.h"

namespace velmoran::data::docs {

namespace {

using Steady = std::chrono::steady_clock;

// The text of a 200 MiB file stays well below this; a helper that writes more is not answering.
constexpr std::size_t kMaxAnswerBytes = std::size_t{1} << 30;
constexpr std::size_t kReadStep = std::size_t{1} << 16;
// How often the end of a helper that already closed its output is looked for: it exits right after.
constexpr auto kExitPoll = std::chrono::milliseconds(1);

std::mutex settings_mutex;
PdfReaderSettings* current_settings = nullptr;  // null: the built-in defaults

PdfReaderSettings built_in_settings() {
    PdfReaderSettings settings;
    settings.helper = proc_guard::executable_folder() + std::string(kPdfHelperName);
    return settings;
}

// Poppler's load error codes (ErrorCodes.h) in our own words.
std::string load_error_text(std::int32_t code) {
    switch (code) {
        case 1:
            return "the file couldn't be opened";
        case 2:
            return "its page catalogue is damaged";
        case 3:
            return "the file is damaged or is not a PDF";
        case 4:
            return "it is password-protected";
        case 8:
            return "it doesn't allow its text to be read";
        case 10:
            return "the file couldn't be read";
        default:
            return fmt::format("the PDF reader failed with code {}", code);
    }
}

int millis_until(Steady::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// Feeds the bytes and collects the answer at once, so neither side waits on a full pipe; false on a
// broken pipe, a read error, an answer too long or the deadline.
bool exchange(UniqueFd input, UniqueFd output, std::string_view bytes, Steady::time_point deadline,
              std::string& answer) {
    ::fcntl(input.get(), F_SETFL, ::fcntl(input.get(), F_GETFL) | O_NONBLOCK);
    ::fcntl(output.get(), F_SETFL, ::fcntl(output.get(), F_GETFL) | O_NONBLOCK);
    if (bytes.empty()) input.reset();
    for (;;) {
        pollfd fds[2] = {{output.get(), POLLIN, 0}, {input ? input.get() : -1, POLLOUT, 0}};
        if (Steady::now() >= deadline) return false;
        int ready = ::poll(fds, 2, millis_until(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return false;
        if (input && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t put = write_without_sigpipe(input.get(), bytes.data(), bytes.size());
            if (put < 0 && errno != EAGAIN && errno != EINTR) return false;  // EPIPE: it stopped reading
            if (put > 0) bytes.remove_prefix(static_cast<std::size_t>(put));
            if (bytes.empty()) input.reset();  // end of file for the helper
        }
        if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) {
            const std::size_t had = answer.size();
            if (had >= kMaxAnswerBytes) return false;
            answer.resize(had + kReadStep);
            ssize_t got = ::read(output.get(), answer.data() + had, kReadStep);
            answer.resize(had + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
            if (got < 0 && errno != EAGAIN && errno != EINTR) return false;
            // The answer is only complete once the input went all the way in.
            if (got == 0) return !input;
        }
    }
}

// Whether the helper ended well before the deadline; it is not reaped here, so the tree kill that
// follows reaches only what it may have left behind.
bool ended_well(proc_guard::Process& process, Steady::time_point deadline) {
    for (;;) {
        if (auto status = process.peek()) return status->success();
        if (Steady::now() >= deadline) return false;
        std::this_thread::sleep_for(kExitPoll);
    }
}

}  // namespace

PdfReaderSettings pdf_reader_settings() {
    std::lock_guard lock(settings_mutex);
    return current_settings ? *current_settings : built_in_settings();
}

void set_pdf_reader_settings(PdfReaderSettings settings) {
    std::lock_guard lock(settings_mutex);
    if (!current_settings)
        current_settings = new PdfReaderSettings(std::move(settings));  // lives as long as the process
    else
        *current_settings = std::move(settings);
}

Result<PdfText> read_pdf_text(std::string_view bytes) {
    return read_pdf_text(bytes, pdf_reader_settings());
}

Result<PdfText> read_pdf_text(std::string_view bytes, const PdfReaderSettings& settings) {
    const auto deadline = Steady::now() + settings.limit;
    proc_guard::Command command;
    command.program = settings.helper.string();
    command.stdin_mode = proc_guard::Stdio::Pipe;
    command.stdout_mode = proc_guard::Stdio::Pipe;
    command.stderr_mode = proc_guard::Stdio::Null;
    auto child = proc_guard::spawn_guarded(std::move(command));
    if (!child)
        return fail("Couldn't read this PDF: its reader couldn't be started ({})", child.error().message);

    std::string answer;
    bool answered =
        exchange(std::move(child->stdin_pipe), std::move(child->stdout_pipe), bytes, deadline, answer);
    bool well = answered && ended_well(*child->process, deadline);
    // Ends it at the limit, and anything it left behind either way; then reaps it.
    proc_guard::kill_process_tree(*child->process);
    if (!well) return fail(std::string(kPdfUnusualFormat));

    auto read = read_pdf_answer(answer);
    if (!read) return fail(std::string(kPdfUnusualFormat));
    if (!read->ok) return fail("Couldn't read this PDF: {}", load_error_text(read->error_code));
    answer.erase(0, read->text_offset);
    return PdfText{std::move(answer), read->pages};
}

std::vector<std::string> tidy_pdf_lines(std::string_view text) {
    std::vector<std::string> pages;
    for (;;) {
        auto feed = text.find('\f');
        pages.push_back(tidy_lines(text.substr(0, feed)));
        if (feed == std::string_view::npos) return pages;
        text.remove_prefix(feed + 1);
    }
}

Result<std::vector<std::string>> pdf_pages(std::string_view bytes) {
    return pdf_pages(bytes, pdf_reader_settings());
}

Result<std::vector<std::string>> pdf_pages(std::string_view bytes, const PdfReaderSettings& settings) {
    auto read = TRY(read_pdf_text(bytes, settings));
    std::vector<std::string> pages = tidy_pdf_lines(read.text);
    if (!pages.empty() && pages.back().empty()) pages.pop_back();
    return pages;
}

}  // namespace velmoran::data::docs
