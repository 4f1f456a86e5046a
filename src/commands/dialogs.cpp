#include "commands/dialogs.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>

#include "base/once.h"

namespace velmoran::commands {

namespace asio = boost::asio;
using framework::DialogAnswer;
using framework::DialogKind;
using framework::DialogRequest;

namespace {

// The sending half of a one-shot channel: the first answer resumes the waiting task on its own
// executor; if every copy of the completion is dropped unsent, the task gets none.
template <class Handler>
class OneShot {
public:
    explicit OneShot(Handler handler) : complete_(std::move(handler)) {}
    ~OneShot() { send(std::nullopt); }
    void send(DialogAnswer answer) { complete_(std::move(answer)); }

private:
    PostOnce<Handler> complete_;
};

asio::awaitable<DialogAnswer> show(framework::App& app, DialogRequest request) {
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(DialogAnswer)>(
        [&app](auto handler, DialogRequest r) {
            auto sender = std::make_shared<OneShot<decltype(handler)>>(std::move(handler));
            app.dialogs().show(std::move(r),
                               [sender](DialogAnswer answer) { sender->send(std::move(answer)); });
        },
        asio::use_awaitable, std::move(request));
}

std::optional<std::filesystem::path> first_path(DialogAnswer answer) {
    if (!answer || answer->empty()) return std::nullopt;
    return std::move(answer->front());
}

}  // namespace

asio::awaitable<std::optional<std::vector<std::filesystem::path>>> pick_files_dialog(framework::App& app,
                                                                                     DialogRequest request) {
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
