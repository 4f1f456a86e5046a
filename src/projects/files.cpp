/*
 * Turns a requested project path into text with its size, hash and byte-order-mark flag, and walks
 * a folder into a bounded listing. read_file gets its target from check_read_path, refuses
 * folders, secret names and large files before opening anything, then checks the opened descriptor
 * again. Its own refusals start with the quoted relative path. The listing keeps skipped folders
 * as entries but leaves out what is in them, unless such a folder is itself the one listed.
 */
#include "projects/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/hex.h"
#include "base/os_error.h"
#include "base/sha256.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "projects/paths.h"

namespace velmoran::project_changes {

std::string sha256_hex(std::string_view bytes) {
    return hex::encode(sha256::digest(bytes));
}

}  // namespace velmoran::project_changes

namespace velmoran::projects {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Bytes outside A to Z stay as they are, so UTF-8 text keeps its length and stays well formed.
std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool ends_with_any(std::string_view name, std::initializer_list<std::string_view> endings) {
    for (auto e : endings)
        if (name.ends_with(e)) return true;
    return false;
}

bool starts_with_any(std::string_view name, std::initializer_list<std::string_view> starts) {
    for (auto s : starts)
        if (name.starts_with(s)) return true;
    return false;
}

// Only these mean another program holds the file; permission and other failures are told as they are.
bool is_lock_error(int code) {
    return code == EBUSY || code == ETXTBSY;
}

std::string read_failure(std::string_view shown, int code) {
    if (is_lock_error(code))
        return quoted_path(shown) +
               " is open in another program that locks it. Close it there and try again.";
    return quoted_path(shown) + " can't be read: " + os_error_text(code);
}

}  // namespace

std::string quoted_path(std::string_view relative) {
    return "\"" + std::string(relative) + "\"";
}

bool is_skipped_folder(std::string_view name) {
    for (auto s : SKIPPED_FOLDERS)
        if (s == name) return true;
    return false;
}

bool is_secret_file(std::string_view file_name) {
    const std::string name = lower_ascii(file_name);
    // No name or ending tested below is shorter than four bytes.
    if (name.size() < 4) return false;
    // ".env.local" counts as secret while ".env.example" does not. The key names further down
    // match by prefix, so "id_rsa.pub" counts as well.
    const bool dotenv =
        name == ".env" ||
        (name.starts_with(".env.") && !ends_with_any(name, {".example", ".sample", ".template", ".dist"}));
    return dotenv || ends_with_any(name, {".pem", ".key", ".p12", ".pfx", ".jks", ".keystore"}) ||
           starts_with_any(name, {"id_rsa", "id_ed25519", "id_ecdsa"}) || name == ".npmrc" ||
           name == ".netrc" || name == ".pypirc" || name == "credentials.json";
}

std::optional<std::string> decode_text(std::string_view bytes) {
    const std::string_view head = bytes.substr(0, kSniffBytes);
    if (head.find('\0') != std::string_view::npos) return std::nullopt;
    if (bytes.starts_with(kBom)) bytes.remove_prefix(kBom.size());
    if (!utf8::is_valid(bytes)) return std::nullopt;
    return std::string(bytes);
}

Result<FileContent> read_file(const fs::path& project, std::string_view requested, bool allow_secret) {
    const fs::path target = TRY(check_read_path(project, requested));
    FileContent content;
    content.path = relative_text(project, target);
    const std::string& shown = content.path;
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) return fail(read_failure(shown, errno));
    if (S_ISDIR(st.st_mode)) return fail(quoted_path(shown) + " is a folder: list it instead.");
    // The name tested is that of the checked target, not the one in the request.
    if (!allow_secret && is_secret_file(utf8::lossy(target.filename().native())))
        return fail(quoted_path(shown) +
                    " may hold passwords or keys: it's read only when the user allows it.");
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // Exactly 1,048,576 bytes still pass; a file of 1,572,864 bytes is refused as 1536 KB.
    if (size > kReadLimit)
        return fail("{} is {} KB, too big to read whole. Search it for what you need.", quoted_path(shown),
                    size / 1024);
    // Without O_NONBLOCK a FIFO put in place since the stat would hold this thread until a writer came.
    UniqueFd fd(::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) return fail(read_failure(shown, errno));
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) return fail(read_failure(shown, errno));
    // The first stat looked at a name, this one at what was really opened: a FIFO or device is
    // turned away before the first read.
    if (!S_ISREG(opened.st_mode)) return fail(quoted_path(shown) + " isn't a text file (or isn't UTF-8).");
    std::string bytes;
    bytes.reserve(size);
    char buffer[64 * 1024];
    while (true) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(read_failure(shown, errno));
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
        // A file that grew past the limit while it was read is refused like one that was too big.
        if (bytes.size() > kReadLimit)
            return fail("{} is {} KB, too big to read whole. Search it for what you need.",
                        quoted_path(shown), bytes.size() / 1024);
    }
    auto text = decode_text(bytes);
    if (!text) return fail(quoted_path(shown) + " isn't a text file (or isn't UTF-8).");
    content.text = std::move(*text);
    content.bytes = size;
    // The hash covers the bytes as read, byte-order mark included, while `text` lacks the mark.
    // Hashing `text` would give another value for such a file.
    content.hash = project_changes::sha256_hex(bytes);
    content.bom = bytes.starts_with(kBom);
    return content;
}

bool list_filter(const WalkEntry& entry) {
    if (entry.depth == 0) return true;
    // The parent's name decides. Listing the project, "dist" at depth 1 is kept and "dist/app.js"
    // at depth 2 is dropped. At depth 1 the parent is the listed folder itself, so a skipped
    // folder asked for by name still shows its direct entries.
    if (entry.depth >= 2 && is_skipped_folder(entry.path.parent_path().filename().native())) return false;
    // Only a folder is dropped here; a plain file named ".git", as in a linked work tree, stays in
    // the listing.
    if (entry.kind == EntryKind::Dir && entry.path.filename() == ".git") return false;
    return true;
}

FolderListing list_folder(const fs::path& project, const fs::path& folder, std::optional<std::size_t> depth) {
    const std::string relative = relative_text(project, folder);
    // Only the first segment counts: "node_modules/pkg" is inside a skipped folder,
    // "app/node_modules" is not. Without a "/" the whole text is compared.
    const bool inside_skipped = is_skipped_folder(std::string_view(relative).substr(0, relative.find('/')));
    WalkOptions options;
    options.ignore_top = ignore_top(project);
    options.kinds = IgnoreKinds{.ignore_files = !inside_skipped, .git_exclude = true};
    options.max_depth = depth;
    options.filter = list_filter;
    FolderListing listing;
    walk(folder, options, [&](const WalkEntry& entry) {
        if (entry.depth == 0) return true;
        // The flag is set when one more entry turns up, so a folder with exactly 2000 entries
        // isn't marked as truncated.
        if (listing.entries.size() == kListLimit) {
            listing.truncated = true;
            return false;
        }
        ListEntry out;
        out.path = relative_text(project, entry.path);
        out.dir = entry.kind == EntryKind::Dir;
        if (out.dir) {
            if (is_skipped_folder(entry.path.filename().native())) out.skipped = true;
        } else
            out.size = entry.size;
        listing.entries.push_back(std::move(out));
        return true;
    });
    return listing;
}

}  // namespace velmoran::projects
