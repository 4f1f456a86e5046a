#include "data/docs/pdftext/device.h"

#include <Error.h>
#include <GfxFont.h>
#include <GfxState.h>
#include <GlobalParams.h>
#include <OutputDev.h>
#include <PDFDoc.h>
#include <Page.h>
#include <Stream.h>

#include <cmath>
#include <memory>

#include "base/utf8.h"

namespace velmoran::data::docs::pdftext {

namespace {

// Pages are shown at PDF's own unit (1/72 inch), unrotated, so the base transform only shifts the media
// box's corner to the origin and applies the page's own /Rotate.
constexpr double kDpi = 72;

struct Linear {
    double a, b, c, d;
};

// PDF's row-vector convention: a point p goes to p × m.
Linear multiply(const Linear& l, const Linear& r) {
    return {l.a * r.a + l.b * r.c, l.a * r.b + l.b * r.d, l.c * r.a + l.d * r.c, l.c * r.b + l.d * r.d};
}

class PdfTextDevice final : public OutputDev {
public:
    explicit PdfTextDevice(PDFDoc& doc) : doc_(doc) {}

    // The state of one run, as the layout rules name it.
    std::string text;
    double page_height = 0;
    double last_end = 0;
    double last_y = 0;
    std::uint32_t pages = 0;
    bool first_char = false;

    bool upsideDown() override { return false; }
    bool useDrawChar() override { return true; }
    bool interpretType3Chars() override { return false; }
    bool needNonText() override { return false; }

    void startPage(int page_number, GfxState* state, XRef*) override {
        ++pages;
        const PDFRectangle* box = doc_.getPage(page_number)->getMediaBox();
        page_height = box->y2 - box->y1;
        // Nothing else is reset: a page's first word is measured against the previous page's last one.
        base_inverse_from(state->getCTM());
    }

    void endPage() override { text.push_back('\f'); }

    void beginString(GfxState*, const GooString* s) override {
        first_char = true;
        string_.assign(s ? s->c_str() : "", s ? static_cast<std::size_t>(s->getLength()) : 0);
        string_at_ = 0;
    }

    void drawChar(GfxState* state, double x, double y, double, double, double, double, CharCode, int,
                  const Unicode* u, int u_len) override {
        // The text first: poppler hands the Unicode in a buffer of the font's that the width's walk
        // below writes over.
        std::string t;
        for (int i = 0; u && i < u_len; ++i)
            utf8::append_code_point(t, static_cast<char32_t>(u[i]));
        const double w = next_glyph_width(state);
        const double* ctm = state->getCTM();
        // The current transform relative to the page's base one: user space to default user space.
        const Linear ctm_linear{ctm[0], ctm[1], ctm[2], ctm[3]};
        const Linear rel = multiply(ctm_linear, base_inverse_);
        const double rel_e = ctm[4] * base_inverse_.a + ctm[5] * base_inverse_.c + base_inverse_e_;
        const double rel_f = ctm[4] * base_inverse_.b + ctm[5] * base_inverse_.d + base_inverse_f_;

        const double* tm = state->getTextMat();
        const double h = state->getHorizScaling();
        const Linear m = multiply({tm[0] * h, tm[1] * h, tm[2], tm[3]}, rel);
        const double e = x * rel.a + y * rel.c + rel_e;
        const double f = x * rel.b + y * rel.d + rel_f;
        const double s = state->getFontSize();

        const double px = e;
        const double py = page_height - f;
        const double size = std::sqrt(std::fabs((m.a + m.c) * s * (m.b + m.d) * s));
        if (first_char) {
            const double dy = std::fabs(py - last_y);
            if (dy > 1.5 * size) text.push_back('\n');
            if (px < last_end && dy > 0.5 * size) text.push_back('\n');
            if (px > last_end + 0.2 * size) text.push_back(' ');
        }
        text += t;
        first_char = false;
        last_y = py;
        last_end = px + w * size;
    }

private:
    // The glyph advance in text-space units of the character being drawn, read from the font in step
    // with poppler's own walk over the string (drawChar's dx has spacing and scaling in it).
    double next_glyph_width(GfxState* state) {
        const std::shared_ptr<GfxFont>& font = state->getFont();
        if (!font || string_at_ >= string_.size()) return 0;
        CharCode code;
        const Unicode* u;
        int u_len;
        double dx = 0, dy, ox, oy;
        const int n =
            font->getNextChar(string_.data() + string_at_, static_cast<int>(string_.size() - string_at_),
                              &code, &u, &u_len, &dx, &dy, &ox, &oy);
        string_at_ += n > 0 ? static_cast<std::size_t>(n) : string_.size();
        return std::isfinite(dx) ? dx : 0;
    }

    // A degenerate base transform (a zero-sized page) leaves coordinates as poppler gives them.
    void base_inverse_from(const double* ctm) {
        const double det = ctm[0] * ctm[3] - ctm[1] * ctm[2];
        if (det == 0 || !std::isfinite(det)) {
            base_inverse_ = {1, 0, 0, 1};
            base_inverse_e_ = base_inverse_f_ = 0;
            return;
        }
        base_inverse_ = {ctm[3] / det, -ctm[1] / det, -ctm[2] / det, ctm[0] / det};
        base_inverse_e_ = -(ctm[4] * base_inverse_.a + ctm[5] * base_inverse_.c);
        base_inverse_f_ = -(ctm[4] * base_inverse_.b + ctm[5] * base_inverse_.d);
    }

    PDFDoc& doc_;
    Linear base_inverse_{1, 0, 0, 1};
    double base_inverse_e_ = 0;
    double base_inverse_f_ = 0;
    std::string string_;  // the bytes of the string being shown
    std::size_t string_at_ = 0;
};

void ignore_error(ErrorCategory, Goffset, const char*) {}

}  // namespace

void init_poppler() {
    if (!globalParams) globalParams = std::make_unique<GlobalParams>();
    setErrorCallback(ignore_error);
}

PdfRun run_pdf_text(const std::string& bytes) {
    PdfRun run;
    // The stream borrows the bytes; PDFDoc owns the stream and deletes it.
    auto* stream = new MemStream(bytes.data(), 0, static_cast<Goffset>(bytes.size()), Object(objNull));
    PDFDoc doc(stream);
    if (!doc.isOk()) {
        run.error_code = doc.getErrorCode();
        if (run.error_code == errNone) run.error_code = errDamaged;
        return run;
    }
    PdfTextDevice device(doc);
    const int count = doc.getNumPages();
    if (count > 0) doc.displayPages(&device, 1, count, kDpi, kDpi, 0, true, false, false);
    run.pages = device.pages;
    run.text = std::move(device.text);
    return run;
}

}  // namespace velmoran::data::docs::pdftext
