// github_sign_in.h: connecting GitHub through the user's browser. The browser goes to GitHub's authorize
// page with a PKCE challenge and a fresh state, and comes back to a loopback listener with a code; the
// account website, which holds the OAuth application's secret, exchanges the code for the tokens. The
// tokens go to the credential store, the record to the stored list. One browser sign-in (GitHub's or a
// custom connector's) waits at a time, in the pending sign-in slot of `Connectors`.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "connectors/github.h"
#include "connectors/records.h"
#include "connectors/refresh.h"
#include "oauth/loopback.h"
#include "store/store.h"

namespace velmoran::connectors {

inline constexpr std::string_view kSignInTimedOutText =
    "Connecting GitHub timed out. Start again when you are ready.";
inline constexpr std::string_view kAccessDeniedText = "GitHub access wasn't allowed.";
inline constexpr std::string_view kNotConnectedTitle = "GitHub wasn't connected";
inline constexpr std::string_view kConnectedTitle = "GitHub is connected";
inline constexpr std::string_view kConnectedMessage =
    "Velmoran can now use your GitHub repositories, issues and pull requests.";
inline constexpr std::string_view kGitHubScope = "repo read:org workflow";

// An authorization code GitHub sends back is 1 to this many bytes of letters, digits, "-" and "_".
inline constexpr std::size_t kMaxCodeBytes = 256;

// What one browser request to the listener means for this sign-in (nothing: not its callback).
struct CallbackOutcome {
    enum class Kind { Code, Denied };
    Kind kind = Kind::Code;
    std::string text;  // the code, or the refusal's explanation
};

// True once the sign-in task has been aborted. Checked where a wait that an abort does not unwind (the
// browser's wait, which may end as a failed accept; a job on the blocking pool; the page written to the
// browser) has just ended.
boost::asio::awaitable<bool> sign_in_aborted();

// The browser's request that answered a sign-in, with its connection still open.
using SignInCallback = oauth::BrowserAnswer<CallbackOutcome>;
using CallbackCheck = std::function<std::optional<CallbackOutcome>(std::string_view target)>;
using ReportError = std::function<void(const std::string& message)>;

// Waits for the browser to come back to a sign-in's listener. Gives nothing when the sign-in task was
// aborted, which says nothing, and when the wait failed or `kBrowserDeadline` passed: `report` then
// gets the wait's message or `timed_out`.
boost::asio::awaitable<std::optional<SignInCallback>> wait_for_callback(oauth::Loopback& loopback,
                                                                        CallbackCheck check,
                                                                        framework::Clock& clock,
                                                                        std::string_view timed_out,
                                                                        const ReportError& report);

// Answers the browser with `page`, then gives `report` the message, unless the task was aborted while
// the page was written.
boost::asio::awaitable<void> fail_in_browser(oauth::Connection connection, oauth::ResultPage page,
                                             std::string_view short_name, const ReportError& report,
                                             std::string message);

// "https://{GitHub's host}/login/oauth/authorize?" and the seven pairs of the request, form-encoded.
std::string authorize_url(const GitHubSettings& github, std::string_view state, std::string_view challenge,
                          std::string_view redirect_uri);

// The callback test: path "/callback", no repeated key, exactly the expected state, and a well-formed
// code (which wins over an error) or an error (explained by error_description when there is one).
std::optional<CallbackOutcome> read_callback_query(std::string_view target, std::string_view expected_state);

// What a sign-in needs of the app around it. Every member outlives the sign-in's task.
struct GitHubSignInHost {
    TokenContext context;
    store::Db* db = nullptr;
    // "connector-connected" with the record as built; "connector-connect-error" with the message.
    std::function<void(const Connection& record)> connected;
    std::function<void(const std::string& message)> connect_error;
    // Opens an address in the default browser.
    std::function<Result<void>(const std::string& address)> open_url;
};

// Starts a browser sign-in for connector `id` (only "github" has one) and returns once the browser has
// been asked to open GitHub's page; the rest runs in finish_github_sign_in. An earlier sign-in that is
// waiting ends at once, unless this one fails before its own starts (an unknown id, no account).
boost::asio::awaitable<Result<void>> connect_github(std::shared_ptr<GitHubSignInHost> host, std::string id);

// The completion task: waits for the browser, exchanges the code, reads the GitHub user, saves the
// tokens and the record, answers the browser and tells the frontend. Aborted, it stops at its next wait
// and says nothing more; an abort never falls between saving the tokens and saving the record.
boost::asio::awaitable<void> finish_github_sign_in(std::shared_ptr<GitHubSignInHost> host,
                                                   oauth::Loopback loopback, std::string state,
                                                   std::string verifier);

}  // namespace velmoran::connectors
