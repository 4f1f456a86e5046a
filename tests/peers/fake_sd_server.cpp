// fake_sd_server.cpp: a stand-in for stable-diffusion.cpp's sd-server in the image engine's tests. A real
// program linked to the fake engine's library, as the fake llama-server is: the orphan sweep finds
// servers by /proc/PID/exe, and the loader refuses it when the library is missing.
//
// What it does comes from a script at the head of its "--diffusion-model" file: lines "key=value" up to
// a line "end" (without one it sleeps until it is killed):
//   record=PATH   appends "argv\t<a>\t<b>...", "cwd\t<folder>", "env\t<NAME=value>" per variable,
//                 "pid\t<n>", then "request\t<method> <path>" per request
//   out=TEXT      a line on standard output; err=TEXT one on standard error, in script order ("\e" is
//                 ESC); "{listening}" in either stands for "listening on http://127.0.0.1:<port>"
//   probe=N,N,... the statuses of the successive capabilities requests, the last one repeated (200)
//   exit=N / signal=N   ends so after its lines (core dumps off)
// and for the jobs (a POST's body is recorded as "body\t<body>" after its request line):
//   submit=TEXT   the answer to every job submit, as sent (default {"id":"job_1"})
//   status=TEXT   the answer to the next status request ("@PATH": the file's bytes), the last one
//                 repeated; every status request is recorded
//   status_delay_ms=N   waits so long before each status answer
//   crash_at=N    the Nth status request ends the server: crash_err=TEXT lines on standard error, then
//                 crash_exit=N or crash_signal=N (default exit 1)
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fake_llama_serve.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern "C" int fake_engine_build();
extern char** environ;

namespace {

struct SdScript {
    std::vector<std::pair<bool, std::string>> lines;  // (on standard error, text)
    std::vector<int> probe{200};
    int exit_code = -1;
    int signal = 0;
    std::string submit = R"({"id":"job_1"})";
    std::vector<std::string> statuses;
    int status_delay_ms = 0;
    std::size_t crash_at = 0;
    std::vector<std::string> crash_lines;
    int crash_exit = 1;
    int crash_signal = 0;
};

std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool read_sd_script(const std::string& model, SdScript& s) {
    std::ifstream file(model, std::ios::binary);
    std::string line;
    bool any = false;
    while (std::getline(file, line) && line != "end") {
        const auto eq = line.find('=');
        if (eq == std::string::npos) break;
        any = true;
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "record")
            fake::script.record = value;
        else if (key == "out" || key == "err")
            s.lines.emplace_back(key == "err", fake::unescape(value));
        else if (key == "probe") {
            s.probe.clear();
            for (std::size_t at = 0; at <= value.size();) {
                std::size_t comma = value.find(',', at);
                if (comma == std::string::npos) comma = value.size();
                s.probe.push_back(std::atoi(value.substr(at, comma - at).c_str()));
                at = comma + 1;
            }
        } else if (key == "exit")
            s.exit_code = std::atoi(value.c_str());
        else if (key == "submit")
            s.submit = value;
        else if (key == "status")
            s.statuses.push_back(value.starts_with("@") ? file_text(value.substr(1)) : value);
        else if (key == "status_delay_ms")
            s.status_delay_ms = std::atoi(value.c_str());
        else if (key == "crash_at")
            s.crash_at = static_cast<std::size_t>(std::atoi(value.c_str()));
        else if (key == "crash_err")
            s.crash_lines.push_back(fake::unescape(value));
        else if (key == "crash_exit")
            s.crash_exit = std::atoi(value.c_str());
        else if (key == "crash_signal")
            s.crash_signal = std::atoi(value.c_str());
        else if (key == "signal")
            s.signal = std::atoi(value.c_str());
    }
    return any;
}

SdScript sd;
std::atomic<std::size_t> probes{0};
std::atomic<std::size_t> status_requests{0};

[[noreturn]] void die(int code, int signal) {
    if (signal > 0) {
        rlimit none{0, 0};
        ::setrlimit(RLIMIT_CORE, &none);
        std::signal(signal, SIG_DFL);
        ::raise(signal);
    }
    std::_Exit(code);
}

void answer_status(int fd) {
    const std::size_t n = ++status_requests;
    if (sd.crash_at != 0 && n >= sd.crash_at) {
        for (const std::string& line : sd.crash_lines)
            std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
        die(sd.crash_exit, sd.crash_signal);
    }
    if (sd.status_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(sd.status_delay_ms));
    const std::string body = sd.statuses.empty() ? std::string(R"({"status":"pending"})")
                                                 : sd.statuses[std::min(n, sd.statuses.size()) - 1];
    fake::answer(fd, 200, body);
}

void serve(int fd) {
    std::string data;
    char buffer[4096];
    while (data.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return (void)::close(fd);
        data.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string request_line = data.substr(0, data.find("\r\n"));
    const std::string method = request_line.substr(0, request_line.find(' '));
    const std::size_t start = request_line.find(' ') + 1;
    const std::string path = request_line.substr(start, request_line.find(' ', start) - start);
    fake::record("request\t" + method + " " + path);
    const std::size_t head_end = data.find("\r\n\r\n") + 4;
    std::size_t length = 0;
    std::string lower = data.substr(0, head_end);
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (const auto at = lower.find("content-length:"); at != std::string::npos)
        length = std::strtoull(lower.c_str() + at + 15, nullptr, 10);
    while (data.size() < head_end + length) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return (void)::close(fd);
        data.append(buffer, static_cast<std::size_t>(n));
    }
    if (method == "POST") fake::record("body\t" + data.substr(head_end, length));
    if (path == "/sdcpp/v1/img_gen" || path == "/sdcpp/v1/vid_gen") {
        fake::answer(fd, 200, sd.submit);
    } else if (path.starts_with("/sdcpp/v1/jobs/")) {
        answer_status(fd);
    } else if (path == "/sdcpp/v1/capabilities") {
        const std::size_t n = probes++;
        const int status = sd.probe[std::min(n, sd.probe.size() - 1)];
        fake::answer(fd, status, status == 200 ? R"({"modes":["txt2img"]})" : R"({"error":"loading"})");
    } else {
        fake::answer(fd, 404, "{}");
    }
    ::close(fd);
}

std::string expand(std::string text, int port) {
    static constexpr std::string_view kListening = "{listening}";
    for (std::size_t at; (at = text.find(kListening)) != std::string::npos;)
        text.replace(at, kListening.size(), "listening on http://127.0.0.1:" + std::to_string(port));
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    std::string model;
    int port = 0;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--diffusion-model") == 0) model = argv[i + 1];
        if (std::strcmp(argv[i], "--listen-port") == 0) port = std::atoi(argv[i + 1]);
    }
    if (model.empty() || !read_sd_script(model, sd)) {
        for (;;)
            ::pause();
    }
    std::string args = "argv";
    for (int i = 1; i < argc; ++i)
        args += std::string("\t") + argv[i];
    fake::record(args);
    char cwd[4096] = {};
    (void)!::getcwd(cwd, sizeof cwd);
    fake::record(std::string("cwd\t") + cwd);
    for (char** e = environ; *e; ++e)
        fake::record(std::string("env\t") + *e);
    fake::record("pid\t" + std::to_string(::getpid()) + "\t" + std::to_string(fake_engine_build()));

    // The socket is open before it says so, as the real server's is.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 2;
    ::listen(listener, 16);

    for (const auto& [on_stderr, text] : sd.lines) {
        std::FILE* out = on_stderr ? stderr : stdout;
        std::fprintf(out, "%s\n", expand(text, port).c_str());
        std::fflush(out);
    }
    if (sd.exit_code >= 0) std::exit(sd.exit_code);
    if (sd.signal > 0) die(0, sd.signal);
    for (;;) {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        std::thread(serve, fd).detach();
    }
}
