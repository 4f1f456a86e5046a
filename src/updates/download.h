// download.h: a package fetched into the update folder, its digest and signature checked before it may
// be installed, with progress counted by whole percentages.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "http/client.h"
#include "json/record.h"

namespace velmoran::package {

// One message on a download's progress channel.
struct DownloadProgress {
    std::uint64_t done = 0;
    std::optional<std::uint64_t> total;
};

// Decides which chunks are reported: with a known total, the first chunk of each whole percentage
// (a total of 0 counts as 1); without one, every chunk.
class ProgressGate {
public:
    bool should_send(std::uint64_t done, std::optional<std::uint64_t> total);

private:
    std::optional<std::uint64_t> last_percent_;
};

inline constexpr std::string_view kSignatureSuffix = ".minisig";
inline constexpr std::string_view kChecksumMismatch =
    "The downloaded package didn't match its checksum; nothing was installed.";
inline constexpr std::string_view kNotSigned =
    "The downloaded package isn't signed by this app's maker; nothing was installed.";
// A minisign signature file is a few hundred bytes.
inline constexpr std::size_t kMaxSignatureBytes = 64u << 10;

struct PackageFetch {
    std::string url;
    std::string sha256;            // the record's digest, already of the right form
    std::filesystem::path folder;  // the update folder, made anew with mode 0700
    std::string file_name;
    std::string pubkey;  // the updater's minisign key setting
    std::string extra_ca_pem;
    std::vector<http::HostPin> pins;
};

// Downloads the package into a fresh update folder, then checks its digest (case-insensitive) and its
// signature "<url>.minisig"; a mismatch of either deletes the folder. The file's path on success.
// Blocking: the body is streamed to the file, never held in memory.
Result<std::filesystem::path> fetch_package(const PackageFetch& fetch,
                                            const std::function<void(const DownloadProgress&)>& progress);

// True when the two hexadecimal digests are equal without regard to letter case.
bool same_digest(std::string_view a, std::string_view b);

}  // namespace velmoran::package

template <>
struct velmoran::json::Describe<velmoran::package::DownloadProgress> {
    using T = velmoran::package::DownloadProgress;
    static constexpr auto record = json::record<T>("DownloadProgress", json::field("done", &T::done),
                                                   json::optional("total", &T::total));
};
