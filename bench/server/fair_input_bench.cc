// A bystander's null calls beside large senders, against the real server
// (the build's varnholt_db_svc, its default 1 GiB bound on held bytes): 20
// connections each send 60 MiB of a 64 MiB record and then nothing, while
// one more connection makes null calls one after another, for 6 s from the
// senders' start. Printed: the
// bystander's median and p99 alone and beside the senders, the ratio of the
// p99s, and the server's peak resident size.
//
// A second figure for the metrics endpoint: the null call's median alone
// and beside 64 scrapers that scrape as fast as they can.
//
// Usage: fair_input_bench [calls [cache_ms]]   (2000, and the server's own
// --metrics-cache-ms; 0 renders every scrape). Run it through
// scripts/isolated.sh to keep its server off the machine's port mapper.
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "raw_rpc.h"
#include "test_server.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Microseconds of each of n null calls over fd, one after another, going
// on for at least min_ms.
std::vector<double> null_calls(int fd, int n, long min_ms = 0) {
    std::vector<double> us;
    std::string reply;
    auto start = clock_type::now();
    for (int i = 0; i < n || clock_type::now() - start < std::chrono::milliseconds(min_ms); i++) {
        std::string call = vdb_test::rpc_record(
            vdb_test::rpc_call_body(static_cast<uint32_t>(i + 1), 351457, 1, 0, ""));
        auto t0 = clock_type::now();
        if (!vdb_test::send_all(fd, call) || !vdb_test::read_record(fd, &reply, 60000)) {
            fprintf(stderr, "null call %d failed\n", i);
            exit(1);
        }
        us.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - t0).count());
    }
    std::sort(us.begin(), us.end());
    return us;
}

double at(const std::vector<double> &sorted, double q) {
    return sorted[std::min(sorted.size() - 1, static_cast<size_t>(q * sorted.size()))];
}

// A GET /metrics on port, read to its end.
bool scrape(unsigned short port) {
    int fd = vdb_test::tcp_connect_local(port);
    if (fd < 0) return false;
    const char req[] = "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    bool ok = vdb_test::send_all(fd, req);
    char buf[65536];
    while (ok && read(fd, buf, sizeof buf) > 0) {
    }
    close(fd);
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    const int calls = argc > 1 ? atoi(argv[1]) : 2000;
    const char *cache_ms = argc > 2 ? argv[2] : nullptr;
    vdb_test::TempDir dir;
    std::string home = dir.file("h1");
    mkdir(home.c_str(), 0755);
    unsigned short metrics_port = 0;
    {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(s, reinterpret_cast<sockaddr *>(&a), len);
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
        metrics_port = ntohs(a.sin_port);
        close(s);
    }
    vdb_test::TestServer server;
    std::vector<std::string> args = {"-h", home, "--metrics",
                                     "127.0.0.1:" + std::to_string(metrics_port)};
    if (cache_ms != nullptr) args.insert(args.end(), {"--metrics-cache-ms", cache_ms});
    if (server.start(args) != vdb_test::TestServer::kReady) {
        fprintf(stderr, "server: %s\n", server.err().c_str());
        return 1;
    }
    int bystander = vdb_test::tcp_connect_local(server.port());
    std::vector<double> alone = null_calls(bystander, calls);

    // Twenty senders of 60 MiB each of a 64 MiB record.
    const std::string chunk(60 << 20, 'x');
    std::atomic<int> sent{0};
    std::vector<int> fds;
    std::vector<std::thread> senders;
    for (int i = 0; i < 20; i++) {
        int fd = vdb_test::tcp_connect_local(server.port());
        fds.push_back(fd);
        senders.emplace_back([fd, &chunk, &sent] {
            vdb_test::send_all(fd, vdb_test::xdr_uint(0x80000000u | (64u << 20)));
            vdb_test::send_all(fd, chunk);
            sent++;
        });
    }
    // From the senders' start, while they fill the bound and after.
    std::vector<double> beside = null_calls(bystander, calls, 6000);
    long peak = server.peak_rss_kib();
    for (int fd : fds) shutdown(fd, SHUT_RDWR);
    for (std::thread &t : senders) t.join();
    for (int fd : fds) close(fd);

    printf("null call, bystander alone:              median %.3f ms, p99 %.3f ms\n",
           at(alone, 0.5) / 1000, at(alone, 0.99) / 1000);
    printf(
        "beside 20 senders of 60 MiB records:     median %.3f ms, p99 %.3f ms, max %.3f ms"
        " (%zu calls)\n",
        at(beside, 0.5) / 1000, at(beside, 0.99) / 1000, beside.back() / 1000, beside.size());
    printf("p99 ratio (beside / alone):              %.1f\n", at(beside, 0.99) / at(alone, 0.99));
    printf("server peak resident size:               %.0f MiB\n", peak / 1024.0);

    // The scrape flood.
    std::vector<double> quiet = null_calls(bystander, calls);
    std::atomic<bool> stop{false};
    std::atomic<long> scrapes{0};
    std::vector<std::thread> scrapers;
    for (int i = 0; i < 64; i++)
        scrapers.emplace_back([&] {
            while (!stop)
                if (scrape(metrics_port)) scrapes++;
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long before = scrapes;
    auto t0 = clock_type::now();
    std::vector<double> flooded = null_calls(bystander, calls);
    double secs = std::chrono::duration<double>(clock_type::now() - t0).count();
    long during = scrapes - before;
    stop = true;
    for (std::thread &t : scrapers) t.join();
    printf("null call, no scrapers:                  median %.3f ms\n", at(quiet, 0.5) / 1000);
    printf("beside 64 scrapers (%.0f scrapes/s):     median %.3f ms\n", during / secs,
           at(flooded, 0.5) / 1000);
    close(bystander);
    return 0;
}
