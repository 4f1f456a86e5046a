// The project commands on the headless app over trees in /tmp, answers compared whole: opening and
// creating projects, updates, the loader, reading, listing, searching, the guide and the terminal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "framework/plugins.h"
#include "projects/support.h"
#include "support/scoped_env.h"

namespace velmoran::projects::test {
namespace {

using velmoran::test::read_file;

// The SHA-256 of zero bytes, expected in the answer for empty.txt.
constexpr std::string_view kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The reason is put into the middle of the sentence, so it has to read on from "can't be", as in
// "a whole drive". Creating a project in such a place has a different text, which that test spells
// out.
std::string refused_folder(std::string_view reason) {
    return "rejected: A project can't be " + std::string(reason) +
           ". Choose or create a folder for the project inside it.";
}

// A Unix socket bound at `path`; the descriptor stays open for the test.
int bind_socket(const fs::path& path) {
    // The path has to fit into sun_path, 108 bytes on Linux, with its final zero. snprintf cuts a
    // longer one, and the socket would then be bound under another name than the test looks for,
    // so the temporary folder has to keep a short path.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
}

using ProjectOpen = ProjectTree;

// The folder is judged after its path is resolved, so home written with a "." and a trailing slash
// is still home. The parent of the data folder is refused with the same text as the data folder
// itself, since a project there would take the app's data in.
TEST_F(ProjectOpen, RefusesWholeDrivesHomeSystemAndDataFolders) {
    const fs::path home = std::getenv("HOME");
    const fs::path data = app.app().paths().data_dir;
    // Both folders have to exist before the cases run. A folder that is missing gets "That folder
    // can't be opened." instead, as the last case shows, and the reason under test would not
    // appear.
    fs::create_directories(home / "work");
    fs::create_directories(data);
    struct Case {
        fs::path folder;
        std::string expected;
    };
    const Case cases[] = {
        {"/", refused_folder("a whole drive")},
        {home, refused_folder("your whole home folder")},
        {home / "." / "", refused_folder("your whole home folder")},
        {"/usr/share", refused_folder("a system folder")},
        {"/proc", refused_folder("a system folder")},
        {"/etc", refused_folder("a system folder")},
        {data, refused_folder("the app's own data folder")},
        {data / "..", refused_folder("the app's own data folder")},
        {root / "nothing-here", "rejected: That folder can't be opened."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pick(c.folder), c.expected) << c.folder;
    write_file(root / "file.txt", "x");
    EXPECT_EQ(pick(root / "file.txt"), "rejected: Choose a folder, not a file.");
    EXPECT_NE(pick(home / "work").find("\"name\":\"work\""), std::string::npos);
    // Opened again first: opening stamps the row, and the list must show that stamp.
    const std::string opened = pick(home / "work");
    // The whole list is compared, so it also proves that none of the refused folders left a row
    // behind.
    EXPECT_EQ(app.invoke("projects_list"), "[" + opened + "]");
}

// A project is found by its resolved path, so opening it through a link gives the same id and the
// real path, not the alias. Otherwise one folder could stand in the list twice, with separate
// settings.
TEST_F(ProjectOpen, OpeningAgainFindsTheSameRowThroughALink) {
    const std::string id = open();
    fs::create_symlink(project, root / "alias");
    const std::string again = pick(root / "alias");
    EXPECT_NE(again.find("\"id\":\"" + id + "\""), std::string::npos) << again;
    EXPECT_NE(again.find("\"path\":" + json_text(project.string())), std::string::npos) << again;
    const auto shown = app.dialogs().shown();
    // Two dialogs are expected, one from open() and one from pick(), as both go through the folder
    // dialog. The queued answers stand in for the user.
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].title, "Open a folder as a project");
    EXPECT_EQ(shown[0].kind, framework::DialogKind::Folder);
    // A cancelled dialog answers null and not an error. An answer that isn't an absolute path is
    // treated in the same way.
    app.dialogs().queue_answer(std::nullopt);
    EXPECT_EQ(app.invoke("project_pick"), "null");
    app.dialogs().queue_answer(std::vector<fs::path>{"relative/path"});
    EXPECT_EQ(app.invoke("project_pick"), "null");
}

TEST_F(ProjectOpen, CreateChecksTheNameBeforeAnyDialog) {
    const std::string name_text = "rejected: Give the project a folder name, like \"my-app\" (no slashes).";
    const std::string too_long(101, 'n');
    struct Case {
        std::string_view name;
        std::string expected;
    };
    // The cases show which rule speaks first. Most bad names get the general text, but "..", "con"
    // and "a:b" are caught by the rules for paths inside a project and keep the wording of those
    // rules. A change in the order of the checks would show here as a different message.
    const Case cases[] = {
        {"./x", name_text},
        {".hidden", name_text},
        {"a/b", name_text},
        {too_long, name_text},
        {"   ", name_text},
        {"..", "rejected: Paths stay inside the project: \"..\" isn't allowed."},
        {"con", "rejected: \"con\" isn't a usable file name."},
        {"a:b",
         "rejected: \"a:b\" isn't inside the project: give a path relative to the project folder, like "
         "\"src/main.ts\"."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(app.invoke("project_create", "{\"name\":" + json_text(c.name) + "}"), c.expected) << c.name;
    // None of these names may reach the dialog: the user would be asked for a location first and
    // be refused afterwards.
    EXPECT_TRUE(app.dialogs().shown().empty());
}

TEST_F(ProjectOpen, CreateMakesOneFolderOrNothing) {
    app.dialogs().queue_answer(std::vector<fs::path>{root});
    // The name is trimmed first, which leaves "my-app/". The dialog title shows it in that form,
    // while the folder and the project name come without the slash.
    const std::string made = app.invoke("project_create", R"({"name":"  my-app/ "})");
    EXPECT_NE(made.find("\"name\":\"my-app\",\"path\":" + json_text((root / "my-app").string())),
              std::string::npos)
        << made;
    EXPECT_TRUE(fs::is_directory(root / "my-app"));
    EXPECT_EQ(app.dialogs().shown().back().title, "Where to create \"my-app/\"");

    // Something there already, a link to a folder included: the answer names it and nothing changes.
    fs::create_directories(root / "target");
    fs::create_symlink(root / "target", root / "linked");
    // "proj" is the fixture's own folder and "linked" a link to a folder. Taking over what is
    // already there, or following the link, would turn "create" into "open", so both are refused
    // and the text points to "Open folder".
    for (std::string_view taken : {"proj", "linked"}) {
        app.dialogs().queue_answer(std::vector<fs::path>{root});
        EXPECT_EQ(app.invoke("project_create", "{\"name\":\"" + std::string(taken) + "\"}"),
                  "rejected: " + (root / taken).string() +
                      " already exists. Open it with \"Open folder\", or choose another name.");
    }
    app.dialogs().queue_answer(std::vector<fs::path>{"/usr"});
    EXPECT_EQ(app.invoke("project_create", R"({"name":"x"})"),
              "rejected: A project can't be in a system folder. Choose another location.");
    app.dialogs().queue_answer(std::vector<fs::path>{root / "gone"});
    EXPECT_EQ(app.invoke("project_create", R"({"name":"x"})"), "rejected: That location can't be opened.");
    app.dialogs().queue_answer(std::nullopt);
    EXPECT_EQ(app.invoke("project_create", R"({"name":"x"})"), "null");
    // After a refused, an unusable and a cancelled location, no folder x may have been made.
    EXPECT_FALSE(fs::exists(root / "x"));
    // Opening the created folder finds the row that project_create made. The list holds this one
    // project, so the failed attempts added nothing and opening made no second row.
    const std::string opened = pick(root / "my-app");
    EXPECT_EQ(app.invoke("projects_list"), "[" + opened + "]");
}

// An update is all or nothing. The refused calls also send a valid new name, and the list has to
// be the same text afterwards, so nothing may be stored before every field has passed.
TEST_F(ProjectOpen, UpdateTrimsAndRefusesOverLimitsWritingNothing) {
    const std::string id = open();
    const std::string before = app.invoke("projects_list");
    const std::string long_check(301, 'c');
    std::string eleven = "[";
    for (int i = 0; i < 11; ++i)
        eleven += std::string(i ? "," : "") + "\"check " + std::to_string(i) + "\"";
    eleven += "]";
    // The limit counts characters, not bytes. Each turn adds one character of two bytes, so 20,001
    // characters take 40,002 bytes. Taking two bytes off below removes one whole character and
    // lands exactly on the limit, which a count in bytes would still refuse.
    std::string over;
    for (int i = 0; i < 20001; ++i)
        over += "\xC3\xA9";
    const std::string refused_checks =
        "rejected: A project has at most 10 checks, each a single command line.";
    EXPECT_EQ(call("project_update", id, "\"name\":\"renamed\",\"checks\":" + eleven), refused_checks);
    EXPECT_EQ(call("project_update", id, "\"checks\":[\"" + long_check + "\"]"), refused_checks);
    EXPECT_EQ(call("project_update", id, "\"name\":\"renamed\",\"instructions\":\"" + over + "\""),
              "rejected: Instructions are limited to 20,000 characters.");
    EXPECT_EQ(app.invoke("projects_list"), before);

    over.resize(over.size() - 2);  // exactly 20,000 characters, 40,000 bytes
    const std::string updated = call("project_update", id,
                                     "\"name\":\"   \",\"instructions\":\"" + over +
                                         "\",\"checks\":[\" npm test \",\"  \",\"\"],\"verify\":false");
    // A blank name means no change, so "proj" stays. Checks are trimmed and blank ones dropped,
    // which leaves one of the three that were sent.
    EXPECT_NE(updated.find("\"name\":\"proj\""), std::string::npos);
    EXPECT_NE(updated.find("\"checks\":[\"npm test\"],\"verify\":false"), std::string::npos) << updated;
    EXPECT_NE(updated.find(over), std::string::npos);
    EXPECT_NE(call("project_update", id, "\"name\":\" Mine \"").find("\"name\":\"Mine\""), std::string::npos);
}

// The reasons are told apart in steps: the id isn't in the list, the folder is gone, or something
// else stands at its path. Three different commands are used, since each of them has to load the
// project before its own work.
TEST_F(ProjectOpen, LoaderTellsWhyAProjectIsGone) {
    const std::string id = open();
    EXPECT_EQ(app.invoke("project_read", R"({"id":"nope","path":"a","allowSecret":false})"),
              "rejected: This project isn't in the list any more.");
    // Renaming keeps the content but not the stored path, and the project isn't looked for
    // elsewhere. Its row stays in the list, as the text asks the user to remove it.
    fs::rename(project, root / "moved");
    EXPECT_EQ(call("project_list", id),
              "rejected: The folder " + project.string() +
                  " is gone: it was moved or deleted. Remove the project and open the folder again.");
    write_file(project, "now a file");
    EXPECT_EQ(call("project_guide", id), "rejected: " + project.string() + " isn't a folder any more.");
}

// ---- reading -------------------------------------------------------------------------------------

using ProjectRead = ProjectTree;

TEST_F(ProjectRead, AnswersWholeRecordsAndEveryRefusal) {
    // The literal is split because a hex escape takes in every hex digit that follows: written
    // together, the "a" would become part of the last escape. The file has 4 bytes, 3 for the byte
    // order mark and 1 for the text, and the answer counts all 4 while its text is just "a".
    write_file(project / "bom.txt",
               "\xEF\xBB\xBF"
               "a");
    write_file(project / "empty.txt", "");
    write_file(project / "bom-only.txt", "\xEF\xBB\xBF");
    // Two bytes of a three-byte mark are neither a mark nor valid UTF-8, so this file is refused
    // as not being text.
    write_file(project / "cut.txt", "\xEF\xBB");
    write_file(project / ".env", "KEY=1\n");
    // The limit for a whole read is 1 MiB, 1,048,576 bytes, and that size still passes. One byte
    // more is refused, though the message shows 1024 KB, as the fraction is dropped; 2,000,000
    // bytes are 1953.1 KB and are shown as 1953.
    write_file(project / "exact.txt", std::string(1 << 20, 'a'));
    write_file(project / "over.txt", std::string((1 << 20) + 1, 'a'));
    write_file(project / "big.txt", std::string(2000000, 'a'));
    fs::create_directories(project / "src");
    ASSERT_EQ(::mkfifo((project / "pipe").c_str(), 0600), 0);
    const int sock = bind_socket(project / "sock");
    const std::string id = open();
    // Reading files that may hold secrets is off unless a case asks for it, so .env is read once
    // with the permission and refused in the table without it.
    auto read = [&](std::string_view path, bool secret = false) {
        return call("project_read", id,
                    "\"path\":" + json_text(path) + ",\"allowSecret\":" + (secret ? "true" : "false"));
    };
    EXPECT_EQ(
        read("bom.txt"),
        R"({"path":"bom.txt","text":"a","bytes":4,"hash":"1951c7860e968e742658b3af34e60741eb4aaf2a8d2ecc3993727016b12e81e8","bom":true})");
    // The answer gives the path in its plain form, without the "./" that was sent.
    EXPECT_EQ(read("./empty.txt"), R"({"path":"empty.txt","text":"","bytes":0,"hash":")" +
                                       std::string(kEmptyHash) + R"(","bom":false})");
    EXPECT_NE(read("bom-only.txt").find(R"("text":"","bytes":3,)"), std::string::npos);
    EXPECT_NE(read(".env", true).find(R"("text":"KEY=1\n")"), std::string::npos);
    EXPECT_NE(read("exact.txt").find(R"("bytes":1048576)"), std::string::npos);
    struct Case {
        std::string_view path, expected;
    };
    // The FIFO and the socket must answer at once. The FIFO is turned down as not being text,
    // while a socket can't be opened as a file at all and brings the system's error 6. The socket
    // is closed after the loop, so it is still bound while it is tried.
    const Case cases[] = {
        {"cut.txt", "\"cut.txt\" isn't a text file (or isn't UTF-8)."},
        {".env", "\".env\" may hold passwords or keys: it's read only when the user allows it."},
        {"over.txt", "\"over.txt\" is 1024 KB, too big to read whole. Search it for what you need."},
        {"big.txt", "\"big.txt\" is 1953 KB, too big to read whole. Search it for what you need."},
        {"", "\"\" is a folder: list it instead."},
        {"src", "\"src\" is a folder: list it instead."},
        {"pipe", "\"pipe\" isn't a text file (or isn't UTF-8)."},
        {"sock", "\"sock\" can't be read: No such device or address (os error 6)"},
        {"missing.txt", "\"missing.txt\" doesn't exist in the project."},
        {".git/config", "Git's own files (.git) aren't read."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read(c.path), "rejected: " + std::string(c.expected)) << c.path;
    ::close(sock);
}

TEST_F(ProjectRead, LinksNeverLeadOutOrIntoGit) {
    fs::create_directories(root / "outside");
    write_file(root / "outside" / "x.txt", "out");
    // PROJ differs from the project folder proj in case alone. A comparison that ignored case
    // would take the link to it for a path inside the project.
    fs::create_directories(root / "PROJ");
    write_file(root / "PROJ" / "x.txt", "variant");
    fs::create_directories(project / ".git");
    write_file(project / ".git" / "config", "[core]");
    fs::create_symlink(root / "outside", project / "out");
    fs::create_symlink(root / "PROJ", project / "variant");
    fs::create_symlink(".git", project / "h");
    const std::string id = open();
    // allowSecret is on for all three reads, to show that this permission opens neither places
    // outside the project nor .git.
    auto read = [&](std::string_view path) {
        return call("project_read", id, "\"path\":" + json_text(path) + ",\"allowSecret\":true");
    };
    EXPECT_EQ(read("out/x.txt"), "rejected: \"out/x.txt\" leads outside the project folder.");
    EXPECT_EQ(read("variant/x.txt"), "rejected: \"variant/x.txt\" leads outside the project folder.");
    EXPECT_EQ(read("h/config"), "rejected: Git's own files (.git) aren't read.");
}

// ---- listing -------------------------------------------------------------------------------------

using ProjectList = ProjectTree;

// Two sources of ignore rules apply at once: .gitignore drops debug.log and node_modules, and
// .git/info/exclude drops excluded.txt. The order goes by bytes, so "." comes before "B", and "B"
// before "a". A folder comes just before its content.
TEST_F(ProjectList, SkipsIgnoresAndOrdersByBytes) {
    fs::create_directories(project / ".git" / "info");
    write_file(project / ".git" / "HEAD", "ref");
    write_file(project / ".git" / "info" / "exclude", "excluded.txt\n");
    put(project / "node_modules" / "pkg" / "index.js", "x");
    put(project / "node_modules" / "pkg" / "node_modules" / "deep" / "a.js", "x");
    put(project / "src" / "main.ts", "abc");
    put(project / ".env", "K=1");
    put(project / ".gitignore", "*.log\nnode_modules\n");
    put(project / "debug.log", "x");
    put(project / "excluded.txt", "x");
    put(project / "a" / "x.txt", "x");
    put(project / "B.txt", "12");
    put(project / "b.txt", "1");
    const std::string id = open();
    EXPECT_EQ(
        call("project_list", id),
        R"({"entries":[{"path":".env","dir":false,"size":3},{"path":".gitignore","dir":false,"size":19},)"
        R"({"path":"B.txt","dir":false,"size":2},{"path":"a","dir":true},{"path":"a/x.txt","dir":false,"size":1},)"
        R"({"path":"b.txt","dir":false,"size":1},{"path":"src","dir":true},)"
        R"({"path":"src/main.ts","dir":false,"size":3}],"truncated":false})");
    // Inside a skipped folder the ignore files are not read, but the folder's children are listed.
    EXPECT_EQ(call("project_list", id, R"("path":"node_modules")"),
              R"({"entries":[{"path":"node_modules/pkg","dir":true},)"
              R"({"path":"node_modules/pkg/index.js","dir":false,"size":1},)"
              R"({"path":"node_modules/pkg/node_modules","dir":true,"skipped":true}],"truncated":false})");
    // The depth counts levels below the starting folder: 0 lists nothing at all, and 1 lists the
    // direct children.
    EXPECT_EQ(call("project_list", id, R"("depth":0)"), R"({"entries":[],"truncated":false})");
    EXPECT_EQ(call("project_list", id, R"("path":"a","depth":1)"),
              R"({"entries":[{"path":"a/x.txt","dir":false,"size":1}],"truncated":false})");
    EXPECT_EQ(call("project_list", id, R"("path":"B.txt")"),
              R"(rejected: "B.txt" is a file: read it instead.)");
    EXPECT_EQ(call("project_list", id, R"("path":".git")"), "rejected: Git's own files (.git) aren't read.");
}

TEST_F(ProjectList, StopsAtTwoThousandEntries) {
    fs::create_directories(project / "many");
    // Starting at 10000 keeps the numbers at five digits, so order by bytes is also order by
    // number, and f11999 is known to be the last of the 2000. "g" sorts behind it and is the one
    // entry that has to be cut.
    for (int i = 0; i < 2000; ++i)
        write_file(project / "many" / ("f" + std::to_string(10000 + i)), "");
    const std::string id = open();
    const std::string exact = call("project_list", id, R"("path":"many")");
    // Exactly 2000 entries are not truncated. The flag means that something was left out, not that
    // the limit was reached.
    EXPECT_TRUE(exact.ends_with(R"("truncated":false})"));
    write_file(project / "many" / "g", "");
    const std::string over = call("project_list", id, R"("path":"many")");
    EXPECT_TRUE(over.ends_with(R"({"path":"many/f11999","dir":false,"size":0}],"truncated":true})"));
    EXPECT_EQ(over.find("many/g"), std::string::npos);
}

// ---- FIFOs and sockets ---------------------------------------------------------------------------

TEST_F(ProjectTree, FifoAndSocketNeverHangAWalk) {
    // Opening a FIFO to read it normally waits until someone writes. Nobody does here, so a walk
    // that opened it that way would never return.
    ASSERT_EQ(::mkfifo((project / "pipe").c_str(), 0600), 0);
    const int sock = bind_socket(project / "sock");
    write_file(project / "text.txt", "needle\n");
    const std::string id = open();
    EXPECT_EQ(call("project_list", id),
              R"({"entries":[{"path":"pipe","dir":false,"size":0},{"path":"sock","dir":false,"size":0},)"
              R"({"path":"text.txt","dir":false,"size":7}],"truncated":false})");
    EXPECT_EQ(call("project_search", id, R"("query":"needle","regex":false)"),
              R"({"matches":[{"path":"text.txt","line":1,"text":"needle"}],"truncated":false})");
    // Naming the FIFO as the place to search skips the walk and goes straight to the file, which
    // needs the same care.
    EXPECT_EQ(call("project_search", id, R"("query":"needle","regex":false,"path":"pipe")"),
              R"({"matches":[],"truncated":false})");
    put(project / "AGENTS.md", "x");
    fs::remove(project / "AGENTS.md");
    // AGENTS.md comes first among the guide files, so the lookup meets the FIFO before CLAUDE.md.
    // It has to pass over it and go on, neither waiting nor giving up.
    ASSERT_EQ(::mkfifo((project / "AGENTS.md").c_str(), 0600), 0);
    write_file(project / "CLAUDE.md", "guide");
    EXPECT_EQ(call("project_guide", id), R"(["CLAUDE.md","guide"])");
    ::close(sock);
}

// ---- search --------------------------------------------------------------------------------------

using ProjectSearch = ProjectTree;

std::string lines_of(int count, std::string_view text) {
    std::string out;
    for (int i = 0; i < count; ++i)
        out += std::string(text) + "\n";
    return out;
}

TEST_F(ProjectSearch, SmartCaseLiteralAndRegex) {
    write_file(project / "a.txt", "TODO one\nTodo two\ntodo three\na.b\naxb\n(paren\nfoo\r\nbar\rbaz\n");
    const std::string id = open();
    auto search = [&](std::string_view query, bool regex) {
        return call("project_search", id,
                    "\"query\":" + json_text(query) + ",\"regex\":" + (regex ? "true" : "false"));
    };
    EXPECT_EQ(search("   ", false), "rejected: Give something to search for.");
    EXPECT_EQ(
        search("todo", false),
        R"({"matches":[{"path":"a.txt","line":1,"text":"TODO one"},{"path":"a.txt","line":2,"text":"Todo two"},)"
        R"({"path":"a.txt","line":3,"text":"todo three"}],"truncated":false})");
    EXPECT_EQ(search(" Todo ", false),
              R"({"matches":[{"path":"a.txt","line":2,"text":"Todo two"}],"truncated":false})");
    EXPECT_EQ(search("a.b", false),
              R"({"matches":[{"path":"a.txt","line":4,"text":"a.b"}],"truncated":false})");
    EXPECT_EQ(
        search("a.b", true),
        R"({"matches":[{"path":"a.txt","line":4,"text":"a.b"},{"path":"a.txt","line":5,"text":"axb"}],"truncated":false})");
    // The same text fails as a regular expression and works as a literal, so a literal query must
    // never be able to raise a pattern error. The engine's own explanation is passed on to the
    // user.
    EXPECT_EQ(search("(", true), "rejected: That isn't a valid regular expression: missing ): (");
    EXPECT_EQ(search("(", false),
              R"({"matches":[{"path":"a.txt","line":6,"text":"(paren"}],"truncated":false})");
    EXPECT_EQ(search("foo$", true),
              R"({"matches":[{"path":"a.txt","line":7,"text":"foo"}],"truncated":false})");
    EXPECT_EQ(search("baz", false),
              R"({"matches":[{"path":"a.txt","line":8,"text":"bar\rbaz"}],"truncated":false})");
    // An upper-case letter in the pattern's own text makes it case-sensitive, even in an escape.
    EXPECT_EQ(search("\\S+O\\b", true),
              R"({"matches":[{"path":"a.txt","line":1,"text":"TODO one"}],"truncated":false})");
    EXPECT_EQ(search("\xC3\x89t\xC3\xA9", false), R"({"matches":[],"truncated":false})");
}

// Two limits are at work, 20 matches in a file and 200 in all, and passing either sets the
// truncated flag. The first search finds 20 + 20 + 1 = 41 matches, far below 200, so its flag
// comes from the five lines of b25.txt that were left out.
TEST_F(ProjectSearch, LimitsPerFileAndInAll) {
    write_file(project / "a20.txt", lines_of(20, "hit"));
    write_file(project / "b25.txt", lines_of(25, "hit"));
    // The line is trimmed and then cut to 240 characters. The match begins at the 300th "h",
    // behind the cut, so the text shown doesn't contain it: the search runs over the whole line
    // and the cut is for the answer alone.
    write_file(project / "c.txt", "  " + std::string(300, 'h') + "it  \n");
    const std::string id = open();
    const std::string reply = call("project_search", id, R"("query":"hit","regex":false)");
    EXPECT_TRUE(reply.ends_with(R"({"path":"c.txt","line":1,"text":")" + std::string(240, 'h') +
                                R"("}],"truncated":true})"))
        << reply.substr(reply.size() - 300);
    EXPECT_NE(reply.find(R"({"path":"b25.txt","line":20,"text":"hit"},{"path":"c.txt")"), std::string::npos);

    // 10 files of 19 and one of 10 make exactly 200; one more line makes a 201st.
    testing::TempDir other;
    const fs::path many = fs::canonical(other.path()) / "many";
    fs::create_directories(many);
    // Files of 19 matches stay below the limit for one file, so the flag can come from nothing but
    // the total.
    for (int i = 0; i < 10; ++i)
        write_file(many / ("f" + std::to_string(i)), lines_of(19, "hit"));
    write_file(many / "g", lines_of(10, "hit"));
    const std::string many_id = open(many);
    const std::string exact = call("project_search", many_id, R"("query":"hit","regex":false)");
    EXPECT_TRUE(exact.ends_with(R"({"path":"g","line":10,"text":"hit"}],"truncated":false})"));
    write_file(many / "h", "hit\n");
    // "h" sorts last, so the same 200 matches are returned, and the flag alone tells that there
    // was a 201st.
    const std::string over = call("project_search", many_id, R"("query":"hit","regex":false)");
    EXPECT_TRUE(over.ends_with(R"({"path":"g","line":10,"text":"hit"}],"truncated":true})"));
}

TEST_F(ProjectSearch, PassesOverSecretsBinaryBigAndSkippedFiles) {
    write_file(project / ".env", "needle\n");
    write_file(project / "id_rsa", "needle\n");
    write_file(project / "bad.txt", lines_of(9, "needle") + "bad \xFF needle\nneedle\n");
    // The length is given because a C string would end at the zero byte: six letters, the zero and
    // the newline make 8. The zero rules out the whole file, its clean second line included.
    write_file(project / "zero.txt", std::string("needle\0\n", 8) + "needle\n");
    // "needle" and its newline take 7 bytes, so this file has exactly 1 MiB and is searched. The
    // next one has one byte more and is passed over.
    write_file(project / "exact.txt", "needle\n" + std::string((1 << 20) - 7, 'a'));
    write_file(project / "over.txt", "needle\n" + std::string((1 << 20) - 6, 'a'));
    put(project / "node_modules" / "x" / "n.js", "needle\n");
    put(project / "node_modules" / "x" / "node_modules" / "y" / "n.js", "needle\n");
    put(project / "ignored" / "n.txt", "needle\n");
    put(project / ".gitignore", "ignored/\n");
    const std::string id = open();
    auto search = [&](std::string_view path) {
        return call("project_search", id, R"("query":"needle","regex":false,"path":)" + json_text(path));
    };
    const std::string all = search("");
    EXPECT_EQ(all.find(".env"), std::string::npos);
    EXPECT_EQ(all.find("id_rsa"), std::string::npos);
    EXPECT_EQ(all.find("zero.txt"), std::string::npos);
    EXPECT_EQ(all.find("over.txt"), std::string::npos);
    EXPECT_EQ(all.find("node_modules"), std::string::npos);
    EXPECT_EQ(all.find("ignored"), std::string::npos);
    EXPECT_NE(all.find(R"({"path":"bad.txt","line":9,"text":"needle"},{"path":"exact.txt","line":1,)"),
              std::string::npos)
        << all;
    EXPECT_EQ(all.find(R"("bad.txt","line":10)"), std::string::npos);
    // Naming a secret file as the place to search gives an empty answer, not an error and not its
    // content.
    EXPECT_EQ(search(".env"), R"({"matches":[],"truncated":false})");
    EXPECT_EQ(search("id_rsa"), R"({"matches":[],"truncated":false})");
    // A skipped folder is searched when it is named itself, but a node_modules further down is
    // still skipped, so the file under y doesn't appear.
    EXPECT_EQ(search("node_modules"),
              R"({"matches":[{"path":"node_modules/x/n.js","line":1,"text":"needle"}],"truncated":false})");
    EXPECT_EQ(search("bad.txt").find(R"({"matches":[{"path":"bad.txt","line":1,)"), 0u);
}

// ---- guide ---------------------------------------------------------------------------------------

TEST_F(ProjectTree, GuideOrderAndCut) {
    const std::string id = open();
    EXPECT_EQ(call("project_guide", id), "null");
    // The files are added from the last choice to the first, so each new one has to win over those
    // already there: CLAUDE.md over the Copilot file, and AGENTS.md over CLAUDE.md once it can be
    // read as text.
    put(project / ".github" / "copilot-instructions.md", "copilot");
    EXPECT_EQ(call("project_guide", id), R"([".github/copilot-instructions.md","copilot"])");
    write_file(project / "CLAUDE.md", "claude");
    write_file(project / "AGENTS.md", "not \xFF text");
    EXPECT_EQ(call("project_guide", id), R"(["CLAUDE.md","claude"])");
    // The guide is cut after 8192 bytes, and the ellipsis is added when something was left out:
    // 8192 bytes come back whole, 8193 lose one.
    write_file(project / "AGENTS.md", std::string(8192, 'a'));
    EXPECT_EQ(call("project_guide", id), R"(["AGENTS.md",")" + std::string(8192, 'a') + "\"]");
    write_file(project / "AGENTS.md", std::string(8193, 'a'));
    EXPECT_EQ(call("project_guide", id), R"(["AGENTS.md",")" + std::string(8192, 'a') + "\u2026\"]");
    // The last character takes two bytes and would be split at 8192. The cut moves back to 8191,
    // as half a character would make the answer invalid UTF-8.
    write_file(project / "AGENTS.md", std::string(8191, 'a') + "\xC3\xA9");
    EXPECT_EQ(call("project_guide", id), R"(["AGENTS.md",")" + std::string(8191, 'a') + "\u2026\"]");
}

// ---- reveal -------------------------------------------------------------------------------------

TEST_F(ProjectTree, RevealShowsTheResolvedTargetOrTellsWhyNot) {
    put(project / "src" / "a.ts", "x");
    fs::create_directories(root / "outside");
    fs::create_symlink(root / "outside", project / "out");
    const std::string id = open();
    std::vector<fs::path> shown;
    // This replaces the call to the file manager. The target is noted before the failure for src
    // is returned, so that path also appears in `shown`, and the error text has to reach the
    // caller as it is.
    app.app().plugins().set_revealer([&](const fs::path& target) -> Result<void> {
        shown.push_back(target);
        if (target.filename() == "src") return fail("GDBus.Error: the file manager said no");
        return {};
    });
    // No path, or a blank one, stands for the project folder itself. In the third call the
    // backslash is taken as a separator.
    EXPECT_EQ(call("project_reveal", id), "null");
    EXPECT_EQ(call("project_reveal", id, R"("path":"   ")"), "null");
    EXPECT_EQ(call("project_reveal", id, R"("path":"src\\a.ts")"), "null");
    EXPECT_EQ(call("project_reveal", id, R"("path":"src")"),
              "rejected: GDBus.Error: the file manager said no");
    EXPECT_EQ(call("project_reveal", id, R"("path":".git")"),
              "rejected: Git's own files (.git) aren't read.");
    EXPECT_EQ(call("project_reveal", id, R"("path":"out")"),
              "rejected: \"out\" leads outside the project folder.");
    // Four calls reached the revealer, with full paths and in this order. The two refused ones are
    // missing, so the path is checked before anything is handed to the file manager.
    EXPECT_EQ(shown, (std::vector<fs::path>{project, project, project / "src" / "a.ts", project / "src"}));
}

// ---- the outside terminal ------------------------------------------------------------------------

// The children of this process that have ended and not been reaped.
int zombie_children() {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        // A process can end between the listing and the read, and /proc also holds entries that
        // aren't processes. Both give no line here and are passed over.
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // The second field is the program's name in parentheses, which may itself contain spaces
        // and parentheses. Starting behind the last ")" makes the state and the parent's id the
        // next two fields, whatever the name is.
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int parent = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == ::getpid() &&
            state == 'Z')
            ++count;
    }
    return count;
}

bool wait_for(const std::function<bool()>& done) {
    // At most 1000 tries with pauses of 10 ms, so about ten seconds before it gives up. The caller
    // has to check the result, as running out of time just returns false.
    for (int i = 0; i < 1000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST_F(ProjectTree, TerminalTriesTheEmulatorThenXterm) {
    const std::string id = open();
    const fs::path bin = root / "bin";
    fs::create_directories(bin);
    const fs::path record = root / "record";
    // Records its name, working folder, and whether it leads a session of its own.
    const auto fake = [&](std::string_view name) {
        // The script sets a PATH of its own, because the one it inherits holds nothing but these
        // fakes. Field 6 of its stat entry is the session id, which equals its own process id when
        // it leads the session. The record is written under another name and then moved, so a test
        // that sees the file can read it whole.
        write_file(bin / name,
                   "#!/bin/sh\nPATH=/usr/bin:/bin\nsid=$(cut -d' ' -f6 /proc/$$/stat)\n"
                   "echo \"$(basename \"$0\") $(pwd) $([ \"$sid\" = $$ ] && echo session)\" > '" +
                       record.string() + ".tmp' && mv '" + record.string() + ".tmp' '" + record.string() +
                       "'\n");
        fs::permissions(bin / name, fs::perms::owner_all);
    };
    // With an empty bin folder as the whole PATH, neither program can be found, whatever is
    // installed on the machine.
    testing::ScopedEnv path("PATH", bin.string());
    EXPECT_EQ(call("project_terminal", id),
              "rejected: The terminal couldn't open: No such file or directory (os error 2)");
    fake("xterm");
    EXPECT_EQ(call("project_terminal", id), "null");
    ASSERT_TRUE(wait_for([&] { return fs::exists(record); }));
    EXPECT_EQ(read_file(record), "xterm " + project.string() + " session\n");
    // The old record has to go first, or the next wait would end at once on what xterm wrote.
    fs::remove(record);
    // xterm is still there, so this record proves that x-terminal-emulator is tried first and not
    // just used when nothing else exists.
    fake("x-terminal-emulator");
    EXPECT_EQ(call("project_terminal", id), "null");
    ASSERT_TRUE(wait_for([&] { return fs::exists(record); }));
    EXPECT_EQ(read_file(record), "x-terminal-emulator " + project.string() + " session\n");
    // The command answers without waiting for the terminal to end, so the ended child has to be
    // reaped some time later. The test polls, since an ended child may stay a zombie for a moment.
    EXPECT_TRUE(wait_for([] { return zombie_children() == 0; }));
}

}  // namespace
}  // namespace velmoran::projects::test
