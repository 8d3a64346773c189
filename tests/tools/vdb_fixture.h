// The fixture of the vdb binary's tests: a server on a home h1 in a
// temporary directory, vdb run with its stdin, stdout and stderr on files, a
// pipe or a pseudo-terminal, and databases made through the client library.
#ifndef VDB_TESTS_TOOLS_VDB_FIXTURE_H
#define VDB_TESTS_TOOLS_VDB_FIXTURE_H

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ops_support.h"
#include "test_server.h"
#include "vdb.h"
#include "vdb_client.h"
#include "vdb_format.h"

namespace vdb_fixture {

using namespace std::string_literals;
using vdb_test::TempDir;
using vdb_test::TestServer;
using Records = std::vector<std::pair<std::string, std::string>>;

struct Result {
    int status = -1;
    std::string out, err;
};

inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// The exit status of pid (128 + the signal that ended it). A program still
// running after 60 s, which only a hung one reaches, is killed and fails the
// test.
inline int wait_status(pid_t pid) {
    int st = 0;
    long deadline = vdb_test::now_ms() + 60000;
    pid_t got;
    while ((got = waitpid(pid, &st, WNOHANG)) == 0 && vdb_test::now_ms() < deadline)
        vdb_test::sleep_ms(1);
    if (got == 0) {
        ADD_FAILURE() << "process " << pid << " still running after 60 s: killed";
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

inline std::vector<char *> argv_of(std::vector<std::string> *args) {
    std::vector<char *> argv;
    for (std::string &a : *args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    return argv;
}

// vdb run as a user drives it: on a pseudo-terminal (stdin, stdout and
// stderr on it), or with stdin and stdout on pipes and stderr to a file.
// Keys are typed, and the test waits for a text to appear in the output,
// never for a time.
class Driven {
  public:
    enum Mode { kTerminal, kPipes };
    // Runs argv with HOME at home (where the history goes).
    Driven(Mode mode, std::vector<std::string> argv, const std::string &home,
           const std::string &err_path = "/dev/null") {
        int in[2] = {-1, -1}, out[2] = {-1, -1};
        terminal_ = mode == kTerminal;
        if (terminal_) {
            pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
        } else {
            EXPECT_EQ(pipe(in), 0);
            EXPECT_EQ(pipe(out), 0);
            pid_ = fork();
        }
        if (pid_ == 0) {
            setenv("HOME", home.c_str(), 1);
            if (mode == kPipes) {
                int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                dup2(in[0], 0), dup2(out[1], 1), dup2(err, 2);
                close(in[1]), close(out[0]);
            }
            execv(argv[0].c_str(), argv_of(&argv).data());
            _exit(127);
        }
        if (mode == kPipes) {
            close(in[0]), close(out[1]);
            master_ = in[1];
            read_fd_ = out[0];
        } else {
            read_fd_ = master_;
        }
    }
    ~Driven() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            wait_status(pid_);
        }
        if (read_fd_ != master_) close(read_fd_);
        if (master_ >= 0) close(master_);
    }
    Driven(const Driven &) = delete;
    Driven &operator=(const Driven &) = delete;

    void type(const std::string &keys) {
        EXPECT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }
    // The end of input of a script.
    void close_input() {
        close(master_);
        master_ = -1;
    }
    // Waits for the prompt and then until the line editor reads the terminal
    // key by key. libedit writes its prompt before it takes the terminal out
    // of line mode, and a key typed in between is the line mode's: Ctrl-D
    // there ends its input and reaches the editor as a NUL, which it
    // ignores. false as wait_for is.
    bool wait_prompt(const std::string &prompt) { return wait_for(prompt) && wait_editing(); }
    // Waits until the line editor reads the terminal key by key (at once on
    // pipes): called after a wait saw what the line before printed, this is
    // the next line's edit. false after a bound that only a hung program
    // reaches.
    bool wait_editing() {
        if (!terminal_) return true;
        for (long deadline = vdb_test::now_ms() + 30000; vdb_test::now_ms() < deadline;
             vdb_test::sleep_ms(1)) {
            // The master reads the terminal's modes.
            struct termios modes;
            if (tcgetattr(master_, &modes) != 0) return false;
            if ((modes.c_lflag & ICANON) == 0) return true;
        }
        return false;
    }
    // Reads until text appears after what the earlier waits took; true then.
    // false at the end of the output or after a bound that only a hung
    // program reaches.
    bool wait_for(const std::string &text) {
        long deadline = vdb_test::now_ms() + 30000;
        for (;;) {
            size_t at = out_.find(text, seen_);
            if (at != std::string::npos) {
                seen_ = at + text.size();
                return true;
            }
            struct pollfd pfd = {read_fd_, POLLIN, 0};
            long left = deadline - vdb_test::now_ms();
            if (left <= 0 || poll(&pfd, 1, static_cast<int>(left)) <= 0) return false;
            char buf[4096];
            ssize_t n = read(read_fd_, buf, sizeof buf);
            if (n <= 0) {
                ended_ = true;
                return false;
            }
            out_.append(buf, static_cast<size_t>(n));
        }
    }
    // Reads the rest of the output and waits for the exit; its status. A
    // program whose output has not ended within the bound of wait_for is
    // hung: it is killed and fails the test, with its output so far.
    int finish() {
        while (wait_for("\x01never")) {
        }
        if (!ended_) {
            ADD_FAILURE() << "the program did not end: killed; its output:\n" << out_;
            kill(pid_, SIGKILL);
        }
        int status = wait_status(pid_);
        pid_ = -1;
        return status;
    }
    pid_t pid() const { return pid_; }
    // Everything read so far.
    const std::string &out() const { return out_; }

  private:
    pid_t pid_ = -1;
    bool terminal_ = false;
    bool ended_ = false;  // the output's end was read
    int master_ = -1;     // the terminal, or the pipe to stdin
    int read_fd_ = -1;
    std::string out_;
    size_t seen_ = 0;
};

class VdbTest : public testing::Test {
  protected:
    void SetUp() override {
        mkdir(dir_.file("h1").c_str(), 0755);
        metrics_port_ = vdb_test::free_tcp_port();
        ASSERT_NE(metrics_port_, 0);
        ASSERT_EQ(server_.start({"-h", dir_.file("h1"), "--metrics",
                                 "127.0.0.1:" + std::to_string(metrics_port_)}),
                  TestServer::kReady)
            << server_.err();
    }

    // The calls the server has answered VDB_LOCK_DEADLOCK so far, from its
    // metrics: how a test knows that a client has met a lock, rather than
    // guessing how long that takes.
    double lock_conflicts() {
        std::map<std::string, double> m = vdb_test::metrics_parse(
            vdb_test::http_request(metrics_port_, "GET /metrics HTTP/1.1\r\n\r\n"));
        double n = 0;
        for (const auto &[series, value] : m)
            if (series.rfind("vdb_calls_total{", 0) == 0 &&
                series.find("status=\"lock_deadlock\"") != std::string::npos)
                n += value;
        return n;
    }

    // Waits (at most 30 s) until the server has answered more than `than`
    // calls VDB_LOCK_DEADLOCK.
    bool wait_lock_conflicts(double than) {
        for (int i = 0; i < 3000; i++) {
            if (lock_conflicts() > than) return true;
            usleep(10 * 1000);
        }
        return false;
    }

    unsigned short metrics_port_ = 0;

    // vdb -h h1 ARGS with stdin from input, stdout and stderr to files
    // (without -h h1 when home is false).
    Result vdb(std::vector<std::string> args, const std::string &input = "", bool home = true) {
        if (home) args.insert(args.begin(), {"-h", "h1"});
        args.insert(args.begin(), VDB_TOOL_BIN);
        write_file(dir_.file("in"), input);
        pid_t pid = fork();
        if (pid == 0) {
            int in = open(dir_.file("in").c_str(), O_RDONLY);
            int out = open(dir_.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = open(dir_.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(in, 0), dup2(out, 1), dup2(err, 2);
            execv(VDB_TOOL_BIN, argv_of(&args).data());
            _exit(127);
        }
        Result r;
        r.status = wait_status(pid);
        r.out = read_file(dir_.file("out"));
        r.err = read_file(dir_.file("err"));
        return r;
    }

    // vdb -h h1 ARGS started in the background, stdin from in_fd (closed
    // here), stdout and stderr to the files "bg_out" and "bg_err".
    pid_t vdb_background(std::vector<std::string> args, int in_fd) {
        args.insert(args.begin(), {VDB_TOOL_BIN, "-h", "h1"});
        pid_t pid = fork();
        if (pid == 0) {
            int out = open(dir_.file("bg_out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = open(dir_.file("bg_err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(in_fd, 0), dup2(out, 1), dup2(err, 2);
            execv(VDB_TOOL_BIN, argv_of(&args).data());
            _exit(127);
        }
        close(in_fd);
        return pid;
    }

    // An environment on h1 through the client library, for a second client.
    void open_env(vdb::Connection *conn, vdb::Env *env) {
        ASSERT_EQ(conn->connect(), 0);
        ASSERT_EQ(vdb::Env::create(conn, 0, env), 0);
        ASSERT_EQ(
            env->open("h1",
                      VDB_CREATE | VDB_INIT_LOCK | VDB_INIT_LOG | VDB_INIT_MPOOL | VDB_INIT_TXN, 0),
            0);
    }

    // vdb -h h1 ARGS driven on a terminal or through pipes (stderr to the
    // file "drv_err"), HOME in the test's directory.
    std::unique_ptr<Driven> drive(Driven::Mode mode, std::vector<std::string> args) {
        args.insert(args.begin(), {VDB_TOOL_BIN, "-h", "h1"});
        return std::unique_ptr<Driven>(new Driven(mode, args, dir_.path(), dir_.file("drv_err")));
    }

    // A second client holding key of file locked in its open transaction.
    struct Holder {
        vdb::Connection conn;
        vdb::Env env;
        vdb::Db db;
        vdb::Txn txn;
    };
    void hold(Holder *h, const std::string &file, const std::string &key) {
        open_env(&h->conn, &h->env);
        ASSERT_EQ(vdb::Db::create(h->env, 0, &h->db), 0);
        ASSERT_EQ(h->db.open(file, "", VDB_UNKNOWN, 0, 0), 0);
        ASSERT_EQ(vdb::Txn::begin(h->env, nullptr, 0, &h->txn), 0);
        ASSERT_EQ(h->db.put(&h->txn, key, "held", 0), 0);
    }

    // vdb -h h1 ARGS with stdin, stdout and stderr on a pseudo-terminal,
    // input typed ahead and HOME in the test's directory; everything written
    // to the terminal in out.
    Result vdb_on_terminal(std::vector<std::string> args, const std::string &input = "") {
        args.insert(args.begin(), {VDB_TOOL_BIN, "-h", "h1"});
        int master;
        pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
        if (pid == 0) {
            setenv("HOME", dir_.path().c_str(), 1);
            execv(VDB_TOOL_BIN, argv_of(&args).data());
            _exit(127);
        }
        ssize_t typed = write(master, input.data(), input.size());
        EXPECT_EQ(typed, static_cast<ssize_t>(input.size()));
        Result r;
        char buf[4096];
        ssize_t n;
        // The terminal's end reads EIO once the child has closed its side; a
        // program that has not within 60 s is hung, and wait_status kills it.
        long deadline = vdb_test::now_ms() + 60000;
        struct pollfd pfd = {master, POLLIN, 0};
        long left;
        while ((left = deadline - vdb_test::now_ms()) > 0 &&
               poll(&pfd, 1, static_cast<int>(left)) > 0 && (n = read(master, buf, sizeof buf)) > 0)
            r.out.append(buf, n);
        if (left <= 0) {
            ADD_FAILURE() << "vdb on a terminal did not end: killed; its output:\n" << r.out;
            kill(pid, SIGKILL);
        }
        close(master);
        r.status = wait_status(pid);
        return r;
    }

    // A database made through the client library, with these records put in
    // order (recno and queue keys are record numbers) and then the keys in
    // deleted removed.
    void make_db(const std::string &file, int type, uint32_t flags, uint32_t re_len,
                 const Records &records, const std::vector<std::string> &deleted = {}) {
        vdb::Connection conn;
        ASSERT_EQ(conn.connect(), 0);
        vdb::Env env;
        ASSERT_EQ(vdb::Env::create(&conn, 0, &env), 0);
        ASSERT_EQ(
            env.open("h1",
                     VDB_CREATE | VDB_INIT_LOCK | VDB_INIT_LOG | VDB_INIT_MPOOL | VDB_INIT_TXN, 0),
            0);
        vdb::Db db;
        ASSERT_EQ(vdb::Db::create(env, 0, &db), 0);
        ASSERT_EQ(db.set_flags(flags), 0);
        if (re_len != 0) {
            ASSERT_EQ(db.re_len(re_len), 0);
            ASSERT_EQ(db.re_pad(0), 0);
        }
        ASSERT_EQ(db.open(file, "", type, VDB_CREATE, 0), 0);
        for (const auto &r : records) ASSERT_EQ(db.put(nullptr, r.first, r.second, 0), 0);
        for (const std::string &k : deleted) ASSERT_EQ(db.del(nullptr, k, 0), 0);
    }

    // The records of a dump, its header line dropped.
    static Records dump_records(const std::string &dump, bool recnos) {
        Records out;
        std::istringstream in(dump);
        std::string line, key, data, why;
        std::getline(in, line);
        while (std::getline(in, line)) {
            EXPECT_TRUE(vdb_tool::dump_record_parse(line, recnos, &key, &data, &why)) << line;
            out.emplace_back(key, data);
        }
        return out;
    }

    nlohmann::json stat_json(const std::string &file) {
        Result r = vdb({file, "stat", "--json"});
        EXPECT_EQ(r.status, 0) << r.err;
        return nlohmann::json::parse(r.out, nullptr, false);
    }

    TempDir dir_;
    TestServer server_;
};

}  // namespace vdb_fixture

#endif  // VDB_TESTS_TOOLS_VDB_FIXTURE_H
