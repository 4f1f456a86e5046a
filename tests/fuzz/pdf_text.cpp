// Fuzzes poppler with our text device in one process (built only with VELMORAN_FUZZ_PDF): whatever it
// finds would, in the app, stay inside the helper.
#include <cstddef>
#include <cstdint>
#include <string>

#include "data/docs/pdftext/device.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static bool ready = (velmoran::data::docs::pdftext::init_poppler(), true);
    (void)ready;
    std::string bytes(reinterpret_cast<const char*>(data), size);
    velmoran::data::docs::pdftext::run_pdf_text(bytes);
    return 0;
}
