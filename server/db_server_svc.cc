// The RPC service's start and the dispatcher. One thread serves one call at
// a time to its end (decode, stub, reply, release, sweep) and only then takes
// the next from any connection; the handle table and the static replies rely on
// that order. The connections themselves are the service loop's
// (db_server_loop.h); it hands each call to server_dispatch through the call
// layer (db_server_conn.h).
#include "db_server_svc.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "db_server_listen.h"
#include "db_server_loop.h"
#include "db_server_metrics.h"
#include "db_server_procs.h"
#include "db_server_table.h"
#include "db_server_util.h"
#include "vdb.h"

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

// The descriptor that SIGTERM and SIGINT make readable.
int stop_fd = -1;

void stop_signalled(int) {
    uint64_t one = 1;
    ssize_t n = write(stop_fd, &one, sizeof one);
    (void)n;
}

// SIGTERM and SIGINT stop the loop through stop_fd; -1 when it cannot be
// made (the signals then end the process as they would by default).
int stop_on_signals(void) {
    stop_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (stop_fd < 0) return -1;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = stop_signalled;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    return stop_fd;
}

}  // namespace

int server_listen(unsigned short port, unsigned short *bound) {
    if (listen_open_port(port, listen_fds, &listen_n) != 0) return -1;
    *bound = listen_port(listen_fds[0]);
    return 0;
}

void (*server_on_stop)(void) = nullptr;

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
    loop_limits limits = loop_default_limits;
    limits.stop_fd = stop_on_signals();
    if (loop_serve_all(listen_fds, listen_n, &limits) == 0) {
        // Stopped by a signal, once the replies that waited for log syncs
        // went out: the homes shared through etcd go to their standbys, the
        // registrations go, so that clients are told the program is not
        // there, and every engine closes.
        if (server_on_stop != nullptr) server_on_stop();
        listen_unregister();
        for (size_t i = 0; i < listen_n; i++) close(listen_fds[i]);
        handle_sweep(1);
        vdb_engine_close_idle();
        exit(0);
    }
    fprintf(stderr, "svc_run returned");
    exit(1);
}
