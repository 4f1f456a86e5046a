// The image server through its commands, on the fake sd-server put straight into the test app's backend
// folders. The script of each start is at the head of its diffusion model file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/os_error.h"
#include "imagegen/support.h"
#include "json/reader.h"
#include "lib/shutdown.h"
#include "runtime/failure.h"
#include "runtime/runtime.h"

namespace velmoran::imagegen {
namespace {

using namespace test;
using runtime::test::read_file;
using runtime::test::write_file;

// Everything one test works with. The record path is written into each scripted model file, so the
// fixture has to exist before its model files do, and a test with several fixtures gets a separate
// record for each.
struct Fixture {
    std::unique_ptr<TestApp> app;
    fs::path data;
    fs::path record;  // the fake's record, shared by all its starts in one test
};

// `ready` limits how long a start may wait for the server to become ready. The default of 20
// seconds leaves room on a slow machine; the failure test passes 500 ms because one of its cases
// has to run into the limit. Only the "cpu" backend is installed, so a start on another backend is
// refused until the test installs that one too.
Fixture make_fixture(std::chrono::milliseconds ready = std::chrono::seconds(20)) {
    AppSettings settings;
    settings.waits.ready = ready;
    Fixture f;
    f.app = make_app(settings);
    f.data = f.app->app().paths().data_dir;
    f.record = f.app->root() / "record.txt";
    install_fake(*f.app, "cpu");
    return f;
}

// A model file; a diffusion file carries the fake's script.
fs::path model_file(const Fixture& f, std::string_view id, std::string_view name,
                    std::string_view script = {}) {
    // The same layout the start command builds from the request's model id and file name, which is
    // why tests can compare this path with the server's arguments.
    const fs::path path = f.data / "models" / std::string(id) / std::string(name);
    // A script has to end each of its lines with a newline, or the closing "end" would join its
    // last line. With kReady the file holds three lines: "record=" and the path,
    // "err={listening}", then "end".
    write_file(path, script.empty() ? std::string("weights")
                                    : fmt::format("record={}\n{}end\n", f.record.string(), script));
    return path;
}

// The shortest script that lets a start succeed here. The fake fills in {listening} with its
// message naming the address and port, as the log check in the first test shows.
constexpr std::string_view kReady = "err={listening}\n";

// Takes a list of pairs and not a map because the order of the files decides the order of the
// server's flags, and because a role may have to appear more than once. Names go in unescaped, so
// they can't hold quotes or backslashes.
std::string files_json(const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<std::string> items;
    for (const auto& [role, name] : files)
        items.push_back(fmt::format(R"({{"role":"{}","name":"{}"}})", role, name));
    return fmt::format("[{}]", fmt::join(items, ","));
}

// `files` is JSON text already, as files_json makes it. `extra` lands inside the request object
// right after the files array, so it has to bring its own leading comma, as in `,"vaeOnCpu":true`.
std::string start_args(std::string_view id, const std::string& files, std::string_view backend = "cpu",
                       std::string_view extra = "") {
    return fmt::format(R"({{"request":{{"modelId":"{}","backend":"{}","files":{}{}}}}})", id, backend, files,
                       extra);
}

// Writes the scripted file and returns the arguments that name it. As an argument of invoke it is
// evaluated before the call, so the file is on disk when the command looks for it.
std::string start_diffusion(const Fixture& f, std::string_view id, std::string_view script) {
    model_file(f, id, "d.gguf", script);
    return start_args(id, files_json({{"diffusion", "d.gguf"}}));
}

// The fake's record of its latest start.
std::vector<std::vector<std::string>> record_lines(const Fixture& f) {
    return runtime::test::latest_record(f.record);
}

// Answers the first line of that kind without its leading kind word, and an empty list when there
// is none. That suits kinds written once, such as "argv" or "pid"; the "env" lines are many and
// are read through record_lines.
std::vector<std::string> record_of(const Fixture& f, std::string_view kind) {
    for (const auto& line : record_lines(f))
        if (line[0] == kind) return {line.begin() + 1, line.end()};
    return {};
}

// Answers 0 as long as no pid has been recorded, which lets a test poll for the moment a server is
// spawned. After a second start it names the newer process, so a test that needs the older pid has
// to take it beforehand.
pid_t pid_of(const Fixture& f) {
    auto line = record_of(f, "pid");
    return line.empty() ? 0 : std::stoi(line[0]);
}

// Counts the readiness requests the latest start received; those of earlier starts in the same
// record don't add up.
std::size_t probes_of(const Fixture& f) {
    std::size_t n = 0;
    for (const auto& line : record_lines(f))
        n += line[0] == "request" && line[1] == "GET /sdcpp/v1/capabilities";
    return n;
}

// The process's /proc stat line; empty once it is gone, also when it goes while being read (the read
// then fails with "No such process", which a stream would throw).
std::string stat_of(pid_t pid) {
    // Close-on-exec keeps this descriptor out of a server that the app may be spawning on another
    // thread at the same moment.
    const int fd = ::open(fmt::format("/proc/{}/stat", pid).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text(4096, '\0');
    // One read is enough, since a stat line is far shorter than the 4096 bytes offered. A failed
    // read gives -1, which becomes length 0 below and so counts as gone.
    const ssize_t got = ::read(fd, text.data(), text.size());
    ::close(fd);
    text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return text;
}

// Gone, not a zombie: a dropped record's process is reaped in the background, a moment later.
bool process_gone(pid_t pid) {
    // At most 500 looks 10 ms apart, about five seconds, ending at the first look that finds
    // nothing. A zombie still has its stat line, so it keeps the loop going.
    for (int look = 0; look < 500; ++look) {
        if (stat_of(pid).empty()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The state letter follows the bracketed program name: in "4242 (sd-server) S 1" the search finds
// ") " and the character two further on is S. An empty line has no match and answers false before
// anything is indexed.
bool process_runs(pid_t pid) {
    const std::string text = stat_of(pid);
    const auto state = text.find(") ");
    return state != std::string::npos && text[state + 2] != 'Z';
}

// Starts the same model twice: the first start is checked for arguments, folder, environment and
// log, the second for taking the first one's place.
TEST(ImageServerStart, PassesTheFilesFlagsInOrderAndRecordsTheServer) {
    Fixture f = make_fixture();
    const fs::path vae = model_file(f, "m1", "vae.safetensors");
    const fs::path diffusion = model_file(f, "m1", "d.gguf", kReady);
    EXPECT_EQ(f.app->invoke("image_server_running"), "null");
    EXPECT_EQ(
        f.app->invoke("image_server_start",
                      start_args("m1", files_json({{"vae", "vae.safetensors"}, {"diffusion", "d.gguf"}}))),
        "null");
    const auto argv = record_of(f, "argv");
    // Two files with a flag each make 4, the address and port with their flags another 4, and
    // --diffusion-fa the ninth. The count is asserted because the next line indexes into the list.
    ASSERT_EQ(argv.size(), 9u);
    // The port can't be known beforehand, so it is taken from the record and put into the expected
    // list; that it is a real number is checked on its own below.
    const std::string port = argv[7];
    EXPECT_EQ(argv, (std::vector<std::string>{"--vae", vae.string(), "--diffusion-model", diffusion.string(),
                                              "--listen-ip", "127.0.0.1", "--listen-port", port,
                                              "--diffusion-fa"}));
    EXPECT_GT(std::stoi(port), 0);
    const fs::path bin = backend_dir(*f.app, "cpu") / "bin";
    EXPECT_EQ(record_of(f, "cwd"), std::vector<std::string>{bin.string()});
    EXPECT_GE(probes_of(f), 1u);
    EXPECT_EQ(f.app->invoke("image_server_running"), "\"m1\"");
    EXPECT_TRUE(process_runs(pid_of(f)));

    // The environment is the app's, with only the library search path put in front.
    std::set<std::string> seen, expected;
    // Only the names are compared, cut at the first '=', because the value of LD_LIBRARY_PATH is
    // meant to differ. Adding that name to the expected set works whether or not the test's own
    // environment has it.
    for (const auto& line : record_lines(f))
        if (line[0] == "env") seen.insert(line[1].substr(0, line[1].find('=')));
    for (char** e = environ; *e; ++e)
        expected.insert(std::string(*e).substr(0, std::string(*e).find('=')));
    expected.insert("LD_LIBRARY_PATH");
    EXPECT_EQ(seen, expected);
    for (const auto& line : record_lines(f)) {
        if (line[0] == "env" && line[1].starts_with("LD_LIBRARY_PATH=")) {
            // The program's folder comes first, then the backend folder. A value the test's
            // environment already had may follow, hence the comparison of the beginning only.
            EXPECT_TRUE(line[1].starts_with(
                fmt::format("LD_LIBRARY_PATH={}:{}", bin.string(), backend_dir(*f.app, "cpu").string())))
                << line[1];
        }
    }

    // Its output is in the log, the earlier log kept once.
    EXPECT_NE(read_file(f.data / "logs" / "image-server.log").find("listening on http://127.0.0.1:" + port),
              std::string::npos);
    // Taken before the second start, after which pid_of answers for the new server.
    const pid_t first = pid_of(f);
    EXPECT_EQ(f.app->invoke("image_server_start", start_args("m1", files_json({{"diffusion", "d.gguf"}}),
                                                             "cpu", R"(,"vaeOnCpu":true)")),
              "null");
    EXPECT_TRUE(process_gone(first));
    const auto again = record_of(f, "argv");
    // Nine again by another sum: one file with its flag (2), address and port (4), --diffusion-fa
    // (1) and the two words that put the VAE on the CPU. Those last three begin at index 6.
    ASSERT_EQ(again.size(), 9u);
    EXPECT_EQ(std::vector<std::string>(again.begin() + 6, again.end()),
              (std::vector<std::string>{"--diffusion-fa", "--backend", "vae=cpu"}));
    EXPECT_TRUE(fs::exists(f.data / "logs" / "image-server.old.log"));
    EXPECT_EQ(f.app->invoke("image_server_running"), "\"m1\"");
}

// One server runs throughout while every bad request is tried against it. A refusal has to come
// before the running server is stopped, so its process and the reported model are looked at after
// each case.
TEST(ImageServerStart, RefusalsLeaveTheRunningServerUp) {
    Fixture f = make_fixture();
    EXPECT_EQ(f.app->invoke("image_server_start", start_diffusion(f, "m1", kReady)), "null");
    const pid_t running = pid_of(f);
    model_file(f, "m1", "vae.safetensors");
    // Eight VAE entries and a diffusion file, so this request can't be refused for lacking the
    // diffusion file.
    std::vector<std::pair<std::string, std::string>> nine(8, {"vae", "vae.safetensors"});
    nine.push_back({"diffusion", "d.gguf"});
    struct Case {
        std::string_view name;
        std::string args;
        std::string sentence;
    };
    // A malformed list gets the general sentence, while a file that can't be used is named.
    // "../m1/d.gguf" and "../models/m1" both lead to the model file that does exist, so those two
    // cases prove that the name or id itself is refused. The backend cases use a good file, and
    // "CPU" shows that case matters.
    const Case cases[] = {
        {"no files", start_args("m1", "[]"), "invalid model request"},
        {"no diffusion file", start_args("m1", files_json({{"vae", "vae.safetensors"}})),
         "invalid model request"},
        {"nine files", start_args("m1", files_json(nine)), "invalid model request"},
        {"a role with a capital",
         start_args("m1", files_json({{"Diffusion", "d.gguf"}, {"diffusion", "d.gguf"}})),
         "invalid model request"},
        {"a role outside the table",
         start_args("m1", files_json({{"diffusion", "d.gguf"}, {"lora", "d.gguf"}})),
         "invalid model request"},
        {"a missing file",
         start_args("m1", files_json({{"diffusion", "d.gguf"}, {"vae", "other.safetensors"}})),
         "The model file other.safetensors wasn't found; download the model first"},
        {"a name that is no model file", start_args("m1", files_json({{"diffusion", "notes.txt"}})),
         "The model file notes.txt wasn't found; download the model first"},
        {"a name that climbs", start_args("m1", files_json({{"diffusion", "../m1/d.gguf"}})),
         "The model file ../m1/d.gguf wasn't found; download the model first"},
        {"an unsafe model id", start_args("../models/m1", files_json({{"diffusion", "d.gguf"}})),
         "The model file d.gguf wasn't found; download the model first"},
        {"a backend not installed", start_args("m1", files_json({{"diffusion", "d.gguf"}}), "vulkan"),
         "The image engine isn't installed yet"},
        {"a text that names no backend", start_args("m1", files_json({{"diffusion", "d.gguf"}}), "CPU"),
         "The image engine isn't installed yet"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(f.app->invoke_error("image_server_start", c.args), c.sentence) << c.name;
        EXPECT_TRUE(process_runs(running)) << c.name;
        EXPECT_EQ(f.app->invoke("image_server_running"), "\"m1\"") << c.name;
    }
    EXPECT_EQ(pid_of(f), running);  // nothing else was started
}

// The fake gives its listed answers one per request: three times 503, then 200. Exactly four
// requests therefore mean that a 503 leads to another try and that probing ends with the first
// good answer.
TEST(ImageServerStart, KeepsProbingUntilTheServerAnswers) {
    Fixture f = make_fixture();
    EXPECT_EQ(f.app->invoke("image_server_start",
                            start_diffusion(f, "m1", "err={listening}\nprobe=503,503,503,200\n")),
              "null");
    EXPECT_EQ(probes_of(f), 4u);
    EXPECT_EQ(f.app->invoke("image_server_running"), "\"m1\"");
}

TEST(ImageServerStart, FailuresExplainThemselvesAndLeaveNoServer) {
    const std::string memory =
        "There isn't enough memory for this model. Close other apps, or pick a smaller model or a smaller "
        "context "
        "size.";
    struct Case {
        std::string_view name;
        std::string script;
        std::string sentence;
    };
    // The first case would answer a probe with 200 but never prints its listening line, so it runs
    // into the time limit. A known cause such as lack of memory replaces the exit sentence, even
    // when it was printed on standard output; an unknown error line is appended to it.
    const Case cases[] = {
        {"never says it listens", "out=loading\nprobe=200\n",
         "The image engine did not become ready in time."},
        {"exit 1 without output", "exit=1\n", "The image engine exited (exit code 1)."},
        {"a signal", "signal=9\n", "The image engine exited (signal 9)."},
        {"out of memory on standard output", "out=ggml: out of memory\nexit=1\n", memory},
        {"an unknown error quoted", "err=error: could not open model\nexit=2\n",
         "The image engine exited (exit code 2). error: could not open model"},
    };
    for (const auto& c : cases) {
        // A new fixture for each case, so that the record and the server slot hold nothing from
        // the case before.
        Fixture f = make_fixture(std::chrono::milliseconds(500));
        EXPECT_EQ(f.app->invoke("image_server_start", start_diffusion(f, "m1", c.script)),
                  "rejected: " + c.sentence)
            << c.name;
        EXPECT_EQ(f.app->invoke("image_server_running"), "null") << c.name;
        const pid_t pid = pid_of(f);
        // Proves that a process was really started. With pid 0 the check below would pass without
        // any, as there is no stat file for it.
        ASSERT_GT(pid, 0) << c.name;
        EXPECT_TRUE(process_gone(pid)) << c.name;
    }
}

TEST(ImageServerStart, AMissingLibraryOrANonProgramSaySo) {
    Fixture f = make_fixture();
    install_fake(*f.app, "vulkan", /*with_library=*/false);
    model_file(f, "m1", "d.gguf", kReady);
    EXPECT_EQ(f.app->invoke_error("image_server_start",
                                  start_args("m1", files_json({{"diffusion", "d.gguf"}}), "vulkan")),
              runtime::kMissingLibrarySentence);

    // This backend folder is built by hand, with a text file in the program's place. It has
    // neither a program header nor a "#!" line, so running it fails with ENOEXEC.
    const fs::path dir = backend_dir(*f.app, "cuda-12");
    write_file(dir / "ready-signed", "");
    write_file(dir / "sd-server", "this is no program\n");
    // Without the execute permission the start would fail earlier, with EACCES, and the sentence
    // would end differently.
    fs::permissions(dir / "sd-server", fs::perms::owner_all);
    EXPECT_EQ(f.app->invoke_error("image_server_start",
                                  start_args("m1", files_json({{"diffusion", "d.gguf"}}), "cuda-12")),
              "The image engine could not be started: " + os_error_text(ENOEXEC));
    EXPECT_EQ(f.app->invoke("image_server_running"), "null");
}

TEST(ImageServerStart, OfTwoOverlappingStartsTheOneReadyLastIsKept) {
    Fixture f = make_fixture();
    // Ten answers of 503 before the 200 keep this start waiting long enough for the quick one to
    // begin and finish in between.
    model_file(f, "slow", "d.gguf", "err={listening}\nprobe=503,503,503,503,503,503,503,503,503,503,200\n");
    model_file(f, "quick", "d.gguf", kReady);
    auto slow = f.app->start("image_server_start", framework::Payload::json_text(start_args(
                                                       "slow", files_json({{"diffusion", "d.gguf"}}))));
    // The slow one is spawned (its record written) before the quick one starts.
    for (int look = 0; look < 500 && pid_of(f) == 0; ++look)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Has to be read before the quick start, which becomes the latest in the shared record.
    const pid_t slow_pid = pid_of(f);
    ASSERT_GT(slow_pid, 0);
    EXPECT_EQ(f.app->invoke("image_server_start", start_args("quick", files_json({{"diffusion", "d.gguf"}}))),
              "null");
    const pid_t quick_pid = pid_of(f);
    // The record now belongs to the quick server, so the two pids can be told apart in the checks
    // at the end.
    ASSERT_NE(quick_pid, slow_pid);
    // The wait is bounded, so a start that never answers is reported here before get would block
    // on it.
    ASSERT_EQ(slow.wait_for(velmoran::testing::kWaitLimit), std::future_status::ready);
    EXPECT_EQ(velmoran::testing::describe(slow.get()), "null");
    // The quick server was ready first and held the slot; the slow one took it over on becoming
    // ready, and the quick one's process was ended.
    EXPECT_EQ(f.app->invoke("image_server_running"), "\"slow\"");
    EXPECT_TRUE(process_gone(quick_pid));
    EXPECT_TRUE(process_runs(slow_pid));
}

// Stopping is tried before any start and again after the stop: with no server it succeeds and does
// nothing.
TEST(ImageServerStop, StopsAndForgetsTheServer) {
    Fixture f = make_fixture();
    EXPECT_EQ(f.app->invoke("image_server_stop"), "null");
    EXPECT_EQ(f.app->invoke("image_server_start", start_diffusion(f, "m1", kReady)), "null");
    const pid_t pid = pid_of(f);
    EXPECT_EQ(f.app->invoke("image_server_stop"), "null");
    // Reaped before the answer: no zombie to wait for.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(f.app->invoke("image_server_running"), "null");
    EXPECT_EQ(f.app->invoke("image_server_stop"), "null");
}

TEST(ImageServerRunning, AServerThatDiedIsForgotten) {
    Fixture f = make_fixture();
    EXPECT_EQ(f.app->invoke("image_server_start", start_diffusion(f, "m1", kReady)), "null");
    // Killed from outside, so the app gets no command that would tell it; the status question has
    // to find out.
    ASSERT_EQ(::kill(pid_of(f), SIGKILL), 0);
    std::string running;
    // Asks up to 500 times, 5 ms apart, as the death may not show at once. The assignment inside
    // the condition keeps the last answer for the check after the loop.
    for (int look = 0; look < 500 && (running = f.app->invoke("image_server_running")) != "null"; ++look)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(running, "null");
    EXPECT_EQ(f.app->invoke("image_server_running"), "null");
    // The slot is empty, so a stop has nothing to wait for.
    EXPECT_EQ(f.app->invoke("image_server_stop"), "null");
}

TEST(ImageServerStop, TheExitStepsEndTheServer) {
    Fixture f = make_fixture();
    EXPECT_EQ(f.app->invoke("image_server_start", start_diffusion(f, "m1", kReady)), "null");
    const pid_t pid = pid_of(f);
    auto steps = lib::stop_steps(f.app->app());
    const auto image = std::find_if(steps.begin(), steps.end(),
                                    [](const lib::StopStep& s) { return s.name == "image server"; });
    // Both checks guard the iterator: the end can't be dereferenced, and the first step would have
    // no predecessor to look at. The image server has to come directly after the model servers.
    ASSERT_NE(image, steps.end());
    ASSERT_NE(image, steps.begin());
    EXPECT_EQ(std::prev(image)->name, "model servers");
    EXPECT_TRUE(lib::run_stop_steps(steps).empty());
    // Signal 0 delivers nothing and only asks whether the pid exists. A zombie still exists, so -1
    // means the server was ended and also reaped.
    EXPECT_EQ(::kill(pid, 0), -1);
}

// The sweep is given nothing but the runtime folder, so a running server must have left enough
// there to be found again. Its answer of 1 is the number of servers killed.
TEST(ImageServerStop, TheNextStartsSweepFindsALeftOverServer) {
    Fixture f = make_fixture();
    EXPECT_EQ(f.app->invoke("image_server_start", start_diffusion(f, "m1", kReady)), "null");
    const pid_t pid = pid_of(f);
    // What a later run's setup does with a server this run left behind.
    EXPECT_EQ(runtime::kill_orphan_servers(f.data / "runtime"), 1u);
    // Here the killed server is still this run's child: the status look reaps it.
    std::string running;
    for (int look = 0; look < 500 && (running = f.app->invoke("image_server_running")) != "null"; ++look)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(running, "null");
    EXPECT_TRUE(process_gone(pid));
}

TEST(ImageServerRecords, ReadTheStartRequest) {
    Fixture f = make_fixture();
    model_file(f, "m1", "d.gguf", kReady);
    struct Case {
        std::string_view name;
        std::string request;
        std::string answer;
    };
    // The request may be an object or an array in the order model id, backend, files, vaeOnCpu,
    // where the last can be left out. Each file may likewise be an object or a pair of role and
    // name. These starts run one after another, each replacing the server before it.
    const Case cases[] = {
        {"array of three", R"(["m1","cpu",[["diffusion","d.gguf"]]])", "null"},
        {"array of four", R"(["m1","cpu",[{"role":"diffusion","name":"d.gguf"}],false])", "null"},
        {"unknown keys passed over",
         R"({"modelId":"m1","backend":"cpu","files":[["diffusion","d.gguf"]],"extra":1})", "null"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(f.app->invoke("image_server_start", fmt::format(R"({{"request":{}}})", c.request)),
                  c.answer)
            << c.name;
    // These fail while the arguments are read, before the start looks at models or backends, hence
    // the "invalid args" text and not "invalid model request". The flag may be absent but not
    // null, and a file pair needs both parts.
    const std::string refused[] = {
        R"({"modelId":"m1","backend":"cpu","files":[["diffusion","d.gguf"]],"vaeOnCpu":null})",
        R"({"modelId":"m1","backend":"cpu"})",
        R"({"modelId":"m1","backend":"cpu","files":[["diffusion"]]})",
        R"(["m1","cpu"])",
        R"({"modelId":1,"backend":"cpu","files":[]})",
    };
    for (const auto& request : refused) {
        const std::string error =
            f.app->invoke_error("image_server_start", fmt::format(R"({{"request":{}}})", request));
        EXPECT_TRUE(error.starts_with("invalid args `request` for command `image_server_start`"))
            << request << ": " << error;
    }
    // The server of the last accepted case is still up after all the refused requests.
    EXPECT_EQ(f.app->invoke("image_server_running"), "\"m1\"");
}

}  // namespace
}  // namespace velmoran::imagegen
