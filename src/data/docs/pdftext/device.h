// device.h: PDF text through poppler, laid out by our own text device. This is the only place that
// sees poppler: its output-device interface is private and changes between releases.
//
// Runs in the velmoran-pdftext helper (and in the in-process fuzz target), never in the app: a
// malformed file can crash poppler, and a crash can't be caught inside the process it happens in.
#pragma once
#include <cstdint>
#include <string>

namespace velmoran::data::docs::pdftext {

struct PdfRun {
    int error_code = 0;  // poppler's load error (errNone when the document was read)
    std::uint32_t pages = 0;
    std::string text;  // every page followed by a form feed
};

// Sets up poppler's process-wide state once: its parameters, and silence on its error output.
void init_poppler();

// Loads the document from `bytes` (kept alive and unchanged for the call) and walks every page.
PdfRun run_pdf_text(const std::string& bytes);

}  // namespace velmoran::data::docs::pdftext
