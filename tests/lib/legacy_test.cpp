/*
 * Checks the move of data from the former names to the current ones, for the whole data folder and
 * for the database files inside it. Each case builds a small folder tree, runs one migration and
 * compares the names left, and the contents where names alone can't tell files apart. Failures are
 * provoked with paths so long that the old name fits the system's limit and the new one doesn't;
 * the Records sink then shows the warning.
 */
#include "lib/legacy.h"

#include <gtest/gtest.h>
#include <limits.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <set>

#include "helper_process.h"
#include "log/log.h"

namespace velmoran::lib {
namespace {

namespace fs = std::filesystem;
using shell_test::TempDir;

// Every Warn record while it lives.
class Records {
public:
    Records() {
        // The sink keeps a pointer to this object, and there is one sink for the process, so only
        // one Records should live at a time.
        log::set_sink([this](log::Level level, std::string_view, std::string_view message) {
            std::lock_guard lock(mutex_);
            lines_.push_back(std::string(log::level_name(level)) + " " + std::string(message));
        });
    }
    // Takes the sink out before the mutex and the lines it uses are destroyed.
    ~Records() { log::set_sink(nullptr); }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Gives the names directly inside the folder; a set, because the order of directory entries is not
// fixed.
std::set<std::string> listing(const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder))
        out.insert(e.path().filename().string());
    return out;
}

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each file says which name it was created under, so after a rename its content still tells where
// it came from.
void make(const fs::path& folder, std::initializer_list<std::string> names) {
    fs::create_directories(folder);
    for (const auto& n : names)
        std::ofstream(folder / n) << "from " << n;
}

// The longest path the system takes, terminating zero included.
constexpr std::size_t kPathLimit = PATH_MAX;

// A folder below `base` whose path is exactly `length` bytes long, made of nested folders.
fs::path folder_of_length(const fs::path& base, std::size_t length) {
    constexpr std::size_t kSegment = 200;  // below the 255 bytes a single name may have
    std::string path = base.string();
    while (path.size() < length) {
        // Room is what is left for a name after its slash. With 202 bytes of room, a name of 200
        // leaves 2, enough for a slash and one letter; with 201, one name takes it all. The length
        // asked for must exceed the base path by at least two bytes.
        std::size_t room = length - path.size() - 1;
        // Never leave a remainder too short for a name of its own.
        std::size_t n = room > kSegment + 1 ? kSegment : room;
        path += '/';
        path.append(n, 'd');
    }
    fs::create_directories(path);
    return path;
}

TEST(LegacyFolder, MovesOnlyWhenTheCurrentFolderIsMissing) {
    struct Case {
        std::string name;
        bool former;
        bool current;
        std::string folder_name;
        std::set<std::string> expected;
    };
    // An existing current folder wins and the former one stays untouched beside it. The last case
    // shows that a build with another identifier doesn't take over the former folder.
    const Case cases[] = {
        {"neither", false, false, "com.velmoran.app", {}},
        {"only the former", true, false, "com.velmoran.app", {"com.velmoran.app"}},
        {"both", true, true, "com.velmoran.app", {"com.tarnik.app", "com.velmoran.app"}},
        {"another build", true, false, "com.velmoran.app.dev", {"com.tarnik.app"}},
    };
    for (const auto& c : cases) {
        TempDir root;
        if (c.former) make(root.path() / "com.tarnik.app", {"tarnik.db"});
        if (c.current) make(root.path() / "com.velmoran.app", {"velmoran.db"});
        migrate_legacy_data_dir(root.path() / c.folder_name);
        EXPECT_EQ(listing(root.path()), c.expected) << c.name;
        // Moving the folder leaves the names inside alone; the database file is renamed by the
        // other migration.
        if (c.name == "only the former") {
            EXPECT_EQ(read(root.path() / "com.velmoran.app" / "tarnik.db"), "from tarnik.db");
        }
        if (c.name == "both") {
            EXPECT_EQ(listing(root.path() / "com.tarnik.app"), std::set<std::string>{"tarnik.db"});
        }
    }
}

TEST(LegacyFolder, AFailedMoveIsOneWarning) {
    TempDir root;
    // The current name is two bytes longer than the former one, so at this depth the former folder
    // can be reached and the rename's target cannot: the move fails as it would on a read-only parent.
    fs::path parent =
        folder_of_length(root.path(), kPathLimit - 1 - std::string_view("/com.tarnik.app").size());
    // With Linux's limit of 4096 the parent is 4080 bytes long. The former folder's path is then
    // 4095 bytes, the most that fits beside the terminating zero, and the new one would be 4097.
    fs::create_directory(parent / "com.tarnik.app");
    Records records;
    migrate_legacy_data_dir(parent / "com.velmoran.app");
    // Comparing the whole list also proves that there was just one warning.
    EXPECT_EQ(records.lines(),
              std::vector<std::string>{"WARN could not move " + (parent / "com.tarnik.app").string() +
                                       " to " + (parent / "com.velmoran.app").string() +
                                       ": File name too long (os error 36)"});
    // The former folder is still in place, so a failed move loses nothing.
    EXPECT_EQ(listing(parent), std::set<std::string>{"com.tarnik.app"});
}

TEST(LegacyDatabase, MovesTheFilesAsAUnitAndNeverBesideAForeignLog) {
    struct Case {
        std::string name;
        std::initializer_list<std::string> present;
        std::set<std::string> expected;
    };
    // The main file decides: with velmoran.db present, or tarnik.db absent, nothing is touched.
    // Otherwise the former files move with their companions. SQLite finds a log by the database's
    // name, so a velmoran.db-wal without its database must not end up beside the moved one. It
    // gets the ending ".stray", or ".2.stray" when that name is taken.
    const Case cases[] = {
        {"current store there",
         {"velmoran.db", "tarnik.db", "tarnik.db-wal"},
         {"velmoran.db", "tarnik.db", "tarnik.db-wal"}},
        {"no former store", {"tarnik.db-wal"}, {"tarnik.db-wal"}},
        {"main and log", {"tarnik.db", "tarnik.db-wal"}, {"velmoran.db", "velmoran.db-wal"}},
        {"all three",
         {"tarnik.db", "tarnik.db-wal", "tarnik.db-shm"},
         {"velmoran.db", "velmoran.db-wal", "velmoran.db-shm"}},
        {"stray log moved aside",
         {"tarnik.db", "velmoran.db-wal", "velmoran.db-shm"},
         {"velmoran.db", "velmoran.db-wal.stray", "velmoran.db-shm.stray"}},
        {"stray log beside a former log",
         {"tarnik.db", "tarnik.db-wal", "velmoran.db-wal", "velmoran.db-wal.stray"},
         {"velmoran.db", "velmoran.db-wal", "velmoran.db-wal.stray", "velmoran.db-wal.2.stray"}},
    };
    for (const auto& c : cases) {
        TempDir root;
        make(root.path(), c.present);
        Records records;
        migrate_legacy_database(root.path());
        EXPECT_EQ(listing(root.path()), c.expected) << c.name;
        // Setting a stray log aside is part of a normal run and gives no warning.
        EXPECT_TRUE(records.lines().empty()) << c.name;
    }
    // Names alone can't show which log ended up where, so this run compares contents: the former
    // log takes the current name, and the stray one lies under ".stray".
    TempDir root;
    make(root.path(), {"tarnik.db", "tarnik.db-wal", "velmoran.db-wal"});
    migrate_legacy_database(root.path());
    EXPECT_EQ(read(root.path() / "velmoran.db-wal"), "from tarnik.db-wal");
    EXPECT_EQ(read(root.path() / "velmoran.db-wal.stray"), "from velmoran.db-wal");
}

TEST(LegacyDatabase, AFailedRenameLeavesTheFormerFilesTogether) {
    TempDir root;
    // Deep enough that "tarnik.db-wal" still fits the system's path limit and "velmoran.db-wal" does not.
    fs::path folder =
        folder_of_length(root.path(), kPathLimit - 1 - std::string_view("/tarnik.db-wal").size());
    // The folder is 4081 bytes long. The new main path would be 4093 bytes and fit, while the new
    // log path would be 4097 and not fit, so only the log's rename can fail.
    make(folder, {"tarnik.db", "tarnik.db-wal"});
    Records records;
    migrate_legacy_database(folder);
    // Moving the log alone would leave the main file behind without it: nothing moves at all.
    EXPECT_EQ(listing(folder), (std::set<std::string>{"tarnik.db", "tarnik.db-wal"}));
    // The one warning names the log, not the main file.
    EXPECT_EQ(records.lines(),
              std::vector<std::string>{"WARN could not rename " + (folder / "tarnik.db-wal").string() +
                                       ": File name too long (os error 36)"});
}

}  // namespace
}  // namespace velmoran::lib
