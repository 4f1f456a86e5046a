// pdf_rss: the app's side of reading one PDF (the helper, its answer, the pages), as velmoran-cli read
// does it, and the peak resident memory of this process alone: the helper's memory is its own.
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>

#include "data/docs/extract.h"
#include "data/docs/pdf.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_pdf_rss FILE.pdf\n");
        return 2;
    }
    // Built in the bench folder, away from the helper.
    velmoran::data::docs::set_pdf_reader_settings(
        {VELMORAN_PDF_HELPER, velmoran::data::docs::kPdfReaderLimit});
    auto doc = velmoran::data::docs::extract_text(argv[1]);
    if (!doc) {
        std::fprintf(stderr, "%s\n", doc.error().message.c_str());
        return 1;
    }
    std::size_t text = 0;
    for (const auto& page : doc->pages)
        text += page.text.size();
    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    std::printf("%ld %zu %zu\n", self.ru_maxrss * 1024L,
                static_cast<std::size_t>(std::filesystem::file_size(argv[1])), text);
    return 0;
}
