/*
 * Runs the feedback commands: reading and dropping the saved crash text, reading the log tail,
 * sending a report and logging errors from the interface. File and network work goes to the
 * blocking pool, and each coroutine keeps the values its job refers to until the job has ended.
 * Sending takes two jobs in turn, one to gather facts and one to post, and a failure at one step
 * ends it before the next.
 */
#include "commands/feedback.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "account/account.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "base/white_space.h"
#include "commands/account_pages.h"
#include "commands/blocking.h"
#include "log/log.h"

namespace velmoran::commands::feedback {

namespace fs = std::filesystem;
namespace fb = velmoran::feedback;

namespace {

// The whole file, or none when it can't be opened or read.
std::optional<std::string> read_file(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string bytes;
    char buffer[16 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // Bytes already read are dropped with the error, so a cut-off text is not passed on as
        // whole.
        if (n < 0) return std::nullopt;
        if (n == 0) return bytes;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace

boost::asio::awaitable<Result<std::optional<std::string>>> feedback_pending_crash(framework::App& app,
                                                                                 FeedbackFiles& files) {
    const fs::path path = files.pending_crash;
    auto work = [&path]() -> std::optional<std::string> {
        auto text = read_file(path);
        // A missing, unreadable, non-UTF-8 or blank file means no pending crash. Trimming serves
        // only this test: the text goes out with its white space.
        if (!text || !utf8::is_valid(*text) || white_space::trim(*text).empty()) return std::nullopt;
        return text;
    };
    auto pending = on_blocking_pool(app.runtime(), std::move(work));
    auto text = co_await std::move(pending);
    co_return text;
}

boost::asio::awaitable<Result<void>> feedback_forget_crash(framework::App& app, FeedbackFiles& files) {
    const fs::path path = files.pending_crash;
    auto work = [&path] {
        std::error_code ec;
        // The outcome of the removal is ignored, so a file that is already gone counts as
        // forgotten; only a failure of the pool job reaches the caller.
        fs::remove(path, ec);
        return true;
    };
    auto pending = on_blocking_pool(app.runtime(), std::move(work));
    auto removed = co_await std::move(pending);
    if (!removed) co_return tl::make_unexpected(std::move(removed.error()));
    co_return Result<void>{};
}

boost::asio::awaitable<Result<std::string>> feedback_logs(framework::App& app, FeedbackFiles& files) {
    const fs::path folder = files.log_dir;
    auto work = [&folder] { return fb::read_tail(folder, fb::kLogTailBytes); };
    auto pending = on_blocking_pool(app.runtime(), std::move(work));
    auto tail = co_await std::move(pending);
    co_return tail;
}

boost::asio::awaitable<Result<void>> send_report(framework::App& app, const FeedbackFiles& files, Report report,
                                                 std::chrono::milliseconds limit) {
    const fs::path folder = files.log_dir;
    const bool include_logs = report.includeLogs;
    auto gather = [&folder, include_logs] { return fb::report_facts_task(folder, include_logs); };
    auto gathering = on_blocking_pool(app.runtime(), std::move(gather));
    auto facts = co_await std::move(gathering);
    if (!facts) co_return tl::make_unexpected(std::move(facts.error()));
    std::string body = fb::report_body(report, *facts);

    auto request = velmoran::account::authorized_request(account::website(app), "POST", fb::kFeedbackPath);
    if (!request) co_return tl::make_unexpected(std::move(request.error()));
    // The job moves from request and body, so it can run only once and neither may be used
    // afterwards.
    auto post = [&request, &body, limit] { return fb::post_report(std::move(*request), std::move(body), limit); };
    auto posting = on_blocking_pool(app.runtime(), std::move(post));
    auto posted = co_await std::move(posting);
    // Two results are nested: the outer one fails when the pool job does, the inner one is what
    // post_report gave.
    if (!posted) co_return tl::make_unexpected(std::move(posted.error()));
    co_return std::move(*posted);
}

boost::asio::awaitable<Result<void>> feedback_send(framework::App& app, FeedbackFiles& files, Report report) {
    auto sent = co_await send_report(app, files, std::move(report), fb::kSendLimit);
    co_return sent;
}

void feedback_log_error(std::string message) {
    // A view, not a copy: it stays valid because message outlives the log call.
    const std::string_view kept(message.data(), utf8::cut_length(message, fb::kLoggedErrorBytes));
    log::error(fb::kLogTarget, "ui: {}", kept);
}

}  // namespace velmoran::commands::feedback
