/*
 * Checks how log lines are formatted and how the log file is created, rotated and pruned, with
 * real files in a fresh temporary folder for each fixture test. Tests either install a sink and
 * log through info, warn and debug, or open a RotatingFile and append to it directly. Both take
 * their time from a clock the fixture controls, which makes stamps and rotated names predictable.
 * The installed sink is shared state that refers to the fixture, so it has to be removed before
 * the fixture goes away.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "log/file.h"
#include "log/log.h"

namespace velmoran::log {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// 2025-01-31 14:05:09 UTC.
constexpr std::int64_t kSampleSeconds = 1738332309;

// Counts from the Unix epoch, so at(0) is midnight UTC on 1970-01-01.
system_clock::time_point at(std::int64_t seconds) {
    return system_clock::time_point(std::chrono::seconds(seconds));
}

class LogFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so it needs a writable string, which
        // afterwards holds the real path.
        std::string pattern = (fs::temp_directory_path() / "velmoran-log-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        // Neither "state" nor "logs" is created here, so the code under test has to make the
        // missing parent as well.
        folder_ = root_ / "state" / "logs";
    }
    void TearDown() override {
        // The installed clock captures this fixture, so the sink must go before the fixture does,
        // and before its folder is deleted.
        set_sink(nullptr);
        fs::remove_all(root_);
    }

    // The clock reads now_ at each call, so a test can move time forward for a file that is
    // already open. Limits left unset keep their defaults.
    RotatingFile::Options options() {
        return {.folder = folder_, .now = [this] { return at(now_); }};
    }
    // A set makes the comparison independent of the order in which the directory lists its
    // entries.
    std::set<std::string> names() const {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(folder_))
            out.insert(e.path().filename().string());
        return out;
    }
    std::string read(const std::string& name) const {
        std::ifstream in(folder_ / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void write_file(const std::string& name, std::size_t bytes) {
        fs::create_directories(folder_);
        std::ofstream(folder_ / name, std::ios::binary) << std::string(bytes, 'x');
    }

    fs::path root_;
    fs::path folder_;
    std::int64_t now_ = kSampleSeconds;
};

TEST(LogLine, HasUtcStampTargetAndLevel) {
    EXPECT_EQ(
        format_line(at(kSampleSeconds), Level::Info, "velmoran_lib",
                    "stopped 2 model server(s) left over from a previous session"),
        "[2025-01-31][14:05:09][velmoran_lib][INFO] stopped 2 model server(s) left over from a previous "
        "session\n");
    // The computer's time zone never reaches the stamp.
    setenv("TZ", "Pacific/Kiritimati", 1);
    // The C library takes up the changed TZ here. Midnight UTC is another hour in this zone, so a
    // stamp made from local time would differ from the expected one.
    tzset();
    EXPECT_EQ(format_line(at(0), Level::Warn, "velmoran_lib::runtime", "x"),
              "[1970-01-01][00:00:00][velmoran_lib::runtime][WARN] x\n");
    // Puts the zone back to the default, so that later tests in this process don't inherit it.
    unsetenv("TZ");
    tzset();
}

TEST_F(LogFolder, FirstStartCreatesTheFolderAndTheFirstLineIsTheFirstRecord) {
    ASSERT_TRUE(install({.folder = folder_, .to_stdout = true, .now = [this] { return at(now_); }}));
    ::testing::internal::CaptureStdout();
    info("velmoran_lib", "started {}", "0.3.0");
    // Debug lines reach neither output, so both comparisons below expect the info line alone.
    debug("velmoran_lib", "not written anywhere");
    std::string out = ::testing::internal::GetCapturedStdout();
    const std::string line = "[2025-01-31][14:05:09][velmoran_lib][INFO] started 0.3.0\n";
    EXPECT_EQ(out, line);
    // The sink is still installed while the file is read, so a line must be in the file without
    // waiting for a close.
    EXPECT_EQ(read("velmoran.log"), line);
    EXPECT_EQ(names(), std::set<std::string>{"velmoran.log"});
}

TEST_F(LogFolder, FileOnlyOutputLeavesStandardOutputAlone) {
    ASSERT_TRUE(install({.folder = folder_, .to_stdout = false, .now = [this] { return at(now_); }}));
    ::testing::internal::CaptureStdout();
    warn("velmoran_lib", "could not move {} to {}: {}", "a", "b", "c");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(read("velmoran.log"), "[2025-01-31][14:05:09][velmoran_lib][WARN] could not move a to b: c\n");
}

TEST_F(LogFolder, OpeningRotatesAFileAtTheLimitOnly) {
    struct Case {
        std::size_t size;
        std::set<std::string> expected;
    };
    const Case cases[] = {
        {1'000'000, {"velmoran.log", "velmoran_2025-01-31_14-05-09.log"}},
        {999'999, {"velmoran.log"}},
    };
    for (const auto& c : cases) {
        // Clears the files of the case before, whose rotated file would otherwise be counted in
        // this one.
        fs::remove_all(folder_);
        write_file("velmoran.log", c.size);
        auto file = RotatingFile::open(options());
        ASSERT_TRUE(file) << file.error().message;
        EXPECT_EQ(names(), c.expected) << c.size;
    }
}

TEST_F(LogFolder, ALineThatWouldPassTheLimitRotatesFirst) {
    // 999,990 bytes plus the ten of the first append make exactly 1,000,000. The next two bytes
    // would pass the limit, so they go into a new file.
    write_file("velmoran.log", 999'990);
    auto file = RotatingFile::open(options());
    ASSERT_TRUE(file);
    (*file)->append(std::string(9, 'a') + "\n");  // exactly 1,000,000: still fits
    EXPECT_EQ(names(), std::set<std::string>{"velmoran.log"});
    (*file)->append("b\n");
    EXPECT_EQ(names(), (std::set<std::string>{"velmoran.log", "velmoran_2025-01-31_14-05-09.log"}));
    EXPECT_EQ(read("velmoran.log"), "b\n");
    EXPECT_EQ(fs::file_size(folder_ / "velmoran_2025-01-31_14-05-09.log"), 1'000'000u);
    // A line longer than the limit still goes whole into an empty file.
    now_ += 1;
    (*file)->append(std::string(1'200'000, 'c'));
    // Exactly 1,200,000 bytes means that the short "b" line was rotated away first and the long
    // line was not split.
    EXPECT_EQ(fs::file_size(folder_ / "velmoran.log"), 1'200'000u);
}

TEST_F(LogFolder, KeepsTheNewestTwoRotatedFiles) {
    write_file("velmoran_2020-01-01_00-00-00.log", 1);
    write_file("velmoran_2021-01-01_00-00-00.log", 1);
    // A file whose name doesn't fit the log's pattern is neither counted nor deleted.
    write_file("notes.txt", 1);
    auto opts = options();
    // Each append of ten bytes fills the file exactly, so the next one has to rotate.
    opts.max_bytes = 10;
    auto file = RotatingFile::open(opts);
    ASSERT_TRUE(file);
    for (int i = 0; i < 3; ++i) {
        (*file)->append("0123456789");
        // The first append goes in at 14:05:09 and rotates nothing. The following ones rotate at
        // 14:06:09, 14:07:09 and 14:08:09, and a rotated file is named after the time of its
        // rotation.
        now_ += 60;
    }
    (*file)->append("0123456789");
    // Rotated at 14:06, 14:07 and 14:08; the two old files and the first rotation are gone.
    EXPECT_EQ(names(), (std::set<std::string>{"notes.txt", "velmoran.log", "velmoran_2025-01-31_14-07-09.log",
                                              "velmoran_2025-01-31_14-08-09.log"}));
}

TEST_F(LogFolder, RotationsInOneSecondKeepUniqueBackupsThatCountTowardsTheLimit) {
    auto opts = options();
    // Each line, such as "0..\n", is four bytes long and fills a file by itself, so four lines
    // cause three rotations.
    opts.max_bytes = 4;
    opts.keep = 3;
    auto file = RotatingFile::open(opts);
    ASSERT_TRUE(file);
    for (int i = 0; i < 4; ++i)
        (*file)->append(std::to_string(i) + "..\n");
    // Three rotations within one second: the first two rotated files stepped aside under names of
    // their own; the current one holds the last line.
    EXPECT_EQ(names(), (std::set<std::string>{"velmoran.log", "velmoran_2025-01-31_14-05-09.log",
                                              "velmoran_2025-01-31_14-05-09.log.bak",
                                              "velmoran_2025-01-31_14-05-09.log.2.bak"}));
    // The plain name belongs to the latest rotation of that second; the file that had it before
    // moves to the next free .bak name. The lowest backup is therefore the oldest.
    EXPECT_EQ(read("velmoran_2025-01-31_14-05-09.log.bak"), "0..\n");
    EXPECT_EQ(read("velmoran_2025-01-31_14-05-09.log.2.bak"), "1..\n");
    EXPECT_EQ(read("velmoran_2025-01-31_14-05-09.log"), "2..\n");
    // A later rotation prunes the oldest backup first: the folder never holds more than three.
    now_ += 1;
    (*file)->append("4..\n");
    // Rotating out "3..\n" would make four old files, so the one holding "0..\n" is dropped.
    EXPECT_EQ(names(), (std::set<std::string>{"velmoran.log", "velmoran_2025-01-31_14-05-09.log",
                                              "velmoran_2025-01-31_14-05-09.log.2.bak",
                                              "velmoran_2025-01-31_14-05-10.log"}));
}

TEST_F(LogFolder, AFolderThatCannotBeMadeFailsTheRegistration) {
    // Only the parent is made, so that a regular file can take the place of the log folder and
    // block its creation.
    fs::create_directories(root_ / "state");
    std::ofstream(root_ / "state" / "logs") << "a file where the folder should be";
    auto result = install({.folder = folder_, .to_stdout = false, .now = {}});
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message.starts_with("cannot create the log folder")) << result.error().message;
}

}  // namespace
}  // namespace velmoran::log
