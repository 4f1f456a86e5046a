/*
 * Takes files for a chat from two sources, paths chosen in the open dialog and base64 contents
 * sent by a phone, and turns both into kept copies through store_in_background. That step works
 * from paths, so phone contents are first written to a randomly named temporary folder, which is
 * removed once the storing is over. attachment_file goes the other way and reads one kept copy
 * back as raw bytes. The file reads and writes run on the runtime's blocking threads while the
 * coroutine waits, so jobs may hold references to its locals. The destination folder is shared
 * state, registered by start_attachments and handed to the commands as `keep`.
 */
#include "commands/attachments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/hex.h"
#include "base/os_error.h"
#include "base/unique_fd.h"
#include "base/white_space.h"
#include "commands/blocking.h"
#include "commands/dialogs.h"
#include "commands/documents.h"
#include "data/docs/names.h"

namespace velmoran::commands::attachments {

namespace fs = std::filesystem;

namespace {

// The longest file name Linux file systems take, in bytes.
constexpr std::size_t kMaxNameBytes = 255;
constexpr std::size_t kPhoneFolderBytes = 8;

// What the open dialog offers first: every kind the attachment step reads, in the order users scan it.
constexpr std::string_view kPickExtensions[] = {
    "txt",   "md",   "csv", "tsv",  "json", "xml",  "html", "htm",  "log", "yaml", "yml", "toml",
    "ini",   "pdf",  "doc", "docx", "pptx", "xlsx", "xls",  "ods",  "py",  "js",   "ts",  "tsx",
    "jsx",   "java", "kt",  "go",   "rs",   "c",    "h",    "cpp",  "hpp", "cs",   "rb",  "php",
    "swift", "sql",  "sh",  "ps1",  "css",  "png",  "jpg",  "jpeg", "gif", "webp", "bmp"};
// Adding or dropping an extension stops the build until this count is changed with it.
static_assert(std::size(kPickExtensions) == 47);

// In UTF-8 each byte after a character's first has the top bits 10. "é" is C3 A9: C3 & C0 is C0,
// so it starts a character, and A9 & C0 is 80, so it continues one.
bool is_continuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// The first `limit` characters of UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t limit) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (is_continuation(static_cast<unsigned char>(text[i]))) continue;
        // The cut waits for the first byte of the character after the limit, so the last one kept
        // is whole. With limit 2, "aéb" (61 C3 A9 62) is cut at index 3 and gives "aé".
        if (chars == limit) return text.substr(0, i);
        ++chars;
    }
    return text;
}

// At most `limit` bytes, never ending inside a character.
std::string_view first_bytes(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t end = limit;
    // text[end] is the first byte left out, and it exists because the text is longer than the
    // limit. If it continues a character, the cut moves back to that character's start: "aéb" at 2
    // bytes gives "a".
    while (end > 0 && is_continuation(static_cast<unsigned char>(text[end])))
        --end;
    return text.substr(0, end);
}

// The code is a parameter so that callers read errno at once, before the destructor of an open
// descriptor can change it.
tl::unexpected<Error> os_failure(int code) {
    return fail(os_error_text(code));
}

Result<void> write_file(const fs::path& path, std::string_view bytes) {
    // The folder is ours and fresh; O_EXCL and O_NOFOLLOW still refuse anything that got there first.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return os_failure(errno);
    while (!bytes.empty()) {
        // One write may take fewer bytes than it was given, so the loop drops what was taken and
        // offers the rest. Empty content skips the loop and leaves an empty file.
        ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_failure(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    // Some file systems report a failed write only at close, so its result counts too. release()
    // gives up ownership first, or the destructor would close the same descriptor number again.
    if (::close(fd.release()) != 0) return os_failure(errno);
    return {};
}

Result<void> make_folder(const fs::path& path, mode_t mode) {
    if (::mkdir(path.c_str(), mode) != 0) return os_failure(errno);
    return {};
}

// Writes the first kMaxFiles files, each as {folder}/{i}/{safe name}, and gives their paths. The folder
// is made here, 0700 and only if it does not exist yet: the temporary folder is shared with every user.
Result<std::vector<std::string>> write_phone_files(const fs::path& folder,
                                                   const std::vector<PhoneFile>& files) {
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < files.size() && i < kMaxFiles; ++i) {
        std::string name = safe_file_name(files[i].name);
        // Decoding comes before the folder is made, so damage in the first file leaves nothing on
        // the disk. Damage in a later one leaves the earlier files behind for the caller to
        // remove.
        auto bytes = base64::decode_strict(files[i].data);
        if (!bytes) return fail("'{}' was damaged on the way from the phone.", name);
        // A NUL would end the name early at the system call and write another name than the one given.
        if (name.find('\0') != std::string::npos) return os_failure(EINVAL);
        // Made along with the first file, so an empty list creates nothing and gives no paths.
        if (i == 0) TRY(make_folder(folder, 0700));
        // A subfolder for each index keeps equal names apart: two files called photo.jpg become
        // 0/photo.jpg and 1/photo.jpg. In one folder the second would fail on O_EXCL.
        fs::path sub = folder / std::to_string(i);
        TRY(make_folder(sub, 0700));
        fs::path target = sub / name;
        TRY(write_file(target, *bytes));
        paths.push_back(target.string());
    }
    return paths;
}

// The size from fstat is only a first guess; the end is where read returns 0, so a file that grows
// or shrinks meanwhile still comes out at the length read. Failures to open, check or read all
// give the same kAttachmentGone message.
Result<framework::Bytes> read_copy(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(std::string(kAttachmentGone));
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(std::string(kAttachmentGone));
    framework::Bytes bytes(static_cast<std::size_t>(st.st_size));
    std::size_t have = 0;
    for (;;) {
        // A read into no room returns 0 and would pass for the end of the file, so a full buffer
        // grows first. A 10-byte file fills its 10 bytes, grows to 65546, reads 0 and is cut back
        // to 10.
        if (have == bytes.size()) bytes.resize(bytes.size() + 65536);
        ssize_t n = ::read(fd.get(), bytes.data() + have, bytes.size() - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(std::string(kAttachmentGone));
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    bytes.resize(have);
    return bytes;
}

}  // namespace

void start_attachments(framework::App& app) {
    app.manage(std::make_shared<AttachmentsFolder>(AttachmentsFolder{attachments_dir(app)}));
}

std::string safe_file_name(std::string_view name) {
    std::size_t slash = name.find_last_of("/\\");
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    // Trimming comes before the dots, so that a dot behind a space is found: "pics/ .cat.png"
    // becomes " .cat.png", then ".cat.png", then "cat.png". A name of dots alone ends up empty and
    // becomes "file".
    name = white_space::trim(name);
    while (!name.empty() && name.front() == '.')
        name.remove_prefix(1);
    // Both limits are needed: 120 characters of four bytes each are 480 bytes, which the second
    // cut brings down to 252, or 63 whole characters.
    name = first_bytes(first_chars(name, kMaxPhoneNameChars), kMaxNameBytes);
    if (name.empty()) return "file";
    return std::string(name);
}

fs::path attachments_dir(const framework::App& app) {
    const fs::path& data = app.paths().data_dir;
    if (data.empty()) return "attachments";
    return data / "attachments";
}

boost::asio::awaitable<Result<std::vector<AttachedFile>>> store_in_background(framework::Runtime& runtime,
                                                                              std::vector<std::string> paths,
                                                                              fs::path folder) {
    // The work owns its own copy of the request: it may outlive this frame's parameters.
    auto work = [request = std::make_shared<std::pair<std::vector<std::string>, fs::path>>(paths, folder)] {
        std::vector<AttachedFile> records;
        const auto& [list, keep] = *request;
        // Each path taken gives one record, in the order of the list. A file that can't be read
        // doesn't end the loop: whatever read_attachment gave goes on to keep_copy.
        for (std::size_t i = 0; i < list.size() && i < kMaxFiles; ++i)
            records.push_back(keep_copy(read_attachment(list[i]), list[i], keep));
        return records;
    };
    // Named before the co_await for the reason given in on_blocking_pool. A job that throws comes
    // back as the error in `records`.
    auto pending = on_blocking_pool(runtime, std::move(work));
    auto records = co_await std::move(pending);
    co_return records;
}

TaskOf<std::vector<AttachedFile>> attachments_pick(framework::App& app, AttachmentsFolder& keep) {
    framework::DialogRequest dialog;
    dialog.kind = framework::DialogKind::OpenFiles;
    dialog.title = "Attach files";
    framework::FileFilter known{"Documents, code and images", {}};
    for (auto ext : kPickExtensions)
        known.extensions.emplace_back(ext);
    dialog.filters.push_back(std::move(known));
    dialog.filters.push_back({"All files", {"*"}});
    auto chosen = co_await pick_files_dialog(app, std::move(dialog));
    std::vector<std::string> paths;
    if (chosen)
        for (std::size_t i = 0; i < chosen->size() && i < kMaxFiles; ++i)
            paths.push_back((*chosen)[i].string());
    // Nothing chosen is not an error: the answer is an empty list, and no job is started.
    if (paths.empty()) co_return std::vector<AttachedFile>{};
    co_return co_await store_in_background(app.runtime(), std::move(paths), keep.path);
}

TaskOf<std::vector<AttachedFile>> attachments_from_phone(framework::App& app, AttachmentsFolder& keep,
                                                         std::vector<PhoneFile> files) {
    const fs::path folder = fs::temp_directory_path() / ("velmoran-phone-" + hex::random(kPhoneFolderBytes));
    // Both jobs refer to `folder` and `files` in this frame, which stays alive because each job is
    // awaited before the coroutine ends.
    auto write = [&] { return write_phone_files(folder, files); };
    auto remove = [&] {
        std::error_code ec;
        fs::remove_all(folder, ec);  // links inside are removed, never followed
    };
    auto written = co_await app.runtime().blocking(write);
    std::optional<Result<std::vector<AttachedFile>>> records;
    // Only the paths are moved out; `written` still counts as a success in the check below.
    if (written) records.emplace(co_await store_in_background(app.runtime(), std::move(*written), keep.path));
    // Runs after a failed write as well, since some files may already be there, and only after
    // storing, which reads from this folder. The error is returned afterwards so that it can't
    // skip this step.
    co_await app.runtime().blocking(remove);
    if (!written) co_return tl::make_unexpected(std::move(written.error()));
    co_return std::move(*records);
}

TaskOf<framework::RawBytes> attachment_file(framework::App& app, AttachmentsFolder& keep, std::string id,
                                            std::string name) {
    // Both parts are checked before they are joined to the folder: with `/`, an absolute right
    // side would replace the path on its left.
    if (!documents::valid_file_id(id) || !documents::valid_document_name(name))
        co_return fail(std::string(kInvalidAttachment));
    const fs::path path = keep.path / id / name;
    auto read = [&] { return read_copy(path); };
    CO_TRY_LET(bytes, co_await app.runtime().blocking(read));
    co_return framework::RawBytes{std::move(bytes)};
}

}  // namespace velmoran::commands::attachments
