/*
 * Finds out how this copy was installed, looks for a newer Linux package and installs one through
 * the system's package manager. Detection asks a set of replaceable probes, and the resulting kind
 * then selects the download in the record and the manager to run. The check derives the record's
 * address from the updater endpoint, fetches it, tests where its download points and compares
 * versions by semantic-version precedence. The install step takes a package path already on disk,
 * runs the manager under pkexec and turns its exit status into a sentence for the user.
 */
#include "updates/package.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "base/utf8.h"
#include "base/white_space.h"
#include "proc/capture.h"
#include "proc/guard.h"

namespace velmoran::package {

namespace fs = std::filesystem;

std::string_view kind_name(BundleKind kind) {
    switch (kind) {
        case BundleKind::AppImage:
            return "appimage";
        case BundleKind::Deb:
            return "deb";
        case BundleKind::Rpm:
            return "rpm";
        case BundleKind::Other:
            break;
    }
    return "other";
}

// ---------------------------------------------------------------------------------------------------
// The kind of copy

namespace {

// Runs a query program with no input and its output thrown away; true when it ends with code 0.
bool query_succeeds(std::string program, std::vector<std::string> args) {
    // Blocks until the program exits. A program that can't be started counts as "no", the same as
    // a nonzero exit code.
    proc_guard::Command command;
    command.program = std::move(program);
    command.args = std::move(args);
    command.stdin_mode = proc_guard::Stdio::Null;
    command.stdout_mode = proc_guard::Stdio::Null;
    command.stderr_mode = proc_guard::Stdio::Null;
    auto child = proc_guard::spawn(std::move(command));
    if (!child) return false;
    return child->process->wait().success();
}

}  // namespace

// The probes are plain function objects, so detect_bundle_kind can be run with others in their
// place, or with some left empty.
KindProbes system_probes() {
    KindProbes probes;
    probes.appimage_variable = []() -> std::optional<std::string> {
        // An unset variable gives nullopt, but one set to nothing comes through as an empty
        // string, which detect_bundle_kind rejects itself.
        const char* value = std::getenv("APPIMAGE");
        if (!value) return std::nullopt;
        return std::string(value);
    };
    probes.executable = []() -> std::optional<fs::path> {
        std::error_code ec;
        // The link is resolved to the real path, as that is the form in which the package
        // databases list their files.
        fs::path exe = fs::canonical("/proc/self/exe", ec);
        if (ec) return std::nullopt;
        return exe;
    };
    probes.dpkg_owns = [](const fs::path& file) {
        return query_succeeds("/usr/bin/dpkg-query", {"-S", file.string()});
    };
    probes.rpm_owns = [](const fs::path& file) {
        // rpm lives in /usr/bin on every distribution that has it; a PATH lookup could run anything.
        std::error_code ec;
        if (!fs::is_regular_file("/usr/bin/rpm", ec)) return false;
        return query_succeeds("/usr/bin/rpm", {"-qf", file.string()});
    };
    return probes;
}

// The order decides the answer. An AppImage variable counts if it names an existing file; a stale
// one falls through to the package queries. dpkg is asked before rpm, so a file that both claim is
// taken as Deb. Without an executable path there is nothing to ask about, and the kind is Other.
BundleKind detect_bundle_kind(const KindProbes& probes) {
    if (probes.appimage_variable) {
        if (auto image = probes.appimage_variable(); image && !image->empty()) {
            std::error_code ec;
            if (fs::is_regular_file(*image, ec)) return BundleKind::AppImage;
        }
    }
    auto exe = probes.executable ? probes.executable() : std::nullopt;
    if (!exe) return BundleKind::Other;
    if (probes.dpkg_owns && probes.dpkg_owns(*exe)) return BundleKind::Deb;
    if (probes.rpm_owns && probes.rpm_owns(*exe)) return BundleKind::Rpm;
    return BundleKind::Other;
}

// ---------------------------------------------------------------------------------------------------
// The record

std::optional<std::string> linux_record_url(std::string_view endpoint) {
    // Swaps the last path segment for the record's name: "app/latest/update-{{target}}.json"
    // becomes "app/latest/linux.json". A name such as "update-windows.json" gives nullopt, since
    // it has neither the placeholder nor "linux" in it.
    const auto slash = endpoint.rfind('/');
    if (slash == endpoint.npos) return std::nullopt;
    const std::string_view name = endpoint.substr(slash + 1);
    if (name.size() < 7 || !name.starts_with("update-") || !endpoint.ends_with(".json")) return std::nullopt;
    if (name.find("{{target}}") == name.npos && name.find("linux") == name.npos) return std::nullopt;
    return std::string(endpoint.substr(0, slash)) + "/linux.json";
}

Result<std::shared_ptr<http::Client>> http_client(std::chrono::seconds limit, std::string extra_ca_pem) {
    http::ClientOptions options;
    options.user_agent = std::string(kUserAgent);
    // One limit for the whole exchange: the connect and silence limits never end it sooner.
    options.connect = limit;
    options.read_silence = std::nullopt;
    options.total = limit;
    options.extra_ca_pem = std::move(extra_ca_pem);
    return http::Client::create(std::move(options));
}

// Gives a lower-case fragment that callers put after a colon. The order goes from specific to
// general: a timeout first, then curl's own text, and the failure kind when there is no curl code.
std::string failure_description(const http::Failure& failure) {
    if (failure.timed_out) return "the request took too long";
    if (failure.curl_code != 0) return curl_easy_strerror(static_cast<CURLcode>(failure.curl_code));
    switch (failure.kind) {
        case http::FailureKind::Build:
            return "the address isn't valid";
        case http::FailureKind::Cancelled:
            return "the request was cancelled";
        case http::FailureKind::Body:
            return "the connection ended before the whole answer arrived";
        default:
            break;
    }
    return "the connection failed";
}

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_identifier_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// The views in `pre` point into the parsed text, so that text must outlive the Version. Build
// metadata has no field, as it doesn't count in comparisons.
struct Version {
    std::array<std::uint64_t, 3> core{};
    std::vector<std::string_view> pre;
};

// A dot-separated list of non-empty identifiers of [0-9A-Za-z-].
std::optional<std::vector<std::string_view>> identifiers(std::string_view text) {
    // "rc.1" gives two parts; "rc..1", "rc." and an empty text give nullopt, because each has an
    // empty part.
    std::vector<std::string_view> out;
    for (;;) {
        const auto dot = text.find('.');
        std::string_view part = text.substr(0, dot);
        if (part.empty() || !std::ranges::all_of(part, is_identifier_char)) return std::nullopt;
        out.push_back(part);
        if (dot == text.npos) return out;
        text.remove_prefix(dot + 1);
    }
}

// True for an empty text as well, so callers rule that out first.
bool numeric(std::string_view id) {
    return std::ranges::all_of(id, is_digit);
}

// A number part: digits, no leading zero unless it is "0", within 64 bits.
std::optional<std::uint64_t> number(std::string_view text) {
    if (text.empty() || !numeric(text) || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, as the product would wrap. With 1844674407370955161 so far, a
        // next digit of 5 just fits, while 6 makes the bound 1844674407370955160 and is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Takes exactly three numbers, then an optional "-pre" and an optional "+build". A leading "v" is
// refused by number().
std::optional<Version> parse_version(std::string_view text) {
    Version v;
    const auto plus = text.find('+');
    if (plus != text.npos && !identifiers(text.substr(plus + 1))) return std::nullopt;
    // The build part is cut off before the dash is looked for, since it may contain dashes itself:
    // "1.2.3+a-b" has no pre-release.
    std::string_view head = text.substr(0, plus);
    const auto dash = head.find('-');
    if (dash != head.npos) {
        // The first dash ends the core, and later ones belong to the identifiers: "1.0.0-x-y" has
        // the single identifier "x-y".
        auto pre = identifiers(head.substr(dash + 1));
        if (!pre) return std::nullopt;
        for (auto id : *pre)
            if (numeric(id) && !number(id)) return std::nullopt;  // a numeric one has no leading zero
        v.pre = std::move(*pre);
        head = head.substr(0, dash);
    }
    for (std::size_t i = 0; i < 3; ++i) {
        const auto dot = head.find('.');
        if ((i < 2) == (dot == head.npos)) return std::nullopt;
        auto part = number(head.substr(0, dot));
        if (!part) return std::nullopt;
        v.core[i] = *part;
        head = dot == head.npos ? std::string_view{} : head.substr(dot + 1);
    }
    return v;
}

// Numbers compare by value, so 2 comes before 10, and any number ranks below any text. Texts
// compare byte by byte, which puts "RC" before "beta".
int compare_identifier(std::string_view a, std::string_view b) {
    const bool na = numeric(a), nb = numeric(b);
    if (na && nb) {
        // Without leading zeros the longer number is the larger one.
        if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
        // At equal length, digit order is numeric order, so no conversion is needed.
        return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
    }
    if (na != nb) return na ? -1 : 1;
    const int c = a.compare(b);
    return c < 0 ? -1 : (c == 0 ? 0 : 1);
}

int compare(const Version& a, const Version& b) {
    for (std::size_t i = 0; i < 3; ++i)
        if (a.core[i] != b.core[i]) return a.core[i] < b.core[i] ? -1 : 1;
    // With equal cores the one without a pre-release is the newer: 1.0.0-rc.1 comes before 1.0.0.
    if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
    const std::size_t shared = std::min(a.pre.size(), b.pre.size());
    for (std::size_t i = 0; i < shared; ++i)
        if (int c = compare_identifier(a.pre[i], b.pre[i]); c != 0) return c;
    // When all shared identifiers are equal, the longer list wins: 1.0.0-rc comes before
    // 1.0.0-rc.1.
    if (a.pre.size() != b.pre.size()) return a.pre.size() < b.pre.size() ? -1 : 1;
    return 0;
}

bool is_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

// False when either text fails to parse, so an unreadable version is never offered as an update.
// Versions that differ in build metadata alone are equal, so "1.0.0+2" is not newer than "1.0.0".
bool is_newer_version(std::string_view candidate, std::string_view current) {
    auto a = parse_version(candidate);
    auto b = parse_version(current);
    return a && b && compare(*a, *b) > 0;
}

// A malformed digest is treated like a missing one. The letters keep their case, so a comparison
// with a computed digest has to allow for both.
std::optional<std::string> valid_sha256_hex(const std::optional<std::string>& digest) {
    if (!digest || digest->size() != 64 || !std::ranges::all_of(*digest, is_hex)) return std::nullopt;
    return digest;
}

// Looks for two dots anywhere, not just as a whole path segment, so a name like "a..b" is refused
// too.
std::optional<std::string> path_without_parent(const std::optional<std::string>& name) {
    if (!name || name->empty() || name->find("..") != std::string::npos) return std::nullopt;
    return name;
}

// There are three outcomes: an error, an empty optional when the record holds nothing newer, or
// the update. The parameters are taken by value because the coroutine uses them after it suspends,
// when a caller's temporaries may be gone.
boost::asio::awaitable<Result<std::optional<LinuxUpdate>>> check_record(std::string current,
                                                                        RecordSource source,
                                                                        BundleKind kind) {
    auto record_url = linux_record_url(source.endpoint);
    if (!record_url) co_return fail("This build has no Linux package record to check.");
    CO_TRY_LET(client, http_client(kRecordLimit, source.extra_ca_pem));

    http::Request request;
    request.url = *record_url;
    request.pins = source.pins;
    auto fetching = client->fetch(std::move(request), {}, std::nullopt, kMaxRecordBytes);
    auto answer = co_await std::move(fetching);
    if (!answer) {
        // A failure after the response head means the server was reached and the record broke off,
        // so it gets a different sentence from a failed connection.
        if (answer.error().after_head)
            co_return fail("The package record could not be read: {}", failure_description(answer.error()));
        co_return fail("Couldn't check for a new package: {}", failure_description(answer.error()));
    }
    if (!answer->head.success())
        co_return fail("Couldn't check for a new package (HTTP {}).", answer->head.status);

    auto record = json::from_text<LinuxRecord>(answer->body);
    if (!record) co_return fail("The package record could not be read: {}", record.error().message);

    std::string url;
    std::optional<std::string> digest;
    // The .rpm fields can be absent, and that is an error for Rpm alone. Every other kind takes
    // the record's main url and digest.
    if (kind == BundleKind::Rpm) {
        if (!record->rpmUrl) co_return fail("The package record has no .rpm download.");
        url = *record->rpmUrl;
        digest = record->rpmSha256;
    } else {
        url = record->url;
        digest = record->sha256;
    }

    // The record may only point into the release area beside its own "latest" folder, over https.
    const auto latest = record_url->rfind("/latest/");
    // A record at "app/latest/linux.json" gives the area "app", so the download must start with
    // "app/releases/". The slash at the end keeps out a sibling such as "app/releases-old/". An
    // address without "/latest/" has no area, and every download is then refused.
    const std::string area = latest == std::string::npos ? std::string() : record_url->substr(0, latest);
    const bool inside = latest != std::string::npos && url.starts_with(area + "/releases/");
    if (!url.starts_with("https://") || !inside)
        co_return fail("The package record did not point at this app's downloads.");

    // This comes after the address check, so a record that points elsewhere is reported as an
    // error even when its version isn't newer.
    if (!is_newer_version(record->version, current)) co_return std::optional<LinuxUpdate>{};
    LinuxUpdate update{record->version, std::move(url), valid_sha256_hex(digest),
                       std::string(kind == BundleKind::Rpm ? "rpm" : "deb")};
    co_return std::optional<LinuxUpdate>(std::move(update));
}

// ---------------------------------------------------------------------------------------------------
// The install

std::optional<fs::path> find_program(std::string_view name) {
    // Walks the PATH folders from left to right and returns the first match, as a shell would.
    // With no PATH set there is no result.
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    std::string_view folders(path);
    for (;;) {
        const auto colon = folders.find(':');
        const fs::path candidate = fs::path(folders.substr(0, colon)) / name;
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec)) return candidate;
        if (colon == folders.npos) return std::nullopt;
        folders.remove_prefix(colon + 1);
    }
}

// The path goes last, after the options. For the dpkg row and "/tmp/a.deb" the result is "dpkg",
// "-i", "/tmp/a.deb".
std::vector<std::string> collect_command_args(const std::vector<std::string_view>& row, std::string path) {
    std::vector<std::string> args(row.begin(), row.end());
    args.push_back(std::move(path));
    return args;
}

namespace {

// `program` is the name to look up on PATH. `args` starts with that name again because the whole
// list is handed to pkexec, which takes the program to run as its first argument.
struct ManagerRow {
    BundleKind kind;
    std::string_view program;
    std::vector<std::string_view> args;
};

// Row order is preference within a kind. apt-get, dnf and zypper can fetch missing dependencies,
// so they stand before dpkg and rpm, which can't. The list is static, so pointers to its rows stay
// valid.
const std::vector<ManagerRow>& manager_rows() {
    static const std::vector<ManagerRow> rows = {
        {BundleKind::Deb, "apt-get", {"apt-get", "install", "-y"}},
        {BundleKind::Deb, "dpkg", {"dpkg", "-i"}},
        {BundleKind::Rpm, "dnf", {"dnf", "install", "-y"}},
        // Our packages carry our own minisign signature, checked before this runs, not an rpm one.
        {BundleKind::Rpm, "zypper", {"zypper", "--non-interactive", "install", "--allow-unsigned-rpm"}},
        {BundleKind::Rpm, "rpm", {"rpm", "-U"}},
    };
    return rows;
}

// The last line that is not blank, trimmed.
std::string last_line(std::string_view text) {
    // A view into `text`, copied on return. "a\nfailed\n\n" gives "failed"; a text of blank lines
    // gives an empty string.
    std::string_view found;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = white_space::trim(text.substr(0, end));
        if (!line.empty()) found = line;
        if (end == text.npos) break;
        text.remove_prefix(end + 1);
    }
    return std::string(found);
}

}  // namespace

// Blocks until the package manager ends, the time at the password prompt included, so it doesn't
// belong on a thread that must stay responsive. AppImage and Other have no row in the table and
// end in the first error.
Result<void> install_linux_package(const fs::path& path, BundleKind kind) {
    const std::string path_text = utf8::lossy(path.native());
    const ManagerRow* chosen = nullptr;
    for (const auto& row : manager_rows()) {
        // The kind is tested first, so PATH is searched just for managers that fit the package.
        if (row.kind != kind || !find_program(row.program)) continue;
        chosen = &row;
        break;
    }
    if (!chosen) return fail("No package manager was found to install the update with.");
    auto args = collect_command_args(chosen->args, path_text);
    auto pkexec = find_program("pkexec");
    if (!pkexec)
        return fail(
            "This computer has no password prompt for installing (pkexec). Download the package and install "
            "it yourself.");

    proc_guard::Command command;
    // The very file found above: a second lookup could find another one.
    command.program = pkexec->string();
    command.args = std::move(args);
    command.stdin_mode = proc_guard::Stdio::Null;
    command.stdout_mode = proc_guard::Stdio::Pipe;
    command.stderr_mode = proc_guard::Stdio::Pipe;
    auto child = proc_guard::spawn(std::move(command));
    if (!child) return fail("The installer didn't start: {}", child.error().message);
    // Both pipes are read to their end together, so a child that fills one never stalls; no time limit,
    // as the password prompt waits for the user.
    auto captured = proc_guard::capture_output(*child, {.deadline = std::chrono::steady_clock::time_point::max()});
    if (!captured) return fail("The package manager couldn't install the update: {}", captured.error().message);
    const proc_guard::ExitStatus status = captured->status;
    const std::string& errors = captured->output[1];
    if (status.success()) return {};
    // 126 is pkexec's code for a dismissed prompt and 127 its code for a missing authorization.
    // The exit code means something only if no signal ended the process, hence the test of both
    // fields.
    if (status.signal == 0 && status.code == 126)
        return fail("The password prompt was closed, so nothing was installed.");
    if (status.signal == 0 && status.code == 127)
        return fail(
            "Installing wasn't allowed (no password prompt is running, or this account can't install "
            "software). Download the package and install it yourself.");
    // Other failures come from the manager itself. Its error output can be long, so just the last
    // line with text goes into the message.
    return fail("The package manager couldn't install the update: {}", last_line(utf8::lossy(errors)));
}

}  // namespace velmoran::package
