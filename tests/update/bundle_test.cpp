// The bundle update: the updater's check and download through the commands, and the swap of a fake
// ".app" bundle's "Contents" with its rollbacks and clean-up.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "update_fixture.h"
#include "updates/app_update.h"

namespace velmoran::testing {
namespace {

namespace fs = std::filesystem;

// An updater that finds one update, sends its archive in `chunks` pieces and records its installs.
class ScriptedUpdater final : public framework::Updater {
public:
    // These bytes are no real archive. They serve the tests in which the updater's own install
    // takes them; the swap tests build real archives.
    std::vector<std::uint8_t> archive = std::vector<std::uint8_t>(1000, 'a');
    // The step of the download loop, so it must not be zero, or the loop would never end.
    std::size_t chunk = 1;
    bool announce_total = true;
    // Atomic because the test flips it while the app that reads it is alive.
    std::atomic<bool> fail_download{false};
    // Guards `installs` while install adds to it; the tests read the list after the call has
    // returned.
    std::mutex mutex;
    std::vector<std::pair<std::string, std::size_t>> installs;  // the description and the archive's size

    Result<std::optional<std::string>> check() override {
        return std::optional<std::string>(R"({"version":"0.3.1","url":"https://updates.test/a.tar.gz"})");
    }
    Result<std::vector<std::uint8_t>> download(const std::string&, const OnChunk& on_chunk) override {
        if (fail_download) return fail("the signature doesn't match");
        // The last piece is cut to what is left: 1000 bytes in steps of 300 are reported as 300,
        // 300, 300 and 100. A failing download stops above, before any piece is reported.
        for (std::size_t at = 0; at < archive.size(); at += chunk)
            on_chunk(std::min(chunk, archive.size() - at),
                     announce_total ? std::optional<std::uint64_t>(archive.size()) : std::nullopt);
        return archive;
    }
    Result<void> install(const std::string& update, const std::vector<std::uint8_t>& bytes) override {
        std::lock_guard lock(mutex);
        installs.emplace_back(update, bytes.size());
        return {};
    }
};

// The caller keeps its own pointer to the updater, so it can change its behaviour and read its
// installs while the app runs.
TestApp::Options with_updater(std::shared_ptr<framework::Updater> updater) {
    auto settings = std::make_shared<app_update::UpdaterSettings>();
    settings->probes = package::KindProbes{};
    settings->updater = std::move(updater);
    return app_options(settings);
}

TEST(BundleUpdate, OnLinuxTheUpdaterFindsNothing) {
    TestApp app;
    // A check that finds nothing registers no resource, which is why id 1 is refused in the next
    // call and the install has nothing to work on.
    EXPECT_EQ(app.invoke("plugin:updater|check"), "null");
    EXPECT_EQ(app.invoke("mac_update_download", R"({"rid":1,"onProgress":"__CHANNEL__:4"})"),
              "rejected: The resource id 1 is invalid.");
    EXPECT_EQ(app.invoke("mac_update_install"), "rejected: Nothing has been downloaded.");
}

TEST(BundleUpdate, DownloadsWhatTheCheckFoundAndInstallsItOnce) {
    auto updater = std::make_shared<ScriptedUpdater>();
    TestApp app(with_updater(updater));
    EXPECT_EQ(app.invoke("plugin:updater|check"),
              R"({"rid":1,"update":{"version":"0.3.1","url":"https://updates.test/a.tar.gz"}})");
    // The check above handed out id 1, so 2 names nothing, and the refusal must leave id 1 usable
    // for the next call.
    EXPECT_EQ(app.invoke("mac_update_download", R"({"rid":2,"onProgress":"__CHANNEL__:4"})"),
              "rejected: The resource id 2 is invalid.");
    EXPECT_EQ(app.invoke("mac_update_download", R"({"rid":1,"onProgress":"__CHANNEL__:4"})"), "null");
    auto sent = app.capture().messages(4);
    // A thousand one-byte pieces must not give a thousand messages. The first piece is reported,
    // then each new whole percent: 1, 10, 20 and so on up to 1000, which makes 1 + 100 = 101.
    ASSERT_EQ(sent.size(), 101u);
    EXPECT_EQ(sent.front(), R"({"done":1,"total":1000})");
    EXPECT_EQ(sent[1], R"({"done":10,"total":1000})");
    EXPECT_EQ(sent.back(), R"({"done":1000,"total":1000})");

    // A download that fails keeps the verified one already held.
    updater->fail_download = true;
    EXPECT_EQ(app.invoke("mac_update_download", R"({"rid":1,"onProgress":"__CHANNEL__:5"})"),
              "rejected: the signature doesn't match");
    // The test program is in no bundle: the updater's own install runs.
    EXPECT_EQ(app.invoke("mac_update_install"), "null");
    // The install before this one used up the held download, so a second has nothing left, and the
    // updater's list below must show a single entry.
    EXPECT_EQ(app.invoke("mac_update_install"), "rejected: Nothing has been downloaded.");
    ASSERT_EQ(updater->installs.size(), 1u);
    EXPECT_EQ(updater->installs[0].second, 1000u);
}

// With no total there is no percentage to thin the messages by, so the four pieces give four
// messages, with `total` null and `done` still adding up.
TEST(BundleUpdate, WithoutALengthEveryChunkIsReported) {
    auto updater = std::make_shared<ScriptedUpdater>();
    updater->chunk = 300;
    updater->announce_total = false;
    TestApp app(with_updater(updater));
    // The first eight characters end right after the id; the rest of the answer is compared in the
    // test above.
    EXPECT_EQ(app.invoke("plugin:updater|check").substr(0, 8), R"({"rid":1)");
    EXPECT_EQ(app.invoke("mac_update_download", R"({"rid":1,"onProgress":"__CHANNEL__:4"})"), "null");
    EXPECT_EQ(app.capture().messages(4),
              (std::vector<std::string>{R"({"done":300,"total":null})", R"({"done":600,"total":null})",
                                        R"({"done":900,"total":null})", R"({"done":1000,"total":null})"}));
}

// A fake bundle: Velmoran.app/Contents/MacOS/velmoran holding "old".
class Swap : public ::testing::Test {
protected:
    Swap() {
        fs::create_directories(bundle_ / "Contents" / "MacOS");
        write_file(bundle_ / "Contents" / "MacOS" / "velmoran", "old");
        // The bundle folder is dated two days back so that a later change of its time can't be
        // missed. This comes after the files are made, because adding an entry to a folder renews
        // its time. The value is read back since the file system may round it.
        const auto past = fs::file_time_type::clock::now() - std::chrono::hours(48);
        fs::last_write_time(bundle_, past);
        old_time_ = fs::last_write_time(bundle_);
    }

    // The archive of `entries` (see make_update_archive.py).
    std::vector<std::uint8_t> archive(const std::string& entries, bool gzip = true) {
        const fs::path spec = dir_ / "spec.json";
        const fs::path out = dir_ / "update.tar.gz";
        // `entries` is pasted between the brackets as it stands, so it must be JSON objects joined
        // by commas with none at the end. The doubled braces are fmt's way to write a single one.
        write_file(spec, fmt::format(R"({{"out":"{}","gzip":{},"entries":[{}]}})", out.string(),
                                     gzip ? "true" : "false", entries));
        const std::string line =
            fmt::format("/usr/bin/python3 {}/make_update_archive.py {}", VELMORAN_TEST_PEERS, spec.string());
        // The script has ended when system returns, so the output is complete when it is read
        // below. Both files have fixed names and are overwritten by the next call, which is why
        // the bytes are returned and not the path.
        if (std::system(line.c_str()) != 0) throw std::runtime_error("the archive maker failed");
        const std::string bytes = read_file(out);
        return {bytes.begin(), bytes.end()};
    }
    // JSON has no octal numbers, so the mode is given in decimal: 493 is 0755. The good-archive
    // test looks for this mode and this time on the unpacked file.
    std::vector<std::uint8_t> good() {
        return archive(
            R"({"name":"Velmoran.app","type":"dir"},)"
            R"({"name":"Velmoran.app/Contents/MacOS/velmoran","data":"new","mode":493,"mtime":1500000000})");
    }
    std::string program() const { return read_file(bundle_ / "Contents" / "MacOS" / "velmoran"); }
    // What the bundle folder holds, by name.
    std::vector<std::string> listing() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(bundle_))
            names.push_back(e.path().filename().string());
        // A directory iterator gives names in no set order, and the tests compare whole lists.
        std::sort(names.begin(), names.end());
        return names;
    }

    // Must stay above `bundle_`, whose initial value is built from it; members are initialised in
    // the order they are declared.
    TempDir dir_;
    fs::path bundle_ = dir_ / "Velmoran.app";
    fs::file_time_type old_time_;
};

TEST_F(Swap, AGoodArchiveReplacesTheContents) {
    ScriptedUpdater updater;
    ASSERT_TRUE(app_update::install_downloaded({"{}", good()}, updater, bundle_));
    EXPECT_EQ(program(), "new");
    struct stat st {};
    ASSERT_EQ(::stat((bundle_ / "Contents" / "MacOS" / "velmoran").c_str(), &st), 0);
    // The mask drops the file-type bits that st_mode also carries and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(st.st_mtime, 1500000000);
    EXPECT_GT(fs::last_write_time(bundle_), old_time_);
    // A single name shows that no staging folder was left beside the new contents.
    EXPECT_EQ(listing(), std::vector<std::string>{"Contents"});
    // The swap did the work, so the updater's own install must not run as well.
    EXPECT_TRUE(updater.installs.empty());
}

// Each case runs twice. The direct swap must report its error and leave the bundle as it was; then
// install_downloaded, given the same bytes and the same failure, must still succeed by passing
// them to the updater's own install.
TEST_F(Swap, EveryFailureKeepsTheOldContentsAndFallsBack) {
    struct Case {
        std::string name;
        std::vector<std::uint8_t> bytes;
        int failing_rename;  // 1: moving the old contents out, 2: moving the new ones in; 0: none
        std::string error;
    };
    const std::vector<Case> cases = {
        {"no Contents", archive(R"({"name":"Velmoran.app/Resources/x","data":"x"})"), 0,
         "the update has no Contents folder"},
        {"not gzip", archive(R"({"name":"Velmoran.app/Contents/x","data":"x"})", false), 0,
         "unpacking the update: "},
        {"not an archive", std::vector<std::uint8_t>(100, 'z'), 0, "unpacking the update: "},
        {"old cannot move", good(), 1, "moving the old Contents: Permission denied"},
        {"new cannot move", good(), 2, "moving the new Contents in: Permission denied"},
    };
    for (const auto& c : cases) {
        int renames = 0;
        app_update::SwapOps ops;
        ops.rename = [&](const fs::path& from, const fs::path& to) {
            // Only the numbered rename fails; the others really happen on disk. In the last case
            // the old contents are moved out by the first rename and the second is refused, so the
            // program can read "old" afterwards only if the swap puts them back.
            if (++renames == c.failing_rename) return std::make_error_code(std::errc::permission_denied);
            std::error_code ec;
            fs::rename(from, to, ec);
            return ec;
        };
        auto swapped = app_update::swap_app_contents(bundle_, c.bytes, ops);
        ASSERT_FALSE(swapped) << c.name;
        // Only the start is compared, because the unpacking errors go on with further detail after
        // the colon.
        EXPECT_EQ(swapped.error().message.substr(0, c.error.size()), c.error) << c.name;
        EXPECT_EQ(program(), "old") << c.name;
        EXPECT_EQ(listing(), std::vector<std::string>{"Contents"}) << c.name;

        // The lambda holds the counter by reference. Without the reset, the second run would count
        // on from the first and the chosen rename would no longer fail.
        renames = 0;
        ScriptedUpdater updater;
        ASSERT_TRUE(app_update::install_downloaded({"{\"v\":1}", c.bytes}, updater, bundle_, ops)) << c.name;
        EXPECT_EQ(program(), "old") << c.name;
        ASSERT_EQ(updater.installs.size(), 1u) << c.name;
        // The description arrives unchanged, which shows that the fallback passes on the update it
        // was given.
        EXPECT_EQ(updater.installs[0].first, "{\"v\":1}") << c.name;
    }
}

TEST_F(Swap, AHostileArchiveWritesNothingOutside) {
    auto bytes =
        archive(R"({"name":"../outside.txt","data":"escaped"},)"
                R"({"name":"Velmoran.app/../../outside2.txt","data":"escaped"},)"
                R"({"name":"/Velmoran.app/Contents/MacOS/velmoran","data":"new"},)"
                R"({"name":"Velmoran.app/Contents/link","type":"symlink","target":"../../../.."},)"
                R"({"name":"Velmoran.app/Contents/link/through.txt","data":"escaped"},)"
                R"({"name":"Velmoran.app/Contents/hard","type":"hardlink","target":"../../outside3.txt"})");
    // The archive fails part-way or not; either way nothing may land outside the bundle's staging.
    (void)app_update::swap_app_contents(bundle_, bytes);
    // These paths are places where the names with ".." and the write through the symlink could
    // land if they were followed, at several depths because each climbs a different number of
    // levels.
    EXPECT_FALSE(fs::exists(dir_ / "outside.txt"));
    EXPECT_FALSE(fs::exists(dir_ / "outside2.txt"));
    EXPECT_FALSE(fs::exists(dir_.path().parent_path() / "outside2.txt"));
    EXPECT_FALSE(fs::exists(dir_ / "through.txt"));
    EXPECT_FALSE(fs::exists(dir_.path().parent_path().parent_path() / "through.txt"));
    // Anything that climbs just as far as the bundle folder would show up here beside Contents, as
    // would a staging folder left behind.
    EXPECT_EQ(listing(), std::vector<std::string>{"Contents"});
    // Only the presence is checked: the archive also carries a program under an absolute name, and
    // both taking it and refusing the archive are allowed.
    EXPECT_TRUE(fs::exists(bundle_ / "Contents" / "MacOS" / "velmoran"));
}

TEST_F(Swap, StartUpKeepsTheOnlyCopyWhileContentsIsMissing) {
    // With Contents in place both folders are mere leftovers of an earlier swap, and both must go
    // even though they aren't empty.
    fs::create_directories(bundle_ / ".velmoran-update-new" / "x");
    fs::create_directories(bundle_ / ".velmoran-update-old" / "MacOS");
    app_update::clean_update_folders(bundle_);
    EXPECT_EQ(listing(), std::vector<std::string>{"Contents"});

    fs::create_directories(bundle_ / ".velmoran-update-new" / "x");
    // This is the state after a swap that stopped between its two renames. The clean-up above has
    // removed the earlier folder of this name, so the rename finds its target free.
    fs::rename(bundle_ / "Contents", bundle_ / ".velmoran-update-old");
    app_update::clean_update_folders(bundle_);
    // The staging folder is still removed, but the old contents stay where they are: the clean-up
    // neither deletes them nor moves them back.
    EXPECT_EQ(listing(), std::vector<std::string>{".velmoran-update-old"});
}

}  // namespace
}  // namespace velmoran::testing
