// The RPC service loop and the dispatcher. One thread serves one call at a
// time to its end (decode, stub, reply, release, sweep) before the next is
// read from any connection; the handle table and the static replies rely on
// that order. Records are assembled without blocking (a client that sends
// half a call does not stall the others) and are bounded in size.
#include "db_server_svc.h"

#include <rpc/pmap_clnt.h>
#include <rpc/rpc_com.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "db_server_procs.h"
#include "db_server_table.h"
#include "db_server_util.h"

void server_dispatch(struct svc_req *req, SVCXPRT *transport) {
    rpcproc_t proc = req->rq_proc;
    if (proc == 0) {
        svc_sendreply(transport, DB_SERVER_XDRPROC(xdr_void), nullptr);
        return;
    }
    if (proc > DB_SERVER_MAXPROC || db_server_procs[proc].stub == nullptr) {
        svcerr_noproc(transport);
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
        return;
    }
    void *reply = row.stub(storage, req);
    if (reply != nullptr && !svc_sendreply(transport, row.reply_routine, reply))
        svcerr_systemerr(transport);
    if (!svc_freeargs(transport, row.arg_routine, storage)) {
        fprintf(stderr, "unable to free arguments");
        exit(1);
    }
    handle_sweep(0);
}

void server_run(void) {
    pmap_unset(DB_SERVERPROG, DB_SERVERVERS);
    // Before the transport exists, so that its connections assemble records
    // without blocking and refuse any record above the maximum unread.
    int maxrec = DB_SERVER_MAXREC;
    rpc_control(RPC_SVC_CONNMAXREC_SET, &maxrec);
    SVCXPRT *transport = svctcp_create(RPC_ANYSOCK, 0, 0);
    if (transport == nullptr) {
        fprintf(stderr, "cannot create tcp service.");
        exit(1);
    }
    if (!svc_register(transport, DB_SERVERPROG, DB_SERVERVERS, server_dispatch, IPPROTO_TCP)) {
        fprintf(stderr, "unable to register (DB_SERVERPROG, DB_SERVERVERS, tcp).");
        exit(1);
    }
    svc_run();
    fprintf(stderr, "svc_run returned");
    exit(1);
}
