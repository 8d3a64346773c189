// The RPC service's start and the dispatcher. One thread serves one call at
// a time to its end (decode, stub, reply, release, sweep) before the next is
// taken from any connection; the handle table and the static replies rely on
// that order. The connections themselves are the service loop's
// (db_server_loop.h); it hands each call to server_dispatch through the call
// layer (db_server_conn.h).
#include "db_server_svc.h"

#include <netinet/in.h>
#include <rpc/pmap_clnt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "db_server_loop.h"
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

int server_listen(unsigned short want, unsigned short *port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(want);
    if (want != 0) {
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(fd, SOMAXCONN) != 0 ||
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&addr), &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(addr.sin_port);
    return fd;
}

void server_run(void) {
    unsigned short port = 0;
    int listen_fd = server_listen(0, &port);
    server_run_on(listen_fd, port);
}

void server_run_on(int listen_fd, unsigned short port) {
    pmap_unset(DB_SERVERPROG, DB_SERVERVERS);
    // Every connection is a descriptor: allow as many as the system lets us.
    (void)loop_raise_fd_limit();
    if (listen_fd < 0) {
        fprintf(stderr, "cannot create tcp service.");
        exit(1);
    }
    if (!pmap_set(DB_SERVERPROG, DB_SERVERVERS, IPPROTO_TCP, port)) {
        fprintf(stderr, "unable to register (DB_SERVERPROG, DB_SERVERVERS, tcp).");
        exit(1);
    }
    (void)loop_serve(listen_fd, &loop_default_limits);
    fprintf(stderr, "svc_run returned");
    exit(1);
}
