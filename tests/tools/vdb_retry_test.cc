// --retry retries: after a lock conflict a load's batch is put again from
// its start (whether the conflict came on a pipelined reply or at the
// commit), and scan and dump resume after the last record they printed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ops_support.h"
#include "vdb.h"
#include "vdb_client.h"
#include "vdb_fixture.h"

namespace {

using namespace vdb_fixture;

class VdbRetryTest : public VdbTest {
  protected:
    void SetUp() override {
        VdbTest::SetUp();
        port_ = vdb_test::free_tcp_port();
        ASSERT_NE(port_, 0);
        ASSERT_EQ(server_.start(
                      {"-h", dir_.file("h1"), "--metrics", "127.0.0.1:" + std::to_string(port_)}),
                  TestServer::kReady)
            << server_.err();
    }

    // The calls that the server has answered with a lock conflict.
    double conflicts() {
        std::map<std::string, double> m =
            vdb_test::metrics_parse(vdb_test::http_request(port_, "GET /metrics HTTP/1.1\r\n\r\n"));
        double n = 0;
        for (const auto &series : m)
            if (series.first.find("status=\"lock_deadlock\"") != std::string::npos ||
                series.first.find("status=\"lock_notgranted\"") != std::string::npos)
                n += series.second;
        return n;
    }

    // Waits until the server has answered more than seen conflicts.
    bool conflict_after(double seen) {
        for (long end = vdb_test::now_ms() + 30000; vdb_test::now_ms() < end;) {
            if (conflicts() > seen) return true;
            usleep(2000);
        }
        return false;
    }

    unsigned short port_ = 0;
};

TEST_F(VdbRetryTest, ABatchIsPutAgainAndAWalkResumesAfterItsLastRecord) {
    const int kRecords = 300;
    std::string dump = R"({"vdb_dump":1,"type":"btree"})"
                       "\n";
    std::string all_keys;
    for (int i = 0; i < kRecords; i++) {
        std::string key = "k" + std::to_string(1000 + i);
        dump += R"({"key":")" + key + R"(","data":"v"})" + "\n";
        all_keys += key + "\n";
    }
    write_file(dir_.file("all"), dump);
    ASSERT_EQ(vdb({"r.db", "load", "-f", dir_.file("all")}).status, 0);

    // Each command meets a record that another transaction holds, far
    // enough in that the conflict comes on a pipelined reply.
    struct Case {
        const char *name;
        std::vector<std::string> args;
    } cases[] = {
        {"load", {"--retry", "50", "r.db", "load", "-f", dir_.file("all")}},
        {"scan", {"--retry", "50", "r.db", "scan"}},
        {"dump", {"--retry", "50", "r.db", "dump"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Holder other;
        hold(&other, "r.db", "k1200");
        double seen = conflicts();
        int in[2];
        ASSERT_EQ(pipe(in), 0);
        close(in[1]);
        pid_t pid = vdb_background(c.args, in[0]);
        ASSERT_TRUE(conflict_after(seen));
        ASSERT_EQ(other.txn.commit(), 0);
        EXPECT_EQ(wait_status(pid), 0) << read_file(dir_.file("bg_err"));
        // What a walk printed: every record once, in order.
        const std::string name = c.name;
        std::istringstream lines(read_file(dir_.file("bg_out")));
        std::string line, keys;
        if (name == "dump") std::getline(lines, line);  // the header
        while (std::getline(lines, line))
            keys += (name == "dump" ? line.substr(line.find("\"key\":\"") + 7, 5)
                                    : line.substr(0, line.find('\t'))) +
                    "\n";
        if (name != "load") {
            EXPECT_EQ(keys, all_keys);
        }
        // The held record took the holder's data; a load put its own over it.
        EXPECT_EQ(vdb({"r.db", "get", "k1200"}).out, name == "load" ? "v\n" : "held\n");
        ASSERT_EQ(vdb({"r.db", "put", "k1200", "v"}).status, 0);
    }
}

}  // namespace
