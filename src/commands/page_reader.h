// page_reader.h (commands): reading the web through the hidden page reader. `rendered_page` loads an
// address, lets its scripts run, scrolls through it (content loaded on scrolling included) and answers
// its plain text; `search_engine_page` answers a results page's results; `rendered_page_stop` asks the
// running and waiting readings to give up. One reading works in the reader at a time, under
// PageReaderLock; each checks the address it loads and the one it ends on.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async_mutex.h"
#include "base/error.h"
#include "browser/agent.h"
#include "commands/command.h"
#include "framework/app.h"
#include "json/value.h"
#include "web/address.h"

namespace velmoran::commands::browser {

using velmoran::browser::Page;
using velmoran::browser::SettleSettings;

// One reading in the reader at a time; the others wait in the order they asked. Made at start-up.
class PageReaderLock final : public AsyncMutex {};

// How many stops were asked for since the process started; a reading remembers it before it waits for
// the lock and gives up at its next check once it has changed. Never reset.
class ReaderStopCounter {
public:
    std::uint64_t value() const { return count_.load(std::memory_order_seq_cst); }
    void add() { count_.fetch_add(1, std::memory_order_seq_cst); }

private:
    std::atomic<std::uint64_t> count_{0};
};
ReaderStopCounter& reader_stops();

inline constexpr std::string_view kStopped = "stopped";

// The scroll phase: at most this many scrolls, none begun after this long.
inline constexpr int kMaxScrolls = 30;
inline constexpr std::chrono::milliseconds kScrollTime = std::chrono::seconds(6);
inline constexpr std::chrono::milliseconds kScrollPause = std::chrono::milliseconds(250);
// A reading shorter than this many characters (or no results) is taken once more after kSecondLook.
inline constexpr std::size_t kShortText = 200;
inline constexpr std::chrono::milliseconds kSecondLook = std::chrono::milliseconds(1500);

// The reader as a reading uses it: the window's in the app, a scripted page in the tests.
class Reader {
public:
    virtual ~Reader() = default;
    // The reader's page, made when it is missing.
    virtual boost::asio::awaitable<Result<Page*>> page() = 0;
    virtual web::Resolver& resolver() = 0;
    virtual framework::Clock& clock() = 0;
    virtual SettleSettings settle_settings() = 0;
};

// Parses the address ("Not a web address: {address}", the text as given), checks it (the refusal's
// sentence), gets the reader, loads the address there and waits for it to settle (however that ends).
boost::asio::awaitable<Result<Page*>> open_reader(Reader& reader, std::string address);
// Checks the address the reader shows now; a refused one sends the reader to about:blank and fails
// with the refusal's sentence.
boost::asio::awaitable<Result<void>> recheck_reader(Page& page, web::Resolver& resolver);

// The readings on any reader, lock and stops included (the commands below run them on the app's).
boost::asio::awaitable<Result<json::Value>> read_rendered(Reader& reader, PageReaderLock& lock,
                                                          std::string url, std::uint32_t max_chars);
boost::asio::awaitable<Result<json::Value>> read_results(Reader& reader, PageReaderLock& lock,
                                                         std::string url);

// The settle settings the app manages, the defaults when it manages none.
SettleSettings app_settle_settings(framework::App& app);
// The resolver of the app's address checks: the web fetch's, or the system's when there is none.
std::shared_ptr<web::Resolver> address_resolver(framework::App& app);

// The app's reader: the window's "search" view, the web fetch's resolver, the app's clock, and the
// settle settings the app manages (the defaults when it manages none).
boost::asio::awaitable<Result<framework::Webview>> open_reader(framework::App& app, std::string address);
boost::asio::awaitable<Result<void>> recheck_reader(framework::App& app, framework::Webview reader);

boost::asio::awaitable<Result<json::Value>> rendered_page(framework::App& app, PageReaderLock& lock,
                                                          std::string url, std::uint32_t maxChars);
boost::asio::awaitable<Result<json::Value>> search_engine_page(framework::App& app, PageReaderLock& lock,
                                                               std::string url);
void rendered_page_stop();

inline constexpr std::array kPageReaderCommands{
    task_command<"rendered_page", &rendered_page, "app", "lock", "url", "maxChars">(),
    task_command<"search_engine_page", &search_engine_page, "app", "lock", "url">(),
    sync_command<"rendered_page_stop", &rendered_page_stop>(),
};

}  // namespace velmoran::commands::browser
