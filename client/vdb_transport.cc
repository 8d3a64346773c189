// The client's transports (see vdb_transport.h). Every wait is bounded by
// the connection's timeout: the connect, the probe's answer and the
// handshake each poll with what is left of it. The pump thread owns the TLS
// session once the handshake is over; the calling thread never touches it
// again, so nothing is shared between the two but the socket pair.
#include "vdb_transport.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pwd.h>
#include <pthread.h>
#include <rpc/rpc.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <arpa/inet.h>

#include "vdb_client.h"

namespace vdb {

const char kDefaultLocalSocket[] = "/run/varnholt-db/rpc.sock";
const char kServiceUser[] = "varnholt-db";

namespace {

// The RPC-with-TLS credential flavor; the RPC library does not name it.
constexpr uint32_t kAuthTls = 7;

long long now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Milliseconds left until deadline, at least 0.
int left_ms(long long deadline) {
    long long left = deadline - now_ms();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Waits for events on fd until deadline: true when they came.
bool wait_for(int fd, short events, long long deadline) {
    struct pollfd p = {fd, events, 0};
    for (;;) {
        int n = poll(&p, 1, left_ms(deadline));
        if (n > 0) return true;
        if (n == 0 || errno != EINTR) return false;
    }
}

// A non-blocking stream socket connected to addr within the deadline, or -1
// with errno set.
int connect_within(const struct sockaddr *addr, socklen_t len, long long deadline) {
    int fd = socket(addr->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, addr, len) != 0) {
        int err = errno;
        socklen_t elen = sizeof err;
        if (err != EINPROGRESS || !wait_for(fd, POLLOUT, deadline) ||
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0 || err != 0) {
            close(fd);
            errno = err == EINPROGRESS ? ETIMEDOUT : err;
            return -1;
        }
    }
    return fd;
}

bool set_blocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

bool is_this_machine(const std::string &host) {
    return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

// An RPC client over the connected stream fd, which it closes when
// destroyed; its calls carry cred (null: AUTH_NONE).
CLIENT *rpc_client(int fd, const struct sockaddr *peer, socklen_t len, AUTH *cred) {
    struct netbuf where = {len, len, const_cast<struct sockaddr *>(peer)};
    CLIENT *client = clnt_vc_create(fd, &where, DB_SERVERPROG, DB_SERVERVERS, 0, 0);
    if (client == nullptr) {
        if (cred != nullptr) auth_destroy(cred);
        return nullptr;
    }
    (void)clnt_control(client, CLSET_FD_CLOSE, nullptr);
    if (cred != nullptr) {
        auth_destroy(client->cl_auth);
        client->cl_auth = cred;
    }
    return client;
}

// Whether a server running as uid may be ours: root, the uid named, or the
// user that the installed service runs as.
bool server_uid_trusted(uid_t uid, const TransportOptions &options) {
    if (uid == 0 || (options.server_uid >= 0 && uid == static_cast<uid_t>(options.server_uid)))
        return true;
    struct passwd pw, *found = nullptr;
    char buf[4096];
    return getpwnam_r(kServiceUser, &pw, buf, sizeof buf, &found) == 0 && found != nullptr &&
           pw.pw_uid == uid;
}

int connect_local(Connection *conn, const std::string &path, const TransportOptions &options,
                  unsigned timeout_ms) {
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path)
        return conn->connect_refused(RPC_UNKNOWNADDR, "unix:" + path + ": not a socket path");
    memcpy(addr.sun_path, path.data(), path.size());
    long long deadline = now_ms() + timeout_ms;
    int fd = connect_within(reinterpret_cast<struct sockaddr *>(&addr), sizeof addr, deadline);
    if (fd < 0)
        return conn->connect_refused(RPC_SYSTEMERROR, "unix:" + path + ": " + strerror(errno));
    // Whoever listens there must be the server: root, the service's user,
    // or the uid it was said to run as.
    struct ucred cred;
    socklen_t len = sizeof cred;
    cred.uid = static_cast<uid_t>(-1);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        !server_uid_trusted(cred.uid, options)) {
        close(fd);
        return conn->connect_refused(
            RPC_SYSTEMERROR,
            "unix:" + path + ": the server there runs as uid " + std::to_string(cred.uid) +
                ", not root nor " + kServiceUser +
                (options.server_uid >= 0 ? " nor uid " + std::to_string(options.server_uid)
                                         : std::string()));
    }
    if (!set_blocking(fd)) {
        close(fd);
        return conn->connect_refused(RPC_SYSTEMERROR, "unix:" + path + ": " + strerror(errno));
    }
    AUTH *auth = authunix_create_default();
    CLIENT *client = rpc_client(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr, auth);
    if (client == nullptr) {
        close(fd);
        return conn->connect_refused(RPC_SYSTEMERROR, "unix:" + path + ": no RPC client");
    }
    conn->attach(client, timeout_ms);
    return 0;
}

// The server's TCP address, from host's port mapper: IPv4 first, then IPv6.
bool find_server(const std::string &host, struct sockaddr_storage *addr, socklen_t *len,
                 clnt_stat *why) {
    for (const char *netid : {"tcp", "tcp6"}) {
        struct netconfig *nconf = getnetconfigent(netid);
        if (nconf == nullptr) continue;
        memset(addr, 0, sizeof *addr);
        struct netbuf where = {sizeof *addr, sizeof *addr, addr};
        bool_t found = rpcb_getaddr(DB_SERVERPROG, DB_SERVERVERS, nconf, &where, host.c_str());
        freenetconfigent(nconf);
        if (found) {
            *len = where.len;
            return true;
        }
        *why = rpc_createerr.cf_stat;
    }
    return false;
}

void put32(std::string *out, uint32_t v) {
    uint32_t be = htonl(v);
    out->append(reinterpret_cast<const char *>(&be), 4);
}

uint32_t get32(const unsigned char *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Reads exactly n bytes from the non-blocking fd within the deadline.
bool read_exactly(int fd, unsigned char *buf, size_t n, long long deadline) {
    size_t have = 0;
    while (have < n) {
        ssize_t got = recv(fd, buf + have, n - have, 0);
        if (got > 0) {
            have += static_cast<size_t>(got);
            continue;
        }
        if (got == 0) return false;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        if (!wait_for(fd, POLLIN, deadline)) return false;
    }
    return true;
}

// The probe, in the clear: a null call with the AUTH_TLS credential, whose
// answer must be an accepted call with an AUTH_NONE verifier "STARTTLS".
// "" when the server agreed to start TLS, else why not.
std::string probe(int fd, long long deadline) {
    uint32_t xid = static_cast<uint32_t>(now_ms()) ^ static_cast<uint32_t>(getpid());
    std::string call;
    put32(&call, 0x80000000u | 40);
    for (uint32_t w :
         {xid, 0u, 2u, uint32_t{DB_SERVERPROG}, uint32_t{DB_SERVERVERS}, 0u, kAuthTls, 0u, 0u, 0u})
        put32(&call, w);
    if (send(fd, call.data(), call.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(call.size()))
        return std::string("cannot send the probe: ") + strerror(errno);
    unsigned char mark[4];
    if (!read_exactly(fd, mark, 4, deadline)) return "no answer to the probe";
    uint32_t size = get32(mark) & 0x7fffffffu;
    // Every answer worth reading is short; a longer one is no STARTTLS.
    if ((get32(mark) & 0x80000000u) == 0 || size > 400) return "an unexpected answer to the probe";
    unsigned char reply[400];
    if (!read_exactly(fd, reply, size, deadline)) return "no answer to the probe";
    static const unsigned char kStartTls[] = {
        0, 0, 0, 1,                                                      // REPLY
        0, 0, 0, 0,                                                      // MSG_ACCEPTED
        0, 0, 0, 0,                                                      // AUTH_NONE verifier
        0, 0, 0, 8, 'S', 'T', 'A', 'R', 'T', 'T', 'L', 'S', 0, 0, 0, 0,  // SUCCESS
    };
    if (size != 4 + sizeof kStartTls || get32(reply) != xid ||
        memcmp(reply + 4, kStartTls, sizeof kStartTls) != 0)
        return "the server does not offer TLS";
    return "";
}

std::string ssl_error_text() {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return "the connection ended";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

SSL_CTX *client_context(const TransportOptions &options, std::string *why) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) {
        *why = ssl_error_text();
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // The server's groups (X25519 first), whatever the system's
    // configuration prefers: the first key share is one the server takes.
    SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384:P-521");
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // The pump drains what the session holds before it polls again, so the
    // session may read ahead of the record it decrypts.
    SSL_CTX_set_read_ahead(ctx, 1);
    bool ok = options.tls_ca.empty()
                  ? SSL_CTX_set_default_verify_paths(ctx) == 1
                  : SSL_CTX_load_verify_locations(ctx, options.tls_ca.c_str(), nullptr) == 1;
    if (!ok) *why = options.tls_ca + ": " + ssl_error_text();
    if (ok && !options.tls_cert.empty()) {
        std::string key = options.tls_key.empty() ? options.tls_cert : options.tls_key;
        ok = SSL_CTX_use_certificate_chain_file(ctx, options.tls_cert.c_str()) == 1 &&
             SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) == 1 &&
             SSL_CTX_check_private_key(ctx) == 1;
        if (!ok) *why = options.tls_cert + ": " + ssl_error_text();
    }
    if (!ok) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

// The handshake on the non-blocking fd, the server's certificate checked
// against host (a name or an address). "" once done, else why it failed.
std::string handshake(SSL *ssl, const std::string &host, long long deadline) {
    unsigned char ip[16];
    bool is_ip =
        inet_pton(AF_INET, host.c_str(), ip) == 1 || inet_pton(AF_INET6, host.c_str(), ip) == 1;
    X509_VERIFY_PARAM *param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    bool named = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1
                       : X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0) == 1 &&
                             SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
    if (!named) return "cannot check the certificate for " + host;
    for (;;) {
        int ret = SSL_connect(ssl);
        if (ret == 1) return "";
        int err = SSL_get_error(ssl, ret);
        short events = err == SSL_ERROR_WANT_READ    ? POLLIN
                       : err == SSL_ERROR_WANT_WRITE ? POLLOUT
                                                     : 0;
        if (events == 0) {
            long verdict = SSL_get_verify_result(ssl);
            if (verdict != X509_V_OK) {
                ERR_clear_error();
                return std::string("the server's certificate does not verify: ") +
                       X509_verify_cert_error_string(verdict);
            }
            return "the TLS handshake failed: " + ssl_error_text();
        }
        if (!wait_for(SSL_get_fd(ssl), events, deadline)) return "the TLS handshake timed out";
    }
}

// The pump: plaintext from the socket pair's end goes out through the TLS
// session, what the session decrypts goes back to the pair. One direction's
// bytes wait in a buffer until their side takes them; that side is then
// the only one watched for it, so memory stays within two buffers.
struct tls_pump {
    SSL *ssl;
    SSL_CTX *ctx;
    int net;   // the TCP socket under the session
    int pair;  // our end of the socket pair
    pthread_t thread;
};

constexpr size_t kPumpBuf = 64 * 1024;

void *pump_run(void *arg) {
    tls_pump *p = static_cast<tls_pump *>(arg);
    std::string to_net, to_pair;
    char buf[kPumpBuf];
    // The session's last write, or read, waits for a writable socket.
    bool write_blocked = false, read_blocked = false;
    for (;;) {
        // Bytes the session read ahead need no wait; each side is otherwise
        // touched only when the poll says so, or when bytes just came for it.
        bool ahead = to_pair.size() < kPumpBuf && SSL_has_pending(p->ssl) == 1;
        struct pollfd fds[2];
        fds[0] = {p->net,
                  static_cast<short>((to_pair.size() < kPumpBuf ? POLLIN : 0) |
                                     (write_blocked || read_blocked ? POLLOUT : 0)),
                  0};
        fds[1] = {
            p->pair,
            static_cast<short>((to_net.empty() ? POLLIN : 0) | (to_pair.empty() ? 0 : POLLOUT)), 0};
        int n = poll(fds, 2, ahead ? 0 : -1);
        if (n < 0 && errno != EINTR) break;
        if (n < 0) continue;
        short net = fds[0].revents, pair = fds[1].revents;
        if ((pair & (POLLERR | POLLNVAL)) != 0) break;
        bool fresh = false;
        if (to_net.empty() && (pair & (POLLIN | POLLHUP)) != 0) {
            ssize_t got = recv(p->pair, buf, sizeof buf, MSG_DONTWAIT);
            if (got == 0) break;  // the connection was closed
            if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
            if (got > 0) to_net.assign(buf, static_cast<size_t>(got));
            fresh = got > 0;
        }
        if (!to_net.empty() && (fresh || !write_blocked || (net & POLLOUT) != 0)) {
            size_t sent = 0;
            write_blocked = false;
            if (SSL_write_ex(p->ssl, to_net.data(), to_net.size(), &sent) == 1) {
                to_net.erase(0, sent);
            } else {
                int err = SSL_get_error(p->ssl, 0);
                if (err == SSL_ERROR_WANT_WRITE)
                    write_blocked = true;
                else if (err != SSL_ERROR_WANT_READ)
                    break;
            }
        }
        bool came = false;
        if (to_pair.size() < kPumpBuf && (ahead || (net & (POLLIN | POLLHUP | POLLERR)) != 0 ||
                                          (read_blocked && (net & POLLOUT) != 0))) {
            size_t got = 0;
            read_blocked = false;
            if (SSL_read_ex(p->ssl, buf, kPumpBuf - to_pair.size(), &got) == 1) {
                to_pair.append(buf, got);
                came = true;
            } else {
                int err = SSL_get_error(p->ssl, 0);
                if (err == SSL_ERROR_WANT_WRITE) {
                    read_blocked = true;
                } else if (err != SSL_ERROR_WANT_READ) {
                    // The server ended the session: hand over what came, then
                    // the end of the stream.
                    if (!to_pair.empty() && set_blocking(p->pair))
                        (void)send(p->pair, to_pair.data(), to_pair.size(), MSG_NOSIGNAL);
                    break;
                }
            }
        }
        if (!to_pair.empty() && (came || (pair & POLLOUT) != 0)) {
            ssize_t put =
                send(p->pair, to_pair.data(), to_pair.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (put > 0)
                to_pair.erase(0, static_cast<size_t>(put));
            else if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                break;
        }
    }
    ERR_clear_error();
    shutdown(p->pair, SHUT_RDWR);
    return nullptr;
}

void pump_release(void *state) {
    tls_pump *p = static_cast<tls_pump *>(state);
    // Our end of the pair is closed by now: the pump sees its end and stops.
    pthread_join(p->thread, nullptr);
    (void)SSL_shutdown(p->ssl);
    SSL_free(p->ssl);
    SSL_CTX_free(p->ctx);
    close(p->net);
    close(p->pair);
    delete p;
}

int connect_tls(Connection *conn, const std::string &host, const TransportOptions &options,
                unsigned timeout_ms) {
    long long deadline = now_ms() + timeout_ms;
    struct sockaddr_storage addr;
    socklen_t len = 0;
    clnt_stat why = RPC_PROGNOTREGISTERED;
    if (!find_server(host, &addr, &len, &why))
        return conn->connect_refused(why, clnt_spcreateerror(host.c_str()));
    int fd = connect_within(reinterpret_cast<struct sockaddr *>(&addr), len, deadline);
    if (fd < 0) return conn->connect_refused(RPC_SYSTEMERROR, host + ": " + strerror(errno));
    // The session writes its records as they come (a handshake's last
    // flight, then a call): none may wait for the other's acknowledgement.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string failed = probe(fd, deadline);
    SSL_CTX *ctx = failed.empty() ? client_context(options, &failed) : nullptr;
    SSL *ssl = ctx != nullptr ? SSL_new(ctx) : nullptr;
    if (failed.empty() && (ssl == nullptr || SSL_set_fd(ssl, fd) != 1)) failed = ssl_error_text();
    if (failed.empty()) failed = handshake(ssl, host, deadline);
    int pair[2] = {-1, -1};
    if (failed.empty() && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        failed = strerror(errno);
    tls_pump *pump = failed.empty() ? new tls_pump{ssl, ctx, fd, pair[1], pthread_t()} : nullptr;
    if (pump != nullptr && pthread_create(&pump->thread, nullptr, pump_run, pump) != 0) {
        failed = "no thread for the TLS session";
        delete pump;
        pump = nullptr;
    }
    if (!failed.empty()) {
        if (ssl != nullptr) SSL_free(ssl);
        if (ctx != nullptr) SSL_CTX_free(ctx);
        close(fd);
        if (pair[0] >= 0) close(pair[0]), close(pair[1]);
        return conn->connect_refused(RPC_AUTHERROR, host + ": " + failed);
    }
    CLIENT *client = rpc_client(pair[0], reinterpret_cast<struct sockaddr *>(&addr), len, nullptr);
    if (client == nullptr) {
        close(pair[0]);
        pump_release(pump);
        return conn->connect_refused(RPC_SYSTEMERROR, host + ": no RPC client");
    }
    conn->attach_transport(client, timeout_ms, pump_release, pump);
    return 0;
}

bool file_is_socket(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// transport_connect without the redial.
int transport_connect_once(Connection *conn, const std::string &host,
                           const TransportOptions &options, unsigned timeout_ms) {
    conn->disconnect();
    if (host.compare(0, 5, "unix:") == 0)
        return connect_local(conn, host.substr(5), options, timeout_ms);
    if (is_this_machine(host) && options.local_path != "none") {
        std::string path = options.local_path.empty() ? kDefaultLocalSocket : options.local_path;
        if (file_is_socket(path)) return connect_local(conn, path, options, timeout_ms);
    }
    if (options.tls) return connect_tls(conn, host, options, timeout_ms);
    return conn->connect(host, timeout_ms);
}

// One pass over the group's hosts (transport_connect_serving).
int serving_connect_once(Connection *conn, const std::string &hosts, const std::string &home,
                         const TransportOptions &options, unsigned timeout_ms) {
    const uint32_t kOpenFlags =
        VDB_CREATE | VDB_INIT_LOCK | VDB_INIT_LOG | VDB_INIT_MPOOL | VDB_INIT_TXN;
    int answer = VDB_CLIENT_RPC_ERROR;
    for (size_t at = 0; at <= hosts.size();) {
        size_t comma = hosts.find(',', at);
        if (comma == std::string::npos) comma = hosts.size();
        std::string host = hosts.substr(at, comma - at);
        at = comma + 1;
        if (host.empty() || transport_connect_once(conn, host, options, timeout_ms) != 0) continue;
        Env env;
        int status = Env::create(conn, 0, &env);
        if (status == 0) status = env.open(home, kOpenFlags, 0);
        if (status == 0) {
            env.close(0);
            return 0;
        }
        env.release();
        if (status != VDB_CLIENT_RPC_ERROR) answer = DB_SRV_BAD_HOME;
        conn->disconnect();
    }
    return answer;
}

}  // namespace

TransportOptions TransportOptions::from_env() {
    TransportOptions o;
    auto env = [](const char *name) -> std::string {
        const char *v = getenv(name);
        return v != nullptr ? v : "";
    };
    o.local_path = env("VDB_LOCAL");
    o.tls = env("VDB_TLS") == "1";
    o.tls_ca = env("VDB_TLS_CA");
    o.tls_cert = env("VDB_TLS_CERT");
    o.tls_key = env("VDB_TLS_KEY");
    std::string uid = env("VDB_SERVER_UID");
    char *end = nullptr;
    long n = uid.empty() ? -1 : strtol(uid.c_str(), &end, 10);
    if (!uid.empty() && *end == '\0' && n >= 0) o.server_uid = n;
    return o;
}

int transport_connect(Connection *conn, const std::string &host, const TransportOptions &options,
                      unsigned timeout_ms) {
    int rc = transport_connect_once(conn, host, options, timeout_ms);
    // reconnect() comes back here, so that it takes the same transport.
    conn->set_redial([host, options, timeout_ms](Connection *c) {
        return transport_connect(c, host, options, timeout_ms);
    });
    return rc;
}

int transport_connect_serving(Connection *conn, const std::string &hosts, const std::string &home,
                              const TransportOptions &options, unsigned timeout_ms) {
    int rc = serving_connect_once(conn, hosts, home, options, timeout_ms);
    conn->set_redial([hosts, home, options, timeout_ms](Connection *c) {
        int again = serving_connect_once(c, hosts, home, options, timeout_ms);
        return again == DB_SRV_BAD_HOME ? VDB_CLIENT_RPC_ERROR : again;
    });
    return rc;
}

}  // namespace vdb
