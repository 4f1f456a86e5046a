// feedback.h (commands): the pending crash text, the log tail, sending a feedback report, and the
// frontend's own errors written to the log.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <optional>
#include <string>

#include "base/error.h"
#include "commands/command.h"
#include "framework/app.h"
#include "updates/feedback.h"
#include "updates/report.h"

namespace velmoran::commands::feedback {

using velmoran::feedback::FeedbackFiles;
using velmoran::feedback::Report;

// The text of "pending-crash.txt" as it is; none when it is missing, unreadable, not UTF-8 or blank.
boost::asio::awaitable<Result<std::optional<std::string>>> feedback_pending_crash(framework::App& app,
                                                                                 FeedbackFiles& files);
// Deletes "pending-crash.txt"; every failure is ignored.
boost::asio::awaitable<Result<void>> feedback_forget_crash(framework::App& app, FeedbackFiles& files);
// The log tail a report would carry.
boost::asio::awaitable<Result<std::string>> feedback_logs(framework::App& app, FeedbackFiles& files);

// Sends `report` to the account website's feedback route with the signed-in device's token, the whole
// exchange within `limit`. Reads and deletes no crash file.
boost::asio::awaitable<Result<void>> send_report(framework::App& app, const FeedbackFiles& files, Report report,
                                                 std::chrono::milliseconds limit);
boost::asio::awaitable<Result<void>> feedback_send(framework::App& app, FeedbackFiles& files, Report report);

// Logs "ui: " and the message, cut to 2,000 bytes on a character boundary, as an error.
void feedback_log_error(std::string message);

inline constexpr std::array kFeedbackCommands{
    task_command<"feedback_pending_crash", &feedback_pending_crash, "app", "files">(),
    task_command<"feedback_forget_crash", &feedback_forget_crash, "app", "files">(),
    task_command<"feedback_logs", &feedback_logs, "app", "files">(),
    task_command<"feedback_send", &feedback_send, "app", "files", "report">(),
    sync_command<"feedback_log_error", &feedback_log_error, "message">(),
};

}  // namespace velmoran::commands::feedback
