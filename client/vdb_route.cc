// Routing a home to its server through etcd (see vdb_route.h): the owner
// read from the home's key, then a TCP connection made straight to the
// advertised address within the call timeout.
#include "vdb_route.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "etcd/vdb_etcd.h"

namespace vdb {

namespace {

// Turns a home's name into an open RPC connection: the name becomes an etcd key, the key's JSON
// value a HomeOwner, and its host and port a connected socket that is wrapped in an RPC client and
// handed to the Connection. route_find_home() and route_list_homes() share the parser but treat a
// value it refuses differently, the first as an error and the second as an entry to show. Each
// lookup makes its own Etcd object, so no state is kept between calls.
const char kHomesPrefix[] = "/varnholt/homes/";

// A connected blocking TCP socket to host:port, made within timeout_ms, or
// -1 with the reason in *error.
int dial(const std::string &host, unsigned port, unsigned timeout_ms, std::string *error) {
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    // The socket below and the address read back in open_home() are both IPv4, so the lookup is
    // held to that family.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *found = nullptr;
    std::string service = std::to_string(port);
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
        *error = host + ": unknown host";
        return -1;
    }
    // Non-blocking from the start, so that connect() returns at once and poll() can bound the
    // wait.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int err = fd < 0 ? errno : 0;
    if (fd >= 0 && connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
        err = errno;
        struct pollfd pfd = {fd, POLLOUT, 0};
        socklen_t len = sizeof err;
        if (err == EINPROGRESS) {
            int ready = poll(&pfd, 1, static_cast<int>(timeout_ms));
            // A ready socket says only that the attempt has ended; SO_ERROR holds its outcome, 0
            // when connected. No readiness within the time, or a failed poll, counts as ETIMEDOUT.
            err = ready == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 ? err
                                                                                      : ETIMEDOUT;
        }
    }
    freeaddrinfo(found);
    // The RPC client writes its calls on a blocking descriptor.
    if (err == 0 && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) err = errno;
    if (err != 0) {
        if (fd >= 0) close(fd);
        *error = host + ":" + service + ": " + strerror(err);
        return -1;
    }
    return fd;
}

}  // namespace

std::string route_home_key(const std::string &home) {
    return kHomesPrefix + home;
}

bool route_parse_owner(const std::string &value, HomeOwner *owner) {
    // With exceptions turned off, text that is not JSON comes back as a discarded value and is
    // refused below with the other misfits.
    nlohmann::json obj = nlohmann::json::parse(value, nullptr, false);
    if (obj.is_discarded() || !obj.is_object() || !obj.contains("host") ||
        !obj["host"].is_string() || !obj.contains("port") || !obj["port"].is_number_unsigned())
        return false;
    owner->host = obj["host"].get<std::string>();
    owner->port = obj["port"].get<unsigned>();
    // These three may be absent and then read as 0; host and port are required.
    owner->program = obj.value("program", 0u);
    owner->version = obj.value("version", 0u);
    owner->started = obj.value("started", int64_t{0});
    owner->value = value;
    // The range is checked after the fields are written, so a port of 70000 returns false with
    // *owner already changed. Callers must not use *owner after false.
    return owner->port != 0 && owner->port <= 65535;
}

int route_find_home(const std::vector<std::string> &etcd_urls, const std::string &home,
                    HomeOwner *owner, std::string *error, unsigned timeout_ms) {
    Etcd etcd(etcd_urls, timeout_ms);
    bool found = false;
    std::string value;
    if (etcd.get(route_home_key(home), &found, &value) != 0) {
        *error = etcd.error();
        return VDB_CLIENT_RPC_ERROR;
    }
    // etcd answered and the key is absent, which is told apart from a failed read so that the
    // caller can tell an unclaimed home from an unreachable etcd.
    if (!found) {
        *error = "no server holds home " + home;
        return DB_SRV_BAD_HOME;
    }
    // Parsed into a local, since the parser may fill in fields before it refuses the value; the
    // caller's record changes only on success.
    HomeOwner parsed;
    if (!route_parse_owner(value, &parsed)) {
        *error = "home " + home + ": the owner's value is not understood: " + value;
        return VDB_CLIENT_RPC_ERROR;
    }
    parsed.home = home;
    *owner = parsed;
    return 0;
}

int route_list_homes(const std::vector<std::string> &etcd_urls, std::vector<HomeOwner> *owners,
                     std::string *error, unsigned timeout_ms) {
    Etcd etcd(etcd_urls, timeout_ms);
    std::vector<std::pair<std::string, std::string>> pairs;
    if (etcd.list(kHomesPrefix, &pairs) != 0) {
        *error = etcd.error();
        return VDB_CLIENT_RPC_ERROR;
    }
    // Cleared only once the read has succeeded, so a failure leaves the caller's list as it was.
    owners->clear();
    for (const auto &kv : pairs) {
        HomeOwner owner;
        if (!route_parse_owner(kv.second, &owner)) {
            // Wipes what the parser may have written before refusing, which leaves port 0 as the
            // sign of a value not understood.
            owner = HomeOwner();
            owner.value = kv.second;
        }
        // sizeof counts the terminating null, so 17 - 1 = 16 characters are cut and
        // "/varnholt/homes/db1" gives "db1".
        owner.home = kv.first.substr(sizeof kHomesPrefix - 1);
        owners->push_back(owner);
    }
    return 0;
}

int open_home(Connection *conn, const std::vector<std::string> &etcd_urls, const std::string &home,
              std::string *error, HomeOwner *owner, unsigned timeout_ms) {
    conn->disconnect();
    HomeOwner found;
    int status = route_find_home(etcd_urls, home, &found, error, timeout_ms);
    if (status != 0) return status;
    int fd = dial(found.host, found.port, timeout_ms, error);
    if (fd < 0) return VDB_CLIENT_RPC_ERROR;
    struct sockaddr_in addr;
    socklen_t len = sizeof addr;
    getpeername(fd, reinterpret_cast<struct sockaddr *>(&addr), &len);
    struct netbuf where = {sizeof addr, sizeof addr, &addr};
    CLIENT *client = clnt_vc_create(fd, &where, DB_SERVERPROG, DB_SERVERVERS, 0, 0);
    if (client == nullptr) {
        close(fd);
        *error = rpc_create_error_text(found.host.c_str());
        return VDB_CLIENT_RPC_ERROR;
    }
    (void)clnt_control(client, CLSET_FD_CLOSE, nullptr);
    conn->attach(client, timeout_ms);
    // Again through etcd: the home may have moved to another server.
    conn->set_redial([etcd_urls, home, timeout_ms](Connection *c) {
        std::string why;
        return open_home(c, etcd_urls, home, &why, nullptr, timeout_ms);
    });
    if (owner != nullptr) *owner = found;
    return 0;
}

}  // namespace vdb
