// The stored pictures and videos: one file per id, the folder is the store.
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/hex.h"
#include "base/os_error.h"
#include "base/whole_file.h"
#include "imagegen/engine.h"
#include "imagegen/png.h"

namespace velmoran::imagegen {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kNotPng = "The picture isn't a PNG";
constexpr std::string_view kNotLarger = "The new picture isn't a PNG of the same size or larger";
constexpr std::string_view kSaveFailed = "Could not save the picture: ";

// A view, not a copy: the text must outlive it. The same holds for as_text and its vector.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

Result<std::string> write_new_picture(const fs::path& folder, std::string_view bytes) {
    std::string id = hex::random(kStoredIdBytes);
    std::error_code ec;
    fs::create_directories(folder, ec);
    // A folder that exists already is no error here.
    if (ec) return fail(os_error_text(ec.value()));
    auto written = write_new_file(folder / (id + ".png"), as_bytes(bytes));
    if (!written) return fail("{}{}", kSaveFailed, written.error().message);
    return id;
}

// Writes the new picture beside the old one and renames it into place, so a reader opens either
// the whole old file or the whole new one.
Result<void> write_replacement(const fs::path& path, std::string_view bytes) {
    auto stored = read_whole_file(path);
    if (!stored) return tl::make_unexpected(std::move(stored.error()));
    const auto old_size = png_size(as_text(*stored));
    const auto new_size = png_size(bytes);
    // Both sizes must be readable and neither direction may shrink. Over a stored 512x512,
    // 1024x512 passes and 1024x500 is refused; an equal size passes.
    if (!old_size || !new_size || new_size->width < old_size->width || new_size->height < old_size->height)
        return fail(std::string(kNotLarger));
    // "ab.png" becomes "ab.png.part" in the same folder. The name is fixed per picture, so two
    // replacements of one id would share it; the lock in replace_picture keeps them apart.
    fs::path part = path;
    part.replace_extension("png.part");
    auto written = write_new_file(part, as_bytes(bytes));
    if (!written) {
        ::unlink(part.c_str());
        return fail("{}{}", kSaveFailed, written.error().message);
    }
    if (::rename(part.c_str(), path.c_str()) != 0) {
        // Saved first, because the unlink may overwrite errno.
        const int code = errno;
        ::unlink(part.c_str());
        return fail("{}{}", kSaveFailed, os_error_text(code));
    }
    return {};
}

}  // namespace

// Gives all replacements of one id that overlap the same mutex. The table holds weak pointers, so
// a mutex lives only as long as a caller keeps the returned pointer.
std::shared_ptr<AsyncMutex> ImageEngine::replace_lock(const std::string& id) {
    std::lock_guard hold(replace_locks_mutex_);
    // Entries whose replacements have all ended go, so the table holds only the ids in work.
    std::erase_if(replace_locks_, [](const auto& entry) { return entry.second.expired(); });
    // A new id gets an empty weak pointer, whose lock() is null just like that of an expired one;
    // both lead to a fresh mutex.
    std::weak_ptr<AsyncMutex>& slot = replace_locks_[id];
    std::shared_ptr<AsyncMutex> lock = slot.lock();
    if (!lock) {
        lock = std::make_shared<AsyncMutex>();
        slot = lock;
    }
    return lock;
}

asio::awaitable<Result<std::string>> ImageEngine::store_picture(framework::Runtime& threads,
                                                                std::string_view bytes) {
    if (!png_size(bytes)) co_return fail(std::string(kNotPng));
    const fs::path& folder = images_dir_;
    // Captured by reference: the caller must keep the bytes alive until the awaitable has
    // finished.
    auto work = [&folder, &bytes] { return write_new_picture(folder, bytes); };
    co_return co_await threads.blocking(work);
}

asio::awaitable<Result<void>> ImageEngine::replace_picture(framework::Runtime& threads, std::string id,
                                                           std::string_view bytes) {
    // Declared before the guard, so it is destroyed after it and the mutex still exists when the
    // guard lets go.
    std::shared_ptr<AsyncMutex> lock = replace_lock(id);
    auto guard = co_await lock->lock();
    auto path = picture_path(*this, id);
    if (!path) co_return fail(std::string(kPictureNotFound));
    auto work = [&path, &bytes] { return write_replacement(*path, bytes); };
    co_return co_await threads.blocking(work);
}

asio::awaitable<Result<std::vector<std::uint8_t>>> ImageEngine::read_picture(framework::Runtime& threads,
                                                                            std::string id) {
    // Takes no replace lock; the rename in write_replacement makes that unnecessary.
    auto path = picture_path(*this, id);
    if (!path) co_return fail(std::string(kPictureNotFound));
    auto work = [&path] { return read_whole_file(*path); };
    co_return co_await threads.blocking(work);
}

asio::awaitable<Result<std::vector<std::uint8_t>>> ImageEngine::read_video(framework::Runtime& threads,
                                                                          std::string id) {
    auto path = video_path(*this, id);
    if (!path) co_return fail(std::string(kVideoNotFound));
    auto work = [&path] { return read_whole_file(*path); };
    co_return co_await threads.blocking(work);
}

}  // namespace velmoran::imagegen
