#include "data/docs/attachments.h"

#include <gtest/gtest.h>

#include "data/docs/fixtures.h"

namespace velmoran::commands::attachments {
namespace {

using data::docs::testing::fixture_path;

TEST(ReadAttachment, DocumentsGiveTheirReadersText) {
    struct Case {
        std::string_view file;
        std::optional<std::string> text, error;
    };
    const Case cases[] = {
        // The attachment takes the text as it is: slides keep their headings, tables are not looked for.
        {"one.pptx", "Only & one\nline two", std::nullopt},
        {"embedded.doc", "Main text\n\n## Embedded document 1\nHello\n\n## Embedded document 3\nThird",
         std::nullopt},
        {"encrypted.doc", std::nullopt, "This Word document is password-protected."},
        {"bomb.docx", std::nullopt, "This document is too big to read."},
        {"nodoc.docx", std::nullopt, "No text found in this file."},
    };
    for (const auto& c : cases) {
        AttachedFile record = read_attachment(fixture_path(c.file));
        EXPECT_EQ(record.kind, "text") << c.file;
        EXPECT_EQ(record.text, c.text) << c.file;
        EXPECT_EQ(record.error, c.error) << c.file;
    }
    AttachedFile slides = read_attachment(fixture_path("twelve.pptx"));
    ASSERT_TRUE(slides.text);
    EXPECT_TRUE(slides.text->starts_with("## Slide 1\nText of slide 1\n\n## Slide 2\n")) << *slides.text;
}

TEST(ReadAttachment, KindsWithoutAReaderYetAreRefused) {
    data::docs::testing::TempDir dir;
    for (std::string_view name : {"a.pdf", "b.xlsx", "c.xls", "d.ods", "e.xlsm"}) {
        AttachedFile record = read_attachment(dir.write(name, "bytes"));
        std::string ext(name.substr(name.find('.')));
        EXPECT_EQ(record.error, ext + " files can't be read yet.") << name;
    }
}

}  // namespace
}  // namespace velmoran::commands::attachments
