// Test support for the operators' side of the server: a free TCP port for
// the metrics endpoint, one HTTP exchange, the metrics text as a map, and
// one request line on the admin socket.
#ifndef VDB_TESTS_SUPPORT_OPS_SUPPORT_H
#define VDB_TESTS_SUPPORT_OPS_SUPPORT_H

#include <map>
#include <string>

namespace vdb_test {

// A TCP port on 127.0.0.1 that nothing listens on at the moment; 0 on failure.
unsigned short free_tcp_port();

// Sends request to 127.0.0.1:port and returns all that comes back until the
// server closes (at most timeout_ms in all); "" when no connection.
std::string http_request(unsigned short port, const std::string &request, int timeout_ms = 5000);
// The same to host:port (an IPv4 address).
std::string http_request(const std::string &host, unsigned short port, const std::string &request,
                         int timeout_ms = 5000);

// The samples of a Prometheus text answer (headers skipped): series with
// its labels as written, to its value. Comment lines are skipped.
std::map<std::string, double> metrics_parse(const std::string &answer);

// Sends line (a newline is added) on the Unix socket at path and returns
// the first line of the answer without its newline; "" on failure.
std::string admin_request(const std::string &path, const std::string &line, int timeout_ms = 30000);

}  // namespace vdb_test

#endif  // VDB_TESTS_SUPPORT_OPS_SUPPORT_H
