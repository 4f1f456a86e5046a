/*
 * Turns the framework's callback-style dialogs into awaitable calls. Each public function sets the
 * request's kind and awaits show, which hands the dialog a one-shot sender and suspends on the
 * matching receiver. The folder and save functions then reduce the answered list to its first
 * path.
 */
#include "commands/dialogs.h"

#include <functional>
#include <memory>

#include "base/one_shot.h"

namespace velmoran::commands {

namespace asio = boost::asio;
using framework::DialogAnswer;
using framework::DialogKind;
using framework::DialogRequest;

namespace {

// Every copy of the completion dropped unsent (the dialog could not be shown) is a cancel.
std::function<void(DialogAnswer)> answer_into(OneShotSender<DialogAnswer> sender) {
    // std::function needs a copyable callable, so the sender is captured by value.
    return [sender](DialogAnswer answer) { sender.send(std::move(answer)); };
}

asio::awaitable<DialogAnswer> show(framework::App& app, DialogRequest request) {
    auto [sender, receiver] = one_shot<DialogAnswer>();
    app.dialogs().show(std::move(request), answer_into(std::move(sender)));
    auto answer = co_await receiver.receive();
    // No value here means that no answer was sent; the empty DialogAnswer then reads as a cancel.
    co_return answer ? std::move(*answer) : DialogAnswer();
}

std::optional<std::filesystem::path> first_path(DialogAnswer answer) {
    // An answered but empty list counts as a cancel too, since front() on an empty vector is
    // undefined.
    if (!answer || answer->empty()) return std::nullopt;
    return std::move(answer->front());
}

}  // namespace

asio::awaitable<std::optional<std::vector<std::filesystem::path>>> pick_files_dialog(framework::App& app,
                                                                                     DialogRequest request) {
    // Overwrites whatever kind the caller set.
    request.kind = DialogKind::OpenFiles;
    co_return co_await show(app, std::move(request));
}

asio::awaitable<std::optional<std::filesystem::path>> pick_folder_dialog(framework::App& app,
                                                                         DialogRequest request) {
    request.kind = DialogKind::Folder;
    co_return first_path(co_await show(app, std::move(request)));
}

asio::awaitable<std::optional<std::filesystem::path>> save_file_dialog(framework::App& app,
                                                                       DialogRequest request) {
    request.kind = DialogKind::Save;
    co_return first_path(co_await show(app, std::move(request)));
}

}  // namespace velmoran::commands
