// The in-process loop (inproc_loop.h).
#include "inproc_loop.h"

#include <netinet/in.h>
#include <rpc/rpc.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "raw_rpc.h"
#include "server/db_server_loop.h"
#include "server/db_server_util.h"

namespace vdb_test {

std::string inproc_add_home(const std::string &path) {
    // home_add keeps pointers into its argument for the life of the process.
    char *arg = strdup(path.c_str());
    if (arg == nullptr || home_add(arg) != 0) return "cannot register " + path;
    return "";
}

// An object that was never started, or was already stopped, passes through here unharmed because
// stop() returns early for it.
InprocLoop::~InprocLoop() {
    stop();
}

bool InprocLoop::start() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) return false;
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The zeroed port lets the kernel pick a free one, and getsockname writes its choice back into
    // addr for port_.
    if (bind(listen_fd_, reinterpret_cast<struct sockaddr *>(&addr), len) != 0 ||
        listen(listen_fd_, SOMAXCONN) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<struct sockaddr *>(&addr), &len) != 0) {
        close(listen_fd_);
        listen_fd_ = -1;
        return false;
    }
    port_ = ntohs(addr.sin_port);
    stop_fd_ = eventfd(0, EFD_CLOEXEC);
    // The thread gets copies of the two descriptors instead of this, so it never reads members
    // that the owner's thread changes.
    int fd = listen_fd_;
    int stop = stop_fd_;
    thread_ = std::thread([fd, stop] {
        loop_limits limits = loop_default_limits;
        limits.stop_fd = stop;
        (void)loop_serve(fd, &limits);
    });
    return true;
}

void InprocLoop::stop(bool close_engines) {
    // The thread is joinable only between a successful start() and the first stop(), so a repeated
    // stop or one after a failed start does nothing.
    if (!thread_.joinable()) return;
    // An eventfd refuses a write shorter than eight bytes, hence the uint64_t.
    uint64_t one = 1;
    ssize_t n = write(stop_fd_, &one, sizeof one);
    (void)n;
    // The loop uses both descriptors until it returns, so they are closed only after the join;
    // closed earlier, their numbers could be reused under it.
    thread_.join();
    close(stop_fd_);
    close(listen_fd_);
    stop_fd_ = listen_fd_ = -1;
    handle_sweep(1);
    if (close_engines) vdb_engine_close_idle();
}

int InprocLoop::connect(vdb::Connection *conn, unsigned timeout_ms) {
    int fd = tcp_connect_local(port_);
    if (fd < 0) return -1;
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    struct netbuf where = {sizeof addr, sizeof addr, &addr};
    // Until the client exists, the descriptor must be closed here on failure. CLSET_FD_CLOSE then
    // makes destroying the client close it, so the success path has no close of its own.
    CLIENT *client = clnt_vc_create(fd, &where, DB_SERVERPROG, DB_SERVERVERS, 0, 0);
    if (client == nullptr) {
        close(fd);
        return -1;
    }
    (void)clnt_control(client, CLSET_FD_CLOSE, nullptr);
    conn->attach(client, timeout_ms);
    return 0;
}

}  // namespace vdb_test
