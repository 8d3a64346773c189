#include "ops_support.h"

#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

#include "raw_rpc.h"

namespace vdb_test {

namespace {

// Reads from fd until end of stream, or until stop says the text is whole,
// or until the time is up.
std::string read_until(int fd, int timeout_ms, bool (*stop)(const std::string &)) {
    std::string got;
    // The deadline is fixed once, so an answer that trickles in cannot stretch the wait: with 5000
    // ms and a chunk after 3000, the next poll gets at most 2000.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Tested before polling, so a complete answer returns at once even if the peer keeps the
        // connection open.
        if (stop != nullptr && stop(got)) break;
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        end - std::chrono::steady_clock::now())
                                        .count());
        struct pollfd p = {fd, POLLIN, 0};
        // A timeout ends the loop like an end of stream does, and the caller gets whatever had
        // arrived.
        if (left <= 0 || poll(&p, 1, left) != 1) break;
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

}  // namespace

unsigned short free_tcp_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    unsigned short port = 0;
    // Port 0 makes the kernel choose. The socket never listens or connects, so closing it frees
    // the number for the caller to use.
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

std::string http_request(unsigned short port, const std::string &request, int timeout_ms) {
    int fd = tcp_connect_local(port);
    if (fd < 0) return "";
    send_all(fd, request);
    std::string got = read_until(fd, timeout_ms, nullptr);
    close(fd);
    return got;
}

std::string http_request(const std::string &host, unsigned short port, const std::string &request,
                         int timeout_ms) {
    int fd = tcp_connect_from("0.0.0.0", host, port);
    if (fd < 0) return "";
    send_all(fd, request);
    std::string got = read_until(fd, timeout_ms, nullptr);
    close(fd);
    return got;
}

std::map<std::string, double> metrics_parse(const std::string &answer) {
    std::map<std::string, double> samples;
    size_t body = answer.find("\r\n\r\n");
    // Without the blank line that ends the headers there is no body, and the map stays empty.
    std::istringstream in(body == std::string::npos ? "" : answer.substr(body + 4));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        // The last space separates the value, since label values may contain spaces: x{p="a b"} 3
        // gives the key x{p="a b"} and 3. A series that occurs twice keeps its later value.
        size_t sp = line.rfind(' ');
        if (sp == std::string::npos) continue;
        samples[line.substr(0, sp)] = strtod(line.c_str() + sp + 1, nullptr);
    }
    return samples;
}

std::string admin_request(const std::string &path, const std::string &line, int timeout_ms) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // Copying one byte less than the array holds leaves the final zero from memset as the
    // terminator.
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (fd < 0 || connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
        if (fd >= 0) close(fd);
        return "";
    }
    send_all(fd, line + "\n");
    std::string got = read_until(fd, timeout_ms, [](const std::string &text) {
        return text.find('\n') != std::string::npos;
    });
    close(fd);
    // If no newline came in time, find returns npos and substr keeps all that was received.
    return got.substr(0, got.find('\n'));
}

}  // namespace vdb_test
