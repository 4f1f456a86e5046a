// Fuzzes the archive readers: whatever the bytes, opening either reader and reading every entry or
// stream (each under a cap, as the document readers do) must end with a value or an error text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cfb/cfb.h"
#include "zip/zip.h"

using namespace velmoran;

namespace {
// Enough for any seed's entries, small enough that a bomb costs nothing.
constexpr std::uint64_t kEntryCap = 1 << 20;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (auto archive = zip::Archive::open(bytes)) {
        for (const auto& entry : archive->entries()) {
            std::uint64_t seen = 0;
            auto done =
                archive->read(entry, kEntryCap, [&](std::string_view piece) { seen += piece.size(); });
            if (seen > kEntryCap || seen > entry.size) std::abort();
            if (!done && done.error().message.empty()) std::abort();
        }
    } else if (archive.error().message.empty()) {
        std::abort();
    }
    if (auto file = cfb::File::open(bytes)) {
        for (const auto& entry : file->entries()) {
            if (entry.kind != cfb::Kind::Stream) continue;
            auto stream = file->read_stream(entry.path);
            if (stream && stream->size() > size) std::abort();  // never more than the file holds
        }
    }
    return 0;
}
