// The RPC service's start and the dispatcher. One thread serves one call at
// a time to its end (decode, stub, reply, release, sweep) before the next is
// taken from any connection; the handle table and the static replies rely on
// that order. The connections themselves are the service loop's
// (db_server_loop.h); it hands each call to server_dispatch through the call
// layer (db_server_conn.h).
#include "db_server_svc.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "db_server_listen.h"
#include "db_server_loop.h"
#include "db_server_metrics.h"
#include "db_server_procs.h"
#include "db_server_table.h"
#include "db_server_util.h"

void server_dispatch(struct svc_req *req, SVCXPRT *transport) {
    rpcproc_t proc = req->rq_proc;
    uint64_t start = metrics_now_ns();
    if (proc == 0) {
        svc_sendreply(transport, DB_SERVER_XDRPROC(xdr_void), nullptr);
        metrics_call(proc, 0, start, nullptr);
        return;
    }
    if (proc > DB_SERVER_MAXPROC || db_server_procs[proc].stub == nullptr) {
        svcerr_noproc(transport);
        metrics_call(proc, METRICS_PROC_UNAVAIL, start, nullptr);
        return;
    }
    const db_server_proc &row = db_server_procs[proc];
    db_server_args args;
    memset(&args, 0, sizeof(args));
    char *storage = reinterpret_cast<char *>(&args);
    if (!svc_getargs(transport, row.arg_routine, storage)) {
        // A decode that failed part way may have allocated strings, bytes or
        // list nodes already; the storage was zeroed, so freeing is safe.
        xdr_free(row.arg_routine, storage);
        svcerr_decode(transport);
        metrics_call(proc, METRICS_GARBAGE_ARGS, start, nullptr);
        return;
    }
    void *reply = row.stub(storage, req);
    // The first field of every reply record is its status.
    int status = reply != nullptr ? *static_cast<const int *>(reply) : METRICS_SYSTEM_ERR;
    if (reply != nullptr && !svc_sendreply(transport, row.reply_routine, reply)) {
        svcerr_systemerr(transport);
        status = METRICS_SYSTEM_ERR;
    }
    metrics_call(proc, status, start, storage);
    if (!svc_freeargs(transport, row.arg_routine, storage)) {
        fprintf(stderr, "unable to free arguments");
        exit(1);
    }
    handle_sweep(0);
}

namespace {

int listen_fds[LISTEN_MAX];
size_t listen_n = 0;

}  // namespace

int server_listen(unsigned short port, unsigned short *bound) {
    if (listen_open_port(port, listen_fds, &listen_n) != 0) return -1;
    *bound = listen_port(listen_fds[0]);
    return 0;
}

void server_run(void) {
    listen_unregister();
    // Every connection is a descriptor: allow as many as the system lets us.
    (void)loop_raise_fd_limit();
    if (listen_n == 0 && listen_open(listen_fds, &listen_n) != 0) {
        fprintf(stderr, "cannot create tcp service.");
        exit(1);
    }
    if (listen_register(listen_fds, listen_n) != 0) {
        fprintf(stderr, "unable to register (DB_SERVERPROG, DB_SERVERVERS, tcp).");
        exit(1);
    }
    (void)loop_serve_all(listen_fds, listen_n, &loop_default_limits);
    fprintf(stderr, "svc_run returned");
    exit(1);
}
