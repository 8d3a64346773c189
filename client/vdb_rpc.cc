// The client's raw layer: the call table expanded from the procedure list,
// the TCP connection through the port mapper, and calls with records or with
// raw argument bytes. Every call and connection attempt records its clnt_stat
// and the RPC library's text, so the typed layer can answer one status code
// and still let the caller see what went wrong.
#include "vdb_rpc.h"

#include "vdb_pipeline.h"
#include "vdb_status.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <rpc/pmap_clnt.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

namespace vdb {

namespace {

#define VDB_CLIENT_PROC_ROW(num, proc_name) \
    {num,                                   \
     #proc_name,                            \
     procedure<num>::msg_xdr(),             \
     procedure<num>::reply_xdr(),           \
     sizeof(procedure<num>::msg),           \
     sizeof(procedure<num>::reply)},
const proc_row proc_rows[] = {DB_SERVER_PROCEDURES(VDB_CLIENT_PROC_ROW)};
#undef VDB_CLIENT_PROC_ROW

constexpr unsigned proc_count = sizeof proc_rows / sizeof proc_rows[0];
static_assert(proc_count == DB_SERVER_MAXPROC, "one row per procedure");

struct raw_bytes {
    const char *data;
    u_int len;
};

// Puts the bytes on the stream unframed: the record routines would add
// lengths and padding, which is exactly what a malformed argument lacks.
bool_t xdr_raw_bytes(XDR *xdrs, raw_bytes *bytes) {
    if (xdrs->x_op != XDR_ENCODE || bytes->len == 0) return TRUE;
    return XDR_PUTBYTES(xdrs, bytes->data, bytes->len);
}

// A write to a connection whose server has gone raises SIGPIPE, which would
// end the calling process. A call blocks it in the calling thread for its
// duration and takes back a SIGPIPE that it raised itself, so the caller
// sees RPC_CANTSEND or RPC_CANTRECV instead; the process's own handling of
// SIGPIPE is left unchanged.
class sigpipe_guard {
  public:
    sigpipe_guard() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~sigpipe_guard() {
        sigset_t pending;
        sigpending(&pending);
        if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
            struct timespec zero = {0, 0};
            sigtimedwait(&pipe_, nullptr, &zero);
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    sigpipe_guard(const sigpipe_guard &) = delete;
    sigpipe_guard &operator=(const sigpipe_guard &) = delete;

  private:
    sigset_t pipe_;
    sigset_t old_;
    bool was_pending_;
};

xdrproc_t void_xdr() {
    return as_xdrproc(&xdr_void);
}

struct timeval timeval_of(unsigned timeout_ms) {
    struct timeval tv;
    tv.tv_sec = timeout_ms / 1000;
    tv.tv_usec = (timeout_ms % 1000) * 1000;
    return tv;
}

// The IPv4 address of host, by dotted form first, then by name.
bool resolve_ipv4(const std::string &host, struct sockaddr_in *addr) {
    memset(addr, 0, sizeof *addr);
    addr->sin_family = AF_INET;
    if (inet_pton(AF_INET, host.c_str(), &addr->sin_addr) == 1) return true;
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    struct addrinfo *found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
    addr->sin_addr = reinterpret_cast<struct sockaddr_in *>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return true;
}

}  // namespace

const proc_row *proc_find(unsigned number) {
    if (number == 0 || number > proc_count) return nullptr;
    return &proc_rows[number - 1];
}

void reply_free(unsigned proc, void *reply) {
    const proc_row *row = proc_find(proc);
    if (row == nullptr || reply == nullptr) return;
    xdr_free(row->reply_xdr, reply);
    memset(reply, 0, row->reply_size);
}

Connection::~Connection() {
    orphan_handles();
    disconnect();
}

void Connection::disconnect() {
    if (inflight_ != nullptr) inflight_->forget();
    inflight_ = nullptr;
    if (client_ != nullptr) clnt_destroy(client_);
    client_ = nullptr;
    fd_ = -1;
    if (release_ != nullptr) release_(transport_);
    release_ = nullptr;
    transport_ = nullptr;
}

void Connection::attach_transport(CLIENT *client, unsigned timeout_ms, void (*release)(void *),
                                  void *state) {
    attach(client, timeout_ms);
    release_ = release;
    transport_ = state;
}

int Connection::connect_refused(clnt_stat stat, const std::string &why) {
    disconnect();
    last_stat_ = stat;
    last_error_ = why;
    return VDB_CLIENT_RPC_ERROR;
}

void Connection::connected_as(unsigned version) {
    int fd = -1;
    fd_ = clnt_control(client_, CLGET_FD, reinterpret_cast<char *>(&fd)) ? fd : -1;
    version_ = version;
    // Pipelined calls number themselves apart from the RPC library's, whose
    // replies are all taken ahead of a pipeline's writes.
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    next_xid_ = static_cast<uint32_t>(now.tv_nsec) ^ (static_cast<uint32_t>(getpid()) << 16);
    last_stat_ = RPC_SUCCESS;
    last_error_.clear();
}

void Connection::attach(CLIENT *client, unsigned timeout_ms) {
    disconnect();
    redial_ = nullptr;
    set_timeout(timeout_ms);
    client_ = client;
    connected_as(DB_SERVERVERS);
}

void Connection::set_timeout(unsigned timeout_ms) {
    timeout_ = timeval_of(timeout_ms);
}

std::string rpc_error_text(const struct rpc_err &err) {
    std::string text = clnt_sperrno(err.re_status);
    char more[128] = "";
    char reason[96] = "";
    switch (err.re_status) {
        case RPC_CANTSEND:
        case RPC_CANTRECV:
            snprintf(more, sizeof more, "; errno = %s",
                     strerror_r(err.re_errno, reason, sizeof reason));
            break;
        case RPC_VERSMISMATCH:
        case RPC_PROGVERSMISMATCH:
            snprintf(more, sizeof more, "; low version = %u, high version = %u",
                     static_cast<unsigned>(err.re_vers.low),
                     static_cast<unsigned>(err.re_vers.high));
            break;
        case RPC_AUTHERROR:
            snprintf(more, sizeof more, "; why = authentication error %d",
                     static_cast<int>(err.re_why));
            break;
        default:
            break;
    }
    return text + more;
}

std::string rpc_create_error_text(const char *host) {
    const auto &ce = rpc_createerr;
    std::string text = std::string(host) + ": " + clnt_sperrno(ce.cf_stat);
    char reason[96] = "";
    if (ce.cf_stat == RPC_PMAPFAILURE)
        text += std::string(" - ") + clnt_sperrno(ce.cf_error.re_status);
    if (ce.cf_stat == RPC_SYSTEMERROR)
        text += std::string(" - ") + strerror_r(ce.cf_error.re_errno, reason, sizeof reason);
    return text;
}

int Connection::connect_failed(const char *host) {
    last_stat_ = rpc_createerr.cf_stat;
    if (last_stat_ == RPC_SUCCESS) last_stat_ = RPC_FAILED;
    last_error_ = rpc_create_error_text(host);
    return VDB_CLIENT_RPC_ERROR;
}

int Connection::connect(const std::string &host, unsigned timeout_ms) {
    disconnect();
    set_timeout(timeout_ms);
    redial_ = [host, timeout_ms](Connection *c) { return c->connect(host, timeout_ms); };
    client_ = clnt_create_timed(host.c_str(), DB_SERVERPROG, DB_SERVERVERS, "tcp", &timeout_);
    if (client_ == nullptr) return connect_failed(host.c_str());
    connected_as(DB_SERVERVERS);
    return 0;
}

int Connection::connect_version(const std::string &host, unsigned version, unsigned timeout_ms) {
    disconnect();
    set_timeout(timeout_ms);
    redial_ = [host, version, timeout_ms](Connection *c) {
        return c->connect_version(host, version, timeout_ms);
    };
    struct sockaddr_in addr;
    if (!resolve_ipv4(host, &addr)) {
        last_stat_ = RPC_UNKNOWNHOST;
        last_error_ = host + ": unknown host";
        return VDB_CLIENT_RPC_ERROR;
    }
    u_short port = pmap_getport(&addr, DB_SERVERPROG, DB_SERVERVERS, IPPROTO_TCP);
    if (port == 0) return connect_failed(host.c_str());
    addr.sin_port = htons(port);
    int sock = RPC_ANYSOCK;
    client_ = clnttcp_create(&addr, DB_SERVERPROG, version, &sock, 0, 0);
    if (client_ == nullptr) return connect_failed(host.c_str());
    connected_as(version);
    return 0;
}

int Connection::reconnect() {
    if (!redial_) {
        last_stat_ = RPC_FAILED;
        last_error_ =
            "the connection cannot be made again: it was never made, or was attached "
            "without a redial";
        return VDB_CLIENT_RPC_ERROR;
    }
    // The redial replaces redial_ as it connects.
    std::function<int(Connection *)> redial = redial_;
    return redial(this);
}

clnt_stat Connection::call_generic(unsigned proc, xdrproc_t arg_xdr, const void *arg,
                                   xdrproc_t reply_xdr, void *reply) {
    if (client_ == nullptr) {
        last_stat_ = RPC_FAILED;
        last_error_ = "not connected";
        return last_stat_;
    }
    if (inflight_ != nullptr) inflight_->abandon();
    if (client_ == nullptr) {
        last_stat_ = RPC_FAILED;
        last_error_ = "not connected";
        return last_stat_;
    }
    sigpipe_guard guard;
    last_stat_ = clnt_call(client_, proc, arg_xdr, const_cast<void *>(arg), reply_xdr,
                           static_cast<char *>(reply), timeout_);
    last_error_.clear();
    if (last_stat_ != RPC_SUCCESS) {
        struct rpc_err err;
        clnt_geterr(client_, &err);
        last_error_ = rpc_error_text(err);
        if (last_stat_ == RPC_PROGVERSMISMATCH) {
            vers_low_ = err.re_vers.low;
            vers_high_ = err.re_vers.high;
        }
        // The stream is broken: no later call could go through on it.
        if (last_stat_ == RPC_CANTSEND || last_stat_ == RPC_CANTRECV) disconnect();
    }
    return last_stat_;
}

clnt_stat Connection::call(unsigned proc, const void *arg, void *reply) {
    const proc_row *row = proc_find(proc);
    if (row == nullptr) return call_generic(proc, void_xdr(), nullptr, void_xdr(), nullptr);
    return call_generic(proc, row->msg_xdr, arg, row->reply_xdr, reply);
}

clnt_stat Connection::call_encoded(unsigned proc, const std::string &args, xdrproc_t reply_xdr,
                                   void *reply) {
    raw_bytes raw = {args.data(), static_cast<u_int>(args.size())};
    return call_generic(proc, as_xdrproc(&xdr_raw_bytes), &raw, reply_xdr, reply);
}

clnt_stat Connection::call_null() {
    return call_generic(0, void_xdr(), nullptr, void_xdr(), nullptr);
}

clnt_stat Connection::call_raw(unsigned proc, const std::string &bytes) {
    raw_bytes raw = {bytes.data(), static_cast<u_int>(bytes.size())};
    return call_generic(proc, as_xdrproc(&xdr_raw_bytes), &raw, void_xdr(), nullptr);
}

void Connection::set_reason(const char *proc, int status, const std::string &why) {
    last_error_ = std::string(proc) + ": " + std::to_string(status) + ": " + status_text(status);
    if (!why.empty()) last_error_ += " (" + why + ")";
}

void Connection::mismatch_versions(unsigned *low, unsigned *high) const {
    *low = vers_low_;
    *high = vers_high_;
}

}  // namespace vdb
