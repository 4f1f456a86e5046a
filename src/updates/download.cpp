/*
 * Fetches an update package into a private folder and returns its path once its digest and its
 * signature have both been checked. fetch_package makes the folder anew, streams the body to a
 * file while ProgressGate thins out the progress messages, and closes the file before reading it
 * back for the checks. The signature is fetched last, through the same client, and only for a file
 * whose digest matched.
 */
#include "updates/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/ascii_case.h"
#include "base/os_error.h"
#include "base/unique_fd.h"
#include "http/body_file.h"
#include "runtime/file_sha256.h"
#include "updates/minisign.h"
#include "updates/package.h"

namespace velmoran::package {

namespace fs = std::filesystem;

// The remembered percentage starts empty, so the first call reports. With a total of 1000, done =
// 5 gives 0 and is sent, 9 gives 0 again and is held back, 10 gives 1 and is sent.
bool ProgressGate::should_send(std::uint64_t done, std::optional<std::uint64_t> total) {
    if (!total) {
        // Forgetting the percentage makes the next call with a known total report again.
        last_percent_.reset();
        return true;
    }
    const std::uint64_t percent = done * 100 / std::max<std::uint64_t>(*total, 1);
    if (last_percent_ == percent) return false;
    last_percent_ = percent;
    return true;
}

bool same_digest(std::string_view a, std::string_view b) { return ascii::equal_ignoring_case(a, b); }

namespace {

// A folder only this user can enter: the package waits here until it runs as root.
Result<void> make_private_folder(const fs::path& folder) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    fs::create_directories(folder.parent_path(), ec);
    if (ec) return fail(ec.message());
    // mkdir fails on an existing folder, where create_directories would accept it. That also
    // catches a removal above that didn't succeed, whose error isn't looked at.
    if (::mkdir(folder.c_str(), 0700) != 0) return fail(os_error_text(errno));
    // A folder made between our removal and our mkdir would have failed above; chmod covers a umask.
    if (::chmod(folder.c_str(), 0700) != 0) return fail(os_error_text(errno));
    return {};
}

Result<std::string> fetch_signature(http::Client& client, const PackageFetch& fetch) {
    http::Request request;
    request.url = fetch.url + std::string(kSignatureSuffix);
    request.pins = fetch.pins;
    auto opened = client.open_blocking(std::move(request));
    if (!opened) return fail(failure_description(opened.error()));
    auto transfer = std::move(*opened);
    if (!transfer->head().success()) return fail("HTTP {}", transfer->head().status);
    std::string text;
    ByteStream& body = transfer->body();
    for (;;) {
        ByteStreamItem item = body.pop();
        if (auto* chunk = std::get_if<ByteChunk>(&item)) {
            text += chunk->bytes;
            // Checked after each chunk, so an endless reply is cut off once it passes 64 KiB,
            // whatever length its head announced.
            if (text.size() > kMaxSignatureBytes) return fail("the signature is too large");
        } else if (std::holds_alternative<StreamError>(item)) {
            return fail("the signature's download stopped");
        } else {
            return text;
        }
    }
}

}  // namespace

Result<fs::path> fetch_package(const PackageFetch& fetch,
                               const std::function<void(const DownloadProgress&)>& progress) {
    TRY(make_private_folder(fetch.folder));
    const fs::path target = fetch.folder / fetch.file_name;
    auto client = TRY(http_client(kPackageLimit, fetch.extra_ca_pem));

    http::Request request;
    request.url = fetch.url;
    request.pins = fetch.pins;
    auto opened = client->open_blocking(std::move(request));
    if (!opened) return fail("The download didn't start: {}", failure_description(opened.error()));
    std::shared_ptr<http::Transfer> transfer = std::move(*opened);
    if (!transfer->head().success()) return fail("The download failed (HTTP {}).", transfer->head().status);
    const std::optional<std::uint64_t> total = http::content_length(transfer->head());

    // Opened after the status check, so an HTTP error creates no file.
    UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) return fail(os_error_text(errno));
    ProgressGate gate;
    std::uint64_t done = 0;
    http::BodyToFile how;
    how.idle = [] { return http::BodyStep::Go; };  // the client's whole-request limit ends a silence
    // Runs for each written piece and captures locals by reference, so it must not outlive this
    // call. An empty progress function is allowed.
    how.written = [&](std::string_view piece) {
        done += piece.size();
        if (gate.should_send(done, total) && progress) progress({done, total});
    };
    auto copied = TRY(http::body_to_file(*transfer, fd.get(), how));
    // A body that ends early is not an error of body_to_file, so it needs its own test. The
    // partial file stays in the folder until the next call's make_private_folder removes it.
    if (copied != http::BodyEnd::Complete) {
        auto failure = transfer->failure();
        return fail("The download stopped: {}",
                    failure ? failure_description(*failure) : std::string("the connection ended"));
    }
    if (::fsync(fd.get()) != 0) return fail(os_error_text(errno));
    // release() gives up ownership first, so the descriptor isn't closed a second time by
    // UniqueFd, and an error reported at the close is still seen.
    if (::close(fd.release()) != 0) return fail(os_error_text(errno));
    transfer.reset();

    // Computed from the finished file rather than from the stream, so it covers what was really
    // written to disk.
    auto digest = TRY(models::file_sha256_blocking(target));
    std::error_code ec;
    if (!same_digest(digest, fetch.sha256)) {
        fs::remove_all(fetch.folder, ec);
        return fail(std::string(kChecksumMismatch));
    }
    // The digest comes from the same place as the file; only the maker's signature proves its origin.
    auto signature = fetch_signature(*client, fetch);
    // A signature that couldn't be fetched takes the same path as one that doesn't verify: the
    // folder is deleted and kNotSigned returned, without the underlying error.
    auto verified = signature ? minisign::verify_file(fetch.pubkey, *signature, target)
                              : Result<void>(tl::make_unexpected(std::move(signature.error())));
    if (!verified) {
        fs::remove_all(fetch.folder, ec);
        return fail(std::string(kNotSigned));
    }
    return target;
}

}  // namespace velmoran::package
