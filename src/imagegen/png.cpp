/*
 * Reads a PNG's size and cuts a PNG to a wanted size through libpng, without converting its
 * pixels. fit_engine_picture reads the header, hands the input back when there is nothing to cut,
 * and otherwise decodes all rows, copies the centred part and encodes it with the same depth,
 * colour type, palette and transparency. Io is what the libpng callbacks share with the caller:
 * read position, output and error text. An error inside read_header, read_rows or write_rows jumps
 * back to that function's setjmp and makes it return false; the caller then finds the reason in
 * Io.
 */
#include "imagegen/png.h"

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <new>
#include <vector>

namespace velmoran::imagegen {

namespace {

// The largest chunk the reader takes into memory: a picture the frontend may hand over at all.
constexpr png_alloc_size_t kChunkLimit = 64u << 20;
constexpr int kZlibLevel = 6;
constexpr std::string_view kUnreadable = "The image engine returned an unreadable picture: ";

// libpng reports through callbacks and returns by longjmp. Everything with a destructor lives outside the
// functions that call setjmp, so a jump never skips one.
struct Io {
    const unsigned char* data = nullptr;
    std::size_t size = 0;
    // Never passes `size`; on_read's length test relies on that.
    std::size_t at = 0;
    // Set only for writing; on_write appends to it.
    std::string* out = nullptr;
    // A fixed buffer, so on_error can keep the message without an object whose destructor the jump
    // would skip.
    char error[200] = {};
};

void on_error(png_structp png, png_const_charp message) {
    auto* io = static_cast<Io*>(png_get_error_ptr(png));
    std::snprintf(io->error, sizeof io->error, "%s", message ? message : "unknown error");
    // libpng requires that an error handler doesn't return. The jump lands in the setjmp of
    // whichever function below is running.
    png_longjmp(png, 1);
}

// With no handler given, libpng would print its warnings to stderr.
void on_warning(png_structp, png_const_charp) {}

void on_read(png_structp png, png_bytep into, png_size_t length) {
    auto* io = static_cast<Io*>(png_get_io_ptr(png));
    // Written as a subtraction so that it can't overflow: size 100, at 90 and length 20 leave 10,
    // which is too few. png_error doesn't return, so nothing is copied then.
    if (io->size - io->at < length) png_error(png, "the file ends early");
    std::memcpy(into, io->data + io->at, length);
    io->at += length;
}

void on_write(png_structp png, png_bytep data, png_size_t length) {
    auto* io = static_cast<Io*>(png_get_io_ptr(png));
    io->out->append(reinterpret_cast<const char*>(data), length);
}

// Memory needs no flushing, but the function must exist: given null, libpng would take its default
// flush, which treats the io pointer as a FILE.
void on_flush(png_structp) {}

// A libpng reader or writer over `io`, with its info struct; ok() is false when either could not be made.
template <bool Writing>
class PngStruct {
public:
    // libpng keeps the address of `io`, so the Io must outlive this object and stay where it is.
    explicit PngStruct(Io& io) {
        png_ = Writing ? png_create_write_struct(PNG_LIBPNG_VER_STRING, &io, on_error, on_warning)
                       : png_create_read_struct(PNG_LIBPNG_VER_STRING, &io, on_error, on_warning);
        if (png_) info_ = png_create_info_struct(png_);
        if (!info_) return;
        if constexpr (Writing) {
            png_set_write_fn(png_, &io, on_write, on_flush);
        } else {
            png_set_read_fn(png_, &io, on_read);
            // A bad checksum ends the read, also in an ancillary chunk (libpng would warn and go on).
            png_set_crc_action(png_, PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT);
            png_set_chunk_malloc_max(png_, kChunkLimit);
        }
    }
    ~PngStruct() {
        if constexpr (Writing)
            png_destroy_write_struct(&png_, info_ ? &info_ : nullptr);
        else
            png_destroy_read_struct(&png_, info_ ? &info_ : nullptr, nullptr);
    }
    // A copy would free the same libpng structs twice.
    PngStruct(const PngStruct&) = delete;
    PngStruct& operator=(const PngStruct&) = delete;
    // info_ is made only after png_, so this one test covers both.
    bool ok() const { return info_ != nullptr; }
    png_structp png() const { return png_; }
    png_infop info() const { return info_; }

private:
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
};

using ReadStruct = PngStruct<false>;
using WriteStruct = PngStruct<true>;

// The setjmp is made anew in each such function, because a jump into one that has returned is
// undefined.
bool read_header(png_structp png, png_infop info) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_info(png, info);
    return true;
}

// Decodes every row as the file holds it: no transformation but the de-interlacing.
bool read_rows(png_structp png, png_infop info, png_bytepp rows, std::size_t row_bytes) {
    if (setjmp(png_jmpbuf(png))) return false;
    // Must come before png_read_update_info, which settles the row layout.
    if (png_get_interlace_type(png, info) != PNG_INTERLACE_NONE) png_set_interlace_handling(png);
    png_read_update_info(png, info);
    // The caller sized the rows by its own sum; if libpng's differed, png_read_image could write
    // past them.
    if (png_get_rowbytes(png, info) != row_bytes) png_error(png, "unexpected row length");
    png_read_image(png, rows);
    return true;
}

// The header values and colour tables passed from reader to writer. The pointers belong to the
// reader's info struct, so the reader must live until write_rows is done.
struct Layout {
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    int bit_depth = 0;
    int colour_type = 0;
    png_colorp palette = nullptr;
    int palette_size = 0;
    png_bytep trans_alpha = nullptr;
    int trans_count = 0;
    png_color_16p trans_colour = nullptr;
};

bool write_rows(png_structp png, png_infop info, const Layout& layout, png_bytepp rows) {
    if (setjmp(png_jmpbuf(png))) return false;
    // The header goes first, then palette and transparency, all before png_write_info writes them
    // out. Rows are complete by now, so an interlaced input comes out without interlacing.
    png_set_IHDR(png, info, layout.width, layout.height, layout.bit_depth, layout.colour_type,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (layout.palette) png_set_PLTE(png, info, layout.palette, layout.palette_size);
    // Palette pictures carry a list of alpha values, grey and RGB ones a single transparent
    // colour; either is enough to write the chunk.
    if (layout.trans_alpha || layout.trans_colour)
        png_set_tRNS(png, info, layout.trans_alpha, layout.trans_count, layout.trans_colour);
    png_set_compression_level(png, kZlibLevel);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    return true;
}

// Doesn't copy: `bytes` must outlive the reader.
Io io_over(std::string_view bytes) {
    Io io;
    io.data = reinterpret_cast<const unsigned char*>(bytes.data());
    io.size = bytes.size();
    return io;
}

std::string unreadable(const Io& io) {
    return std::string(kUnreadable) + io.error;
}

// Copies `count` pixels of `bits` bits each from pixel `first` of `from` to the start of `to`.
void copy_pixels(const png_byte* from, png_byte* to, std::size_t first, std::size_t count, unsigned bits) {
    // Pixels of whole bytes move as one block: at 32 bits, pixel 10 starts at byte 40.
    if (bits >= 8) {
        std::memcpy(to, from + first * (bits / 8), count * (bits / 8));
        return;
    }
    // Packed rows: the first pixel in the high bits of each byte.
    const unsigned mask = (1u << bits) - 1;
    // Cleared first because the loop only ORs bits in; this also leaves the unused bits of the
    // last byte zero.
    std::memset(to, 0, (count * bits + 7) / 8);
    for (std::size_t j = 0; j < count; ++j) {
        const std::size_t source_bit = (first + j) * bits;
        const std::size_t target_bit = j * bits;
        // At 2 bits with `first` 3, pixel 0 has source bit 6: shift 8 - 2 - 6 = 0 takes the byte's
        // lowest two bits, and the target shift of 6 puts them at the top. Depths of 1, 2 and 4
        // divide 8, so no pixel spans two bytes.
        const unsigned value = (from[source_bit / 8] >> (8 - bits - source_bit % 8)) & mask;
        to[target_bit / 8] |= static_cast<png_byte>(value << (8 - bits - target_bit % 8));
    }
}

}  // namespace

// Reads no further than the header part, so damage in the pixel data goes unnoticed here.
std::optional<PictureSize> png_size(std::string_view bytes) {
    Io io = io_over(bytes);
    ReadStruct read(io);
    if (!read.ok() || !read_header(read.png(), read.info())) return std::nullopt;
    return PictureSize{png_get_image_width(read.png(), read.info()), png_get_image_height(read.png(), read.info())};
}

Result<FittedPicture> fit_engine_picture(std::string_view png, std::uint32_t width, std::uint32_t height) {
    Io io = io_over(png);
    ReadStruct read(io);
    if (!read.ok()) return fail("{}out of memory", kUnreadable);
    if (!read_header(read.png(), read.info())) return fail(unreadable(io));
    Layout in;
    png_get_IHDR(read.png(), read.info(), &in.width, &in.height, &in.bit_depth, &in.colour_type, nullptr, nullptr,
                 nullptr);
    // Each side is cut on its own and never enlarged.
    const PictureSize wanted{std::min(width, in.width), std::min(height, in.height)};
    // Returns the original bytes without decoding the pixels.
    if (wanted == PictureSize{in.width, in.height}) return FittedPicture{std::string(png), wanted};

    const unsigned bits = static_cast<unsigned>(png_get_channels(read.png(), read.info()) * in.bit_depth);
    // Rounded up to whole bytes: 5 pixels of 4 bits are 20 bits, so 3 bytes.
    const std::uint64_t row_bytes = (static_cast<std::uint64_t>(in.width) * bits + 7) / 8;
    std::int64_t total = 0;
    // The sides come from the file, so the product is checked before it sizes the buffer.
    if (row_bytes > static_cast<std::uint64_t>(INT64_MAX) ||
        __builtin_mul_overflow(static_cast<std::int64_t>(row_bytes), static_cast<std::int64_t>(in.height), &total))
        return fail("picture too large");
    std::vector<png_byte> pixels;
    std::vector<png_bytep> rows;
    try {
        pixels.resize(static_cast<std::size_t>(total));
        rows.resize(in.height);
    } catch (const std::bad_alloc&) {
        return fail("picture too large");
    }
    for (png_uint_32 y = 0; y < in.height; ++y)
        rows[y] = pixels.data() + y * row_bytes;
    if (!read_rows(read.png(), read.info(), rows.data(), static_cast<std::size_t>(row_bytes)))
        return fail(unreadable(io));

    Layout out = in;
    out.width = wanted.width;
    out.height = wanted.height;
    if (in.colour_type == PNG_COLOR_TYPE_PALETTE)
        png_get_PLTE(read.png(), read.info(), &out.palette, &out.palette_size);
    if (png_get_valid(read.png(), read.info(), PNG_INFO_tRNS))
        png_get_tRNS(read.png(), read.info(), &out.trans_alpha, &out.trans_count, &out.trans_colour);
    // Centres the cut. An odd surplus loses the extra column on the right: 515 to 512 drops one on
    // the left and two on the right; rows go the same way, with the extra one at the bottom.
    const std::size_t x0 = (in.width - wanted.width) / 2;
    const std::size_t y0 = (in.height - wanted.height) / 2;
    const std::size_t out_row = (static_cast<std::size_t>(wanted.width) * bits + 7) / 8;
    std::vector<png_byte> cut(out_row * wanted.height);
    std::vector<png_bytep> cut_rows(wanted.height);
    for (std::size_t y = 0; y < wanted.height; ++y) {
        cut_rows[y] = cut.data() + y * out_row;
        copy_pixels(rows[y0 + y], cut_rows[y], x0, wanted.width, bits);
    }

    std::string encoded;
    // Separate from `io`, so a failure while writing is reported with the writer's own message.
    Io sink;
    sink.out = &encoded;
    WriteStruct write(sink);
    if (!write.ok()) return fail("{}out of memory", kUnreadable);
    if (!write_rows(write.png(), write.info(), out, cut_rows.data())) return fail(unreadable(sink));
    return FittedPicture{std::move(encoded), wanted};
}

}  // namespace velmoran::imagegen
