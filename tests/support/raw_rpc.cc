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

#include <algorithm>

namespace vdb_test {

namespace {

// The top bit of a record mark flags the last fragment; the other 31 bits hold the fragment's
// length.
constexpr uint32_t kLastFragment = 0x80000000u;

// Reads exactly n bytes, waiting at most timeout_ms for each read.
bool read_exact(int fd, char *buf, size_t n, int timeout_ms) {
    // TCP may deliver the bytes in pieces, so the loop goes on until n reaches zero. The timeout
    // starts anew for each piece, and n of 0 succeeds without touching the socket, which lets
    // empty fragments through.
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
    // The length is passed explicitly because the encoding usually contains zero bytes: 2 becomes
    // 00 00 00 02.
    return std::string(reinterpret_cast<const char *>(&be), sizeof be);
}

std::string xdr_opaque(const std::string &bytes) {
    // The length counts the bytes without their padding. Five bytes get (4 - 1) % 4 = 3 zeros, 12
    // bytes in all with the length; for eight bytes the outer modulo turns 4 into 0.
    return xdr_uint(static_cast<uint32_t>(bytes.size())) + bytes +
           std::string((4 - bytes.size() % 4) % 4, '\0');
}

std::string rpc_call_body_auth(uint32_t xid, uint32_t rpc_vers, uint32_t prog, uint32_t vers,
                               uint32_t proc, uint32_t cred_flavor, const std::string &cred,
                               uint32_t verf_flavor, const std::string &verf,
                               const std::string &args) {
    // The fields are joined in wire order and nothing is checked, so a test can build headers with
    // wrong versions or odd credentials. args must already be XDR-encoded.
    return xdr_uint(xid) + xdr_uint(0) /* CALL */ + xdr_uint(rpc_vers) + xdr_uint(prog) +
           xdr_uint(vers) + xdr_uint(proc) + xdr_uint(cred_flavor) + xdr_opaque(cred) +
           xdr_uint(verf_flavor) + xdr_opaque(verf) + args;
}

std::string rpc_call_body(uint32_t xid, uint32_t prog, uint32_t vers, uint32_t proc,
                          const std::string &args) {
    // RPC version 2 with flavor 0 (AUTH_NONE) and empty bodies for both credential and verifier.
    // The header is six words plus two pairs of words, 40 bytes ahead of args.
    return rpc_call_body_auth(xid, 2, prog, vers, proc, 0, "", 0, "", args);
}

std::string auth_sys_cred(uint32_t stamp, const std::string &machine, uint32_t uid, uint32_t gid,
                          const std::vector<uint32_t> &gids) {
    // This is only the credential's body; rpc_call_body_auth adds the opaque length around it. The
    // number of gids is not limited here.
    std::string cred = xdr_uint(stamp) + xdr_opaque(machine) + xdr_uint(uid) + xdr_uint(gid) +
                       xdr_uint(static_cast<uint32_t>(gids.size()));
    for (uint32_t g : gids) cred += xdr_uint(g);
    return cred;
}

std::string rpc_record(const std::string &body) {
    // The body must be shorter than 2^31 bytes, or its length would run into the flag bit. A body
    // of 40 bytes gets the mark 0x80000028.
    return xdr_uint(kLastFragment | static_cast<uint32_t>(body.size())) + body;
}

std::string rpc_fragments(const std::string &body, const std::vector<size_t> &sizes) {
    std::string out;
    size_t at = 0;
    for (size_t size : sizes) {
        // sizes describes the fragments before the last one: a body of 100 bytes with sizes {10,
        // 20} goes out as 10, 20 and a final 70. The clamp keeps at within the body, where substr
        // would otherwise throw; sizes past the end give empty fragments.
        size_t n = std::min(size, body.size() - at);
        out += xdr_uint(static_cast<uint32_t>(n)) + body.substr(at, n);
        at += n;
    }
    return out + rpc_record(body.substr(at));
}

std::string hex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i++) {
        // Groups of four bytes match XDR's unit: 01 02 03 04 05 prints as "01020304 05".
        if (i > 0 && i % 4 == 0) out += ' ';
        // Plain char may be signed, and a byte from 0x80 up would then give a negative index into
        // digits.
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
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

int tcp_connect_from(const std::string &from, const std::string &to, unsigned short port) {
    struct sockaddr_storage src, dst;
    memset(&src, 0, sizeof src);
    memset(&dst, 0, sizeof dst);
    socklen_t len = 0;
    struct sockaddr_in *s4 = reinterpret_cast<struct sockaddr_in *>(&src);
    struct sockaddr_in *d4 = reinterpret_cast<struct sockaddr_in *>(&dst);
    struct sockaddr_in6 *s6 = reinterpret_cast<struct sockaddr_in6 *>(&src);
    struct sockaddr_in6 *d6 = reinterpret_cast<struct sockaddr_in6 *>(&dst);
    // Both addresses must be of the same family; a mixed pair fails both tests and returns -1. The
    // source port stays 0, so the kernel picks it.
    if (inet_pton(AF_INET, from.c_str(), &s4->sin_addr) == 1 &&
        inet_pton(AF_INET, to.c_str(), &d4->sin_addr) == 1) {
        src.ss_family = dst.ss_family = AF_INET;
        d4->sin_port = htons(port);
        len = sizeof(struct sockaddr_in);
    } else if (inet_pton(AF_INET6, from.c_str(), &s6->sin6_addr) == 1 &&
               inet_pton(AF_INET6, to.c_str(), &d6->sin6_addr) == 1) {
        src.ss_family = dst.ss_family = AF_INET6;
        d6->sin6_port = htons(port);
        len = sizeof(struct sockaddr_in6);
    } else {
        return -1;
    }
    int fd = socket(src.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Binding before connecting is what fixes the source address the peer sees.
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&src), len) != 0 ||
        connect(fd, reinterpret_cast<struct sockaddr *>(&dst), len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE would by default kill the test process. A short send continues from done.
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool read_record(int fd, std::string *body, int timeout_ms) {
    // Fragments are appended until one carries the last-fragment bit. On failure body may hold the
    // fragments completed so far, and timeout_ms bounds each wait, not the whole record.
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
    // poll also wakes for data, so the recv decides: 0 is an orderly close and ECONNRESET an
    // abrupt one. Pending data gives false and loses one byte.
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char byte;
    ssize_t n = recv(fd, &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

void close_with_reset(int fd) {
    // Linger switched on with zero seconds makes close drop unsent data and send a reset instead
    // of the normal FIN.
    struct linger lg = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(fd);
}

}  // namespace vdb_test
