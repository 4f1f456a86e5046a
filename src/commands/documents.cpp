/*
 * Keeps documents on disk under a random id folder and serves them back by id and name.
 * document_path vets both parts before they become a path, and the commands that read, save, open
 * or reveal a document go through existing_document_path, which also checks the file. Reading,
 * writing and copying run as blocking jobs while the coroutine waits; the size, open and reveal
 * commands do their stat on the calling thread. Removing a chat's files is passed to chat_files
 * with lookups built from the managed states.
 */
#include "commands/documents.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "base/ascii_case.h"
#include "base/hex.h"
#include "base/os_error.h"
#include "base/percent.h"
#include "base/unique_fd.h"
#include "base/whole_file.h"
#include "commands/dialogs.h"
#include "data/docs/names.h"
#include "log/log.h"

namespace velmoran::commands::documents {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kIdBytes = 12;
// Two hex digits per byte: 12 random bytes make the 24 digits that valid_file_id demands.
constexpr std::size_t kIdDigits = 2 * kIdBytes;
constexpr std::string_view kNameHeader = "x-name";

bool is_ascii_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A header value is read as text only when every byte is visible ASCII or a tab.
bool visible_ascii(std::string_view value) {
    // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
    // unsigned they fail the second.
    for (char c : value)
        if (c != '\t' && (c < ' ' || c > '~')) return false;
    return true;
}

tl::unexpected<Error> os_failure(int code) {
    return fail(os_error_text(code));
}

// A file:// address of an absolute path, every byte outside the unreserved set and "/" escaped.
std::string file_url(const fs::path& path) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string url = "file://";
    // unsigned char keeps the shift below within 0 to 15: the byte 0xC3 gives digits 12 and 3, so
    // %C3. As a negative char it would index outside kDigits.
    for (unsigned char c : path.native()) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                     c == '-' || c == '.' || c == '_' || c == '~';
        if (plain) {
            url += static_cast<char>(c);
        } else {
            url += '%';
            url += kDigits[c >> 4];
            url += kDigits[c & 0xF];
        }
    }
    return url;
}

// Moves `from` to `to` only when nothing is at `to`. File systems without RENAME_NOREPLACE get a hard
// link, which refuses an existing name just the same, and then lose the temporary name.
int rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // Only these codes lead to the link fallback. Any other, EEXIST above all, goes back
    // unchanged, so an existing target is reported and not replaced.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
    // link and unlink are two steps: in between, both names point at the same file, and a failed
    // unlink is ignored because the target is already in place.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
}

}  // namespace

fs::path documents_dir(const framework::App& app) {
    return app.paths().data_dir / "documents";
}

void start_documents(framework::App& app) {
    app.manage(std::make_shared<DocumentsFolder>(DocumentsFolder{documents_dir(app)}));
}

// The exact length and digit set leave no room for a slash or a dot, so an id can't lead out of
// the folder it is joined to.
bool valid_file_id(std::string_view id) {
    if (id.size() != kIdDigits) return false;
    for (char c : id)
        if (!is_ascii_hex(c)) return false;
    return true;
}

Result<fs::path> document_path(const fs::path& folder, std::string_view id, std::string_view name) {
    if (!valid_file_id(id) || !valid_document_name(name)) return fail(std::string(kInvalidDocument));
    return folder / std::string(id) / std::string(name);
}

Result<fs::path> existing_document_path(const fs::path& folder, std::string_view id, std::string_view name) {
    fs::path path = TRY(document_path(folder, id, name));
    struct stat st;
    // stat follows symbolic links, so a link to a regular file passes. A directory, or a failed
    // stat, gets the same kDocumentGone.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(std::string(kDocumentGone));
    return path;
}

Result<void> copy_into_place(const fs::path& source, const fs::path& target, bool may_replace) {
    // A dot name in the target's own folder: the rename stays on one file system, and a file manager
    // hides what a crash might leave behind.
    fs::path temporary =
        target.parent_path() / ("." + target.filename().string() + "." + hex::random(6) + ".part");
    std::error_code ec;
    fs::copy_file(source, temporary, fs::copy_options::none, ec);
    if (ec) {
        // The code is saved first, because the cleanup below reuses ec and would overwrite the
        // copy's error.
        const int code = ec.value();
        fs::remove(temporary, ec);
        return os_failure(code);
    }
    int failure = 0;
    if (may_replace) {
        if (::rename(temporary.c_str(), target.c_str()) != 0) failure = errno;
    } else {
        failure = rename_no_replace(temporary, target);
    }
    if (failure != 0) {
        ::unlink(temporary.c_str());
        return os_failure(failure);
    }
    return {};
}

fs::path save_target(const fs::path& chosen, std::string_view extension) {
    // extension() includes the dot, while `extension` comes without it: .PDF becomes PDF and
    // matches pdf, so the chosen path stays as typed.
    std::string own = chosen.extension().string();
    if (!own.empty()) own.erase(0, 1);
    if (!chosen.extension().empty() && ascii::equal_ignoring_case(own, extension)) return chosen;
    fs::path target = chosen;
    // Only the last suffix is exchanged: with pdf, report.txt becomes report.pdf, notes becomes
    // notes.pdf and plan.v2 becomes plan.pdf.
    target.replace_extension(std::string(extension));
    return target;
}

TaskOf<StoredDocument> document_store(framework::App& app, DocumentsFolder& dir,
                                      const framework::Request& request) {
    // The checks run in this order so that each refusal names the first thing wrong, whatever follows.
    const std::string* header = request.headers.find(kNameHeader);
    if (!header || !visible_ascii(*header)) co_return fail("missing name");
    std::string name = decode_name_header(*header);
    const framework::Bytes* body = request.payload.as_bytes();
    if (!body) co_return fail("expected the file's bytes");
    if (body->size() > kMaxDocumentBytes) co_return fail("document too large");
    std::string id = hex::random(kIdBytes);
    CO_TRY_LET(path, document_path(dir.path, id, name));
    // The job borrows path and body from this coroutine, which stays suspended until the job is
    // done; request must therefore outlive the await.
    auto work = [&]() -> Result<void> {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) return os_failure(ec.value());
        auto written = write_new_file(path, *body);
        if (!written) return fail(std::string(kSaveFailedPrefix) + written.error().message);
        return {};
    };
    auto stored = co_await app.runtime().blocking(work);
    if (!stored) co_return tl::make_unexpected(std::move(stored.error()));
    co_return StoredDocument{std::move(id), std::move(name), body->size()};
}

TaskOf<framework::RawBytes> document_file(framework::App& app, DocumentsFolder& dir, std::string id,
                                          std::string name) {
    CO_TRY_LET(path, existing_document_path(dir.path, id, name));
    auto work = [&] { return read_whole_file(path); };
    CO_TRY_LET(bytes, co_await app.runtime().blocking(work));
    co_return framework::RawBytes{std::move(bytes)};
}

TaskOf<bool> document_save(framework::App& app, DocumentsFolder& dir, std::string id, std::string name) {
    // Looked up before the dialog opens, so a bad or vanished document is refused without asking
    // the user for a place.
    CO_TRY_LET(path, existing_document_path(dir.path, id, name));
    std::string extension = path.extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    framework::DialogRequest dialog;
    dialog.kind = framework::DialogKind::Save;
    dialog.title = "Save document";
    dialog.default_name = name;
    dialog.filters.push_back({extension, {extension}});
    auto chosen = co_await save_file_dialog(app, std::move(dialog));
    // A cancelled dialog is a normal outcome: false, not an error.
    if (!chosen) co_return false;
    fs::path target = save_target(*chosen, extension);
    // The dialog asked before replacing the file the user chose; when the extension moved the target
    // elsewhere, nobody confirmed replacing what lies there, so it is kept.
    bool may_replace = target == *chosen;
    auto work = [&] { return copy_into_place(path, target, may_replace); };
    auto copied = co_await app.runtime().blocking(work);
    if (!copied) co_return fail(std::string(kSaveFailedPrefix) + copied.error().message);
    co_return true;
}

// Answers none for an invalid id or name just as for a failed stat, so the caller can't tell them
// apart.
std::optional<std::uint64_t> document_size(DocumentsFolder& dir, std::string id, std::string name) {
    auto path = document_path(dir.path, id, name);
    if (!path) return std::nullopt;
    struct stat st;
    if (::stat(path->c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

Result<void> document_open(framework::App& app, DocumentsFolder& dir, std::string id, std::string name) {
    fs::path path = TRY(existing_document_path(dir.path, id, name));
    return app.plugins().open_url(file_url(path));
}

Result<void> document_reveal(framework::App& app, DocumentsFolder& dir, std::string id, std::string name) {
    fs::path path = TRY(existing_document_path(dir.path, id, name));
    return app.plugins().reveal_item(path);
}

TaskOf<void> chat_files_delete(framework::App& app, velmoran::imagegen::ImageEngine& engine,
                               DocumentsFolder& documents, attachments::AttachmentsFolder& kept,
                               data::PendingFiles& pending, chat_files::ChatFiles files) {
    // The callbacks hold references to engine and pending, and stores lives in this frame, so all
    // of them must last until the removal job is done.
    chat_files::ChatFileStores stores;
    stores.picture_path = [&engine](std::string_view id) {
        return velmoran::imagegen::picture_path(engine, id);
    };
    stores.video_path = [&engine](std::string_view id) { return velmoran::imagegen::video_path(engine, id); };
    stores.documents = documents.path;
    stores.attachments = kept.path;
    // Tells the removal whether a folder holds a file with a live import token.
    stores.in_use = [&pending](const fs::path& folder) { return pending.holds_under(folder); };
    // By reference: g++ 12 destroys a blocking job's by-value captures twice across the co_await.
    auto work = [&]() -> bool {
        // Exceptions derived from std::exception end inside the job: the reason is logged there
        // and only a bool leaves it.
        try {
            chat_files::delete_chat_files(files, stores);
            return true;
        } catch (const std::exception& e) {
            log::error("velmoran_lib::documents", "removing a chat's files stopped: {}", e.what());
            return false;
        }
    };
    if (!co_await app.runtime().blocking(work)) co_return fail("background task failed");
    co_return Result<void>{};
}

}  // namespace velmoran::commands::documents
