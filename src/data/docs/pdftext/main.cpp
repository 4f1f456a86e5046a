// velmoran-pdftext: reads one PDF from standard input and writes its text as a framed answer. The app
// starts one per document, so whatever poppler does on a hostile file ends here and not in the app.
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <string>
#include <string_view>

#include "data/docs/pdf_answer.h"
#include "data/docs/pdftext/device.h"
#include "data/docs/pdftext/limits.h"

namespace {

using namespace velmoran::data::docs;
using namespace velmoran::data::docs::pdftext;

// The app never sends more than its own document limit; anything beyond is not a document of ours.
constexpr std::size_t kMaxInputBytes = std::size_t{200} << 20;

void set_limit(int resource, rlim_t value) {
    rlimit limit{value, value};
    ::setrlimit(resource, &limit);
}

bool read_all(int fd, std::string& out) {
    char buffer[1 << 16];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return true;
        if (out.size() + static_cast<std::size_t>(got) > kMaxInputBytes) return false;
        out.append(buffer, static_cast<std::size_t>(got));
    }
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t put = ::write(fd, bytes.data(), bytes.size());
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
}

}  // namespace

int main() {
    if (kLimitAddressSpace) set_limit(RLIMIT_AS, kAddressSpaceBytes);
    set_limit(RLIMIT_CPU, kCpuSeconds);
    // An app that went away mid-answer gives EPIPE, and a clean non-zero exit.
    std::signal(SIGPIPE, SIG_IGN);

    std::string bytes;
    if (!read_all(STDIN_FILENO, bytes)) return 2;
    pdftext::init_poppler();
    pdftext::PdfRun run = pdftext::run_pdf_text(bytes);
    bool written = run.error_code != 0
                       ? write_all(STDOUT_FILENO, pdf_answer_error(run.error_code))
                       : write_all(STDOUT_FILENO, pdf_answer_text_head(run.pages, run.text.size())) &&
                             write_all(STDOUT_FILENO, run.text);
    return written ? 0 : 3;
}
