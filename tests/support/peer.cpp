// peer.cpp: starting and ending the Python HTTP peer, reading its requests log, making certificates.
#include "support/peer.h"

#include "http/free_port.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

// POSIX leaves this declaration to the program. spawn() passes it on, so children inherit the
// test's environment.
extern char** environ;

namespace velmoran::testing {
namespace {

namespace fs = std::filesystem;

// The slash in this path keeps posix_spawnp from searching PATH; a bare name such as "openssl" is
// searched for there.
constexpr const char* kPython = "/usr/bin/python3";
// SIGTERM ends the peer at once; this only guards against a peer stuck in the kernel.
constexpr auto kReapLimit = std::chrono::seconds(5);

// mkdtemp replaces the six X characters in place, so the pattern has to be a writable string and
// holds the final path afterwards. Removing the folder is up to the caller.
fs::path make_temp_dir(std::string_view stem) {
    std::string pattern = (fs::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("cannot make a temporary folder in " + fs::temp_directory_path().string());
    return pattern;
}

void write_file(const fs::path& path, std::string_view data) {
    std::ofstream out(path, std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A file that cannot be opened reads as an empty string, not as an error; a requests log that does
// not exist yet therefore counts as having no lines.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream data;
    data << in.rdbuf();
    return data.str();
}

// Standard input and output are descriptors of ours (or -1 for none), standard error goes to a file.
// The child gets its own process group, default signal handling and an empty signal mask, whatever
// the test's threads have set up.
pid_t spawn(const std::vector<std::string>& args, int stdin_fd, int stdout_fd, const fs::path& stderr_path) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The pipe ends passed in are close-on-exec, but a dup2 copy does not carry that flag, so the
    // child keeps them as its descriptors 0 and 1.
    if (stdin_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdin_fd, STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (stdout_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // Truncated at each start, so the file holds the words of the latest child alone. Callers
    // quote it in their error messages.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Nothing else of ours: a peer holding a copy of a client socket (another test's connection, open
    // while this peer starts) would keep that connection up after the client closes it.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGTERM, SIGINT, SIGPIPE, SIGHUP, SIGCHLD})
        sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Zero makes the child the leader of a new group whose id is its own pid. end_group() depends
    // on this when it signals `-pid`.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // The pointers borrow the strings in `args`, which outlive the call. exec wants a null pointer
    // after the last argument.
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp returns the error number and need not set errno, hence strerror(rc) below. The
    // attributes and file actions are destroyed before the check, so they are released on failure
    // too.
    int rc = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
    return pid;
}

// Blocks until the child ends and reaps it, starting again when a signal interrupts the wait. The
// -1 of a failed wait does not pass WIFEXITED, so run_openssl() takes it for a failure.
int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return status;
}

// SIGTERM to the whole group, SIGKILL if it is somehow still there after kReapLimit.
void end_group(pid_t pid) {
    ::kill(-pid, SIGTERM);
    auto until = std::chrono::steady_clock::now() + kReapLimit;
    int status = 0;
    while (std::chrono::steady_clock::now() < until) {
        // Zero means that the child still runs, so look again in 5 ms. Once it is reaped, or
        // cannot be waited for at all, its pid may be given to another process and must not be
        // signalled again.
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(-pid, SIGKILL);
    // Reaps the killed child, which would otherwise stay a zombie until the test process ends.
    wait_for(pid);
}

// Runs one openssl command to its end and throws with the command line and its complaint unless it
// exits with 0. Each run in a folder writes the same openssl.err, so runs must not overlap; the
// certificate store's mutex sees to that.
void run_openssl(const std::vector<std::string>& args, const fs::path& dir) {
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    fs::path err = dir / "openssl.err";
    int status = wait_for(spawn(argv, -1, -1, err));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string line;
        for (const auto& a : argv)
            line += a + " ";
        throw std::runtime_error("making a test certificate failed: " + line + "\n" + read_file(err));
    }
}

// EC keys: as good as RSA for every test and made in a few milliseconds.
const std::vector<std::string> kNewKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                          "-nodes"};

std::string subject_alt_names(const std::vector<std::string>& hosts) {
    std::string out;
    for (const auto& host : hosts) {
        unsigned char address[sizeof(in6_addr)];
        bool ip = ::inet_pton(AF_INET, host.c_str(), address) == 1 ||
                  ::inet_pton(AF_INET6, host.c_str(), address) == 1;
        out += (out.empty() ? "" : ", ") + std::string(ip ? "IP:" : "DNS:") + host;
    }
    return out;
}

// X.509 wants serials unique per issuer. A counter would start again in each process, while a
// shared CA can sign for several of them. The range starts at 1 because a serial must be positive.
std::string random_serial() {
    std::random_device random;
    std::uniform_int_distribution<std::uint64_t> pick(1, (std::uint64_t{1} << 62));
    return std::to_string(pick(random));
}

// Makes certificates on first demand and keeps them for the life of the process. Entries are held
// by pointer and are not replaced once made, so the references handed out stay valid, and their
// files stay on disk, until the store is destroyed at exit.
class CertificateStore {
public:
    // Removes just the folder of this process: a CA taken from VELMORAN_TEST_CA_DIR lies outside
    // `dir_` and stays. The error code overload keeps a failed removal from throwing out of a
    // destructor.
    ~CertificateStore() {
        std::error_code ignored;
        if (!dir_.empty()) fs::remove_all(dir_, ignored);
    }

    const TestCertificates& server(const std::vector<std::string>& hosts) {
        std::lock_guard lock(mutex_);
        // The order of the hosts is part of the key, so the same names in another order get a
        // certificate of their own. A throw below leaves the slot null, and the next call for
        // these hosts tries again.
        auto& slot = servers_[hosts];
        if (!slot) {
            // Has to come before the paths below: it fills `ca_` and makes sure that `dir_` is
            // set. With `dir_` still empty, they would be relative to the working folder.
            make_ca();
            std::string name = "server-" + std::to_string(servers_.size());
            fs::path ext = dir_ / (name + ".cnf");
            // The extensions go into a file for the signing step, since "openssl x509 -req" does
            // not take them over from the request by default. Without the subjectAltName, clients
            // that check host names would turn the certificate down.
            write_file(ext,
                       "[server_ext]\n"
                       "basicConstraints = critical, CA:FALSE\n"
                       "keyUsage = critical, digitalSignature, keyEncipherment\n"
                       "extendedKeyUsage = serverAuth\n"
                       "subjectKeyIdentifier = hash\n"
                       "authorityKeyIdentifier = keyid\n"
                       "subjectAltName = " +
                           subject_alt_names(hosts) + "\n");
            auto certs = std::make_unique<TestCertificates>();
            certs->cert = dir_ / (name + ".pem");
            certs->key = dir_ / (name + ".key");
            certs->ca = ca_.cert;
            certs->ca_pem = ca_.ca_pem;
            fs::path csr = dir_ / (name + ".csr");
            std::vector<std::string> request{"req", "-config", config().string(), "-new"};
            request.insert(request.end(), kNewKey.begin(), kNewKey.end());
            request.insert(request.end(), {"-keyout", certs->key.string(), "-out", csr.string(), "-subj",
                                           "/CN=" + (hosts.empty() ? std::string("peer") : hosts.front())});
            // Two steps: the first makes the key and a signing request, the second has the CA sign
            // that request together with the extensions file.
            run_openssl(request, dir_);
            run_openssl({"x509", "-req", "-in", csr.string(), "-CA", ca_.cert.string(), "-CAkey",
                         ca_.key.string(), "-set_serial", random_serial(), "-days", "3650", "-extfile",
                         ext.string(), "-extensions", "server_ext", "-out", certs->cert.string()},
                        dir_);
            slot = std::move(certs);
        }
        return *slot;
    }

    const TestCertificates& self_signed() {
        std::lock_guard lock(mutex_);
        if (!self_signed_) {
            auto certs = std::make_unique<TestCertificates>();
            certs->cert = dir() / "self-signed.pem";
            certs->key = dir() / "self-signed.key";
            // The certificate is its own issuer, so it stands as its own CA: a client given this
            // `ca_pem` trusts this one certificate and none that the test CA signed.
            certs->ca = certs->cert;
            make_self_signed(certs->cert, certs->key, "/CN=localhost", "self_ext");
            certs->ca_pem = read_file(certs->cert);
            self_signed_ = std::move(certs);
        }
        return *self_signed_;
    }

private:
    // Creates the folder on first use, so a run that needs no certificate leaves nothing behind.
    // Callers hold `mutex_`.
    const fs::path& dir() {
        if (dir_.empty()) dir_ = make_temp_dir("velmoran-certs");
        return dir_;
    }

    // Our own configuration, so that whatever the system's openssl.cnf adds stays out of it.
    fs::path config() {
        // Written once, then reused. "-extensions" picks [ca_ext] or [self_ext] for a certificate,
        // and the "-subj" that callers pass takes the place of the name in [dn].
        fs::path path = dir() / "openssl.cnf";
        if (!fs::exists(path))
            write_file(path,
                       "[req]\n"
                       "distinguished_name = dn\n"
                       "prompt = no\n"
                       "[dn]\n"
                       "CN = unused\n"
                       "[ca_ext]\n"
                       "basicConstraints = critical, CA:TRUE\n"
                       "keyUsage = critical, keyCertSign, cRLSign\n"
                       "subjectKeyIdentifier = hash\n"
                       "[self_ext]\n"
                       "basicConstraints = critical, CA:FALSE\n"
                       "keyUsage = critical, digitalSignature, keyEncipherment\n"
                       "extendedKeyUsage = serverAuth\n"
                       "subjectKeyIdentifier = hash\n"
                       "subjectAltName = DNS:localhost, IP:127.0.0.1\n");
        return path;
    }

    // With "-x509", req writes a signed certificate at once instead of a request. The section
    // named by `extensions` decides what comes out: "ca_ext" gives a CA that may sign others,
    // "self_ext" a server certificate that may not.
    void make_self_signed(const fs::path& cert, const fs::path& key, const std::string& subject,
                          const std::string& extensions) {
        std::vector<std::string> args{"req", "-config", config().string(), "-x509"};
        args.insert(args.end(), kNewKey.begin(), kNewKey.end());
        args.insert(args.end(), {"-keyout", key.string(), "-out", cert.string(), "-days", "3650", "-subj",
                                 subject, "-extensions", extensions, "-set_serial", random_serial()});
        run_openssl(args, dir());
    }

    void make_ca() {
        // `ca_pem` doubles as the mark that the CA is ready. Both branches set it last, so a throw
        // on the way leaves it empty and the next call starts over.
        if (!ca_.ca_pem.empty()) return;
        // Inside the network tests' namespace the CA was made beforehand and the system's trust store
        // holds it, so that every TLS client there (not only ours) trusts the peers.
        if (const char* shared = std::getenv("VELMORAN_TEST_CA_DIR"); shared && *shared) {
            dir();  // the servers' own files still go into a folder of this process
            ca_.cert = fs::path(shared) / "ca.pem";
            ca_.key = fs::path(shared) / "ca.key";
            ca_.ca = ca_.cert;
            ca_.ca_pem = read_file(ca_.cert);
            return;
        }
        ca_.cert = dir() / "ca.pem";
        ca_.key = dir() / "ca.key";
        ca_.ca = ca_.cert;
        make_self_signed(ca_.cert, ca_.key, "/CN=Velmoran Test CA", "ca_ext");
        ca_.ca_pem = read_file(ca_.cert);
    }

    // Guards the fields below. server() and self_signed() take it, and the private methods count
    // on its being held; as it is not recursive, they must not lock it themselves.
    std::mutex mutex_;
    fs::path dir_;
    TestCertificates ca_;
    std::map<std::vector<std::string>, std::unique_ptr<TestCertificates>> servers_;
    std::unique_ptr<TestCertificates> self_signed_;
};

// A local static is built on the first call, even when several threads make that call together,
// and destroyed at exit, which removes the folder.
CertificateStore& certificate_store() {
    static CertificateStore store;
    return store;
}

// The peer writes header text as Latin-1 decoded bytes; JSON hands them back as UTF-8.
std::string bytes_from_latin1(std::string_view utf8) {
    std::string out;
    // Joins each two-byte sequence back into one byte: 0xE9 arrives as C3 A9, and (0xC3 & 0x03) <<
    // 6 gives 0xC0, which with 0xA9 & 0x3F = 0x29 makes 0xE9 again. This holds for code points up
    // to U+00FF, which Latin-1 text does not exceed.
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        auto c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80 || i + 1 == utf8.size()) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back(
                static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3F)));
            ++i;
        }
    }
    return out;
}

// Collects six bits per character and gives out a byte whenever eight are there. For "TWE=", T and
// W make 12 bits: 'M' goes out and 4 remain; E makes them 10: 'a' goes out and 2 remain, which are
// dropped at the end. Older bits fall off the top of `bits` harmlessly, since at most 12 are
// pending.
std::string decode_base64(std::string_view text) {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        auto at = kAlphabet.find(c);
        if (at == std::string_view::npos) continue;  // padding
        bits = (bits << 6) | static_cast<std::uint32_t>(at);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    return out;
}

// A missing member and one of another type end in the same error, so callers can use as_string(),
// as_u64() or as_array() on the result without a check.
const json::Value& member(const json::Value& object, const char* name, json::Type type) {
    const json::Value* value = object.get(name);
    if (!value || value->type() != type)
        throw std::runtime_error(std::string("the peer's requests log lacks ") + name);
    return *value;
}

std::string text_member(const json::Value& object, const char* name) {
    return bytes_from_latin1(member(object, name, json::Type::String).as_string());
}

// Turns one log line into a request. The body travels as base64, because JSON text cannot carry
// arbitrary bytes; the other texts go through the Latin-1 step. A line of another kind throws here
// for want of these members, so callers filter first.
RecordedRequest parse_logged_request(const std::string& line) {
    auto doc = json::parse(line);
    if (!doc || !doc->is_object())
        throw std::runtime_error("the peer's requests log has a line that is not JSON: " + line);
    RecordedRequest r;
    r.method = text_member(*doc, "method");
    r.target = text_member(*doc, "target");
    r.version = text_member(*doc, "version");
    r.body = decode_base64(text_member(*doc, "body_b64"));
    r.mono_ns = static_cast<std::int64_t>(member(*doc, "mono_ns", json::Type::U64).as_u64());
    r.connection = member(*doc, "connection", json::Type::U64).as_u64();
    // Headers are kept as a list of pairs, which preserves their order and any repeated names; a
    // map would lose both.
    for (const auto& pair : member(*doc, "headers", json::Type::Array).as_array()) {
        if (!pair.is_array() || pair.as_array().size() != 2 || !pair.as_array()[0].is_string() ||
            !pair.as_array()[1].is_string())
            throw std::runtime_error("the peer's requests log has a header that is not a pair: " + line);
        r.headers.emplace_back(bytes_from_latin1(pair.as_array()[0].as_string()),
                               bytes_from_latin1(pair.as_array()[1].as_string()));
    }
    return r;
}

// Compares header names without regard to ASCII case. The casts matter: tolower is undefined for
// negative values, and a name can hold bytes above 0x7F.
bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

const TestCertificates& test_certificates(const std::vector<std::string>& hosts) {
    return certificate_store().server(hosts);
}

const TestCertificates& self_signed_certificate() {
    return certificate_store().self_signed();
}

// Gives the first header of that name; a test that expects repeats has to walk `headers` itself.
// An absent header gives nullopt, an empty one an empty string.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (same_name(n, name)) return v;
    return std::nullopt;
}

// Starts the process, then waits for its first line of output. Running out of time or an early
// exit is not an error here: the process is returned all the same, and the caller judges by
// first_line(). Throws when a pipe or the process cannot be made.
std::unique_ptr<PeerProcess> PeerProcess::start(const std::vector<std::string>& args,
                                                const fs::path& stderr_path) {
    std::unique_ptr<PeerProcess> process(new PeerProcess());
    // Both pipes close on exec, so peers started at the same time by other threads never hold each
    // other's standard input open.
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe for the peer");
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        throw std::runtime_error("cannot make a pipe for the peer");
    }
    // Handed over before the spawn, so that the destructor closes this end if spawn() throws. The
    // handler below therefore closes the other three descriptors and leaves this one alone.
    process->stdin_fd_ = in[1];
    try {
        process->pid_ = spawn(args, in[0], out[1], stderr_path);
    } catch (...) {
        ::close(in[0]);
        ::close(out[0]);
        ::close(out[1]);
        throw;
    }
    ::close(in[0]);
    ::close(out[1]);

    std::string& said = process->first_line_;
    auto until = std::chrono::steady_clock::now() + kPeerStartLimit;
    while (said.find('\n') == std::string::npos) {
        // Worked out anew on each turn, so that output in small pieces or an interrupted poll does
        // not extend the limit.
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
                .count();
        pollfd p{out[0], POLLIN, 0};
        int ready = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
        if (ready < 0 && errno == EINTR) continue;
        char buffer[256];
        ssize_t n = ready > 0 ? ::read(out[0], buffer, sizeof buffer) : 0;
        if (n < 0 && errno == EINTR) continue;
        // Reached at the time limit, on an error and at end of file. The last is seen as soon as
        // the peer exits, because our own copy of `out[1]` is closed by now; otherwise a peer that
        // died early would cost the whole limit.
        if (n <= 0) break;
        said.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    return process;
}

PeerProcess::~PeerProcess() {
    // Closing the pipe gives the peer end of file on its standard input, and the signal follows.
    // The check of `pid_` matters after a failed spawn: a group signal with pid 0 would reach the
    // test's own process group.
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    if (pid_ > 0) end_group(pid_);
}

// For scripts that must name the peer's own address: the port is chosen first, the script is built
// from the resulting origin, and the peer is told to use that port. Another process may take the
// port in between, so a failed start is repeated with a new port and a new script. `origin` ends
// up as that of the last try.
std::unique_ptr<Peer> Peer::start_at_own_origin(const std::function<std::string(const std::string&)>& script,
                                                std::string& origin, PeerOptions options) {
    constexpr int kTries = 5;
    for (int attempt = 1;; ++attempt) {
        auto port = local_api::free_port();
        if (!port) throw std::runtime_error("no free port: " + port.error().message);
        origin = "http://127.0.0.1:" + std::to_string(*port);
        options.port = *port;
        try {
            return start(script(origin), options);
        } catch (const std::runtime_error&) {
            // The fifth failure goes to the caller with the peer's own complaint. A failure to
            // find a port is thrown outside this block and is not retried.
            if (attempt == kTries) throw;
        }
    }
}

// Writes the script into a new folder, starts the Python peer on it and reads the port from its
// first line. `peer` owns the folder from the start, so a throw further down still removes it.
std::unique_ptr<Peer> Peer::start(std::string_view script_json, PeerOptions options) {
    std::unique_ptr<Peer> peer(new Peer());
    peer->dir_ = make_temp_dir("velmoran-peer");
    peer->tls_ = options.tls;
    peer->ipv6_ = options.ipv6;
    fs::path script = peer->dir_ / "script.json";
    write_file(script, script_json);

    std::vector<std::string> args{kPython,
                                  std::string(VELMORAN_TEST_PEERS) + "/http_peer.py",
                                  "--script",
                                  script.string(),
                                  "--requests-log",
                                  (peer->dir_ / "requests.jsonl").string(),
                                  "--exit-with-stdin",
                                  "--owns-dir",
                                  peer->dir_.string()};
    if (options.ipv6) args.push_back("--ipv6");
    if (!options.bind.empty()) args.insert(args.end(), {"--bind", options.bind});
    if (options.port) args.insert(args.end(), {"--port", std::to_string(options.port)});
    if (options.tls) {
        // A certificate given in the options wins over `tls_hosts`. `ca_pem_` is taken from the
        // same set, so it matches what the peer presents.
        const TestCertificates& certs =
            options.certificate ? *options.certificate : test_certificates(options.tls_hosts);
        args.insert(args.end(), {"--tls-cert", certs.cert.string(), "--tls-key", certs.key.string()});
        peer->ca_pem_ = certs.ca_pem;
    }

    fs::path stderr_path = peer->dir_ / "stderr";
    peer->process_ = PeerProcess::start(args, stderr_path);
    // A copy: the process, and the line it holds, go away below when the peer did not start.
    const std::string said = peer->process_->first_line();

    unsigned port = 0;
    // A line "PORT 8443" gives 8443. The range is checked while the value is still an unsigned
    // int, because the cast to 16 bits would turn 65537 into 1.
    if (std::sscanf(said.c_str(), "PORT %u\n", &port) != 1 || port == 0 || port > 65535) {
        // Ends the peer before its standard error is read, so that the message holds all it wrote.
        // The text has to be copied into the exception: the file disappears with `peer` as the
        // stack unwinds.
        peer->process_.reset();
        throw std::runtime_error("the HTTP peer did not say its port within " +
                                 std::to_string(kPeerStartLimit.count()) + " s; it said \"" + said +
                                 "\" and complained: " + read_file(stderr_path));
    }
    peer->port_ = static_cast<std::uint16_t>(port);
    return peer;
}

Peer::~Peer() {
    // The process goes first, since it still writes its log and errors into the folder that is
    // removed next.
    process_.reset();
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
}

std::string Peer::url(std::string_view path) const {
    std::string host = tls_ ? "localhost" : ipv6_ ? "[::1]" : "127.0.0.1";
    std::string slash = path.empty() || path.front() != '/' ? "/" : "";
    return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_) + slash +
           std::string(path);
}

std::string Peer::ca_pem() const {
    return ca_pem_;
}

namespace {

// The complete lines of the peer's log: a line without its line feed is still being written.
std::vector<std::string> log_lines(const std::filesystem::path& path) {
    std::string log = read_file(path);
    std::vector<std::string> out;
    std::size_t start = 0;
    // Each turn needs a line feed to be found, so "a\nb" gives "a" and leaves "b" for a later
    // call, when its line is complete.
    for (std::size_t end; (end = log.find('\n', start)) != std::string::npos; start = end + 1)
        out.push_back(log.substr(start, end - start));
    return out;
}

// This and the two tests below look at the raw text without parsing it, so they rely on the
// marking key being the first in its object.
bool is_departure(const std::string& line) {
    return line.starts_with(R"({"left":)");
}

bool is_arrival(const std::string& line) {
    return line.starts_with(R"({"arrived":)");
}

bool is_raw(const std::string& line) {
    return line.starts_with(R"({"raw_b64":)");
}

}  // namespace

// Reads the whole log again on each call, so the result is a snapshot that later calls can extend.
// Lines without one of the three marks are taken for requests; a new kind of line needs a test of
// its own here, or parsing it would throw.
std::vector<RecordedRequest> Peer::requests() const {
    std::vector<RecordedRequest> out;
    for (const auto& line : log_lines(dir_ / "requests.jsonl"))
        if (!is_departure(line) && !is_arrival(line) && !is_raw(line))
            out.push_back(parse_logged_request(line));
    return out;
}

std::size_t Peer::arrivals() const {
    std::size_t count = 0;
    for (const auto& line : log_lines(dir_ / "requests.jsonl"))
        count += is_arrival(line);
    return count;
}

// Gives one entry per log line, in log order, each with its connection's number, so bytes that
// came in several pieces can be joined by connection.
std::vector<std::pair<std::uint64_t, std::string>> Peer::raw_received() const {
    std::vector<std::pair<std::uint64_t, std::string>> out;
    for (const auto& line : log_lines(dir_ / "requests.jsonl")) {
        if (!is_raw(line)) continue;
        auto doc = json::parse(line);
        if (!doc) throw std::runtime_error("the peer's requests log has a line that is not JSON: " + line);
        out.emplace_back(member(*doc, "connection", json::Type::U64).as_u64(),
                         decode_base64(text_member(*doc, "raw_b64")));
    }
    return out;
}

std::vector<std::uint64_t> Peer::left() const {
    std::vector<std::uint64_t> out;
    for (const auto& line : log_lines(dir_ / "requests.jsonl")) {
        if (!is_departure(line)) continue;
        auto doc = json::parse(line);
        if (!doc) throw std::runtime_error("the peer's requests log has a line that is not JSON: " + line);
        out.push_back(member(*doc, "left", json::Type::U64).as_u64());
    }
    return out;
}

// Gives a port where connections are refused. While the socket stays bound, the kernel does not
// hand the port to anyone else, and with no listen() a connect fails at once. The static makes it
// one socket per process, however often this is called.
std::uint16_t refused_port() {
    static const std::uint16_t port = [] {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The port in `address` is still 0, so bind lets the kernel choose one, and getsockname
        // then writes the choice back into `address`.
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot bind a port on 127.0.0.1");
        // The descriptor stays open, bound and not listening, until the process ends.
        return ntohs(address.sin_port);
    }();
    return port;
}

// Appends one route that answers any method. For "/a", "text/plain", "x", 200 and no location it
// adds
// {"method":"*","path":"/a","answers":[{"status":200,"headers":[["Content-Type","text/plain"]],"body":"x"}]}.
// The array's own brackets around `routes` are left to the caller.
void add_route(std::string& routes, std::string_view path, std::string_view type, std::string_view body,
               int status, std::string_view location) {
    if (!routes.empty()) routes += ",";
    routes += R"({"method":"*","path":)";
    json::write_string(routes, path);
    routes += R"(,"answers":[{"status":)" + std::to_string(status) + R"(,"headers":[["Content-Type",)";
    json::write_string(routes, type);
    routes += "]";
    // The list of headers is still open at this point, so Location can join it as a second pair;
    // the bracket that closes the list comes with the body.
    if (!location.empty()) {
        routes += R"(,["Location",)";
        json::write_string(routes, location);
        routes += "]";
    }
    routes += R"(],"body":)";
    json::write_string(routes, body);
    routes += "}]}";
}

}  // namespace velmoran::testing
