// The log tail on fixture folders (modification times set by hand), the files it opens as inotify
// sees them, the hardware line's rounding and the request body.
#include <gtest/gtest.h>
#include <utime.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "json/record.h"
#include "open_watch.h"
#include "support/temp_dir.h"
#include "updates/report.h"

namespace velmoran::feedback {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A file of `size` bytes counting 'a'..'z' from `seed`, so every place in it is told apart.
std::string pattern(std::size_t size, char seed = 'a') {
    std::string text(size, ' ');
    for (std::size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>('a' + (seed - 'a' + i) % 26);
    return text;
}

void put(const fs::path& path, const std::string& bytes, time_t modified) {
    std::ofstream(path, std::ios::binary) << bytes;
    const utimbuf times{modified, modified};
    ASSERT_EQ(::utime(path.c_str(), &times), 0) << path;
}

std::string tail_of(const std::string& text, std::size_t count) {
    return text.substr(text.size() - std::min(count, text.size()));
}

TEST(LogTail, TakesTheNewestFilesFromTheirEnds) {
    const std::string big = pattern(1'000'000, 'b');
    const std::string older = pattern(1'000'000, 'k');
    const std::string small = pattern(50'000, 'q');
    {
        // The newest file completes the limit alone.
        TempDir dir;
        put(dir / "velmoran_2025-01-01_00-00-00.log", older, 1000);
        put(dir / "velmoran.log", big, 2000);
        EXPECT_EQ(read_tail(dir.path(), kLogTailBytes), tail_of(big, 204'800));
    }
    {
        // 50,000 bytes of the newest, then 154,800 of the older one before them.
        TempDir dir;
        put(dir / "velmoran_2025-01-01_00-00-00.log", older, 1000);
        put(dir / "velmoran.log", small, 2000);
        EXPECT_EQ(read_tail(dir.path(), kLogTailBytes), tail_of(older, 154'800) + small);
    }
    {
        // Equal times: the path that sorts first counts as the older one.
        TempDir dir;
        put(dir / "b.log", "second\n", 1000);
        put(dir / "a.log", "first\n", 1000);
        EXPECT_EQ(read_tail(dir.path(), 100), "first\nsecond\n");
        EXPECT_EQ(read_tail(dir.path(), 10), "st\nsecond\n");
    }
    {
        // Only the exact extension counts: capitals, the logger's ".bak" files and others stay out.
        TempDir dir;
        put(dir / "velmoran.log", "kept\n", 1000);
        put(dir / "VELMORAN.LOG", "capitals\n", 2000);
        put(dir / "old.LOG", "capitals\n", 2000);
        put(dir / "velmoran_2025-01-01_00-00-00.log.1.bak", "aside\n", 3000);
        put(dir / "notes.txt", "other\n", 4000);
        fs::create_directory(dir / "folder.log");
        EXPECT_EQ(read_tail(dir.path(), kLogTailBytes), "kept\n");
    }
    {
        TempDir dir;
        EXPECT_EQ(read_tail(dir.path(), kLogTailBytes), "");
        EXPECT_EQ(read_tail(dir / "missing", kLogTailBytes), "");
    }
}

TEST(LogTail, DecodesOnceAtACharacterBoundary) {
    struct Case {
        const char* name;
        std::vector<std::string> files;  // oldest first
        std::size_t limit;
        std::string tail;
    };
    const Case cases[] = {
        // "é" is C3 A9: a limit of 4 begins inside it, which drops the lone A9.
        {"a cut character", {"xé123"}, 4, "123"},
        {"a limit of one whole character", {"xé123"}, 5, "é123"},
        {"invalid bytes become U+FFFD", {"ok \xFF\xFE ok"}, 100, "ok \xEF\xBF\xBD\xEF\xBF\xBD ok"},
        // A character split between two files is whole once they are joined, not repaired per file.
        {"a character across two files", {"ab\xC3", "\xA9" "cd"}, 100, "ab\xC3\xA9" "cd"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        for (std::size_t i = 0; i < c.files.size(); ++i)
            put(dir / ("f" + std::to_string(i) + ".log"), c.files[i], static_cast<time_t>(1000 + i));
        EXPECT_EQ(read_tail(dir.path(), c.limit), c.tail) << c.name;
    }
}

TEST(LogTail, NeverOpensFilesPastTheOneThatCompletesTheLimit) {
    TempDir dir;
    put(dir / "a_oldest.log", pattern(300'000), 1000);
    put(dir / "b_older.log", pattern(300'000), 2000);
    put(dir / "c_newer.log", pattern(100'000), 3000);
    put(dir / "d_newest.log", pattern(100'000), 4000);

    OpenWatch watch(dir.path());
    ASSERT_TRUE(watch.ok());
    EXPECT_EQ(read_tail(dir.path(), kLogTailBytes).size(), kLogTailBytes);

    std::vector<std::string> opened = watch.opened();
    std::sort(opened.begin(), opened.end());
    EXPECT_EQ(opened, (std::vector<std::string>{"b_older.log", "c_newer.log", "d_newest.log"}));
}

TEST(HardwareLine, RoundsMemoryHalfToEvenAndNamesABlankBrand) {
    constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
    struct Case {
        std::optional<std::string> brand;
        std::uint64_t bytes;
        std::string line;
    };
    const Case cases[] = {
        {"Intel(R) Core(TM) i7", 16 * kGiB, "Intel(R) Core(TM) i7, 16 GB, x86_64"},
        {"  AMD Ryzen 9  ", 8'321'499'136, "AMD Ryzen 9, 8 GB, x86_64"},  // 7.75
        {"cpu", 15 * kGiB + kGiB / 2, "cpu, 16 GB, x86_64"},
        {"cpu", 14 * kGiB + kGiB / 2, "cpu, 14 GB, x86_64"},
        {"cpu", 14 * kGiB + kGiB / 2 + 1, "cpu, 15 GB, x86_64"},
        {"cpu", kGiB / 2 - 1, "cpu, 0 GB, x86_64"},
        {" \t ", 2 * kGiB, "unknown CPU, 2 GB, x86_64"},
        {std::nullopt, 2 * kGiB, "unknown CPU, 2 GB, x86_64"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hardware_line(c.brand, c.bytes), c.line) << c.bytes;
}

TEST(ReportBody, ListsTheEightMembersInKeyOrder) {
    ReportFacts facts{"Debian GNU/Linux 12 (bookworm)", "cpu, 16 GB, x86_64", std::nullopt};
    Report report{" as typed \n", {"data:image/png;base64,AA=="}, std::nullopt, false, std::nullopt};
    EXPECT_EQ(report_body(report, facts),
              R"j({"appVersion":"0.3.0","crash":null,"hardware":"cpu, 16 GB, x86_64",)j"
              R"j("images":["data:image/png;base64,AA=="],"logs":null,"model":null,)j"
              R"j("os":"Debian GNU/Linux 12 (bookworm)","text":" as typed \n"})j");
    facts.logs = "line\n";
    report.model = "gpt-x";
    report.crash = "Velmoran/0.3.0 linux\n";
    report.text = "";
    EXPECT_EQ(report_body(report, facts),
              R"j({"appVersion":"0.3.0","crash":"Velmoran/0.3.0 linux\n","hardware":"cpu, 16 GB, x86_64",)j"
              R"j("images":["data:image/png;base64,AA=="],"logs":"line\n","model":"gpt-x",)j"
              R"j("os":"Debian GNU/Linux 12 (bookworm)","text":""})j");
}

TEST(ReportRecord, ReadsObjectsAndTheFiveElementArray) {
    struct Case {
        const char* json;
        const char* outcome;  // "ok" or the start of the refusal
    };
    const Case cases[] = {
        {R"({"text":"a","images":[],"includeLogs":false})", "ok"},
        {R"({"text":"a","images":[],"includeLogs":true,"model":null,"crash":"c","other":1})", "ok"},
        {R"({"text":"a","includeLogs":false})", "missing field `images`"},
        {R"({"text":1,"images":[],"includeLogs":false})", "invalid type"},
        {R"(["a",[],null,false,null])", "ok"},
        {R"(["a",[],null,false])", "invalid length 4"},
        {R"(["a",[],null,false,null,1])", "trailing characters"},
    };
    for (const auto& c : cases) {
        auto read = json::from_text<Report>(c.json);
        if (std::string_view(c.outcome) == "ok")
            EXPECT_TRUE(read) << c.json << ": " << read.error().message;
        else {
            ASSERT_FALSE(read) << c.json;
            EXPECT_EQ(read.error().message.rfind(c.outcome, 0), 0u) << c.json << ": " << read.error().message;
        }
    }
    // A key given twice is refused in a text.
    EXPECT_FALSE(json::from_text<Report>(R"({"text":"a","text":"b","images":[],"includeLogs":false})"));
}

}  // namespace
}  // namespace velmoran::feedback
