/*
 * Carries out the picture and video commands by passing each to the shared image engine, and
 * builds the file names offered when saving. A setup step has to create the engine, after the
 * local model runtime exists, before a command can use it. Pictures arrive as a raw request body,
 * which is checked for kind and size before the engine sees it, and stored files go back as raw
 * bytes. Saving finds the stored file, asks the user for a place, then copies on the blocking
 * pool.
 */
#include "commands/imagegen.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <memory>
#include <utility>

#include "commands/dialogs.h"
#include "commands/documents.h"

namespace velmoran::commands::imagegen {

namespace ig = velmoran::imagegen;
namespace fs = std::filesystem;

Result<void> start_image_engine(framework::App& app, ig::ServerWaits waits) {
    // The runtime has to be registered with the app before this call; without it no engine is
    // created and setup gets an error.
    auto* runtime = app.state<velmoran::runtime::Runtime>();
    if (!runtime) return fail("the image engine needs the local model runtime");
    app.manage(std::make_shared<ig::ImageEngine>(app.paths().data_dir, *runtime, waits));
    return {};
}

boost::asio::awaitable<Result<void>> image_engine_ensure(framework::App& app, ig::ImageEngine& engine,
                                                         std::string backend) {
    // A failed emit (no window to hear it) must not fail the install.
    // A named sink, not a temporary: g++ 12 destroys non-trivial temporaries of a co_await twice.
    ig::ImageProgressSink progress = [&app](const ig::ImageEngineProgress& payload) {
        (void)app.emit("image-engine-progress", payload);
    };
    co_return co_await ig::ensure_engine(engine, app.runtime(), progress, std::move(backend));
}

boost::asio::awaitable<Result<void>> image_server_start(framework::App& app,
                                                        velmoran::models::ModelDirs& dirs,
                                                        ig::ImageEngine& engine,
                                                        ig::StartImageServer request) {
    co_return co_await ig::start_image_server(engine, app.runtime(), dirs, std::move(request));
}

boost::asio::awaitable<void> image_server_stop(framework::App& app, ig::ImageEngine& engine) {
    co_await engine.stop(app.runtime());
}

boost::asio::awaitable<std::optional<std::string>> image_server_running(ig::ImageEngine& engine) {
    co_return co_await engine.running_model();
}

namespace {

constexpr std::string_view kIdHeader = "x-id";

// A header is taken as text only when every byte is visible ASCII or a tab.
bool visible_ascii(std::string_view value) {
    // Bytes of 0x80 and up are refused whether char is signed or not: they are either negative, so
    // below the space, or above '~'. An empty value passes.
    for (char c : value)
        if (c != '\t' && (c < ' ' || c > '~')) return false;
    return true;
}

// The raw body of a picture command within the size limit.
Result<std::string_view> picture_body(const framework::Request& request) {
    // A payload that did not come as bytes gives null here and is refused. A body of exactly the
    // size limit is still accepted.
    const framework::Bytes* body = request.payload.as_bytes();
    if (!body) return fail("expected the picture's bytes");
    if (body->size() > ig::kMaxPictureBytes) return fail("picture too large");
    // The view borrows the request's own bytes, so it may be used only while the request lives.
    return std::string_view(reinterpret_cast<const char*>(body->data()), body->size());
}

struct SaveKind {
    std::string_view title;
    std::string_view filter;
    std::string_view extension;
    std::string_view failure;  // ends in ": "
};

constexpr SaveKind kPictureSave{"Save picture", "PNG image", "png", "Could not save the picture: "};
constexpr SaveKind kVideoSave{"Save video", "WebM video", "webm", "Could not save the video: "};

// Shared by both save commands. The source and kind are references: the path lives in the awaiting
// caller's frame and the kinds are constants, so both last through the dialog and the copy.
// Closing the dialog without a choice gives false, not an error.
Task<bool> save_copy(framework::App& app, const fs::path& source, std::string suggested, const SaveKind& kind) {
    framework::DialogRequest dialog;
    dialog.kind = framework::DialogKind::Save;
    dialog.title = std::string(kind.title);
    dialog.default_name = std::move(suggested);
    dialog.filters.push_back({std::string(kind.filter), {std::string(kind.extension)}});
    auto chosen = co_await save_file_dialog(app, std::move(dialog));
    if (!chosen) co_return false;
    const fs::path target = documents::save_target(*chosen, kind.extension);
    // The dialog asked before replacing the file the user chose; a file the changed extension lands on
    // was never confirmed, so it is kept.
    const bool may_replace = target == *chosen;
    // Captures by reference into this coroutine's frame, which stays suspended until the copy is
    // done, so the paths outlive the work on the other thread.
    auto work = [&source, &target, may_replace] { return documents::copy_into_place(source, target, may_replace); };
    auto copied = co_await app.runtime().blocking(work);
    if (!copied) co_return fail("{}{}", kind.failure, copied.error().message);
    co_return true;
}

}  // namespace

Task<ig::ImageResult> image_generate(framework::App& app, ig::ImageEngine& engine, ig::GenerateRequest request,
                                     framework::Channel on_progress) {
    co_return co_await ig::generate_image(engine, app.runtime(), std::move(request), on_progress);
}

Task<ig::VideoResult> video_generate(framework::App& app, ig::ImageEngine& engine, ig::VideoRequest request,
                                     framework::Channel on_progress) {
    co_return co_await ig::generate_video(engine, app.runtime(), std::move(request), on_progress);
}

Task<std::string> image_add(framework::App& app, ig::ImageEngine& engine, const framework::Request& request) {
    CO_TRY_LET(body, picture_body(request));
    co_return co_await engine.store_picture(app.runtime(), body);
}

Task<void> image_replace(framework::App& app, ig::ImageEngine& engine, const framework::Request& request) {
    // The id comes first, so a call without one is told so whatever its body.
    const std::string* id = request.headers.find(kIdHeader);
    // An id with other bytes in it gets the same answer as an absent one. An empty header value
    // passes this check and goes on to the engine.
    if (!id || !visible_ascii(*id)) co_return fail("missing id");
    CO_TRY_LET(body, picture_body(request));
    co_return co_await engine.replace_picture(app.runtime(), *id, body);
}

Task<framework::RawBytes> image_file(framework::App& app, ig::ImageEngine& engine, std::string id) {
    CO_TRY_LET(bytes, co_await engine.read_picture(app.runtime(), std::move(id)));
    co_return framework::RawBytes{std::move(bytes)};
}

Task<framework::RawBytes> video_file(framework::App& app, ig::ImageEngine& engine, std::string id) {
    CO_TRY_LET(bytes, co_await engine.read_video(app.runtime(), std::move(id)));
    co_return framework::RawBytes{std::move(bytes)};
}

Task<bool> image_save(framework::App& app, ig::ImageEngine& engine, std::string id, std::string name) {
    // The stored file is looked up before the dialog opens, so a user is never asked where to save
    // a picture that can't be found.
    auto path = ig::picture_path(engine, id);
    if (!path) co_return fail(std::string(ig::kPictureNotFound));
    co_return co_await save_copy(app, *path, images::suggested_file_name(name), kPictureSave);
}

Task<bool> video_save(framework::App& app, ig::ImageEngine& engine, std::string id, std::string name) {
    auto path = ig::video_path(engine, id);
    if (!path) co_return fail(std::string(ig::kVideoNotFound));
    std::string suggested = images::suggested_file_name(name);
    // The name's own dots are spaces by now: only the ending is ".png".
    suggested.replace(suggested.size() - 4, 4, ".webm");
    co_return co_await save_copy(app, *path, std::move(suggested), kVideoSave);
}

}  // namespace velmoran::commands::imagegen

namespace velmoran::commands::images {

namespace {

// Counted in code points, not bytes, and without the ending, so a full name is 64 characters with
// ".png".
constexpr std::size_t kMaxNameChars = 60;

bool kept(UChar32 c) {
    // U8_NEXT gives a negative value for malformed UTF-8, which is treated like any other unwanted
    // character. The number mask takes in every Unicode number category, not only decimal digits.
    return c == '-' || (c >= 0 && (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(c) & U_GC_N_MASK)));
}

}  // namespace

// Walks the name one code point at a time and only remembers that something was skipped; the space
// is written when the next kept character arrives. So "  a/b: c!" becomes "a b c.png", with
// nothing written for the leading spaces or the final "!".
std::string suggested_file_name(std::string_view name) {
    std::string out;
    std::size_t chars = 0;
    bool gap = false;  // a run of other characters since the last kept one
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
    const auto length = static_cast<std::int32_t>(name.size());
    for (std::int32_t i = 0; i < length && chars < kMaxNameChars;) {
        const std::int32_t start = i;
        UChar32 c;
        // Moves i past the whole code point, which is why the loop has no step of its own; the
        // bytes from start to i are that character.
        U8_NEXT(bytes, i, length, c);
        if (!kept(c)) {
            // Stays false until something has been kept, so a name never begins with a space.
            gap = !out.empty();
            continue;
        }
        // A joining space counts among the 60; one that would be the last is trimmed away anyway.
        if (gap) {
            out.push_back(' ');
            gap = false;
            // With 59 characters kept and a gap before the next, the space is number 60: the loop
            // ends, the next character is dropped and the trim below leaves 59.
            if (++chars == kMaxNameChars) break;
        }
        out.append(name.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        ++chars;
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    if (out.empty()) out = "picture";
    return out + ".png";
}

}  // namespace velmoran::commands::images
