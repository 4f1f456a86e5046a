// The stored pictures and videos through their commands: raw bodies in, raw bytes out, the replacement
// rules, the header check and the save dialogs.
#include <gtest/gtest.h>

#include <string>
#include <vector>
#include <zlib.h>

#include "commands/imagegen.h"
#include "imagegen/png.h"
#include "imagegen/support.h"
#include "json/reader.h"

namespace velmoran::imagegen {
namespace {

using namespace test;
using runtime::test::read_file;
using runtime::test::write_file;

// Most significant byte first, the order PNG uses for its numbers: 258 becomes 00 00 01 02.
std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A PNG chunk is the length, the kind, the data and a checksum. The length counts the data alone,
// while the checksum covers kind and data, so an empty IEND chunk still takes 12 bytes.
std::string chunk(std::string_view kind, std::string_view data) {
    std::string body = std::string(kind) + std::string(data);
    const auto crc = static_cast<std::uint32_t>(
        ::crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
    return be32(static_cast<std::uint32_t>(data.size())) + body + be32(crc);
}

// The hex escape ends at the P, which is no hex digit, so this is the eight-byte PNG signature.
const std::string kSignature = "\x89PNG\r\n\x1a\n";

// A grey picture of w x h; `extra` goes between IHDR and IDAT.
std::string grey_png(std::uint32_t w, std::uint32_t h, std::string_view extra = "") {
    // Width and height are followed by bit depth 8, colour type 0 for grey, and zeros for
    // compression, filter and interlace. The explicit length of 5 keeps those zeros; without it
    // the string would end at the first of them.
    std::string ihdr = be32(w) + be32(h) + std::string("\x08\x00\x00\x00\x00", 5);
    std::string raw;
    // Each row is a filter byte of 0 and then w pixels holding the row number. A 3 x 2 picture
    // gives 00 00 00 00 and 00 01 01 01, eight bytes before packing.
    for (std::uint32_t y = 0; y < h; ++y)
        raw += std::string(1, '\0') + std::string(w, static_cast<char>(y));
    // compressBound gives the room needed in the worst case. compress then puts the length really
    // used into `size`, and the buffer is cut to it.
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(size, '\0');
    ::compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
               static_cast<uLong>(raw.size()));
    packed.resize(size);
    return kSignature + chunk("IHDR", ihdr) + std::string(extra) + chunk("IDAT", packed) + chunk("IEND", "");
}

framework::Payload bytes(std::string_view data) {
    return framework::Payload::bytes(framework::Bytes(data.begin(), data.end()));
}

// Members are initialised in the order written, so `app` has to stay above `images`, which asks it
// for the data folder.
struct Store {
    std::unique_ptr<TestApp> app = make_app();
    fs::path images = app->app().paths().data_dir / "images";

    std::string add(std::string_view png) {
        // Throws when the picture is refused, so a test that only needs a stored picture stops
        // right there. Tests about refusals call the command directly.
        auto reply = app->call("image_add", bytes(png));
        if (reply.kind != framework::Reply::Kind::Json) throw std::runtime_error(reply.text);
        return json::parse(reply.text)->as_string();
    }
    std::string replace(std::string_view id, std::string_view png) {
        // The id travels in a header because the body is the picture itself.
        framework::Headers headers;
        headers.add("x-id", std::string(id));
        return testing::describe(app->call("image_replace", bytes(png), headers));
    }
};

TEST(PictureStore, TheHeaderCheckReadsEveryChunkBeforeThePixels) {
    const std::string good = grey_png(3, 2);
    EXPECT_EQ(png_size(good), (PictureSize{3, 2}));
    EXPECT_EQ(png_size(grey_png(1, 1)), (PictureSize{1, 1}));
    // The 20 bytes kept are the signature (8), the IHDR chunk's length and kind (8) and the width
    // (4), so the height is missing.
    EXPECT_FALSE(png_size(good.substr(0, 8 + 12)));  // ends inside IHDR
    EXPECT_FALSE(png_size("GIF89a"));
    // A damaged ancillary chunk before the pixels, which a lenient reader would pass over.
    std::string text = chunk("tEXt", std::string("Title\0cat", 9));
    // The last byte belongs to the chunk's checksum. Flipping one bit leaves length and data
    // intact, so only a reader that verifies the checksum notices.
    text[text.size() - 1] ^= 1;
    EXPECT_FALSE(png_size(grey_png(3, 2, text)));
    EXPECT_TRUE(png_size(grey_png(3, 2, chunk("tEXt", std::string("Title\0cat", 9)))));
    // Damaged pixels are not looked at.
    std::string broken_pixels = good;
    // The final 12 bytes are the IEND chunk, so this byte lies in the checksum of the IDAT chunk.
    // The picture is still accepted, since the check ends before that chunk is verified.
    broken_pixels[broken_pixels.size() - 14] ^= 0x40;
    EXPECT_EQ(png_size(broken_pixels), (PictureSize{3, 2}));
}

TEST(PictureStore, AddTakesRawBytesUpToTheLimit) {
    Store s;
    EXPECT_EQ(testing::describe(s.app->call("image_add", framework::Payload::json_text(R"({"bytes":[1,2]})"))),
              "rejected: expected the picture's bytes");
    // Exactly the limit: a picture with trailing bytes, which the header check never reaches.
    std::string big = grey_png(2, 2);
    // The padding goes after the IEND chunk, which makes the file exactly as long as the limit
    // while its header stays valid.
    big.resize(kMaxPictureBytes, '\0');
    const std::string id = s.add(big);
    EXPECT_EQ(id.size(), 24u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(fs::file_size(s.images / (id + ".png")), kMaxPictureBytes);
    // One byte more is refused, so the limit itself is still allowed.
    big.push_back('\0');
    EXPECT_EQ(testing::describe(s.app->call("image_add", bytes(big))), "rejected: picture too large");
    EXPECT_EQ(testing::describe(s.app->call("image_add", bytes("\xff\xd8\xff\xe0 jpeg"))),
              "rejected: The picture isn't a PNG");

    // A deleted folder comes back.
    fs::remove_all(s.images);
    EXPECT_EQ(s.add(grey_png(1, 1)).size(), 24u);
}

TEST(PictureStore, FileAnswersTheStoredBytes) {
    Store s;
    const std::string png = grey_png(5, 4);
    const std::string id = s.add(png);
    auto reply = s.app->call("image_file", framework::Payload::json_text(fmt::format(R"({{"id":"{}"}})", id)));
    ASSERT_EQ(reply.kind, framework::Reply::Kind::Bytes);
    EXPECT_EQ(std::string(reply.bytes.begin(), reply.bytes.end()), png);
    // The id is well formed but nothing is stored under it; pictures and videos each have their
    // own sentence for that.
    EXPECT_EQ(s.app->invoke_error("image_file", R"({"id":"0123456789abcdef01234567"})"), "That picture wasn't found");
    EXPECT_EQ(s.app->invoke_error("video_file", R"({"id":"0123456789abcdef01234567"})"), "That video wasn't found");
    // An id in capital hex digits is found too, although image_add hands out small ones. The video
    // is written straight into its folder.
    const std::string video_id = "0123456789ABCDEF01234567";
    write_file(s.app->app().paths().data_dir / "videos" / (video_id + ".webm"), "webm");
    auto video = s.app->call("video_file", framework::Payload::json_text(fmt::format(R"({{"id":"{}"}})", video_id)));
    ASSERT_EQ(video.kind, framework::Reply::Kind::Bytes);
    EXPECT_EQ(std::string(video.bytes.begin(), video.bytes.end()), "webm");
}

TEST(PictureStore, ReplaceNeedsItsIdFirstThenAPictureAsLarge) {
    Store s;
    const std::string id = s.add(grey_png(512, 512));
    // Without the header the answer is the same whatever the body.
    EXPECT_EQ(testing::describe(s.app->call("image_replace", framework::Payload::json_text("{}"))), "rejected: missing id");
    // A body over the limit gets the same answer, so the id is checked before the size.
    EXPECT_EQ(testing::describe(s.app->call("image_replace", bytes(std::string(kMaxPictureBytes + 1, 'x')))),
              "rejected: missing id");
    // A control character in the header's value makes the id count as missing, while the leading
    // space tried further down is kept and only leads to an unknown id.
    EXPECT_EQ(s.replace(std::string(id) + "\x01", grey_png(512, 512)), "rejected: missing id");
    {
        // With a good id the next thing checked is the kind of body.
        framework::Headers headers;
        headers.add("x-id", id);
        EXPECT_EQ(testing::describe(s.app->call("image_replace", framework::Payload::json_text("{}"), headers)),
                  "rejected: expected the picture's bytes");
    }
    EXPECT_EQ(s.replace("0123456789abcdef01234567", grey_png(512, 512)), "rejected: That picture wasn't found");
    EXPECT_EQ(s.replace(" " + id, grey_png(512, 512)), "rejected: That picture wasn't found");  // as sent

    // The order matters, as each accepted picture becomes the one the next is measured against.
    // After 1024 x 512 is stored, 1023 x 1024 has more pixels but is one column too narrow:
    // neither side may shrink.
    const std::pair<std::string, std::string> cases[] = {
        {grey_png(512, 512), "null"},
        {grey_png(1024, 512), "null"},
        {grey_png(1023, 1024), "rejected: The new picture isn't a PNG of the same size or larger"},
        {"\xff\xd8\xff\xe0 jpeg", "rejected: The new picture isn't a PNG of the same size or larger"},
    };
    for (const auto& [png, answer] : cases) {
        EXPECT_EQ(s.replace(id, png), answer);
        if (answer == "null") {
            EXPECT_EQ(read_file(s.images / (id + ".png")), png);
        }
    }
    // The last accepted picture is still there, so the two refusals after it changed nothing.
    EXPECT_EQ(read_file(s.images / (id + ".png")), grey_png(1024, 512));
    // A stored file that is no PNG can't be replaced.
    write_file(s.images / (id + ".png"), "not a png");
    EXPECT_EQ(s.replace(id, grey_png(2048, 2048)), "rejected: The new picture isn't a PNG of the same size or larger");
    // No temporary file may stay behind, whether a replacement was accepted or refused.
    for (const auto& entry : fs::directory_iterator(s.images))
        EXPECT_NE(entry.path().extension(), ".part") << entry.path();
}

TEST(PictureStore, ReplacementsOfOnePictureEachLeaveAWholeFile) {
    Store s;
    const std::string id = s.add(grey_png(64, 64));
    // Both are larger than the stored 64 x 64, so either can come first, but each is smaller than
    // the other on one side.
    const std::string a = grey_png(2000, 1000), b = grey_png(1000, 2000);
    std::vector<std::future<framework::Reply>> calls;
    // Even turns send b and odd ones a, three of each, all under way at once.
    for (int i = 0; i < 6; ++i) {
        framework::Headers headers;
        headers.add("x-id", id);
        calls.push_back(s.app->start("image_replace", bytes(i % 2 ? a : b), headers));
    }
    int done = 0;
    for (auto& call : calls)
        done += testing::describe(call.get()) == "null";
    // b and a are not larger than each other, so after the first only its own kind may follow.
    const std::string stored = read_file(s.images / (id + ".png"));
    EXPECT_TRUE(stored == a || stored == b);
    // Whichever kind gets in first shuts out the other and is followed by its own two repeats,
    // which are the same size and so allowed: three successes. Equality with a or b above shows
    // that no two writes were mixed.
    EXPECT_GE(done, 3);
    EXPECT_FALSE(fs::exists(s.images / (id + ".png.part")));
}

TEST(PictureStore, SuggestedFileNames) {
    // Letters of any script and the hyphen stay, while an underscore or a dot turns into a space.
    // Runs of spaces shrink to one and the ends are trimmed; with nothing left the name is
    // "picture". The text is cut at 60 characters: 59 letters, a space and "b" are cut after the
    // space, which is then trimmed, leaving 59.
    const std::pair<std::string, std::string> cases[] = {
        {"A cat, on a mat!", "A cat on a mat.png"},
        {"", "picture.png"},
        {"?!.,", "picture.png"},
        {std::string(70, 'x'), std::string(60, 'x') + ".png"},
        {"sunset_over-sea.png", "sunset over-sea png.png"},
        {"Grüße aus Köln", "Grüße aus Köln.png"},
        {"  two   spaces  ", "two spaces.png"},
        {std::string(59, 'a') + " b", std::string(59, 'a') + ".png"},  // the cut after a space is trimmed
        {"٣ قطط", "٣ قطط.png"},
    };
    for (const auto& [name, file] : cases)
        EXPECT_EQ(commands::images::suggested_file_name(name), file) << name;
}

TEST(PictureStore, SavesAskWhereAndKeepTheFileType) {
    Store s;
    const std::string png = grey_png(2, 2);
    const std::string id = s.add(png);
    const fs::path out = s.app->root() / "out";
    fs::create_directories(out);
    auto save = [&](std::string_view command, std::string_view which) {
        return testing::describe(s.app->call(
            command, framework::Payload::json_text(fmt::format(R"({{"id":"{}","name":"A cat, on a mat!"}})", which))));
    };

    // An unknown id is refused before the user is asked anything, so no dialog has been shown.
    EXPECT_EQ(save("image_save", "0123456789abcdef01234567"), "rejected: That picture wasn't found");
    EXPECT_TRUE(s.app->dialogs().shown().empty());

    // An empty answer stands for a dialog that was cancelled. The command then answers false,
    // which is not an error.
    s.app->dialogs().queue_answer(std::nullopt);
    EXPECT_EQ(save("image_save", id), "false");
    ASSERT_EQ(s.app->dialogs().shown().size(), 1u);
    const framework::DialogRequest shown = s.app->dialogs().shown()[0];
    EXPECT_EQ(shown.title, "Save picture");
    EXPECT_EQ(shown.default_name, "A cat on a mat.png");
    ASSERT_EQ(shown.filters.size(), 1u);
    EXPECT_EQ(shown.filters[0].name, "PNG image");
    EXPECT_EQ(shown.filters[0].extensions, std::vector<std::string>{"png"});

    // An extension that already fits is kept as typed, whatever its case; a different one is
    // replaced and a missing one added.
    const std::pair<std::string, std::string> chosen[] = {
        {"kept.PNG", "kept.PNG"}, {"photo.jpg", "photo.png"}, {"snap", "snap.png"}};
    for (const auto& [pick, written] : chosen) {
        s.app->dialogs().queue_answer(std::vector<fs::path>{out / pick});
        EXPECT_EQ(save("image_save", id), "true");
        EXPECT_EQ(read_file(out / written), png) << pick;
    }
    // The dialog confirmed replacing the file chosen; one that the changed extension lands on was never
    // confirmed and stays, while the file chosen itself is replaced.
    write_file(out / "mine.png", "my own picture");
    // The pick "mine.gif" becomes "mine.png", which exists already, so the save has to fail and
    // not overwrite it.
    s.app->dialogs().queue_answer(std::vector<fs::path>{out / "mine.gif"});
    EXPECT_TRUE(save("image_save", id).starts_with("rejected: Could not save the picture: "));
    EXPECT_EQ(read_file(out / "mine.png"), "my own picture");
    s.app->dialogs().queue_answer(std::vector<fs::path>{out / "mine.png"});
    EXPECT_EQ(save("image_save", id), "true");
    EXPECT_EQ(read_file(out / "mine.png"), png);

    const std::string video_id = "abcdefabcdefabcdefabcdef";
    write_file(s.app->app().paths().data_dir / "videos" / (video_id + ".webm"), "webm bytes");
    // A picture's id is no video id: each command looks only among its own kind.
    EXPECT_EQ(save("video_save", id), "rejected: That video wasn't found");
    s.app->dialogs().queue_answer(std::vector<fs::path>{out / "clip.mp4"});
    EXPECT_EQ(save("video_save", video_id), "true");
    EXPECT_EQ(read_file(out / "clip.webm"), "webm bytes");
    // The latest dialog is the one of the successful video save, since the refused one before it
    // never opened any.
    const framework::DialogRequest video = s.app->dialogs().shown().back();
    EXPECT_EQ(video.title, "Save video");
    EXPECT_EQ(video.default_name, "A cat on a mat.webm");
    EXPECT_EQ(video.filters[0].name, "WebM video");
    EXPECT_EQ(video.filters[0].extensions, std::vector<std::string>{"webm"});
}

}  // namespace
}  // namespace velmoran::imagegen
