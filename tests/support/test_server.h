// Test support: a temporary directory, and a launcher that runs the real
// server binary as a child process with its stdout and stderr captured to
// files, waits until it serves (or exits), and kills it at the end.
//
// The server is ready when the port mapper names a TCP port for program
// 351457 version 1 and the child itself listens on that port; a stale
// registration left by a killed server therefore never counts as ready.
// Tests that start a server run isolated with a port mapper of their own
// (scripts/isolated.sh) or, where that cannot be, hold the "portmapper"
// lock. Nothing here is thread-safe.
#ifndef VDB_TESTS_SUPPORT_TEST_SERVER_H
#define VDB_TESTS_SUPPORT_TEST_SERVER_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace vdb_test {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the object goes. path() is "" when it could not be made.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    // path() + "/" + name.
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// True in a build under a sanitizer, whose servers run several times
// slower than they do: tests judge no timings there, only outcomes.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Sleeps ms milliseconds; the monotonic clock in milliseconds.
void sleep_ms(unsigned ms);
long now_ms();

// The server binary under test (the build's varnholt_db_svc).
const char *server_binary();

// The TCP port that the port mapper on host (a dotted address) gives for
// program 351457 version 1; 0 when none is registered or the port mapper
// does not answer.
unsigned short registered_port(const std::string &host = "127.0.0.1");

// Whether process pid holds a listening TCP socket on port (in its own
// network namespace).
bool process_listens_on(pid_t pid, unsigned short port);

class TestServer {
  public:
    enum Outcome {
        kReady,        // registered and listening; port() tells where
        kExited,       // the process ended; exit_status() tells how
        kTimedOut,     // neither within the wait; the process still runs
        kSpawnFailed,  // no process could be started
    };

    TestServer() = default;
    // Kills a running server (stop()).
    ~TestServer();
    TestServer(const TestServer &) = delete;
    TestServer &operator=(const TestServer &) = delete;

    // Runs the servers started after this in the network and mount
    // namespaces of process holder (a node of cluster.h, with a port mapper
    // of its own), reached at host. holder 0: this process's namespaces,
    // 127.0.0.1.
    void enter(pid_t holder, const std::string &host);

    // Starts server_binary() with args (after the program name) in workdir
    // ("": the capture directory), stdout and stderr to files, stdin from
    // /dev/null. A server that this object already runs is stopped first. Waits at
    // most wait_ms for it to be ready or to exit and says which came first.
    Outcome start(const std::vector<std::string> &args, const std::string &workdir = "",
                  unsigned wait_ms = 10000);

    // Waits at most wait_ms for a started process to end. true once it has
    // ended (exit_status() then holds its status); false when it still runs
    // or none has been started.
    bool wait_exit(unsigned wait_ms);

    // SIGKILL, then reaps the process and withdraws the port-mapper
    // registration it left, when that registration is still its own.
    // Nothing when no process runs.
    void stop();
    // Sends signal sig; true once the process has ended within wait_ms
    // (exit_status() then holds its status).
    bool signal_and_wait(int sig, unsigned wait_ms);
    // SIGSTOP (returning once the process is stopped, or after 5 s) and
    // SIGCONT: a server that takes no calls, then serves again.
    void pause();
    void resume();

    bool running() const { return pid_ > 0 && !ended_; }
    pid_t pid() const { return pid_; }
    unsigned short port() const { return port_; }
    // The exit status once the process has ended; 128 + the signal number
    // when a signal ended it; -1 until then.
    int exit_status() const { return exit_status_; }
    // What the process wrote so far.
    std::string out() const;
    std::string err() const;
    // The resident set size of the running process in KiB; -1 when it cannot
    // be read.
    long rss_kib() const;
    // The largest resident set size it had so far, in KiB; -1 likewise.
    long peak_rss_kib() const;
    // The number of file descriptors the running process holds; -1 when they
    // cannot be read.
    int fd_count() const;

  private:
    bool reap(int options);

    TempDir capture_;
    pid_t pid_ = -1;
    bool ended_ = false;
    int exit_status_ = -1;
    unsigned short port_ = 0;
    pid_t holder_ = 0;
    std::string host_ = "127.0.0.1";
};

}  // namespace vdb_test

#endif  // VDB_TESTS_SUPPORT_TEST_SERVER_H
