// Call records written ahead of their replies. Each call is encoded into one
// record of one fragment (the call header with AUTH_NONE, then the
// argument); replies are read from the connection's socket without
// blocking, their record marks assembled here, and decoded with the RPC
// library's reply routine into the caller's record.
#include "vdb_pipeline.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include <rpc/rpc_msg.h>

#include <vector>

namespace vdb {

namespace {

// Queues encoded calls in out_ and their transaction IDs in calls_, then pairs each reply record
// cut from in_ with the front of calls_. send() fills both queues; receive() writes out what is
// left of out_, reads until in_ holds a whole record, checks the ID and decodes. The connection's
// inflight_ names the pipeline whose replies are due on the socket, so another pipeline or a plain
// call has to abandon() it before using the stream. A transport failure goes through fail(), whose
// disconnect() calls forget() on the pipeline in flight.
constexpr uint32_t kLastFragment = 0x80000000u;
// Call header: xid, CALL, RPC version 2, program, version, procedure, and
// two empty AUTH_NONE fields (flavor, length).
constexpr size_t kCallHeader = 10 * 4;
// Written at once when this many encoded bytes wait.
constexpr size_t kFlushAt = 64 * 1024;
constexpr size_t kReadChunk = 64 * 1024;

// poll() takes whole milliseconds: 5 s and 250000 us give 5250, and a rest below 1 ms is cut off.
int timeout_ms_of(const struct timeval &tv) {
    return static_cast<int>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
}

}  // namespace

Pipeline::Pipeline(Connection *conn, size_t max_calls, size_t max_bytes)
    : conn_(conn), max_calls_(max_calls == 0 ? 1 : max_calls), max_bytes_(max_bytes) {
    if (conn_ == nullptr) return;
    next_ = conn_->pipelines_;
    if (next_ != nullptr) next_->prev_ = this;
    conn_->pipelines_ = this;
}

void Pipeline::orphan() {
    forget();
    unlink();
    conn_ = nullptr;
}

void Pipeline::unlink() {
    if (conn_ == nullptr) return;
    if (prev_ != nullptr)
        prev_->next_ = next_;
    else
        conn_->pipelines_ = next_;
    if (next_ != nullptr) next_->prev_ = prev_;
    prev_ = next_ = nullptr;
}

Pipeline::~Pipeline() {
    drain();
    if (conn_ != nullptr && conn_->inflight_ == this) conn_->inflight_ = nullptr;
    unlink();
}

size_t Pipeline::encoded_size(xdrproc_t xdr, const void *arg) {
    return xdr_sizeof(xdr, const_cast<void *>(arg));
}

// An argument larger than max_bytes_ could not be sent at all if an empty window refused it. With
// max_bytes_ 100 and 70 bytes in flight, 30 more fit and 31 do not.
bool Pipeline::room(size_t arg_bytes) const {
    if (calls_.empty()) return true;
    if (calls_.size() >= max_calls_) return false;
    return max_bytes_ == 0 || bytes_ + arg_bytes <= max_bytes_;
}

clnt_stat Pipeline::fail(clnt_stat stat, const std::string &text, bool close) {
    conn_->last_stat_ = stat;
    conn_->last_error_ = text;
    // Unread replies and half-read records leave the stream unknown.
    if (close) conn_->disconnect();
    return stat;
}

clnt_stat Pipeline::send(unsigned proc, const void *arg) {
    if (conn_ == nullptr || !conn_->connected()) {
        if (conn_ != nullptr) fail(RPC_FAILED, "not connected", false);
        return RPC_FAILED;
    }
    const proc_row *row = proc_find(proc);
    if (row == nullptr) return fail(RPC_CANTENCODEARGS, "no such procedure", false);
    if (dropped_)
        return fail(RPC_FAILED,
                    "the calls in flight were dropped by another call on the connection", false);
    // The replies of another pipeline would arrive ahead of this one's, so they are read off the
    // stream before this call is queued.
    if (conn_->inflight_ != this) {
        if (conn_->inflight_ != nullptr) conn_->inflight_->abandon();
        conn_->inflight_ = this;
    }
    size_t arg_bytes = encoded_size(row->msg_xdr, arg);
    size_t len = kCallHeader + arg_bytes;
    // Four bytes for the record mark, then header and argument: an argument of 12 bytes gives len
    // 52, a string of 56 bytes and the mark 0x80000034.
    std::string rec(4 + len, '\0');
    XDR x;
    xdrmem_create(&x, &rec[4], static_cast<u_int>(len), XDR_ENCODE);
    // The ID is used up even when the encoding fails below; a gap does no harm, since replies are
    // compared with the stored ID and not counted.
    u_int head[] = {conn_->next_xid_++, CALL, 2, DB_SERVERPROG, conn_->version_, proc, 0, 0, 0, 0};
    bool ok = true;
    for (u_int &w : head) ok = ok && xdr_u_int(&x, &w);
    ok = ok && row->msg_xdr(&x, const_cast<void *>(arg), 0);
    xdr_destroy(&x);
    if (!ok) return fail(RPC_CANTENCODEARGS, "the argument could not be encoded", false);
    uint32_t mark = htonl(kLastFragment | static_cast<uint32_t>(len));
    memcpy(&rec[0], &mark, 4);

    pending p = {head[0], proc, arg_bytes, std::string()};
    // call_encoded() has the RPC library write the mark and header, so without a socket just the
    // argument bytes are kept.
    if (conn_->fd() < 0) {
        p.args = rec.substr(4 + kCallHeader);
    } else {
        out_ += rec;
    }
    calls_.push_back(std::move(p));
    bytes_ += arg_bytes;
    // A smaller queue waits for receive() or a later send(). flush(false) writes what the socket
    // takes now and does not block.
    if (out_.size() - out_pos_ >= kFlushAt) return flush(false);
    return RPC_SUCCESS;
}

// The timeout bounds one wait, not a whole reply: it starts anew with each call and after a
// signal. An error or hang-up on the socket also makes poll() return a positive count; the send or
// recv that follows then reports it.
clnt_stat Pipeline::wait(short events) {
    struct pollfd p = {conn_->fd(), events, 0};
    int n;
    do {
        n = poll(&p, 1, timeout_ms_of(conn_->timeout_));
    } while (n < 0 && errno == EINTR);
    if (n == 0) return fail(RPC_TIMEDOUT, "timed out waiting for the server", true);
    if (n < 0) return fail(RPC_CANTRECV, strerror(errno), true);
    return RPC_SUCCESS;
}

// With all false the unwritten rest stays in out_ from out_pos_ on; with all true the loop ends
// only when everything is written or the transport fails. MSG_NOSIGNAL turns a write to a closed
// connection into EPIPE, so no SIGPIPE reaches the process.
clnt_stat Pipeline::flush(bool all) {
    int fd = conn_->fd();
    while (out_pos_ < out_.size()) {
        ssize_t n =
            ::send(fd, out_.data() + out_pos_, out_.size() - out_pos_, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            out_pos_ += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return fail(RPC_CANTSEND, std::string("cannot send: ") + strerror(errno), true);
        if (!all) break;
        // The socket is full: take in what the server sends back meanwhile,
        // so that it never waits on this client.
        clnt_stat s = wait(POLLOUT | POLLIN);
        if (s != RPC_SUCCESS) return s;
        char buf[kReadChunk];
        ssize_t got = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        // A negative result is passed over: the wait may have ended because the socket is
        // writable, with nothing to read.
        if (got > 0) in_.append(buf, static_cast<size_t>(got));
        if (got == 0) return fail(RPC_CANTRECV, "the server closed the connection", true);
    }
    if (out_pos_ == out_.size()) {
        out_.clear();
        out_pos_ = 0;
    }
    return RPC_SUCCESS;
}

bool Pipeline::take_record(std::string *rec) {
    // Fragments up to the last one, all in in_: their bytes joined.
    size_t at = in_pos_;
    // This first pass only measures. Nothing is consumed until the last fragment is complete, so a
    // false return leaves in_ and in_pos_ as they were and the next try starts at the same mark.
    // Fragments of 100 and 20 bytes give total 120 and move at by 128.
    size_t total = 0;
    for (;;) {
        if (in_.size() - at < 4) return false;
        uint32_t mark;
        memcpy(&mark, in_.data() + at, 4);
        mark = ntohl(mark);
        size_t len = mark & ~kLastFragment;
        if (in_.size() - at - 4 < len) return false;
        total += len;
        at += 4 + len;
        if ((mark & kLastFragment) != 0) break;
    }
    rec->clear();
    rec->reserve(total);
    while (in_pos_ < at) {
        uint32_t mark;
        memcpy(&mark, in_.data() + in_pos_, 4);
        size_t len = ntohl(mark) & ~kLastFragment;
        rec->append(in_, in_pos_ + 4, len);
        in_pos_ += 4 + len;
    }
    if (in_pos_ == in_.size()) {
        in_.clear();
        in_pos_ = 0;
    } else if (in_pos_ > kReadChunk) {
        // Erasing moves the remaining bytes to the front, so it waits until more than kReadChunk
        // bytes are used up instead of running after each reply.
        in_.erase(0, in_pos_);
        in_pos_ = 0;
    }
    return true;
}

clnt_stat Pipeline::read_record(std::string *rec) {
    // The awaited reply may belong to a call still in out_; without this write the server would
    // not have seen it and the wait would time out.
    clnt_stat s = flush(true);
    if (s != RPC_SUCCESS) return s;
    int fd = conn_->fd();
    char buf[kReadChunk];
    // in_ is tried before the socket, because an earlier read may have brought in several replies
    // at once.
    while (!take_record(rec)) {
        ssize_t got = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (got > 0) {
            in_.append(buf, static_cast<size_t>(got));
            continue;
        }
        if (got == 0) return fail(RPC_CANTRECV, "the server closed the connection", true);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return fail(RPC_CANTRECV, std::string("cannot receive: ") + strerror(errno), true);
        if ((s = wait(POLLIN)) != RPC_SUCCESS) return s;
    }
    return RPC_SUCCESS;
}

clnt_stat Pipeline::receive(void *reply) {
    if (dropped_ || calls_.empty() || conn_ == nullptr) {
        if (conn_ != nullptr)
            fail(RPC_FAILED,
                 dropped_ ? "the calls in flight were dropped by another call on the connection"
                          : "no call in flight",
                 false);
        return RPC_FAILED;
    }
    // The call leaves the window before its reply is read, so a reply that fails to decode still
    // uses up its own call and the next one stays paired.
    pending p = std::move(calls_.front());
    calls_.pop_front();
    bytes_ -= p.bytes;
    const proc_row *row = proc_find(p.proc);
    if (conn_->fd() < 0) {
        // No socket to write ahead on: the call is made at once, in turn.
        Pipeline *self = conn_->inflight_;
        // call_encoded() abandons the pipeline it finds in inflight_, which would drop the calls
        // still waiting here.
        conn_->inflight_ = nullptr;
        clnt_stat s = conn_->call_encoded(p.proc, p.args, row->reply_xdr, reply);
        conn_->inflight_ = self;
        return s;
    }
    std::string rec;
    clnt_stat s = read_record(&rec);
    if (s != RPC_SUCCESS) return s;

    // With a buffer supplied, the decoder stores the verifier here and allocates none that would
    // have to be freed.
    char verf[MAX_AUTH_BYTES];
    struct rpc_msg msg;
    memset(&msg, 0, sizeof msg);
    msg.acpted_rply.ar_verf.oa_base = verf;
    msg.acpted_rply.ar_results.where = static_cast<char *>(reply);
    msg.acpted_rply.ar_results.proc = row->reply_xdr;
    XDR x;
    xdrmem_create(&x, &rec[0], static_cast<u_int>(rec.size()), XDR_DECODE);
    bool ok = xdr_replymsg(&x, &msg);
    xdr_destroy(&x);
    // The ID is the first word decoded, so it can be compared even when the rest of the record
    // failed.
    if (msg.rm_xid != p.xid || (ok && msg.rm_direction != REPLY))
        return fail(RPC_CANTRECV, "a reply to another call", true);
    // The record was taken whole, so the stream stands at the next mark and the connection can
    // stay open.
    if (!ok) return fail(RPC_CANTDECODERES, "the reply could not be decoded", false);
    struct rpc_err err;
    memset(&err, 0, sizeof err);
    _seterr_reply(&msg, &err);
    if (err.re_status == RPC_SUCCESS) {
        conn_->last_stat_ = RPC_SUCCESS;
        conn_->last_error_.clear();
        return RPC_SUCCESS;
    }
    // The server's supported version range is kept for mismatch_versions().
    if (err.re_status == RPC_PROGVERSMISMATCH) {
        conn_->vers_low_ = err.re_vers.low;
        conn_->vers_high_ = err.re_vers.high;
    }
    return fail(err.re_status, clnt_sperrno(err.re_status), false);
}

clnt_stat Pipeline::drain() {
    clnt_stat first = RPC_SUCCESS;
    // Calls made in turn that are not made yet need no reply.
    if (conn_ != nullptr && conn_->fd() < 0) calls_.clear();
    while (!calls_.empty() && conn_ != nullptr && !dropped_) {
        const proc_row *row = proc_find(calls_.front().proc);
        // Zeroed and aligned for any record (a reply may hold doubles).
        std::vector<uint64_t> reply((row->reply_size + 7) / 8, 0);
        // The buffer is rounded up to whole 8-byte words: a reply_size of 20 gives 3 words. A
        // transport failure sets dropped_ through forget(), which ends the loop.
        clnt_stat s = receive(reply.data());
        reply_free(row->number, reply.data());
        if (s != RPC_SUCCESS && first == RPC_SUCCESS) first = s;
    }
    calls_.clear();
    bytes_ = 0;
    return first;
}

// Runs from disconnect(), so it touches only this object's state and not the connection.
void Pipeline::forget() {
    calls_.clear();
    bytes_ = 0;
    out_.clear();
    out_pos_ = 0;
    in_.clear();
    in_pos_ = 0;
    dropped_ = true;
}

// dropped_ is set after the drain, since receive() refuses to read once it is set. It stays set,
// so further calls need a new Pipeline.
void Pipeline::abandon() {
    // The replies must leave the stream ahead of the other call's.
    conn_->inflight_ = nullptr;
    drain();
    dropped_ = true;
}

}  // namespace vdb
