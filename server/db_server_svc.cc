// The RPC service's start: the listening sockets, the registration, the stop
// signals and the service loop (db_server_loop.h), which hands each call to
// the dispatcher (db_server_dispatch.h) through the call layer
// (db_server_call.h).
#include "server/db_server_svc.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "protocol/xdr_lists.h"
#include "server/access/db_server_access.h"
#include "server/db_server_listen.h"
#include "server/db_server_loop.h"
#include "server/db_server_util.h"
#include "server/db_server_watch.h"
#include "server/ops/db_server_events.h"
#include "server/ops/db_server_metrics.h"
#include "server/ops/db_server_ops.h"
#include "server/ops/db_server_notify.h"
#include "server/tls/db_server_tls.h"
#include "storage/vdb.h"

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

volatile sig_atomic_t hup_asked = 0;
sigset_t hup_wait_mask;

void hup_signalled(int) {
    hup_asked = 1;
}

}  // namespace

void server_hup_catch(void) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = hup_signalled;
    // Only the service loop's wait needs to wake (it always does, the
    // signal being blocked everywhere else); every other call goes on.
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGHUP, &sa, nullptr);
    sigset_t hup;
    sigemptyset(&hup);
    sigaddset(&hup, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &hup, &hup_wait_mask);
    sigdelset(&hup_wait_mask, SIGHUP);
    watch_wait_mask(&hup_wait_mask);
}

void server_hup_if_asked(void) {
    if (!hup_asked) return;
    hup_asked = 0;
    access_reload();
    if (tls_enabled()) (void)tls_reload();
    std::string why;
    if (events_reopen(&why) != 0)
        fprintf(stderr, "%s: the event log cannot be reopened: %s; it stays where it was\n",
                prog_name, why.c_str());
}

int server_listen(unsigned short port, unsigned short *bound) {
    if (listen_open_port(port, listen_fds, &listen_n) != 0) return -1;
    *bound = listen_port(listen_fds[0]);
    return 0;
}

void (*server_on_stop)(void) = nullptr;
int server_record_timeout_s = 30;
int server_idle_timeout_s = 0;
int server_keepalive_s = 60;
unsigned short server_port = 0;

namespace {
int local_fd = -1;
bool local_opened = false;
// A join lists distinct cursors that the server holds: no more than that,
// and a little more, so that a short list with an ID that names nothing
// is answered DB_SRV_BAD_ID by the handler, as ever.
size_t join_list_bound(void) {
    return static_cast<size_t>(metrics.handles[0]) + 1024;
}

}  // namespace

int server_open_early(bool tcp) {
    if (listen_local_open(prog_name, &local_fd) != 0) return 1;
    local_opened = true;
    if (!tcp || server_port == 0 || listen_n != 0) return 0;
    if (listen_open_port(server_port, listen_fds, &listen_n) == 0) return 0;
    fprintf(stderr, "%s: cannot listen on port %u: %s\n", prog_name, server_port, strerror(errno));
    listen_local_remove();
    return 1;
}

void server_run(void) {
    xdr_join_list_bound = join_list_bound;
    listen_unregister();
    // Every connection is a descriptor: allow as many as the system lets us.
    (void)loop_raise_fd_limit();
    if (listen_n == 0 && listen_open_port(server_port, listen_fds, &listen_n) != 0) {
        if (server_port != 0)
            fprintf(stderr, "%s: cannot listen on port %u: %s\n", prog_name, server_port,
                    strerror(errno));
        else
            fprintf(stderr, "cannot create tcp service.");
        exit(1);
    }
    if (!local_opened && listen_local_open(prog_name, &local_fd) != 0) exit(1);
    if (listen_register(listen_fds, listen_n) != 0) {
        fprintf(stderr, "unable to register (DB_SERVERPROG, DB_SERVERVERS, tcp).");
        listen_local_remove();
        exit(1);
    }
    if (listen_register_local() != 0) {
        fprintf(stderr, "unable to register (DB_SERVERPROG, DB_SERVERVERS, local).");
        listen_unregister();
        listen_local_remove();
        exit(1);
    }
    loop_limits limits = loop_default_limits;
    limits.stop_fd = stop_on_signals();
    limits.local_fd = local_fd;
    limits.record_timeout_ms = server_record_timeout_s * 1000;
    limits.idle_timeout_ms = server_idle_timeout_s * 1000;
    limits.keepalive_s = server_keepalive_s;
    limits.before_wait = server_hup_if_asked;
    // Recovery has ended and clients find the service: units ordered after
    // this one may start.
    (void)notify_send("READY=1");
    if (loop_serve_all(listen_fds, listen_n, &limits) == 0) {
        (void)notify_send("STOPPING=1");
        // Stopped by a signal, once the replies that waited for log syncs
        // went out: the homes shared through etcd go to their standbys, the
        // registrations go, so that clients are told the program is not
        // there, and every engine closes.
        ops_stop();
        if (server_on_stop != nullptr) server_on_stop();
        listen_unregister();
        listen_local_remove();
        for (size_t i = 0; i < listen_n; i++) close(listen_fds[i]);
        handle_sweep(1);
        vdb_engine_close_idle();
        exit(0);
    }
    listen_local_remove();
    fprintf(stderr, "svc_run returned");
    exit(1);
}
