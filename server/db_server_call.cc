// Record marking and the call layer. The call layer gives server_dispatch a
// transport of its own whose operations work on memory: the arguments are
// decoded from the record past its header, replies are encoded onto the
// caller's output buffer. Authentication and the error replies are the RPC
// library's own (_gss_authenticate, svcerr_*), so that they answer exactly
// as its stock transports do. One call is in flight at a time, so the one
// transport and its call state are static.
#include "server/db_server_call.h"

#include <errno.h>
#include <rpc/rpc.h>
#include <rpc/svc_auth.h>
#include <rpc/svc_mt.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "protocol/db_server.h"
#include "protocol/db_server_procs.h"
#include "server/access/db_server_access.h"
#include "server/db_server_context.h"
#include "server/db_server_dispatch.h"
#include "server/tls/db_server_tls.h"

int buf_reserve(conn_buf *buf, size_t n) {
    if (buf->cap - buf->len >= n) return 0;
    if (n > SIZE_MAX / 2 - buf->len) return ENOMEM;
    size_t cap = std::max(buf->len + n, buf->cap * 2);
    char *data = static_cast<char *>(realloc(buf->data, cap));
    if (data == nullptr) return ENOMEM;
    buf->data = data;
    buf->cap = cap;
    return 0;
}

int buf_append(conn_buf *buf, const char *bytes, size_t n) {
    if (n == 0) return 0;
    if (buf_reserve(buf, n) != 0) return ENOMEM;
    memcpy(buf->data + buf->len, bytes, n);
    buf->len += n;
    return 0;
}

void buf_release(conn_buf *buf) {
    free(buf->data);
    *buf = conn_buf{nullptr, 0, 0};
}

namespace {

constexpr uint32_t kLastFragment = 0x80000000u;

uint32_t get_be32(const void *p) {
    const unsigned char *b = static_cast<const unsigned char *>(p);
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

void put_be32(char *p, uint32_t v) {
    p[0] = static_cast<char>(v >> 24);
    p[1] = static_cast<char>(v >> 16);
    p[2] = static_cast<char>(v >> 8);
    p[3] = static_cast<char>(v);
}

}  // namespace

void rec_reset(rec_assembler *a) {
    buf_release(&a->record);
    memset(a, 0, sizeof *a);
}

rec_verdict rec_feed(rec_assembler *a, size_t max_record, const char **data, size_t *len,
                     const char **rec, size_t *rec_len) {
    if (a->delivered) {
        buf_release(&a->record);
        a->delivered = false;
    }
    const char *p = *data;
    size_t n = *len;
    for (;;) {
        if (!a->in_fragment) {
            // Most calls come as one last fragment within one read: hand them
            // out where they lie.
            if (a->mark_have == 0 && a->total == 0 && a->record.len == 0 && n >= 4) {
                uint32_t mark = get_be32(p);
                size_t size = mark & ~kLastFragment;
                if ((mark & kLastFragment) != 0 && size <= max_record && size <= n - 4) {
                    *rec = p + 4;
                    *rec_len = size;
                    *data = p + 4 + size;
                    *len = n - 4 - size;
                    return REC_RECORD;
                }
            }
            while (a->mark_have < 4 && n > 0) {
                a->mark[a->mark_have++] = static_cast<unsigned char>(*p++);
                n--;
            }
            if (a->mark_have < 4) break;
            a->mark_have = 0;
            uint32_t mark = get_be32(a->mark);
            a->last = (mark & kLastFragment) != 0;
            a->frag_left = mark & ~kLastFragment;
            // Decided on the mark alone: none of the fragment is read.
            if (a->frag_left > max_record - a->total) return REC_CLOSE;
            a->total += a->frag_left;
            a->in_fragment = true;
        }
        size_t take = std::min<size_t>(n, a->frag_left);
        if (buf_append(&a->record, p, take) != 0) return REC_CLOSE;
        p += take;
        n -= take;
        a->frag_left -= static_cast<uint32_t>(take);
        if (a->frag_left > 0) break;
        a->in_fragment = false;
        if (a->last) {
            a->last = false;
            a->total = 0;
            a->delivered = true;
            *rec = a->record.data != nullptr ? a->record.data : p;
            *rec_len = a->record.len;
            *data = p;
            *len = n;
            return REC_RECORD;
        }
    }
    *data = p;
    *len = 0;
    return REC_MORE;
}

namespace {

// The size of the RPC library's cooked-credential area (an AUTH_SYS
// credential unpacked, machine name and groups included).
constexpr size_t kCookedCred = 400;

// A reply and the results that the authentication's wrap adds after it.
struct reply_job {
    struct rpc_msg *msg;
    SVCXPRT *xprt;
    xdrproc_t results;
    caddr_t where;
};

bool_t reply_encode(XDR *xdrs, reply_job *job) {
    if (!xdr_replymsg(xdrs, job->msg)) return FALSE;
    if (job->results == nullptr) return TRUE;
    return SVCAUTH_WRAP(&SVC_XP_AUTH(job->xprt), xdrs, job->results, job->where);
}

// Encodes the job as one record at the end of out. Tries the room at hand
// first and measures only a reply that does not fit. On failure out is
// unchanged.
bool_t reply_append(conn_buf *out, reply_job *job) {
    const size_t start = out->len;
    for (int attempt = 0; attempt < 2; attempt++) {
        size_t need = 512;
        if (attempt == 1) {
            need = xdr_sizeof(DB_SERVER_XDRPROC(reply_encode), job);
            if (need == 0 || need > kLastFragment - 1) return FALSE;
        }
        if (buf_reserve(out, 4 + need) != 0) return FALSE;
        size_t room = std::min<size_t>(out->cap - start - 4, kLastFragment - 1);
        XDR xdrs;
        xdrmem_create(&xdrs, out->data + start + 4, static_cast<u_int>(room), XDR_ENCODE);
        bool_t ok = reply_encode(&xdrs, job);
        u_int used = xdr_getpos(&xdrs);
        xdr_destroy(&xdrs);
        if (ok) {
            put_be32(out->data + start, kLastFragment | used);
            out->len = start + 4 + used;
            return TRUE;
        }
    }
    return FALSE;
}

bool_t call_reply(SVCXPRT *xprt, struct rpc_msg *msg) {
    msg->rm_xid = call_ctx().xid;
    reply_job job = {msg, xprt, nullptr, nullptr};
    // Results go through the authentication's wrap, as the stock
    // transports send them (a plain encoding for AUTH_NONE and AUTH_SYS).
    if (msg->rm_reply.rp_stat == MSG_ACCEPTED && msg->acpted_rply.ar_stat == SUCCESS) {
        job.results = msg->acpted_rply.ar_results.proc;
        job.where = msg->acpted_rply.ar_results.where;
        msg->acpted_rply.ar_results.proc = DB_SERVER_XDRPROC(xdr_void);
        msg->acpted_rply.ar_results.where = nullptr;
    }
    return reply_append(call_ctx().out, &job);
}

bool_t call_getargs(SVCXPRT *xprt, xdrproc_t routine, void *args) {
    return SVCAUTH_UNWRAP(&SVC_XP_AUTH(xprt), &call_ctx().args, routine,
                          static_cast<caddr_t>(args));
}

bool_t call_freeargs(SVCXPRT *, xdrproc_t routine, void *args) {
    XDR xdrs;
    memset(&xdrs, 0, sizeof xdrs);
    xdrs.x_op = XDR_FREE;
    return routine(&xdrs, args);
}

// Receiving, status and destruction belong to the socket loop, not to this
// transport; the RPC library never asks for them on a transport it did not
// make.
bool_t call_recv(SVCXPRT *, struct rpc_msg *) {
    return FALSE;
}
enum xprt_stat call_stat(SVCXPRT *) {
    return XPRT_IDLE;
}
void call_destroy(SVCXPRT *) {}

const struct __rpc_svcxprt::xp_ops call_ops = {call_recv,  call_stat,     call_getargs,
                                               call_reply, call_freeargs, call_destroy};
SVCXPRT_EXT call_ext;
SVCXPRT call_xprt = [] {
    SVCXPRT t;
    memset(&t, 0, sizeof t);
    t.xp_fd = -1;
    t.xp_ops = &call_ops;
    t.xp_p3 = &call_ext;
    return t;
}();

void reply_rpc_mismatch(SVCXPRT *xprt) {
    struct rpc_msg msg;
    memset(&msg, 0, sizeof msg);
    msg.rm_direction = REPLY;
    msg.rm_reply.rp_stat = MSG_DENIED;
    msg.rjcted_rply.rj_stat = RPC_MISMATCH;
    msg.rjcted_rply.rj_vers.low = RPC_MSG_VERSION;
    msg.rjcted_rply.rj_vers.high = RPC_MSG_VERSION;
    (void)call_reply(xprt, &msg);
}

// The RPC-with-TLS credential flavor, which the RPC library does not know.
constexpr uint32_t kAuthTls = 7;

// Whether the call is the probe that this connection may start TLS with: a
// null call of this program and version with the AUTH_TLS credential, on a
// TCP connection in the clear, with TLS offered.
bool is_tls_probe(const struct rpc_msg *msg) {
    return msg->rm_call.cb_cred.oa_flavor == kAuthTls && msg->rm_call.cb_proc == NULLPROC &&
           msg->rm_call.cb_prog == DB_SERVERPROG && msg->rm_call.cb_vers == DB_SERVERVERS &&
           tls_enabled() && call_ctx().from.transport == CALL_TCP;
}

// The probe's answer: accepted, an AUTH_NONE verifier whose body is
// "STARTTLS", no results. The stock reply path is not used: it would wrap
// the results with the authentication of a credential that none checked.
void reply_starttls(void) {
    static char starttls[] = "STARTTLS";
    struct rpc_msg msg;
    memset(&msg, 0, sizeof msg);
    msg.rm_xid = call_ctx().xid;
    msg.rm_direction = REPLY;
    msg.rm_reply.rp_stat = MSG_ACCEPTED;
    msg.acpted_rply.ar_verf.oa_flavor = AUTH_NONE;
    msg.acpted_rply.ar_verf.oa_base = starttls;
    msg.acpted_rply.ar_verf.oa_length = 8;
    msg.acpted_rply.ar_stat = SUCCESS;
    msg.acpted_rply.ar_results.proc = DB_SERVER_XDRPROC(xdr_void);
    msg.acpted_rply.ar_results.where = nullptr;
    reply_job job = {&msg, &call_xprt, nullptr, nullptr};
    (void)reply_append(call_ctx().out, &job);
}

// What the connection's security asks of a call whose credential is
// authenticated: with --tls-required a TCP connection in the clear is too
// weak for any call.
enum auth_stat call_check_security(const struct svc_req *req) {
    if (tls_required && call_ctx().from.transport == CALL_TCP) return AUTH_TOOWEAK;
    return access_caller_set_cred(req);
}

// The call after its header decoded: the probe, then authentication, then
// program and version, in the RPC library's order. true: the call was the
// probe, answered, and TLS starts once the answer is out.
bool call_route(struct rpc_msg *msg, char *cooked_cred) {
    if (is_tls_probe(msg)) {
        reply_starttls();
        return true;
    }
    struct svc_req req;
    memset(&req, 0, sizeof req);
    req.rq_prog = static_cast<u_int32_t>(msg->rm_call.cb_prog);
    req.rq_vers = static_cast<u_int32_t>(msg->rm_call.cb_vers);
    req.rq_proc = static_cast<u_int32_t>(msg->rm_call.cb_proc);
    req.rq_cred = msg->rm_call.cb_cred;
    req.rq_clntcred = cooked_cred;
    req.rq_xprt = &call_xprt;
    bool_t no_dispatch = FALSE;
    enum auth_stat why = _gss_authenticate(&req, msg, &no_dispatch);
    if (why == AUTH_OK) why = call_check_security(&req);
    if (why != AUTH_OK) {
        svcerr_auth(&call_xprt, why);
    } else if (no_dispatch) {
        // The authentication answered the call itself (a context set-up).
    } else if (req.rq_prog != DB_SERVERPROG) {
        svcerr_noprog(&call_xprt);
    } else if (req.rq_vers != DB_SERVERVERS) {
        svcerr_progvers(&call_xprt, DB_SERVERVERS, DB_SERVERVERS);
    } else {
        server_dispatch(&req, &call_xprt);
    }
    return false;
}

}  // namespace

call_verdict call_serve(const char *record, size_t len, const call_origin *from, conn_buf *out,
                        call_held *held) {
    if (held != nullptr) held->hold = vdb_hold{nullptr, 0};
    // xid, direction, RPC version: read by hand, because the library's call
    // decoder refuses any version but 2, which deserves an answer instead.
    if (len < 12 || get_be32(record + 4) != CALL) return CALL_CLOSE;
    call_context state;
    memset(&state, 0, sizeof state);
    state.from = *from;
    state.out = out;
    state.xid = get_be32(record);
    state.hold = held != nullptr ? &held->hold : nullptr;
    state.held_call = held != nullptr ? &held->call : nullptr;
    access_call_begin(&state);
    call_enter(&state);
    call_xprt.xp_fd = from->fd;
    call_verdict verdict = CALL_DONE;
    if (get_be32(record + 8) != RPC_MSG_VERSION) {
        reply_rpc_mismatch(&call_xprt);
    } else {
        alignas(8) char cred_area[2 * MAX_AUTH_BYTES + kCookedCred];
        struct rpc_msg msg;
        memset(&msg, 0, sizeof msg);
        msg.rm_call.cb_cred.oa_base = cred_area;
        msg.rm_call.cb_verf.oa_base = cred_area + MAX_AUTH_BYTES;
        xdrmem_create(&state.args, const_cast<char *>(record), static_cast<u_int>(len), XDR_DECODE);
        if (xdr_callmsg(&state.args, &msg)) {
            if (call_route(&msg, cred_area + 2 * MAX_AUTH_BYTES)) verdict = CALL_START_TLS;
        } else {
            verdict = CALL_CLOSE;
        }
        xdr_destroy(&state.args);
    }
    call_leave();
    call_xprt.xp_fd = -1;
    return verdict;
}
