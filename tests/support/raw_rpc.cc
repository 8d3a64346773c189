// Hand-written ONC RPC call records on a plain TCP socket: the encoding of a
// call header, record marking, and bounded reads that never hang a test.
#include "raw_rpc.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vdb_test {

namespace {

constexpr uint32_t kLastFragment = 0x80000000u;

// Reads exactly n bytes, waiting at most timeout_ms before each read.
bool read_exact(int fd, char *buf, size_t n, int timeout_ms) {
    while (n > 0) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return false;
        ssize_t got = read(fd, buf, n);
        if (got <= 0) return false;
        buf += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

}  // namespace

std::string xdr_uint(uint32_t v) {
    uint32_t be = htonl(v);
    return std::string(reinterpret_cast<const char *>(&be), sizeof be);
}

std::string rpc_call_body(uint32_t xid, uint32_t prog, uint32_t vers, uint32_t proc,
                          const std::string &args) {
    std::string body = xdr_uint(xid) + xdr_uint(0) /* CALL */ + xdr_uint(2) + xdr_uint(prog) +
                       xdr_uint(vers) + xdr_uint(proc);
    body += xdr_uint(0) + xdr_uint(0);  // credentials: AUTH_NONE, no bytes
    body += xdr_uint(0) + xdr_uint(0);  // verifier: AUTH_NONE, no bytes
    return body + args;
}

std::string rpc_record(const std::string &body) {
    return xdr_uint(kLastFragment | static_cast<uint32_t>(body.size())) + body;
}

int tcp_connect_local(unsigned short port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool read_record(int fd, std::string *body, int timeout_ms) {
    body->clear();
    for (;;) {
        uint32_t mark;
        if (!read_exact(fd, reinterpret_cast<char *>(&mark), sizeof mark, timeout_ms)) return false;
        mark = ntohl(mark);
        std::string fragment(mark & ~kLastFragment, '\0');
        if (!read_exact(fd, &fragment[0], fragment.size(), timeout_ms)) return false;
        *body += fragment;
        if ((mark & kLastFragment) != 0) return true;
    }
}

bool wait_peer_closed(int fd, int timeout_ms) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char byte;
    ssize_t n = recv(fd, &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

void close_with_reset(int fd) {
    struct linger lg = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(fd);
}

}  // namespace vdb_test
