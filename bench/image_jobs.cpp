// image_jobs: the picture work of a finished job beside the usual tools, one run:
//   - fit_engine_picture of a 2048 x 2048 RGBA PNG to 2000 x 2000, beside ImageMagick's centre crop at
//     the same zlib level (6) and adaptive filtering, with both output sizes;
//   - the exact-size path (nothing to cut) beside the cut;
//   - base64::decode_strict of 64 MiB beside base64 -d.
// Each figure is the best of a few runs.
#include <png.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/base64.h"
#include "imagegen/png.h"

namespace fs = std::filesystem;
using velmoran::imagegen::fit_engine_picture;

namespace {

// Runs the work `runs` times and returns the shortest wall time, since load elsewhere can only
// lengthen a run. With `runs` at 0 it returns the starting 1e9. The work is repeated in full, so a
// result it stores through a captured reference is the last run's.
double best_seconds(int runs, const std::function<void()>& work) {
    double best = 1e9;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        work();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

void write_file(const fs::path& path, const std::string& bytes) {
    // The temporary stream closes at the end of this statement, so a command started afterwards
    // reads the whole file.
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A picture like an engine's: smooth gradients with some noise, so zlib has real work.
void write_source(const fs::path& path, int side) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, file);
    png_set_IHDR(png, info, side, side, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 6);
    // This writes the header chunks, so the image header and compression level have to be set
    // before it.
    png_write_info(png, info);
    // A fixed seed gives the same picture on every run, which keeps the byte counts comparable.
    std::mt19937 noise(7);
    std::vector<png_byte> row(static_cast<std::size_t>(side) * 4);
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            // One draw of 0 to 8 shifts both red and green; blue stays a plain gradient. At x =
            // 2047 and n = 8, red is 255 + 8 = 263, which the mask wraps to 7.
            const int n = static_cast<int>(noise() % 9);
            row[x * 4 + 0] = static_cast<png_byte>((x / 8 + n) & 255);
            row[x * 4 + 1] = static_cast<png_byte>((y / 8 + n) & 255);
            row[x * 4 + 2] = static_cast<png_byte>(((x + y) / 16) & 255);
            row[x * 4 + 3] = 255;
        }
        png_write_row(png, row.data());
    }
    // The end chunk goes out through `file`, so the file is closed only after this and the destroy
    // call.
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
}

// Blocks until the shell command ends, so timings taken around it include starting the shell and
// the tool.
int run(const std::string& command) {
    return std::system(command.c_str());
}

}  // namespace

int main() {
    const fs::path dir = fs::temp_directory_path() / "velmoran-bench-image-jobs";
    fs::create_directories(dir);
    const fs::path source = dir / "in.png";
    write_source(source, 2048);
    const std::string png = read_file(source);

    std::string ours;
    const double cut = best_seconds(3, [&] { ours = fit_engine_picture(png, 2000, 2000)->png; });
    // For PNG output, quality 65 means zlib level 6 and filter type 5, adaptive. The centred crop
    // drops (2048 - 2000) / 2 = 24 pixels on each side, and +repage discards the crop's canvas
    // offset.
    const std::string convert = "convert " + source.string() +
                                " -gravity center -crop 2000x2000+0+0 +repage -quality 65 " +
                                (dir / "out.png").string();
    const double magick = best_seconds(3, [&] {
        if (run(convert) != 0) std::fprintf(stderr, "convert failed\n");
    });
    std::printf("cut 2048x2048 RGBA to 2000x2000: fit_engine_picture %.3f s (%zu bytes), convert %.3f s (%zu bytes), "
                "ratio %.2f\n",
                cut, ours.size(), magick, static_cast<std::size_t>(fs::file_size(dir / "out.png")), cut / magick);

    std::size_t kept = 0;
    const double exact = best_seconds(5, [&] { kept = fit_engine_picture(png, 2048, 2048)->png.size(); });
    // Here a larger figure favours the exact path: 0.2 s against 0.001 s prints 200x. In the two
    // ratios, a value below 1 favours our code.
    std::printf("exact size: %.6f s (%zu bytes), %.0fx faster than the cut\n", exact, kept, cut / exact);

    std::string bytes(std::size_t{64} << 20, '\0');
    std::mt19937 fill(3);
    for (char& c : bytes)
        c = static_cast<char>(fill());
    const std::string text = velmoran::base64::encode(bytes);
    // Both decoders get the same text, ours from memory and the tool from this file.
    write_file(dir / "b64.txt", text);
    std::size_t decoded = 0;
    const double ours_b64 = best_seconds(3, [&] { decoded = velmoran::base64::decode_strict(text)->size(); });
    const std::string base64_d = "base64 -d " + (dir / "b64.txt").string() + " > /dev/null";
    const double theirs_b64 = best_seconds(3, [&] { run(base64_d); });
    std::printf("base64 of 64 MiB: decode_strict %.3f s (%zu bytes), base64 -d %.3f s, ratio %.2f\n", ours_b64,
                decoded, theirs_b64, ours_b64 / theirs_b64);
    fs::remove_all(dir);
    return 0;
}
