#include "browser/reader.h"

#include <string>
#include <utility>

#include "browser/navigation.h"
#include "gate/gate.h"

namespace velmoran::browser {

namespace asio = boost::asio;

void reader_new_window(std::string_view) {}

namespace {

framework::WebviewSpec reader_spec(const std::filesystem::path& data_dir, const url::Url& proxy) {
    framework::WebviewSpec spec;
    spec.label = std::string(kReaderLabel);
    spec.url = "about:blank";
    spec.data_folder = data_dir / kReaderFolder;
    // An off-screen window of its own at a desktop size: a view placed outside the window would never be
    // drawn, and its pages would be throttled (lazy content never loads).
    spec.placement.offscreen = true;
    spec.placement.bounds = kReaderBounds;
    spec.navigation_filter = allow_navigation;
    spec.on_new_window = reader_new_window;
    // No ignore list: 127.0.0.1, localhost and [::1] pass the gate too, which refuses them.
    spec.proxy.mode = framework::WebviewProxy::Mode::Custom;
    spec.proxy.address = proxy.href();
    spec.unattended = true;
    return spec;
}

}  // namespace

asio::awaitable<Result<framework::Webview>> reader_webview(framework::WebviewHost& host,
                                                           std::filesystem::path data_dir, gate::Gate* gate) {
    if (auto found = co_await framework::find_webview(host, std::string(kReaderLabel)))
        co_return std::move(*found);
    // The host without a window makes no view; it says so before the gate is started for nothing.
    if (&host == framework::headless_webviews().get())
        co_return fail(std::string(framework::kMainWindowMissing));
    auto proxy = gate ? gate->proxy_url() : std::nullopt;
    if (!proxy) co_return fail(std::string(kNoReaderProxy));
    framework::WebviewSpec spec = reader_spec(data_dir, *proxy);
    auto view = co_await framework::create_webview(host, std::move(spec));
    if (!view) {
        if (view.error().message == framework::kMainWindowMissing) co_return tl::unexpected(view.error());
        co_return fail(std::string(kReaderStartFailed) + view.error().message);
    }
    co_return std::move(*view);
}

}  // namespace velmoran::browser
