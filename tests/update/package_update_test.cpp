// The Linux package download and install: streamed to a private update folder, checked against the
// record's digest and the maker's signature, and handed to pkexec and the package manager (fakes on a
// temporary PATH that record what they were asked).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "update_fixture.h"
#include "updates/download.h"
#include "updates/package.h"

namespace velmoran::testing {
namespace {

namespace fs = std::filesystem;
using package::BundleKind;

// Both sentences carry the "rejected: " prefix that the test app's invoke puts before a command's
// error, so they compare with its result as they stand. Tests that call the package functions
// directly compare the bare message instead.
constexpr std::string_view kChecksum =
    "rejected: The downloaded package didn't match its checksum; nothing was installed.";
constexpr std::string_view kUnsigned =
    "rejected: The downloaded package isn't signed by this app's maker; nothing was installed.";

// Fakes of pkexec and the package managers in a folder that becomes the whole PATH. The fake pkexec
// writes its arguments, one a line, to "argv" beside it, prints `stderr_text` on standard error and
// ends with `code`; the managers are never run, only found.
class FakeSystem {
public:
    // PATH is replaced for the lifetime of the object, so anything the test itself has to find on
    // the real PATH must run before this constructor.
    explicit FakeSystem(const std::vector<std::string>& managers, bool with_pkexec = true, int code = 0,
                        std::string stderr_text = "")
        : path_("PATH", (dir_ / "bin").string()) {
        fs::create_directories(dir_ / "bin");
        for (const auto& m : managers)
            write_file(dir_ / "bin" / m, "not run\n");
        if (with_pkexec) {
            // The text goes through a file rather than into the script, so quotes, carriage
            // returns and bytes that aren't UTF-8 reach standard error unchanged.
            write_file(dir_ / "stderr", stderr_text);
            // cat needs its full path because PATH now holds nothing but the fake bin folder. Both
            // logs are appended to, so a second run adds its arguments after the first's instead
            // of hiding them.
            write_file(dir_ / "bin" / "pkexec",
                       fmt::format("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '{}'\n"
                                   "printf 'ran\\n' >> '{}'\n/bin/cat '{}' >&2\nexit {}\n",
                                   (dir_ / "argv").string(), (dir_ / "runs").string(),
                                   (dir_ / "stderr").string(), code));
            // Without the execute bit the script could be found but not started.
            fs::permissions(dir_ / "bin" / "pkexec", fs::perms::owner_all);
        }
    }
    // What pkexec was given, one argument a line; empty when it never ran.
    std::string argv() const { return fs::exists(dir_ / "argv") ? read_file(dir_ / "argv") : ""; }
    // Each run appends "ran" and a newline, and split keeps the empty piece after the last
    // newline: two runs give "ran", "ran" and "", so 3 - 1 = 2.
    std::size_t runs() const {
        return fs::exists(dir_ / "runs") ? split(read_file(dir_ / "runs"), '\n').size() - 1 : 0;
    }
    fs::path bin() const { return dir_ / "bin"; }

private:
    // Declared before path_ because path_ is initialised from it. Destruction runs the other way,
    // so PATH is given up before the folder it points to.
    TempDir dir_;
    ScopedEnv path_;
};

// Builds the same layout the fake pkexec writes, a newline after each argument, so the results of
// two calls can be joined to describe two runs.
std::string lines(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& i : items)
        out += i + "\n";
    return out;
}

TEST(PackageInstall, ChoosesTheFirstManagerOfTheKind) {
    struct Case {
        std::string_view name;
        std::vector<std::string> managers;
        BundleKind kind;
        std::string expected;  // pkexec's arguments, or the rejection
    };
    // The space shows that the path travels as a single argument: split at the space, it would
    // fill two lines of argv and match none of the expectations.
    const std::string pkg = "/data/update/app 1.deb";
    const std::vector<Case> cases = {
        {"apt-get before dpkg",
         {"dpkg", "apt-get", "rpm"},
         BundleKind::Deb,
         lines({"apt-get", "install", "-y", pkg})},
        {"dpkg alone", {"dpkg"}, BundleKind::Deb, lines({"dpkg", "-i", pkg})},
        {"dnf first", {"rpm", "zypper", "dnf"}, BundleKind::Rpm, lines({"dnf", "install", "-y", pkg})},
        {"zypper without dnf",
         {"rpm", "zypper"},
         BundleKind::Rpm,
         lines({"zypper", "--non-interactive", "install", "--allow-unsigned-rpm", pkg})},
        {"rpm last", {"rpm", "apt-get"}, BundleKind::Rpm, lines({"rpm", "-U", pkg})},
        {"deb tools for an rpm copy",
         {"apt-get", "dpkg"},
         BundleKind::Rpm,
         "No package manager was found to install the update with."},
        {"an AppImage has none",
         {"apt-get", "rpm"},
         BundleKind::AppImage,
         "No package manager was found to install the update with."},
    };
    for (const auto& c : cases) {
        // A new system for each case, since argv is appended to and would otherwise still hold the
        // previous case's arguments.
        FakeSystem system(c.managers);
        auto installed = package::install_linux_package(pkg, c.kind);
        EXPECT_EQ(installed ? system.argv() : installed.error().message, c.expected) << c.name;
    }
}

TEST(PackageInstall, AskingForThePasswordComesAfterTheChoice) {
    {
        // A manager is present, so the missing pkexec is the one thing left to refuse for.
        FakeSystem system({"apt-get"}, false);
        EXPECT_EQ(
            package::install_linux_package("/p.deb", BundleKind::Deb).error().message,
            "This computer has no password prompt for installing (pkexec). Download the package and install "
            "it yourself.");
    }
    {
        // The opposite lack: pkexec is there but no manager is. The zero run count below shows
        // that the user isn't asked for a password when nothing could be installed.
        FakeSystem system({}, true);
        EXPECT_EQ(package::install_linux_package("/p.deb", BundleKind::Deb).error().message,
                  "No package manager was found to install the update with.");
        EXPECT_EQ(system.runs(), 0u);
    }
    {
        // A folder of that name is no program; a later folder's file is.
        FakeSystem later({"apt-get"});
        TempDir first;
        fs::create_directories(first / "apt-get");
        // Declared after `later`, so it overrides that object's PATH and is undone before it. The
        // folder holding the directory named apt-get comes first in the search.
        ScopedEnv path("PATH", (first.path()).string() + ":" + later.bin().string());
        EXPECT_EQ(package::find_program("apt-get"), later.bin() / "apt-get");
        EXPECT_EQ(package::find_program("dnf"), std::nullopt);
    }
}

// Exit code 0 is success whatever was printed; 126 and 127 are pkexec's own codes and get fixed
// sentences. Other codes quote the last line of standard error that isn't blank, trimmed, so "  E:
// broken  " followed by blank lines becomes "E: broken". A byte that isn't valid UTF-8 is replaced
// by U+FFFD, written here as EF BF BD.
TEST(PackageInstall, TheManagersOutcomeBecomesTheSentence) {
    struct Case {
        std::string_view name;
        int code;
        std::string stderr_text;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"success", 0, "W: warnings only\n", ""},
        {"prompt closed", 126, "", "The password prompt was closed, so nothing was installed."},
        {"not allowed", 127, "",
         "Installing wasn't allowed (no password prompt is running, or this account can't install software). "
         "Download the package and install it yourself."},
        {"last line", 100, "Reading lists\r\n  E: broken  \n\n  \n",
         "The package manager couldn't install the update: E: broken"},
        {"nothing said", 1, "\n\n", "The package manager couldn't install the update: "},
        {"bad bytes", 2, "E: bad \xff name\n",
         "The package manager couldn't install the update: E: bad \xEF\xBF\xBD name"},
    };
    for (const auto& c : cases) {
        FakeSystem system({"apt-get"}, true, c.code, c.stderr_text);
        auto installed = package::install_linux_package("/p.deb", BundleKind::Deb);
        EXPECT_EQ(installed ? "" : installed.error().message, c.expected) << c.name;
        // One run even after a failure: the install is neither retried nor repeated without the
        // user asking.
        EXPECT_EQ(system.runs(), 1u) << c.name;
    }
}

TEST(PackageInstall, ASignalEndIsAManagerFailure) {
    FakeSystem system({"dpkg"});
    // Replaces the script's text and relies on the execute permission the constructor set. The
    // shell kills itself with SIGKILL, so the process ends without an exit code, yet the line it
    // printed before that must still be quoted.
    write_file(system.bin() / "pkexec", "#!/bin/sh\necho 'dpkg: killed' >&2\nkill -9 $$\n");
    EXPECT_EQ(package::install_linux_package("/p.deb", BundleKind::Deb).error().message,
              "The package manager couldn't install the update: dpkg: killed");
}

// With a known total a message goes out when the whole percentage changes. For 1000 bytes in
// threes, 3 is 0%, 12 is the first count to reach 1%, 21 reaches 2% and 30 reaches 3%; 0 to 100
// makes 101 messages. A missing total, or one of zero, has no percentage, so each chunk is sent.
TEST(PackageProgress, OnePerWholePercentage) {
    struct Case {
        std::string_view name;
        std::uint64_t total_bytes, chunk;
        std::optional<std::uint64_t> announced;
        std::vector<std::uint64_t> first_sends;  // done at the first few messages
        std::size_t messages;
    };
    const Case cases[] = {
        {"1000 in threes", 1000, 3, 1000, {3, 12, 21, 30}, 101},
        {"1000 in ones", 1000, 1, 1000, {1, 10, 20}, 101},
        {"no length", 10, 3, std::nullopt, {3, 6, 9, 10}, 4},
        {"a total of zero", 5, 1, 0, {1, 2, 3}, 5},
    };
    for (const auto& c : cases) {
        package::ProgressGate gate;
        std::vector<std::uint64_t> sent;
        for (std::uint64_t done = 0; done < c.total_bytes;) {
            // The last chunk may be short: 333 chunks of three reach 999, and the next is cut to
            // end at 1000 exactly.
            done = std::min(done + c.chunk, c.total_bytes);
            if (gate.should_send(done, c.announced)) sent.push_back(done);
        }
        EXPECT_EQ(sent.size(), c.messages) << c.name;
        // Bounded by both sizes, so too few messages fail the count above instead of reading past
        // the end of `sent`.
        for (std::size_t i = 0; i < c.first_sends.size() && i < sent.size(); ++i)
            EXPECT_EQ(sent[i], c.first_sends[i]) << c.name << " message " << i;
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back(), c.total_bytes) << c.name;
    }
}

const std::string kPackage = "the new package's bytes\n" + std::string(5000, 'p');

// Version 0.3.1 makes the record an update; a record of 0.3.0 is turned down as already installed,
// as a later test shows.
std::string record(std::string_view url, std::string_view digest) {
    return fmt::format(R"({{"version":"0.3.1","url":"{}{}","sha256":"{}"}})", kSite, url, digest);
}

class PackageDownload : public ::testing::Test {
protected:
    // The server must be running first, because the updater's settings take their certificate and
    // port from it. Call this before any use of app_ or peer_.
    void start(std::vector<std::string> routes, BundleKind kind = BundleKind::Deb) {
        peer_ = update_server(script(routes));
        app_ = std::make_unique<TestApp>(app_options(updater_for(*peer_, kind)));
    }
    fs::path folder() { return app_->app().paths().data_dir / "update"; }
    // The channel number in the argument is the one messages() must be asked for. Returns "null"
    // on success, otherwise "rejected: " and the sentence.
    std::string download(std::uint32_t channel = 3) {
        return app_->invoke("linux_update_download",
                            fmt::format(R"({{"onProgress":"__CHANNEL__:{}"}})", channel));
    }
    std::vector<std::string> messages(std::uint32_t channel = 3) { return app_->capture().messages(channel); }

    // Declared before app_ so that the app is destroyed first and the server outlasts it.
    std::unique_ptr<Peer> peer_;
    std::unique_ptr<TestApp> app_;
};

TEST_F(PackageDownload, AVerifiedPackageIsInstalledAndInstalledAgain) {
    const std::string digest = sha256::hex_digest(kPackage);
    // The updater's endpoint is /latest/update-{{target}}-{{arch}}.json, but the package record is
    // fetched as linux.json from that same folder.
    start({route("/latest/linux.json", record("/releases/0.3.1/app.deb?v=1", digest)),
           route("/releases/0.3.1/app.deb?v=1", kPackage),
           route("/releases/0.3.1/app.deb?v=1.minisig", maker_key().sign(kPackage))});
    // Created after the routes because signing runs minisign through PATH, which this replaces.
    // dpkg is listed first to show that the order of preference is the installer's, not the
    // list's.
    FakeSystem system({"dpkg", "apt-get"});
    EXPECT_EQ(app_->invoke("linux_update_install"), "rejected: Nothing has been downloaded.");
    EXPECT_EQ(download(), "null");

    // The file name is whatever follows the last slash of the address, query included.
    const fs::path file = folder() / "app.deb?v=1";
    EXPECT_EQ(read_file(file), kPackage);
    struct stat st {};
    ASSERT_EQ(::stat(folder().c_str(), &st), 0);
    // Access for the owner alone keeps other accounts from replacing the package between download
    // and install.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    auto sent = messages();
    ASSERT_FALSE(sent.empty());
    ASSERT_LE(sent.size(), 101u);
    // The length is known here, so the final message has both numbers at 5024: 24 bytes of text
    // and 5000 of padding.
    EXPECT_EQ(sent.back(), fmt::format(R"({{"done":{0},"total":{0}}})", kPackage.size()));

    // A successful install keeps the download, so the second call works without fetching again;
    // the request count below confirms it.
    EXPECT_EQ(app_->invoke("linux_update_install"), "null");
    EXPECT_EQ(app_->invoke("linux_update_install"), "null");
    EXPECT_EQ(system.argv(), lines({"apt-get", "install", "-y", file.string()}) +
                                 lines({"apt-get", "install", "-y", file.string()}));
    // The package and its signature, nothing else, and the signature from the package's own address.
    auto requests = peer_->requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].target, "/releases/0.3.1/app.deb?v=1");
    EXPECT_EQ(requests[2].target, "/releases/0.3.1/app.deb?v=1.minisig");
}

TEST_F(PackageDownload, AFileSwappedAfterTheDownloadIsNeverInstalled) {
    const std::string digest = sha256::hex_digest(kPackage);
    // The record's digest in capitals still matches.
    std::string upper = digest;
    for (auto& ch : upper)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // The name ends in .rpm while the copy poses as a deb one, and the signature is of minisign's
    // legacy kind, not prehashed. The download must accept both.
    start({route("/latest/linux.json", record("/releases/0.3.1/app.rpm", upper)),
           route("/releases/0.3.1/app.rpm", kPackage),
           route("/releases/0.3.1/app.rpm.minisig", maker_key().sign(kPackage, true))},
          BundleKind::Deb);
    FakeSystem system({"apt-get"});
    EXPECT_EQ(download(), "null");
    // Changed after the checks at download time have passed, so only a second check at install can
    // notice it. That check must fail before pkexec starts and take the folder away.
    write_file(folder() / "app.rpm", "something else entirely");
    EXPECT_EQ(app_->invoke("linux_update_install"), kChecksum);
    EXPECT_EQ(system.runs(), 0u);
    EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(PackageDownload, ABadPackageLeavesNoUpdateFolder) {
    const std::string digest = sha256::hex_digest(kPackage);
    // A genuine key pair that isn't the configured one: its signature is well formed and fits the
    // bytes, but must still be refused.
    const SigningKey stranger;
    // Each area breaks one thing. "tampered" has a good signature but a digest of other bytes; the
    // rest have the right digest and fail on the signature, which is absent, made for another
    // file, made by another key, or unreadable.
    start({
        route("/tampered/latest/linux.json", record("/tampered/releases/a.deb", sha256::hex_digest("other"))),
        route("/tampered/releases/a.deb", kPackage),
        route("/tampered/releases/a.deb.minisig", maker_key().sign(kPackage)),
        route("/unsigned/latest/linux.json", record("/unsigned/releases/a.deb", digest)),
        route("/unsigned/releases/a.deb", kPackage),
        route("/wrong/latest/linux.json", record("/wrong/releases/a.deb", digest)),
        route("/wrong/releases/a.deb", kPackage),
        route("/wrong/releases/a.deb.minisig", maker_key().sign("another file")),
        route("/stranger/latest/linux.json", record("/stranger/releases/a.deb", digest)),
        route("/stranger/releases/a.deb", kPackage),
        route("/stranger/releases/a.deb.minisig", stranger.sign(kPackage)),
        route("/garbled/latest/linux.json", record("/garbled/releases/a.deb", digest)),
        route("/garbled/releases/a.deb", kPackage),
        route("/garbled/releases/a.deb.minisig", "untrusted comment: x\nnot base64\n"),
    });
    // The running app shares this object, so changing its settings between downloads sends the
    // next one to another area without a restart.
    auto settings = app_->app().state<app_update::UpdaterSettings>();
    for (std::string_view area : {"tampered", "unsigned", "wrong", "stranger", "garbled"}) {
        settings->plugin_settings = plugin_settings(
            fmt::format("{}/{}/latest/update-linux-x86_64.json", kSite, area), maker_key().setting());
        // Planted beforehand so that the check below proves the folder was removed, not merely
        // never created.
        fs::create_directories(folder() / "left-over");
        EXPECT_EQ(download(), area == "tampered" ? kChecksum : kUnsigned) << area;
        EXPECT_FALSE(fs::exists(folder())) << area;
    }
    // A failed download must not count as one that can be installed.
    EXPECT_EQ(app_->invoke("linux_update_install"), "rejected: Nothing has been downloaded.");
}

TEST_F(PackageDownload, RefusesBeforeAnyPackageRequest) {
    const std::string digest = sha256::hex_digest(kPackage);
    // "slash" ends in a slash and leaves an empty file name; "dots" has two dots in a row inside
    // its name. Both are refused before the package is requested.
    start({
        route("/same/latest/linux.json",
              R"({"version":"0.3.0","url":"https://updates.test/same/releases/a.deb"})"),
        route("/nodigest/latest/linux.json",
              R"({"version":"0.3.1","url":"https://updates.test/nodigest/releases/a.deb"})"),
        route("/slash/latest/linux.json", record("/slash/releases/", digest)),
        route("/dots/latest/linux.json", record("/dots/releases/a..b.deb", digest)),
        route("/gone/latest/linux.json", record("/gone/releases/a.deb", digest)),
        route("/gone/releases/a.deb", "", 500),
    });
    auto settings = app_->app().state<app_update::UpdaterSettings>();
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"same", "This copy is already the newest version."},
        {"nodigest",
         "This package has no checksum to check it against; download it and install it yourself."},
        {"slash", "The package has no file name."},
        {"dots", "The package has no file name."},
        {"gone", "The download failed (HTTP 500)."},
    };
    for (const auto& [area, expected] : cases) {
        settings->plugin_settings = plugin_settings(
            fmt::format("{}/{}/latest/update-linux-x86_64.json", kSite, area), maker_key().setting());
        EXPECT_EQ(download(), "rejected: " + std::string(expected)) << area;
    }
    // The endpoint still points at "gone", so if the kind weren't checked before the fetch, this
    // call would add a second package request to the count.
    settings->probes = posing_as(BundleKind::AppImage);
    EXPECT_EQ(download(), "rejected: This copy wasn't installed from a .deb or .rpm.");
    // Only "gone" came as far as its package.
    std::size_t package_requests = 0;
    // Records live under /latest/, so "/releases/" matches packages and signatures alone. A total
    // of one also shows that no signature is requested after the HTTP 500.
    for (const auto& r : peer_->requests())
        package_requests += r.target.find("/releases/") != std::string::npos;
    EXPECT_EQ(package_requests, 1u);
}

TEST_F(PackageDownload, WithoutALengthEveryChunkIsReported) {
    // Must equal what the route below sends, 50 pieces of 4000 bytes, or the digest and signature
    // won't match.
    const std::string body(200'000, 'z');
    const std::string digest = sha256::hex_digest(body);
    // Written by hand because route() can't leave out the content length or send a body in
    // repeated pieces.
    start({route("/latest/linux.json", record("/releases/b.deb", digest)),
           R"({"method":"GET","path":"/releases/b.deb","answers":[{"status":200,"content_length":false,)"
           R"("repeat":{"count":50,"data":")" +
               std::string(4000, 'z') + R"("}}]})",
           route("/releases/b.deb.minisig", maker_key().sign(body))});
    EXPECT_EQ(download(), "null");
    auto sent = messages();
    ASSERT_FALSE(sent.empty());
    for (const auto& m : sent)
        EXPECT_NE(m.find(R"("total":null)"), std::string::npos) << m;
    // Without a total the count of bytes received is all there is to report, and it must still end
    // at the full size.
    EXPECT_EQ(sent.back(), R"({"done":200000,"total":null})");
}

}  // namespace
}  // namespace velmoran::testing
