// The PDF reader: our text device's layout on hand-placed pages, page splitting, the helper's guard
// against crashes, hangs and garbage, and LibreOffice's PDFs beside pdftotext.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/white_space.h"
#include "data/docs/extract.h"
#include "data/docs/pdf.h"
#include "data/docs/pdf_answer.h"
#include "data/docs/pdftext/limits.h"
#include "fixtures.h"
#include "proc/guard.h"

namespace velmoran::data::docs {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

std::string pdf_fixture(std::string_view name) {
    return read_file(fs::path(VELMORAN_PDF_FIXTURES) / (std::string(name) + ".pdf"));
}

std::string first_page(std::string_view name) {
    auto pages = pdf_pages(pdf_fixture(name));
    if (!pages) return "error: " + pages.error().message;
    return pages->empty() ? "no pages" : pages->front();
}

// A missing reference tool or LibreOffice fixture only skips on a developer's machine.
bool skip_without(const fs::path& needed) {
    if (fs::exists(needed)) return false;
    const char* ci = std::getenv("CI");
    if (ci && std::string_view(ci) == "true")
        ADD_FAILURE() << needed << " is missing (scripts/setup installs it)";
    return true;
}

struct LayoutCase {
    std::string_view file;
    std::string_view first_page;
};

TEST(PdfDevice, LaysOutWordsByTheirPositionAndSize) {
    // Size 10 throughout: A is drawn at x 100 and ends at 105.
    const LayoutCase cases[] = {
        {"join", "AB"},           // 0.1 x size after the end
        {"space", "A B"},         // 0.3 x size after
        {"far_left", "A\n\nB"},   // 2 x size lower, back on the left: two line feeds
        {"far_right", "A\n B"},   // 2 x size lower, to the right: a line feed and a space
        {"near_left", "A\nB"},    // 0.8 x size lower, on the left: one line feed
        {"near_right", "A B"},    // 0.8 x size lower, to the right: only a space
        {"near_touching", "AB"},  // 0.8 x size lower, within 0.2 x size: nothing
        {"tj", "Hello World"},    // each string of a TJ array is a word: -100 joins, -300 spaces
        {"spaced_string", "AB"},  // no check inside one string, however wide its spacing
        {"char_spacing", "A B"},  // the spacing after A moves B: the width is the glyph's, not dx
        {"rise", "AB"},           // a rise counted once stays on the line
        {"no_unicode", "AB"},     // a code without Unicode writes nothing
        {"plain_twin", "A B\nC"},
        {"rotated_twin", "A B\nC"},  // /Rotate 90: coordinates stay the page's own, y up
        {"offset_twin", "A B\nC"},   // a media box away from the origin
        {"scaled_join", "AB"},       // cm 2: size 20, a gap of 3 is within 0.2 x 20
        {"scaled_space", "A B"},     // and a gap of 5 is beyond
    };
    for (const auto& c : cases)
        EXPECT_EQ(first_page(c.file), c.first_page) << c.file;
}

TEST(PdfDevice, EndsEveryPageWithAFormFeedAndCountsPages) {
    auto read = read_pdf_text(pdf_fixture("three_pages"));
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->pages, 3u);
    // The first word of a run is measured against zeros: far below the top and to the right, so a line
    // feed and a space. Nothing is reset at a page: page 3's first word lies on the very line of page 1's
    // last one and starts left of its end, so nothing comes between them.
    EXPECT_EQ(read->text, "\n One\f\fThree\f");
    auto none = read_pdf_text(pdf_fixture("no_pages"));
    ASSERT_TRUE(none) << none.error().message;
    EXPECT_EQ(none->pages, 0u);
    EXPECT_EQ(none->text, "");
}

TEST(PdfPages, KeepEmptyPagesInPlaceAndDropOnlyTheLastPiece) {
    auto pages = pdf_pages(pdf_fixture("three_pages"));
    ASSERT_TRUE(pages) << pages.error().message;
    EXPECT_EQ(*pages, (std::vector<std::string>{"One", "", "Three"}));

    EXPECT_EQ(tidy_pdf_lines("a  \n\n\nb\fc\f"), (std::vector<std::string>{"a\n\nb", "c", ""}));
    EXPECT_EQ(tidy_pdf_lines("no feed"), (std::vector<std::string>{"no feed"}));
    EXPECT_EQ(tidy_pdf_lines(""), (std::vector<std::string>{""}));
    EXPECT_EQ(tidy_pdf_lines("\f\f"), (std::vector<std::string>{"", "", ""}));
}

TEST(PdfExtract, NumbersPagesAndRefusesPdfsWithoutText) {
    TempDir dir;
    auto doc = extract_text(dir.write("three.pdf", pdf_fixture("three_pages")));
    ASSERT_TRUE(doc) << doc.error().message;
    ASSERT_EQ(doc->pages.size(), 3u);
    for (std::uint32_t i = 0; i < 3; ++i)
        EXPECT_EQ(doc->pages[i].number, i + 1);
    EXPECT_EQ(doc->pages[1].text, "");
    EXPECT_EQ(doc->unit, "pages");

    for (std::string_view name : {"blank", "spaces", "no_pages"}) {
        auto refused = extract_text(dir.write(std::string(name) + ".pdf", pdf_fixture(name)));
        ASSERT_FALSE(refused) << name;
        EXPECT_EQ(refused.error().message, kPdfWithoutText) << name;
    }
}

TEST(PdfRead, BytesThatAreNoPdfGiveTheReadersError) {
    const std::string_view inputs[] = {"", "hello, this is not a PDF", "%PDF-1.4\n%%EOF\n"};
    for (auto bytes : inputs) {
        auto read = read_pdf_text(bytes);
        ASSERT_FALSE(read) << bytes;
        EXPECT_TRUE(read.error().message.starts_with("Couldn't read this PDF: ")) << read.error().message;
        EXPECT_GT(read.error().message.size(), std::string_view("Couldn't read this PDF: ").size());
    }
}

TEST(PdfAnswer, RefusesEveryAnswerThatIsNotWhole) {
    const std::string text = "one\ftwo\f";
    const std::string whole = pdf_answer_text_head(2, text.size()) + text;
    auto read = read_pdf_answer(whole);
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->ok);
    EXPECT_EQ(read->pages, 2u);
    EXPECT_EQ(whole.substr(read->text_offset), text);
    auto error = read_pdf_answer(pdf_answer_error(4));
    ASSERT_TRUE(error);
    EXPECT_FALSE(error->ok);
    EXPECT_EQ(error->error_code, 4);

    struct Case {
        std::string_view name;
        std::string answer;
    };
    const Case refused[] = {
        {"empty", ""},
        {"magic only", std::string(kPdfAnswerMagic)},
        {"another magic", "VPDFTXT2" + whole.substr(8)},
        {"unknown kind", std::string(kPdfAnswerMagic) + "X" + whole.substr(9)},
        {"head cut short", whole.substr(0, 15)},
        {"text cut short", whole.substr(0, whole.size() - 1)},
        {"bytes after the text", whole + "x"},
        {"a length beyond any answer", pdf_answer_text_head(1, ~std::uint64_t{0}) + text},
        {"text not UTF-8", pdf_answer_text_head(1, 3) + "a\xff"
                                                        "b"},
        {"error cut short", pdf_answer_error(4).substr(0, 11)},
        {"bytes after the error", pdf_answer_error(4) + "x"},
    };
    for (const auto& c : refused)
        EXPECT_FALSE(read_pdf_answer(c.answer)) << c.name;
}

// A fake helper in the real one's place, misbehaving in one way.
class FakeHelper {
public:
    FakeHelper(const TempDir& dir, std::string_view mode) {
        path_ = dir.path() / ("fake-" + std::string(mode));
        dir.write(path_.filename().string(),
                  "#!/bin/sh\nexec /usr/bin/python3 " VELMORAN_PDF_FAKES " " + std::string(mode) + "\n");
        ::chmod(path_.c_str(), 0755);
        hangs_ = mode.starts_with("hang");
    }
    // Only the hanging fakes meet the limit: it is short for them, so the test ends soon, and long for
    // the others, so each fails in its own way however slowly the machine starts Python. Nothing is timed.
    PdfReaderSettings settings() const {
        return {path_, hangs_ ? std::chrono::milliseconds(300) : std::chrono::minutes(1)};
    }

private:
    fs::path path_;
    bool hangs_ = false;
};

TEST(PdfGuard, EveryHelperFailureGivesOneSentence) {
    TempDir dir;
    const std::string pdf = pdf_fixture("join");
    for (std::string_view mode :
         {"crash", "hang", "hang_unread", "early", "garbage", "overlong", "bad_utf8", "exit_after"}) {
        auto read = read_pdf_text(pdf, FakeHelper(dir, mode).settings());
        ASSERT_FALSE(read) << mode;
        EXPECT_EQ(read.error().message, kPdfUnusualFormat) << mode;
    }
    // The same fakes answering well are believed, so the failures above are the fakes' own.
    auto good = read_pdf_text(pdf, FakeHelper(dir, "good").settings());
    ASSERT_TRUE(good) << good.error().message;
    EXPECT_EQ(good->text, "fake\f");
    auto locked = read_pdf_text(pdf, FakeHelper(dir, "error4").settings());
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().message, "Couldn't read this PDF: it is password-protected");
}

TEST(PdfGuard, AHelperThatHangsUnreadIsStoppedAlsoWithALargeInput) {
    // More than a pipe holds: the write itself must give up at the limit.
    TempDir dir;
    std::string big(8 << 20, 'x');
    auto read = read_pdf_text(big, FakeHelper(dir, "hang_unread").settings());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, kPdfUnusualFormat);
}

TEST(PdfGuard, AMissingHelperIsASentenceToo) {
    auto read = read_pdf_text(pdf_fixture("join"), {"/nonexistent/velmoran-pdftext", kPdfReaderLimit});
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().message.starts_with("Couldn't read this PDF: its reader couldn't be started"))
        << read.error().message;
}

TEST(PdfGuard, TheBrokenCorpusGivesTextOrOneOfTheTwoSentences) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(fs::path(VELMORAN_PDF_FIXTURES) / "broken"))
        files.push_back(entry.path());
    ASSERT_GE(files.size(), 25u);
    // A few at once, as blocking threads would read them.
    std::vector<std::string> outcomes(files.size());
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r)
        readers.emplace_back([&] {
            for (std::size_t i; (i = next++) < files.size();) {
                auto read = read_pdf_text(read_file(files[i]));
                outcomes[i] = read ? "text" : read.error().message;
            }
        });
    for (auto& reader : readers)
        reader.join();
    std::size_t texts = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string& outcome = outcomes[i];
        texts += outcome == "text";
        EXPECT_TRUE(outcome == "text" || outcome == kPdfUnusualFormat ||
                    outcome.starts_with("Couldn't read this PDF: "))
            << files[i].filename() << ": " << outcome;
    }
    // Poppler repairs much damage: some of the corpus still reads.
    EXPECT_GT(texts, 0u);
}

TEST(PdfGuard, ConcurrentCallsGetHelpersOfTheirOwn) {
    const std::string a = pdf_fixture("tj"), b = pdf_fixture("three_pages");
    std::vector<std::thread> threads;
    std::vector<std::string> results(8);
    for (std::size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&, i] {
            auto read = read_pdf_text(i % 2 ? a : b);
            results[i] = read ? read->text : read.error().message;
        });
    for (auto& t : threads)
        t.join();
    for (std::size_t i = 0; i < results.size(); ++i)
        EXPECT_EQ(results[i], i % 2 ? "\n Hello World\f" : "\n One\f\fThree\f") << i;
}

// The line of /proc/PID/limits for one resource, e.g. "Max cpu time  600  600  seconds".
std::string limit_line(pid_t pid, std::string_view name) {
    std::string limits = read_file("/proc/" + std::to_string(pid) + "/limits");
    auto at = limits.find(name);
    if (at == std::string::npos) return {};
    return limits.substr(at, limits.find('\n', at) - at);
}

TEST(PdfHelper, LimitsItselfBeforeReadingItsInput) {
    proc_guard::Command command;
    command.program = pdf_reader_settings().helper.string();
    command.stdin_mode = proc_guard::Stdio::Pipe;
    command.stdout_mode = proc_guard::Stdio::Null;
    auto child = proc_guard::spawn(std::move(command));
    ASSERT_TRUE(child) << child.error().message;
    // It waits for its input, so its limits stay there to be read; they are set as it starts.
    const std::string cpu = std::to_string(pdftext::kCpuSeconds);
    const std::string as = std::to_string(pdftext::kAddressSpaceBytes);
    std::string cpu_line, as_line;
    for (int tries = 0; tries < 2000; ++tries) {
        cpu_line = limit_line(child->process->id(), "Max cpu time");
        as_line = limit_line(child->process->id(), "Max address space");
        if (cpu_line.find(" " + cpu + " ") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_NE(cpu_line.find(" " + cpu + " "), std::string::npos) << cpu_line;
    // Sanitizer builds leave the address space open: their shadow memory needs it.
    if (pdftext::kLimitAddressSpace)
        EXPECT_NE(as_line.find(" " + as + " "), std::string::npos) << as_line;
    else
        EXPECT_NE(as_line.find("unlimited"), std::string::npos) << as_line;
    child->stdin_pipe.reset();
    EXPECT_TRUE(child->process->wait().success());
}

std::string without_white_space(std::string_view text) {
    std::string out;
    for (auto word : white_space::split(text))
        out.append(word);
    return out;
}

std::string run_pdftotext(const fs::path& pdf) {
    std::string command = "pdftotext -raw '" + pdf.string() + "' -";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, got);
        ::pclose(pipe);
    }
    return out;
}

TEST(PdfOffice, EachPageMatchesPdftotextInContentOrder) {
    // Three pages of subset-embedded TrueType fonts, one of them wrapping a long paragraph.
    const fs::path pdf = fs::path(VELMORAN_OFFICE_FIXTURES) / "pages.pdf";
    if (skip_without(pdf) || skip_without("/usr/bin/pdftotext")) GTEST_SKIP() << "no LibreOffice PDF";
    auto pages = pdf_pages(read_file(pdf));
    ASSERT_TRUE(pages) << pages.error().message;
    std::vector<std::string> reference = tidy_pdf_lines(run_pdftotext(pdf));
    if (!reference.empty() && reference.back().empty()) reference.pop_back();
    ASSERT_EQ(pages->size(), 3u);
    ASSERT_EQ(reference.size(), 3u);
    for (std::size_t i = 0; i < pages->size(); ++i)
        EXPECT_EQ(without_white_space((*pages)[i]), without_white_space(reference[i])) << "page " << i + 1;
    EXPECT_TRUE((*pages)[1].starts_with("The second page starts here")) << (*pages)[1];
}

}  // namespace
}  // namespace velmoran::data::docs
