// Round trips on loopback, measured in one run at 1, 8 and 64 connections:
// a raw TCP ping-pong against an epoll echo server of this program's own
// (a child process, answering each 44-byte message with 28 bytes, the sizes
// of a null call and its reply), the null call, and env_flags (a call that
// goes through the dispatcher, a stub, a handler, the table and the sweep).
// Every client is a thread with a blocking socket that sends one record and
// reads its reply, so the clients' work is the same for all three and the
// differences are the servers'. Per workload it prints calls per second, the
// ratio to the ping-pong, the server's CPU time per call (from
// /proc/PID/schedstat) and its system calls per call (counted by perf in a
// separate pass, when perf is installed). Each figure is the median of
// three rounds taken in turn with the others. Then the server's RSS and a fresh
// client's null-call latency beside 10,000 idle connections.
//
// It starts its own server (the build's varnholt_db_svc); run it isolated
// (scripts/isolated.sh) when another server may be registered.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "raw_rpc.h"
#include "test_server.h"
#include "vdb_client.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kEchoIn = 44;   // a null call's record
constexpr size_t kEchoOut = 28;  // its reply's record
constexpr double kTimedSeconds = 1.0;
constexpr int kRounds = 3;
constexpr double kCountedSeconds = 1.0;

// A level-triggered epoll server that answers every kEchoIn bytes received
// with kEchoOut bytes, with one read and one write per turn of a connection,
// as the RPC server does. Runs until killed.
[[noreturn]] void echo_serve(int listen_fd) {
    int ep = epoll_create1(0);
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.fd = listen_fd;
    epoll_ctl(ep, EPOLL_CTL_ADD, listen_fd, &ev);
    std::vector<size_t> partial(1 << 16, 0);
    static char in[64 * 1024], out[64 * 1024];
    struct epoll_event events[256];
    for (;;) {
        int n = epoll_wait(ep, events, 256, -1);
        for (int i = 0; i < n; i++) {
            int fd = events[i].data.fd;
            if (fd == listen_fd) {
                int c = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK);
                if (c < 0) continue;
                int one = 1;
                setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                if (static_cast<size_t>(c) >= partial.size()) partial.resize(c + 1, 0);
                partial[c] = 0;
                ev.data.fd = c;
                epoll_ctl(ep, EPOLL_CTL_ADD, c, &ev);
                continue;
            }
            ssize_t got = read(fd, in, sizeof in);
            if (got <= 0) {
                close(fd);
                continue;
            }
            size_t total = partial[fd] + static_cast<size_t>(got);
            partial[fd] = total % kEchoIn;
            size_t reply = std::min(total / kEchoIn * kEchoOut, sizeof out);
            if (reply > 0 && write(fd, out, reply) < 0) close(fd);
        }
    }
}

struct echo_child {
    pid_t pid = -1;
    unsigned short port = 0;

    bool start() {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0 || listen(fd, 4096) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
            return false;
        port = ntohs(addr.sin_port);
        pid = fork();
        if (pid == 0) echo_serve(fd);
        close(fd);
        return pid > 0;
    }
    ~echo_child() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

struct workload {
    const char *name;
    unsigned short port;
    pid_t server;
    std::string request;
    size_t reply_size;
};

bool read_exact(int fd, char *buf, size_t n) {
    while (n > 0) {
        ssize_t got = read(fd, buf, n);
        if (got <= 0) return false;
        buf += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

int connect_nodelay(unsigned short port) {
    int fd = vdb_test::tcp_connect_local(port);
    int one = 1;
    if (fd >= 0) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// One round trip; false when the connection failed.
bool round_trip(int fd, const workload &w, char *reply) {
    return write(fd, w.request.data(), w.request.size()) ==
               static_cast<ssize_t>(w.request.size()) &&
           read_exact(fd, reply, w.reply_size);
}

// The server's CPU time so far, in nanoseconds.
double cpu_ns(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
    double ns = 0;
    in >> ns;
    return ns;
}

long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
    return -1;
}

// c client threads running round trips of w until stopped.
class clients {
  public:
    clients(const workload &w, int c) : w_(w), ops_(c) {
        for (int i = 0; i < c; i++) threads_.emplace_back([this, i] { run(i); });
        while (ready_.load() < c) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~clients() {
        stop_ = true;
        for (std::thread &t : threads_) t.join();
    }
    long ops() const {
        long sum = 0;
        for (const auto &o : ops_) sum += o.n.load(std::memory_order_relaxed);
        return sum;
    }
    bool failed() const { return failed_; }

  private:
    struct alignas(64) counter {
        std::atomic<long> n{0};
    };
    void run(int i) {
        int fd = connect_nodelay(w_.port);
        std::vector<char> reply(w_.reply_size);
        ready_++;
        while (!stop_) {
            if (fd < 0 || !round_trip(fd, w_, reply.data())) {
                failed_ = true;
                break;
            }
            ops_[i].n.fetch_add(1, std::memory_order_relaxed);
        }
        if (fd >= 0) close(fd);
    }

    const workload &w_;
    std::vector<counter> ops_;
    std::vector<std::thread> threads_;
    std::atomic<int> ready_{0};
    std::atomic<bool> stop_{false};
    std::atomic<bool> failed_{false};
};

struct figures {
    double ops_per_s = 0;
    double cpu_us_per_call = 0;
    double syscalls_per_call = -1;
};

// The server's system calls while the clients run: perf counts them while
// its command runs, and the command's two lines bracket the count.
double syscalls_per_call(const workload &w, const clients &load) {
    std::string cmd = "perf stat -x, -e raw_syscalls:sys_enter -p " + std::to_string(w.server) +
                      " -- sh -c 'echo go; sleep " + std::to_string(kCountedSeconds) +
                      "; echo done' 2>&1";
    FILE *perf = popen(cmd.c_str(), "r");
    if (perf == nullptr) return -1;
    char line[512];
    long ops_start = -1, ops_end = -1;
    double count = -1;
    while (fgets(line, sizeof line, perf) != nullptr) {
        if (strncmp(line, "go", 2) == 0) {
            ops_start = load.ops();
        } else if (strncmp(line, "done", 4) == 0) {
            ops_end = load.ops();
        } else if (strstr(line, "raw_syscalls:sys_enter") != nullptr) {
            count = atof(line);
        }
    }
    pclose(perf);
    if (ops_start < 0 || ops_end <= ops_start || count <= 0) return -1;
    return count / static_cast<double>(ops_end - ops_start);
}

// Calls per second and CPU per call over kTimedSeconds of c clients.
figures timed(const workload &w, int c) {
    figures f;
    clients load(w, c);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    long ops0 = load.ops();
    double cpu0 = cpu_ns(w.server);
    Clock::time_point t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(kTimedSeconds));
    long ops1 = load.ops();
    double cpu1 = cpu_ns(w.server);
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (load.failed() || ops1 <= ops0) return f;
    f.ops_per_s = static_cast<double>(ops1 - ops0) / seconds;
    f.cpu_us_per_call = (cpu1 - cpu0) / 1000.0 / static_cast<double>(ops1 - ops0);
    return f;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The workloads at c connections, each timed kRounds times in turn so that
// a disturbance of the machine spreads over all of them; the medians, and
// one pass that counts system calls.
std::vector<figures> measure(const std::vector<const workload *> &ws, int c) {
    std::vector<std::vector<double>> ops(ws.size()), cpu(ws.size());
    for (int round = 0; round < kRounds; round++) {
        for (size_t i = 0; i < ws.size(); i++) {
            figures f = timed(*ws[i], c);
            ops[i].push_back(f.ops_per_s);
            cpu[i].push_back(f.cpu_us_per_call);
        }
    }
    std::vector<figures> out(ws.size());
    for (size_t i = 0; i < ws.size(); i++) {
        out[i].ops_per_s = median(ops[i]);
        out[i].cpu_us_per_call = median(cpu[i]);
        clients load(*ws[i], c);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        out[i].syscalls_per_call = syscalls_per_call(*ws[i], load);
    }
    return out;
}

// The median time of n null calls on a fresh connection, in microseconds.
double fresh_null_us(const workload &null_call, int n) {
    int fd = connect_nodelay(null_call.port);
    std::vector<char> reply(null_call.reply_size);
    std::vector<double> us;
    for (int i = 0; i < n && fd >= 0; i++) {
        Clock::time_point t0 = Clock::now();
        if (!round_trip(fd, null_call, reply.data())) break;
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    if (fd >= 0) close(fd);
    if (us.empty()) return -1;
    std::sort(us.begin(), us.end());
    return us[us.size() / 2];
}

// Both servers run on one CPU and the clients on the others, so that the
// two compare on equal terms and the clients never take the servers' CPU.
void pin(pid_t echo, pid_t server) {
    cpu_set_t all;
    if (sched_getaffinity(0, sizeof all, &all) != 0 || CPU_COUNT(&all) < 2) return;
    int last = -1;
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
        if (CPU_ISSET(cpu, &all)) last = cpu;
    cpu_set_t one, rest = all;
    CPU_ZERO(&one);
    CPU_SET(last, &one);
    CPU_CLR(last, &rest);
    sched_setaffinity(echo, sizeof one, &one);
    sched_setaffinity(server, sizeof one, &one);
    sched_setaffinity(0, sizeof rest, &rest);
}

void print_figures(const char *name, int c, const figures &f, const figures &echo) {
    char syscalls[32] = "n/a";
    if (f.syscalls_per_call >= 0) snprintf(syscalls, sizeof syscalls, "%.2f", f.syscalls_per_call);
    printf(
        "  %-10s c=%-3d %9.0f ops/s  %5.2fx ping-pong  %6.2f us CPU/call (%4.2fx echo)  %s "
        "syscalls/call\n",
        name, c, f.ops_per_s, echo.ops_per_s > 0 ? f.ops_per_s / echo.ops_per_s : 0,
        f.cpu_us_per_call, echo.cpu_us_per_call > 0 ? f.cpu_us_per_call / echo.cpu_us_per_call : 0,
        syscalls);
}

}  // namespace

int main() {
    signal(SIGPIPE, SIG_IGN);
    struct rlimit lim;
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);

    echo_child echo;
    if (!echo.start()) {
        fprintf(stderr, "echo server did not start\n");
        return 1;
    }
    vdb_test::TestServer server;
    if (server.start({}) != vdb_test::TestServer::kReady) {
        fprintf(stderr, "server did not start: %s\n", server.err().c_str());
        return 1;
    }
    vdb::Connection conn;
    vdb::Env env;
    if (conn.connect() != 0 || vdb::Env::create(&conn, 0, &env) != 0) {
        fprintf(stderr, "env_create failed\n");
        return 1;
    }
    pin(echo.pid, server.pid());
    using vdb_test::xdr_uint;
    const workload ping = {"ping-pong", echo.port, echo.pid, std::string(kEchoIn, 'p'), kEchoOut};
    const workload null_call = {
        "null", server.port(), server.pid(),
        vdb_test::rpc_record(vdb_test::rpc_call_body(1, DB_SERVERPROG, DB_SERVERVERS, 0, "")),
        kEchoOut};
    const workload flags = {
        "env_flags", server.port(), server.pid(),
        vdb_test::rpc_record(vdb_test::rpc_call_body(
            1, DB_SERVERPROG, DB_SERVERVERS, 4,
            xdr_uint(static_cast<uint32_t>(env.id())) + xdr_uint(VDB_TXN_NOSYNC) + xdr_uint(1))),
        kEchoOut + 4};

    printf("round trips (medians of %d rounds of %.1f s; system calls counted apart):\n", kRounds,
           kTimedSeconds);
    const std::vector<const workload *> all = {&ping, &null_call, &flags};
    for (int c : {1, 8, 64}) {
        std::vector<figures> f = measure(all, c);
        for (size_t i = 0; i < all.size(); i++) print_figures(all[i]->name, c, f[i], f[0]);
    }

    const int kIdle = 10000;
    const long rss_alone = rss_kib(server.pid());
    std::vector<double> alone_us = {fresh_null_us(null_call, 2000)};
    std::vector<int> idle;
    std::vector<char> reply(kEchoOut);
    for (int i = 0; i < kIdle; i++) {
        int fd = connect_nodelay(server.port());
        if (fd < 0 || !round_trip(fd, null_call, reply.data())) break;
        idle.push_back(fd);
    }
    const long rss_idle = rss_kib(server.pid());
    std::vector<double> beside_us;
    for (int round = 0; round < kRounds; round++)
        beside_us.push_back(fresh_null_us(null_call, 2000));
    for (int fd : idle) close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (int round = 1; round < kRounds; round++)
        alone_us.push_back(fresh_null_us(null_call, 2000));
    const double alone = median(alone_us), beside = median(beside_us);
    printf("\n%zu idle connections (each made one call): server RSS %.1f MiB (%.1f MiB without)\n",
           idle.size(), rss_idle / 1024.0, rss_alone / 1024.0);
    printf(
        "fresh client's null call, median latency: %.1f us beside them, %.1f us without "
        "(%.2fx)\n",
        beside, alone, alone > 0 ? beside / alone : 0);
    return 0;
}
