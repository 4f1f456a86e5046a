// reader.h: the hidden page reader, the child webview "search" in which the assistant loads pages it
// only reads. It is drawn off-screen at a desktop size (so pages lay out, animate and load lazy content
// as on a screen), sends every connection through the gate (loopback included), and never waits for
// a person: its dialogs are answered at once, and file choosers, printing, permissions and downloads
// are refused.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <string_view>

#include <filesystem>

#include "base/error.h"
#include "framework/webviews.h"

namespace velmoran::gate {
class Gate;
}

namespace velmoran::browser {

inline constexpr std::string_view kReaderLabel = "search";
// Under the application data folder: the reader's cookies, cache and storage, its own profile.
inline constexpr std::string_view kReaderFolder = "search";
inline constexpr framework::WebviewBounds kReaderBounds{-6000, -6000, 1280, 900};

inline constexpr std::string_view kNoReaderProxy =
    "Reading pages built with JavaScript isn't available: the page reader's proxy couldn't start.";
inline constexpr std::string_view kReaderStartFailed = "Couldn't start web search: ";

// The reader's new-window rule: every request is refused, and nothing else happens.
void reader_new_window(std::string_view url);

// The reader, made on first use in `host` with its profile under the application data folder (the
// callers hold the page-reader lock, so it is never made twice). Fails with "The main window is
// missing" without a window, kNoReaderProxy when the gate (none: no gate) could not start, and
// kReaderStartFailed and the host's text when the view can't be made.
boost::asio::awaitable<Result<framework::Webview>> reader_webview(framework::WebviewHost& host,
                                                                  std::filesystem::path data_dir,
                                                                  gate::Gate* gate);

}  // namespace velmoran::browser
