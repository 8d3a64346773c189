// Test support: the real service loop in-process, on a loopback socket of
// its own (no port mapper), with homes registered as -h registers them, and
// clients connected to it through the client library. For tests and
// benchmarks that must reach inside the process the loop runs in (the
// engine's file system, the sync figures) while clients use it as they
// would a server. One loop at a time per process.
#ifndef VDB_TESTS_SUPPORT_INPROC_LOOP_H
#define VDB_TESTS_SUPPORT_INPROC_LOOP_H

#include <string>
#include <thread>

#include "vdb_client.h"

namespace vdb_test {

// Registers the existing directory path as a home under its last
// component's name, once per process. "" on success, else what failed.
std::string inproc_add_home(const std::string &path);

class InprocLoop {
  public:
    InprocLoop() = default;
    ~InprocLoop();  // stop()
    InprocLoop(const InprocLoop &) = delete;
    InprocLoop &operator=(const InprocLoop &) = delete;

    // Listens on 127.0.0.1 and serves on a thread of its own. false when
    // the socket could not be made.
    bool start();
    // Stops the loop as SIGTERM stops the server: the replies that wait for
    // log syncs go out, the loop returns, and then every environment is
    // closed through the sweep. With close_engines the engines close too,
    // so that the next open of a home recovers it as a restart would.
    // Nothing when it is not running.
    void stop(bool close_engines = true);

    // Connects conn to the loop with the given call timeout. 0, or -1.
    int connect(vdb::Connection *conn, unsigned timeout_ms = 10000);
    // The port it listens on (for raw sockets).
    unsigned short port() const { return port_; }

  private:
    int listen_fd_ = -1;
    int stop_fd_ = -1;
    unsigned short port_ = 0;
    std::thread thread_;
};

}  // namespace vdb_test

#endif  // VDB_TESTS_SUPPORT_INPROC_LOOP_H
