// The dispatcher. One thread serves one call at a time to its end (decode,
// stub, reply, release, sweep) and only then takes the next from any
// connection; the handle table and the static replies rely on that order.
#include "server/db_server_dispatch.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "protocol/db_server_procs.h"
#include "protocol/db_server_table.h"
#include "server/db_server_context.h"
#include "server/db_server_util.h"
#include "server/ops/db_server_metrics.h"

void (*server_before_call)(uint64_t now_ns) = nullptr;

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
        // list nodes already; the storage is zeroed ahead of the decode, so freeing is safe.
        xdr_free(row.arg_routine, storage);
        svcerr_decode(transport);
        metrics_call(proc, METRICS_GARBAGE_ARGS, start, nullptr);
        return;
    }
    if (server_before_call != nullptr) server_before_call(start);
    void *reply = row.stub(storage, req);
    // The first field of every reply record is its status.
    int status = reply != nullptr ? *static_cast<const int *>(reply) : METRICS_SYSTEM_ERR;
    if (reply != nullptr && !svc_sendreply(transport, row.reply_routine, reply)) {
        svcerr_systemerr(transport);
        status = METRICS_SYSTEM_ERR;
    }
    // A reply held for a log sync is counted when it goes, its wait included.
    call_context &ctx = call_ctx();
    if (ctx.hold != nullptr && ctx.hold->sync != nullptr && ctx.held_call != nullptr)
        *ctx.held_call = metrics_call_defer(proc, status, start, storage);
    else
        metrics_call(proc, status, start, storage);
    if (!svc_freeargs(transport, row.arg_routine, storage)) {
        fprintf(stderr, "unable to free arguments");
        exit(1);
    }
    handle_sweep(0);
}
