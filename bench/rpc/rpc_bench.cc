// Round trips on loopback, in one run: a raw TCP ping-pong of one small
// message (the machine's limit), the null call (the RPC layer's), and calls
// that go through the dispatcher, a stub, a handler, the table and the sweep.
// It starts its own server (the build's varnholt_db_svc) and prints each
// figure and its ratio to the raw round trip and to the null call.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include "raw_rpc.h"
#include "test_server.h"
#include "vdb_client.h"

namespace {

// A loopback echo of 8-byte messages, served by a thread of this process.
struct echo_server {
    int listen_fd = -1;
    unsigned short port = 0;
    std::thread thread;

    echo_server() {
        listen_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        bind(listen_fd, reinterpret_cast<sockaddr *>(&addr), len);
        listen(listen_fd, 1);
        getsockname(listen_fd, reinterpret_cast<sockaddr *>(&addr), &len);
        port = ntohs(addr.sin_port);
        thread = std::thread([this] {
            int fd = accept(listen_fd, nullptr, nullptr);
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            char buf[8];
            while (read(fd, buf, sizeof(buf)) == sizeof(buf) && write(fd, buf, sizeof(buf)) == 8) {
            }
            close(fd);
        });
    }
    ~echo_server() {
        thread.join();
        close(listen_fd);
    }
};

vdb_test::TestServer *server;
vdb::Connection *conn;

void BM_RawTcpRoundTrip(benchmark::State &state) {
    echo_server echo;
    int fd = vdb_test::tcp_connect_local(echo.port);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    char buf[8] = {};
    for (auto _ : state) {
        if (write(fd, buf, sizeof(buf)) != 8 || read(fd, buf, sizeof(buf)) != 8) {
            state.SkipWithError("echo failed");
            break;
        }
    }
    close(fd);
}
BENCHMARK(BM_RawTcpRoundTrip);

void BM_NullCall(benchmark::State &state) {
    for (auto _ : state)
        if (conn->call_null() != RPC_SUCCESS) state.SkipWithError("null call failed");
}
BENCHMARK(BM_NullCall);

// One handler call: find the environment by ID, stamp it, ask the library.
void BM_EnvFlags(benchmark::State &state) {
    vdb::Env env;
    vdb::Env::create(conn, 0, &env);
    for (auto _ : state)
        if (env.flags(VDB_TXN_NOSYNC, 1) != 0) state.SkipWithError("env_flags failed");
}
BENCHMARK(BM_EnvFlags);

// Two calls: a new entry and library handle, then their removal.
void BM_EnvCreateClose(benchmark::State &state) {
    for (auto _ : state) {
        vdb::Env env;
        if (vdb::Env::create(conn, 0, &env) != 0 || env.close(0) != 0)
            state.SkipWithError("env_create/env_close failed");
    }
}
BENCHMARK(BM_EnvCreateClose);

// Collects each benchmark's real time per iteration for the ratios.
class ratio_reporter : public benchmark::ConsoleReporter {
  public:
    std::map<std::string, double> ns;
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) ns[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char **argv) {
    vdb_test::TestServer s;
    if (s.start({}) != vdb_test::TestServer::kReady) {
        fprintf(stderr, "server did not start: %s\n", s.err().c_str());
        return 1;
    }
    vdb::Connection c;
    if (c.connect() != 0) return 1;
    server = &s;
    conn = &c;
    benchmark::Initialize(&argc, argv);
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    double raw = reporter.ns["BM_RawTcpRoundTrip"], null = reporter.ns["BM_NullCall"];
    printf("\nper call, against the raw TCP round trip and the null call:\n");
    for (const auto &[name, t] : reporter.ns)
        printf("  %-22s %9.0f ns  %5.2fx raw  %5.2fx null\n", name.c_str(), t,
               raw > 0 ? t / raw : 0, null > 0 ? t / null : 0);
    return 0;
}
