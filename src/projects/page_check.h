// page_check.h: checking that a page loads without errors in a real browser engine. A hidden child
// webview loads a page on this computer with a collector script in the page's own world, which records
// console errors, failed loads, uncaught errors, unhandled rejections and failed fetches; once the page
// has loaded (or the wait is over) and a moment more, the list is read with a page step and the view
// closed. A project page is served for the check by the page server (page_server.h), from a test copy
// when changes are staged; nothing of a check (view, server, copy) outlives it.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "framework/runtime.h"
#include "framework/webviews.h"
#include "json/record.h"
#include "projects/changes.h"
#include "store/store.h"
#include "url/url.h"

namespace velmoran::project_apps {

struct PageCheck {
    std::string url;
    bool loaded = false;
    std::vector<std::string> errors;
    bool operator==(const PageCheck&) const = default;
};

// The waits of one check; shorter ones only in tests.
struct PageCheckLimits {
    std::chrono::milliseconds load = std::chrono::seconds(15);
    // After the load (or the wait for it), so that late errors of the page are recorded.
    std::chrono::milliseconds settle = std::chrono::milliseconds(1500);
    std::chrono::milliseconds step = std::chrono::seconds(15);
};

inline constexpr std::size_t kMaxPageErrors = 40;
inline constexpr std::size_t kMaxPageErrorUnits = 400;  // UTF-16 code units, the entry's prefix included

// http or https on "localhost", "127.0.0.1" or "[::1]" as the address parser writes the host.
bool is_local_address(const url::Url& address);

// The collector, run at the start of every top-frame document of the view, in the page's world (it
// wraps the page's own console.error and fetch).
std::string_view collector_script();

// The entries out of the step's answer: a JSON string holding a JSON array of strings, or the array
// itself; anything else gives none.
std::vector<std::string> parse_error_list(std::string_view answer);

// Loads `address` in a hidden view of window "main" (site data in `data_dir`'s "pagecheck") and gives
// what the page reported.
boost::asio::awaitable<Result<PageCheck>> check_page(framework::WebviewHost& host, framework::Clock& clock,
                                                     std::filesystem::path data_dir, url::Url address,
                                                     PageCheckLimits limits = {});

// What a page check is asked: a page served on this computer (`address`, with `path` relative to it), or
// a page of the project `id` (`path` inside its folder, "index.html" by default), served from a test copy
// with the `staged` changes when there are any.
struct PageCheckRequest {
    std::string id;
    std::optional<std::string> address;
    std::optional<std::string> path;
    std::optional<std::vector<project_changes::Change>> staged;
};

boost::asio::awaitable<Result<PageCheck>> page_check(framework::Runtime& runtime,
                                                     framework::WebviewHost& host,
                                                     std::filesystem::path data_dir, store::Db& db,
                                                     PageCheckRequest request, PageCheckLimits limits = {});

}  // namespace velmoran::project_apps

namespace velmoran::json {

template <>
struct Describe<project_apps::PageCheck> {
    using T = project_apps::PageCheck;
    static constexpr auto record =
        json::record<T>("PageCheck", json::field("url", &T::url), json::field("loaded", &T::loaded),
                        json::field("errors", &T::errors));
};

}  // namespace velmoran::json

namespace velmoran::project_apps {

inline std::string page_result_to_json(const PageCheck& check) {
    return json::to_text(check);
}

}  // namespace velmoran::project_apps
