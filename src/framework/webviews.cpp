/*
 * Turns the callback operations of a webview host into coroutines, and supplies the host used when
 * there is no window. Each coroutine makes a one-shot channel, gives the sending end to the host
 * inside a completion and suspends on the receiving end. A completion dropped uncalled shows up as
 * an empty receive, which becomes the window-closing error, or no view for a lookup by label. Held
 * navigations are settled separately, through a state shared by the copies of their answer.
 */
#include "framework/webviews.h"

#include <fmt/format.h>

#include <atomic>

#include "base/one_shot.h"

namespace velmoran::framework {

namespace asio = boost::asio;

std::string label_in_use_text(std::string_view label) {
    return fmt::format("A webview named {} is open already.", label);
}

struct NavigationAnswer::State {
    std::atomic<bool> answered{false};
    std::function<void(bool)> decide;

    // Runs on whichever thread lets go of the last copy, so the callback must bear being called
    // from there.
    ~State() {
        if (!answered.exchange(true) && decide) decide(false);
    }
};

NavigationAnswer::NavigationAnswer(std::function<void(bool allowed)> decide)
    : state_(std::make_shared<State>()) {
    state_->decide = std::move(decide);
}

void NavigationAnswer::operator()(bool allowed) const {
    // exchange returns the old flag, so of two racing calls just one reads false and goes on to
    // decide; the destructor then finds the flag set and stays quiet. A default-made answer has no
    // state and does nothing.
    if (!state_ || state_->answered.exchange(true)) return;
    if (state_->decide) state_->decide(allowed);
}

namespace {

class HeadlessWebviews final : public WebviewHost {
public:
    void create(WebviewSpec, Done<Webview> done) override { done(fail(std::string(kMainWindowMissing))); }
    // No view is ever made here, so every handle names one that is gone.
    void navigate(const Webview&, std::string, Done<void> done) override { done(closed()); }
    void current_url(const Webview&, Done<std::string> done) override { done(closed()); }
    void find(std::string, std::function<void(std::optional<Webview>)> done) override { done(std::nullopt); }
    void set_bounds(const Webview&, WebviewBounds, Done<void> done) override { done(closed()); }
    void set_visible(const Webview&, bool, Done<void> done) override { done(closed()); }
    void close(const Webview&, Done<void> done) override { done(closed()); }
    // The refusal is the return value and the callback is dropped uncalled, so a caller has to
    // check the result before waiting for an answer.
    Result<StepCancel> evaluate(const Webview&, std::string, const ScriptWorld&,
                                std::function<void(Result<std::string>)>) override {
        return closed();
    }

private:
    static tl::unexpected<Error> closed() { return fail(std::string(kWebviewClosed)); }
};

// The completions are made outside the coroutines: g++ 12 has destroyed a lambda's captures twice
// when the lambda was made inside one.
template <class T>
Done<T> into(OneShotSender<Result<T>> sender) {
    // Captured by copy because std::function accepts only copyable callables.
    return [sender](Result<T> r) { sender.send(std::move(r)); };
}

std::function<void(std::optional<Webview>)> found_into(OneShotSender<std::optional<Webview>> sender) {
    return [sender](std::optional<Webview> v) { sender.send(std::move(v)); };
}

template <class T>
asio::awaitable<Result<T>> answer_of(OneShotReceiver<Result<T>> receiver) {
    auto answer = co_await receiver.receive();
    if (!answer) co_return fail(std::string(kWindowClosing));
    co_return std::move(*answer);
}

}  // namespace

// A host without a window has no view to give input to.
Result<StepCancel> WebviewHost::give_input(const Webview&, ViewInput, std::function<void(Result<void>)>) {
    return fail(std::string(kWebviewClosed));
}

std::shared_ptr<WebviewHost> headless_webviews() {
    static const auto host = std::make_shared<HeadlessWebviews>();
    return host;
}

// An awaitable's body starts only when it is awaited, and the host is held by reference, so the
// host must live at least until then.
asio::awaitable<Result<Webview>> create_webview(WebviewHost& host, WebviewSpec spec) {
    auto [sender, receiver] = one_shot<Result<Webview>>();
    // The sender is moved into the completion, not kept in this frame, so that a host dropping the
    // completion can end the wait below.
    host.create(std::move(spec), into<Webview>(std::move(sender)));
    co_return co_await answer_of(std::move(receiver));
}

// The handle is taken by value, so the reference given to the host stays valid in this frame until
// the answer arrives.
asio::awaitable<Result<void>> navigate(Webview view, std::string url) {
    auto [sender, receiver] = one_shot<Result<void>>();
    view.host().navigate(view, std::move(url), into<void>(std::move(sender)));
    co_return co_await answer_of(std::move(receiver));
}

asio::awaitable<Result<std::string>> current_url(Webview view) {
    auto [sender, receiver] = one_shot<Result<std::string>>();
    view.host().current_url(view, into<std::string>(std::move(sender)));
    co_return co_await answer_of(std::move(receiver));
}

asio::awaitable<std::optional<Webview>> find_webview(WebviewHost& host, std::string label) {
    auto [sender, receiver] = one_shot<std::optional<Webview>>();
    host.find(std::move(label), found_into(std::move(sender)));
    auto found = co_await receiver.receive();
    // The outer optional is empty when the completion was dropped, the inner one when no view has
    // the label; both come out as nullopt, so callers can't tell them apart.
    co_return found ? std::move(*found) : std::nullopt;
}

asio::awaitable<Result<void>> set_bounds(Webview view, WebviewBounds bounds) {
    auto [sender, receiver] = one_shot<Result<void>>();
    view.host().set_bounds(view, bounds, into<void>(std::move(sender)));
    co_return co_await answer_of(std::move(receiver));
}

asio::awaitable<Result<void>> set_visible(Webview view, bool visible) {
    auto [sender, receiver] = one_shot<Result<void>>();
    view.host().set_visible(view, visible, into<void>(std::move(sender)));
    co_return co_await answer_of(std::move(receiver));
}

asio::awaitable<Result<void>> close_webview(Webview view) {
    auto [sender, receiver] = one_shot<Result<void>>();
    view.host().close(view, into<void>(std::move(sender)));
    co_return co_await answer_of(std::move(receiver));
}

}  // namespace velmoran::framework
