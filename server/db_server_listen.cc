// The listening sockets and their registration (see db_server_listen.h).
#include "server/db_server_listen.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <rpc/pmap_clnt.h>
#include <rpc/rpc.h>
#include <string.h>
#include <errno.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "protocol/db_server.h"
#include "server/db_server_files.h"

namespace {

struct sockaddr_storage listen_addrs[LISTEN_MAX];
size_t listen_count = 0;
// The local socket opened, and its path ("" when none).
struct sockaddr_un local_addr;
std::string local_opened;

socklen_t addr_len(const struct sockaddr_storage &ss) {
    return ss.ss_family == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
}

void set_port(struct sockaddr_storage *ss, unsigned short port) {
    if (ss->ss_family == AF_INET6)
        reinterpret_cast<struct sockaddr_in6 *>(ss)->sin6_port = htons(port);
    else
        reinterpret_cast<struct sockaddr_in *>(ss)->sin_port = htons(port);
}

// A listening socket on addr (its port set); -1 on failure. An IPv6 socket
// on the any address serves IPv4 too unless v6only.
int open_one(const struct sockaddr_storage &addr, bool v6only, bool reuse) {
    int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int flag = v6only ? 1 : 0;
    int one = 1;
    // Both options must be set ahead of bind, which acts on them. IPV6_V6ONLY is written even when
    // 0, since the system's default for it can differ. The first step that fails skips the rest.
    if ((reuse && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) ||
        (addr.ss_family == AF_INET6 &&
         setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &flag, sizeof flag) != 0) ||
        bind(fd, reinterpret_cast<const struct sockaddr *>(&addr), addr_len(addr)) != 0 ||
        listen(fd, SOMAXCONN) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Returns 0 and leaves *family alone when the address cannot be read.
unsigned short port_of(int fd, int *family) {
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&ss), &len) != 0) return 0;
    *family = ss.ss_family;
    if (ss.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<struct sockaddr_in6 *>(&ss)->sin6_port);
    return ntohs(reinterpret_cast<struct sockaddr_in *>(&ss)->sin_port);
}

// Whether the socket also takes IPv4 (an IPv6 socket that is not v6only).
bool takes_ipv4(int fd) {
    int v6only = 1;
    socklen_t len = sizeof v6only;
    // On an IPv4 socket getsockopt fails, which gives false.
    return getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &len) == 0 && v6only == 0;
}

}  // namespace

int listen_add(const char *text) {
    if (listen_count == LISTEN_MAX) return -1;
    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof ss);
    struct sockaddr_in *in4 = reinterpret_cast<struct sockaddr_in *>(&ss);
    struct sockaddr_in6 *in6 = reinterpret_cast<struct sockaddr_in6 *>(&ss);
    // inet_pton takes numeric addresses only, so a host name ends in -1 and adds no entry.
    if (inet_pton(AF_INET, text, &in4->sin_addr) == 1) {
        ss.ss_family = AF_INET;
    } else if (inet_pton(AF_INET6, text, &in6->sin6_addr) == 1) {
        ss.ss_family = AF_INET6;
    } else {
        return -1;
    }
    listen_addrs[listen_count++] = ss;
    return 0;
}

int listen_open(int *fds, size_t *n) {
    return listen_open_port(0, fds, n);
}

unsigned short listen_port(int fd) {
    int family = 0;
    return port_of(fd, &family);
}

int listen_open_port(unsigned short want, int *fds, size_t *n) {
    *n = 0;
    bool reuse = want != 0;
    if (listen_count == 0) {
        // All zero bytes are the any address in both families, so falling back to IPv4 changes
        // only the family.
        struct sockaddr_storage any;
        memset(&any, 0, sizeof any);
        any.ss_family = AF_INET6;
        set_port(&any, want);
        int fd = open_one(any, false, reuse);
        if (fd < 0) {
            any.ss_family = AF_INET;
            set_port(&any, want);
            fd = open_one(any, false, reuse);
        }
        if (fd < 0) return -1;
        fds[(*n)++] = fd;
        return 0;
    }
    unsigned short port = want;
    for (size_t i = 0; i < listen_count; i++) {
        struct sockaddr_storage addr = listen_addrs[i];
        set_port(&addr, port);
        int fd = open_one(addr, true, reuse);
        int family = 0;
        if (fd >= 0 && port == 0) port = port_of(fd, &family);
        if (fd < 0 || port == 0) {
            // This socket is not in fds yet, so the loop below would miss it.
            if (fd >= 0) close(fd);
            for (size_t j = 0; j < *n; j++) close(fds[j]);
            *n = 0;
            return -1;
        }
        fds[(*n)++] = fd;
    }
    return 0;
}

void listen_unregister(void) {
    pmap_unset(DB_SERVERPROG, DB_SERVERVERS);
    for (const char *netid : {"tcp6", "local"}) {
        struct netconfig *nconf = getnetconfigent(netid);
        if (nconf == nullptr) continue;
        rpcb_unset(DB_SERVERPROG, DB_SERVERVERS, nconf);
        freenetconfigent(nconf);
    }
}

const char *listen_local_path = nullptr;

namespace {

// The path to open: the option's, or the default when its directory is
// writable; "" for none.
std::string local_path_chosen(void) {
    if (listen_local_path != nullptr)
        return strcmp(listen_local_path, "none") == 0 ? "" : listen_local_path;
    std::string path = LISTEN_LOCAL_DEFAULT;
    std::string dir = path.substr(0, path.rfind('/'));
    return access(dir.c_str(), W_OK) == 0 ? path : "";
}

}  // namespace

int listen_local_open(const char *prefix, int *fd) {
    *fd = -1;
    std::string path = local_path_chosen();
    if (path.empty()) return 0;
    memset(&local_addr, 0, sizeof local_addr);
    local_addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof local_addr.sun_path) {
        fprintf(stderr, "%s: --local %s: the path is too long for a socket\n", prefix,
                path.c_str());
        return 1;
    }
    memcpy(local_addr.sun_path, path.data(), path.size());
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            fprintf(stderr, "%s: --local %s: exists and is not a socket\n", prefix, path.c_str());
            return 1;
        }
        if (files_socket_answers(local_addr)) {
            fprintf(stderr, "%s: Varnholt DB RPC server already running.\n", prefix);
            return 1;
        }
        // A socket nobody answers on is what a server that has gone left.
        (void)unlink(path.c_str());
    }
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // The socket file's mode comes from the umask at bind: rw for everyone.
    mode_t old = umask(0111);
    int bound =
        s < 0 ? -1 : bind(s, reinterpret_cast<struct sockaddr *>(&local_addr), sizeof local_addr);
    umask(old);
    if (s < 0 || bound != 0 || listen(s, SOMAXCONN) != 0) {
        fprintf(stderr, "%s: --local %s: %s\n", prefix, path.c_str(), strerror(errno));
        if (bound == 0) (void)unlink(path.c_str());
        if (s >= 0) close(s);
        return 1;
    }
    local_opened = path;
    *fd = s;
    return 0;
}

void listen_local_remove(void) {
    if (!local_opened.empty()) (void)unlink(local_opened.c_str());
    local_opened.clear();
}

int listen_register_local(void) {
    if (local_opened.empty()) return 0;
    struct netconfig *nconf = getnetconfigent("local");
    if (nconf == nullptr) return -1;
    struct netbuf where;
    where.buf = &local_addr;
    where.len = where.maxlen = sizeof local_addr;
    bool_t ok = rpcb_set(DB_SERVERPROG, DB_SERVERVERS, nconf, &where);
    freenetconfigent(nconf);
    return ok ? 0 : -1;
}

int listen_register(const int *fds, size_t n) {
    bool v4 = false, v6 = false;
    unsigned short port = 0;
    for (size_t i = 0; i < n; i++) {
        int family = 0;
        port = port_of(fds[i], &family);
        if (family == AF_INET) v4 = true;
        if (family == AF_INET6) {
            v6 = true;
            // A single socket on every address thus registers for both families.
            if (takes_ipv4(fds[i])) v4 = true;
        }
    }
    // Also the result for n 0.
    if (port == 0) return -1;
    // pmap_set takes the port in host order, the address for rpcb_set below holds it in network
    // order.
    if (v4 && !pmap_set(DB_SERVERPROG, DB_SERVERVERS, IPPROTO_TCP, port)) return -1;
    if (!v6) return 0;
    struct netconfig *nconf = getnetconfigent("tcp6");
    if (nconf == nullptr) return v4 ? 0 : -1;
    struct netbuf where;
    struct sockaddr_in6 any;
    memset(&any, 0, sizeof any);
    any.sin6_family = AF_INET6;
    any.sin6_port = htons(port);
    where.buf = &any;
    where.len = where.maxlen = sizeof any;
    bool_t ok = rpcb_set(DB_SERVERPROG, DB_SERVERVERS, nconf, &where);
    freenetconfigent(nconf);
    // A port mapper without IPv6 refuses tcp6; IPv4 clients still find us.
    return ok || v4 ? 0 : -1;
}
