// package.h: how the running copy was installed, which decides how it is updated; the package record
// beside the updater's record, the version order, and handing a downloaded package to the system's
// package manager.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/client.h"
#include "json/record.h"

namespace velmoran::package {

// Named "appimage", "deb", "rpm" and "other" in the frontend's records.
enum class BundleKind { AppImage, Deb, Rpm, Other };

std::string_view kind_name(BundleKind kind);

inline constexpr std::string_view kUserAgent = "Velmoran (desktop assistant)";
inline constexpr auto kRecordLimit = std::chrono::seconds(30);
inline constexpr auto kPackageLimit = std::chrono::seconds(1800);
// A package record is a few hundred bytes; anything near this is not one.
inline constexpr std::size_t kMaxRecordBytes = 1u << 20;

inline constexpr std::string_view kNotesWithDigest =
    "Restart to update installs it; your computer asks for your password.";
inline constexpr std::string_view kNotesWithoutDigest =
    "This copy was installed as a package, so it can't replace itself. Download the new package and "
    "install it.";

// The package record "linux.json".
struct LinuxRecord {
    std::string version;
    std::string url;
    std::optional<std::string> sha256;
    std::optional<std::string> rpmUrl;
    std::optional<std::string> rpmSha256;
};

// A newer package for this copy's kind.
struct LinuxUpdate {
    std::string version;
    std::string url;
    std::optional<std::string> sha256;  // only when it has the form of a digest; case as written
    std::string kind_name;              // "deb" or "rpm"
};

// How the kind is found out; each probe is replaceable so tests can pose as any kind of copy.
struct KindProbes {
    // $APPIMAGE, when set.
    std::function<std::optional<std::string>()> appimage_variable;
    // The real path of the running executable.
    std::function<std::optional<std::filesystem::path>()> executable;
    // Whether the package manager's database says it owns the file.
    std::function<bool(const std::filesystem::path&)> dpkg_owns;
    std::function<bool(const std::filesystem::path&)> rpm_owns;
};

// The probes of the real system: the variable, /proc/self/exe, `/usr/bin/dpkg-query -S` and `rpm -qf`.
KindProbes system_probes();

// AppImage when $APPIMAGE names an existing file, else Deb when dpkg owns the executable, else Rpm
// when rpm does, else Other. Blocking.
BundleKind detect_bundle_kind(const KindProbes& probes);

// The package record's address beside the updater's record; none when the endpoint's file name is
// not an update record for Linux.
std::optional<std::string> linux_record_url(std::string_view endpoint);

// A client that sends our User-Agent and bounds every request, body included, by `limit` alone.
// `extra_ca_pem` is trusted beside the system's certificates (the tests' own CA).
Result<std::shared_ptr<http::Client>> http_client(std::chrono::seconds limit, std::string extra_ca_pem = {});

// The client's own short description of a failed exchange, for the sentences that end in ": {e}".
std::string failure_description(const http::Failure& failure);

// True when `candidate` is a strictly higher semantic version than `current`; false when either
// doesn't parse. Build metadata never decides: "0.3.0+1" is the same version as "0.3.0".
bool is_newer_version(std::string_view candidate, std::string_view current);

// The digest when it is 64 hexadecimal digits of either case; none otherwise.
std::optional<std::string> valid_sha256_hex(const std::optional<std::string>& digest);

// The name when it is present, not empty and free of "..".
std::optional<std::string> path_without_parent(const std::optional<std::string>& name);

// What a record check needs besides the versions.
struct RecordSource {
    std::string endpoint;
    std::string extra_ca_pem;
    std::vector<http::HostPin> pins;
};

// Fetches the record and offers the newer package for `kind`, nothing when there is none, or the
// sentence of the first rule the record breaks.
boost::asio::awaitable<Result<std::optional<LinuxUpdate>>> check_record(std::string current,
                                                                        RecordSource source, BundleKind kind);

// True when some folder of PATH, in order, holds a regular file (after links) of that name; the file's
// folder joined with the name. The execute bit is not looked at.
std::optional<std::filesystem::path> find_program(std::string_view name);

// The chosen manager's arguments to pkexec, then the package path.
std::vector<std::string> collect_command_args(const std::vector<std::string_view>& row, std::string path);

// Installs the package through pkexec and the first package manager of the kind found on PATH; blocks
// until the manager has finished.
Result<void> install_linux_package(const std::filesystem::path& path, BundleKind kind);

}  // namespace velmoran::package

template <>
struct velmoran::json::Describe<velmoran::package::LinuxRecord> {
    using T = velmoran::package::LinuxRecord;
    static constexpr auto record =
        json::record<T>("LinuxRecord", json::field("version", &T::version), json::field("url", &T::url),
                        json::optional("sha256", &T::sha256), json::optional("rpmUrl", &T::rpmUrl),
                        json::optional("rpmSha256", &T::rpmSha256));
};
