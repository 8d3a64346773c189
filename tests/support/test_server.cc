// The test server launcher and the temporary directory: fork and exec of
// the server binary, the readiness check against the port mapper and the
// child's own listening sockets, and the kill that ends every run.
#include "test_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <rpc/pmap_clnt.h>
#include <rpc/rpc.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

namespace vdb_test {

namespace {

// Launches the server binary as a child process, polls until it is both registered with the port
// mapper and listening on the registered port, and later kills and reaps it. start() forks and
// execs, then loops over reap(), registered_port() and process_listens_on(), which matches socket
// inodes from the child's /proc net tables against its open descriptors. pid_, ended_ and
// exit_status_ hold the child's state: reap() sets the last two when it collects the status, and
// running() guards the signal senders so that a reaped pid gets no signal. port_ is set only on
// readiness, and stop() needs it to tell whether a registration is this server's.
constexpr unsigned long kProg = 351457;
constexpr unsigned long kVers = 1;
constexpr unsigned kPollMs = 10;

// A nonzero return ends the nftw walk, so the first entry that cannot be removed leaves the rest
// in place.
int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    return remove(path);
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The inodes of the sockets listening on port, from one /proc/net table.
void listening_inodes(const char *table, unsigned short port, std::set<unsigned long> *inodes) {
    // A table that cannot be opened yields no lines and leaves *inodes as it was.
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
        char local[64];
        unsigned state = 0;
        unsigned long inode = 0;
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
        if (sscanf(line.c_str(), "%*s %63s %*s %x %*s %*s %*s %*s %*s %lu", local, &state,
                   &inode) != 3) {
            continue;
        }
        // The address reads HEXIP:HEXPORT, so the port is what follows the last colon; "1F90"
        // parses to 8080.
        const char *colon = strrchr(local, ':');
        if (colon == nullptr || state != 0x0A) continue;  // 0x0A: LISTEN
        if (strtoul(colon + 1, nullptr, 16) == port) inodes->insert(inode);
    }
}

}  // namespace

// ---- TempDir -------------------------------------------------------------

TempDir::TempDir() {
    const char *base = getenv("TMPDIR");
    std::string templ =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vdb.XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs a writable buffer. path_ stays empty on
    // failure, which keeps the destructor from walking anything.
    if (mkdtemp(&templ[0]) != nullptr) path_ = templ;
}

TempDir::~TempDir() {
    // FTW_DEPTH visits a directory after its contents, since remove() needs it empty; FTW_PHYS
    // removes a symbolic link itself instead of following it.
    if (!path_.empty()) nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// ---- Free helpers --------------------------------------------------------------

void sleep_ms(unsigned ms) {
    // 1500 ms becomes 1 s and 500000000 ns; nanosleep refuses a nanosecond part of a full second
    // or more.
    struct timespec ts = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
    nanosleep(&ts, nullptr);
}

long now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000;
}

const char *server_binary() {
    return VDB_SERVER_BIN;
}

unsigned short registered_port(const std::string &host) {
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    // Only a numeric address parses; a host name gives 0, just like a missing registration.
    if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return 0;
    return pmap_getport(&addr, kProg, kVers, IPPROTO_TCP);
}

bool process_listens_on(pid_t pid, unsigned short port) {
    std::set<unsigned long> inodes;
    // /proc/PID/net shows the tables of that process's own network namespace, so this also works
    // for a server started through enter().
    std::string net = "/proc/" + std::to_string(pid) + "/net/";
    listening_inodes((net + "tcp").c_str(), port, &inodes);
    listening_inodes((net + "tcp6").c_str(), port, &inodes);
    if (inodes.empty()) return false;
    std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *dir = opendir(fd_dir.c_str());
    if (dir == nullptr) return false;
    bool found = false;
    while (struct dirent *entry = readdir(dir)) {
        char target[128];
        std::string link = fd_dir + "/" + entry->d_name;
        // readlink adds no terminator, hence the spare byte. The entries "." and ".." are no
        // links, fail here and are skipped.
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        unsigned long inode = 0;
        if (sscanf(target, "socket:[%lu]", &inode) == 1 && inodes.count(inode) != 0) {
            found = true;
            break;
        }
    }
    closedir(dir);
    return found;
}

// ---- TestServer -------------------------------------------------------------------

TestServer::~TestServer() {
    stop();
}

void TestServer::enter(pid_t holder, const std::string &host) {
    holder_ = holder;
    host_ = holder == 0 ? "127.0.0.1" : host;
}

TestServer::Outcome TestServer::start(const std::vector<std::string> &args,
                                      const std::string &workdir, unsigned wait_ms) {
    stop();
    pid_ = -1;
    ended_ = false;
    exit_status_ = -1;
    port_ = 0;
    // A server of another node enters that node's namespaces through
    // nsenter, not by setns in the child: setns into a mount namespace needs
    // a single-threaded caller, and a child of a sanitized test process may
    // have the sanitizer's thread already.
    std::vector<std::string> words;
    if (holder_ != 0) {
        std::string ns = "/proc/" + std::to_string(holder_) + "/ns/";
        words = {"/usr/bin/nsenter", "--net=" + ns + "net", "--mount=" + ns + "mnt", "--"};
    }
    words.push_back(server_binary());
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    std::string dir = workdir.empty() ? capture_.path() : workdir;
    int out = open(capture_.file("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err = open(capture_.file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t parent = getpid();
    pid_t pid = (out < 0 || err < 0 || in < 0) ? -1 : fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec. A test process
        // that dies (a crash, a ctest timeout) takes its server with it,
        // so no orphan keeps the program registered for the next test.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(125);
        if (chdir(dir.c_str()) != 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        for (int fd = 3; fd < 1024; fd++) close(fd);
        execv(argv[0], argv.data());
        _exit(127);
    }
    for (int fd : {out, err, in}) {
        if (fd >= 0) close(fd);
    }
    if (pid < 0) return kSpawnFailed;
    pid_ = pid;
    long deadline = now_ms() + wait_ms;
    for (;;) {
        if (reap(WNOHANG)) return kExited;
        unsigned short port = registered_port(host_);
        if (port != 0 && process_listens_on(pid_, port)) {
            port_ = port;
            return kReady;
        }
        if (now_ms() >= deadline) return kTimedOut;
        sleep_ms(kPollMs);
    }
}

bool TestServer::reap(int options) {
    // Without this guard, waitpid(-1) would collect any child of the test process.
    if (pid_ <= 0) return false;
    if (ended_) return true;
    int status = 0;
    if (waitpid(pid_, &status, options) != pid_) return false;
    ended_ = true;
    // A server ended by SIGKILL reports 128 + 9 = 137.
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}

bool TestServer::wait_exit(unsigned wait_ms) {
    long deadline = now_ms() + wait_ms;
    for (;;) {
        if (reap(WNOHANG)) return true;
        if (pid_ <= 0 || now_ms() >= deadline) return false;
        sleep_ms(kPollMs);
    }
}

// SIGKILL also ends a paused server, so the blocking reap returns. The registration is withdrawn
// only for holder 0, because pmap_unset speaks to the port mapper of this process's own namespace.
void TestServer::stop() {
    if (!running()) return;
    kill(pid_, SIGKILL);
    reap(0);
    // A killed server leaves its registration behind; withdraw it only while
    // it is still this server's, never another server's.
    if (holder_ == 0 && port_ != 0 && registered_port() == port_) pmap_unset(kProg, kVers);
}

bool TestServer::signal_and_wait(int sig, unsigned wait_ms) {
    // True for a process that had already ended, false when none was started.
    if (!running()) return ended_;
    kill(pid_, sig);
    return wait_exit(wait_ms);
}

void TestServer::pause() {
    if (!running() || kill(pid_, SIGSTOP) != 0) return;
    // A stop signal takes effect later than kill returns: the process is
    // waited for until its state is "stopped" (at most 5 s).
    std::string stat_path = "/proc/" + std::to_string(pid_) + "/stat";
    for (long until = now_ms() + 5000; now_ms() < until; sleep_ms(1)) {
        std::string stat = read_file(stat_path);
        size_t end = stat.rfind(") ");
        if (end == std::string::npos || end + 2 >= stat.size() || stat[end + 2] == 'T') return;
    }
}

void TestServer::resume() {
    if (running()) kill(pid_, SIGCONT);
}

std::string TestServer::out() const {
    return read_file(capture_.file("stdout"));
}

std::string TestServer::err() const {
    return read_file(capture_.file("stderr"));
}

namespace {

// The field of /proc/PID/status that reads "NAME: N kB", or -1.
long status_kib(pid_t pid, const char *field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    std::string format = std::string(field) + ": %ld kB";
    while (std::getline(in, line)) {
        long kib = 0;
        if (sscanf(line.c_str(), format.c_str(), &kib) == 1) return kib;
    }
    return -1;
}

}  // namespace

long TestServer::rss_kib() const {
    return running() ? status_kib(pid_, "VmRSS") : -1;
}

long TestServer::peak_rss_kib() const {
    return running() ? status_kib(pid_, "VmHWM") : -1;
}

int TestServer::fd_count() const {
    if (!running()) return -1;
    DIR *dir = opendir(("/proc/" + std::to_string(pid_) + "/fd").c_str());
    if (dir == nullptr) return -1;
    int count = 0;
    while (struct dirent *entry = readdir(dir)) {
        // Skips "." and "..", which are no descriptors.
        if (entry->d_name[0] != '.') count++;
    }
    closedir(dir);
    return count;
}

}  // namespace vdb_test
