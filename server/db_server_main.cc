// The server's entry point: start-up in a fixed order, then the RPC service,
// which never returns. Every failure ahead of serving exits with status 1;
// -V and --help exit with 0. The process stays in the foreground; it ignores
// SIGPIPE, rereads its access rules and reopens its event log on SIGHUP, and
// SIGTERM and SIGINT stop the service (db_server_svc.h).
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <netinet/in.h>
#include <poll.h>
#include <rpc/rpc.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "protocol/db_server.h"
#include "protocol/db_server_procs.h"
#include "server/access/db_server_access.h"
#include "server/cluster/db_server_etcd.h"
#include "server/db_server_ids.h"
#include "server/db_server_listen.h"
#include "server/db_server_svc.h"
#include "server/db_server_home_state.h"
#include "server/db_server_util.h"
#include "server/ops/db_server_ops.h"
#include "server/replica/db_server_replica.h"
#include "server/tls/db_server_tls.h"
#include "storage/vdb.h"

namespace {

// How long the probe waits for a running server's answer, in seconds.
constexpr long kProbeSeconds = 3;

// A connection to the address the port mapper gives for this program, made
// within the probe's time, or -1. A plain connect would wait for minutes on
// a port whose owner has stopped accepting (its queue full, its SYNs dropped).
int probe_connect(struct sockaddr_in *addr) {
    struct netconfig *nconf = getnetconfigent("tcp");
    if (nconf == nullptr) return -1;
    struct netbuf where = {sizeof *addr, sizeof *addr, addr};
    memset(addr, 0, sizeof *addr);
    bool_t found = rpcb_getaddr(DB_SERVERPROG, DB_SERVERVERS, nconf, &where, "127.0.0.1");
    freenetconfigent(nconf);
    if (!found || addr->sin_family != AF_INET) return -1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int err = 0;
    socklen_t len = sizeof err;
    struct pollfd pfd = {fd, POLLOUT, 0};
    if (connect(fd, reinterpret_cast<struct sockaddr *>(addr), sizeof *addr) != 0 &&
        (errno != EINPROGRESS || poll(&pfd, 1, kProbeSeconds * 1000) != 1 ||
         getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)) {
        close(fd);
        return -1;
    }
    // The RPC client writes its calls on a blocking descriptor.
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Exits with 1 when a server of this program already answers on this host.
void refuse_second_server(void) {
    struct sockaddr_in addr;
    int fd = probe_connect(&addr);
    if (fd < 0) return;
    struct netbuf where = {sizeof addr, sizeof addr, &addr};
    CLIENT *client = clnt_vc_create(fd, &where, DB_SERVERPROG, DB_SERVERVERS, 0, 0);
    if (client == nullptr) {
        close(fd);
        return;
    }
    (void)clnt_control(client, CLSET_FD_CLOSE, nullptr);
    // A killed server's registration stays behind, and its port may meanwhile
    // belong to another program: only an answer to the null call shows a
    // server.
    struct timeval timeout = {kProbeSeconds, 0};
    // A server with --tls-required answers a call in the clear too: with
    // AUTH_TOOWEAK.
    enum clnt_stat answer = clnt_call(client, NULLPROC, DB_SERVER_XDRPROC(xdr_void), nullptr,
                                      DB_SERVER_XDRPROC(xdr_void), nullptr, timeout);
    if (answer != RPC_SUCCESS && answer != RPC_AUTHERROR) {
        clnt_destroy(client);
        return;
    }
    fprintf(stderr, "%s: Varnholt DB RPC server already running.\n", prog_name);
    clnt_destroy(client);
    exit(1);
}

// The long options, each with its value word; their codes lie above every
// character so that they never meet a short option.
enum long_option {
    OPT_ACCESS = 256,
    OPT_LISTEN,
    OPT_SHARED_HANDLES,
    OPT_MAX_PER_PEER,
    OPT_MAX_PER_PREFIX,
    OPT_PEER_PREFIX,
    OPT_RECORD_TIMEOUT,
    OPT_IDLE_TIMEOUT,
    OPT_KEEPALIVE,
    OPT_END_ON_DISCONNECT,
    OPT_LOCAL,
    OPT_TLS_CERT,
    OPT_TLS_KEY,
    OPT_TLS_CA,
    OPT_TLS_REQUIRED,
    OPT_PORT,
    OPT_HELP,
};

const struct option kLongOptions[] = {
    {"access", required_argument, nullptr, OPT_ACCESS},
    {"listen", required_argument, nullptr, OPT_LISTEN},
    {"shared-handles", no_argument, nullptr, OPT_SHARED_HANDLES},
    {"max-connections-per-peer", required_argument, nullptr, OPT_MAX_PER_PEER},
    {"max-connections-per-prefix", required_argument, nullptr, OPT_MAX_PER_PREFIX},
    {"peer-prefix", required_argument, nullptr, OPT_PEER_PREFIX},
    {"record-timeout", required_argument, nullptr, OPT_RECORD_TIMEOUT},
    {"connection-idle-timeout", required_argument, nullptr, OPT_IDLE_TIMEOUT},
    {"keepalive", required_argument, nullptr, OPT_KEEPALIVE},
    {"end-on-disconnect", no_argument, nullptr, OPT_END_ON_DISCONNECT},
    {"local", required_argument, nullptr, OPT_LOCAL},
    {"tls-cert", required_argument, nullptr, OPT_TLS_CERT},
    {"tls-key", required_argument, nullptr, OPT_TLS_KEY},
    {"tls-ca", required_argument, nullptr, OPT_TLS_CA},
    {"tls-required", no_argument, nullptr, OPT_TLS_REQUIRED},
    {"port", required_argument, nullptr, OPT_PORT},
    {"help", no_argument, nullptr, OPT_HELP},
    {"etcd", required_argument, nullptr, CLUSTER_OPT_ETCD},
    {"advertise", required_argument, nullptr, CLUSTER_OPT_ADVERTISE},
    {"etcd-ttl", required_argument, nullptr, CLUSTER_OPT_TTL},
    {"standby", no_argument, nullptr, CLUSTER_OPT_STANDBY},
    {"replica-id", required_argument, nullptr, REPLICA_OPT_ID},
    {"replicas", required_argument, nullptr, REPLICA_OPT_MEMBERS},
    {"election-timeout-ms", required_argument, nullptr, REPLICA_OPT_ELECTION},
    {"replica-log", required_argument, nullptr, REPLICA_OPT_LOG},
    {"replica-join", no_argument, nullptr, REPLICA_OPT_JOIN},
    {"snapshot-entries", required_argument, nullptr, REPLICA_OPT_SNAPSHOT},
    {nullptr, 0, nullptr, 0},
};

const char kLongHelp[] =
    "  -h home            serve this home directory (repeatable); clients name it\n"
    "                     by its last path component\n"
    "  -I idletimeout     seconds after which an environment nobody used is\n"
    "                     closed; default 86400\n"
    "  -L logfile         write one line (tag, process ID, date) to this file at\n"
    "                     start-up\n"
    "  -t def_timeout     seconds of a transaction's or cursor's timeout when the\n"
    "                     client asks for 0; default 300, cut to maxtimeout\n"
    "  -T maxtimeout      the largest timeout of a transaction or cursor, in\n"
    "                     seconds; default 1200\n"
    "  -V                 print the library's version and exit\n"
    "  -v                 progress lines on stdout\n"
    "  --access FILE      access rules: which clients may use which home, rw or ro;\n"
    "                     reread on SIGHUP\n"
    "  --listen ADDR      listen on this IPv4 or IPv6 address (repeatable);\n"
    "                     default every address, IPv6 and IPv4\n"
    "  --local PATH       the local socket (none: no local socket); default\n"
    "                     " LISTEN_LOCAL_DEFAULT
    " when its directory is writable\n"
    "  --tls-cert FILE    offer RPC-with-TLS with this certificate chain (PEM);\n"
    "                     reread on SIGHUP\n"
    "  --tls-key FILE     the certificate's private key (PEM)\n"
    "  --tls-ca FILE      ask TLS clients for certificates and verify them\n"
    "                     against these CA certificates\n"
    "  --tls-required     refuse every call over TCP outside TLS (AUTH_TOOWEAK)\n"
    "  --shared-handles   any client may use any handle by its ID\n"
    "  --max-connections-per-peer N\n"
    "                     connections one address may hold; default a quarter\n"
    "                     of the hard descriptor limit\n"
    "  --max-connections-per-prefix N\n"
    "                     connections one network may hold (addresses counted\n"
    "                     by --peer-prefix, the loopback ones as one); default\n"
    "                     half the hard descriptor limit\n"
    "  --peer-prefix V4,V6\n"
    "                     the prefix lengths of a network; default 24,64\n"
    "  --record-timeout SECONDS\n"
    "                     a record that has started must be whole this soon, or\n"
    "                     its connection is closed; default 30\n"
    "  --connection-idle-timeout SECONDS\n"
    "                     close a connection that carried no call for this long;\n"
    "                     default never\n"
    "  --keepalive SECONDS\n"
    "                     TCP keep-alive from this much silence on: a client\n"
    "                     gone without a word (a cut network) is found and its\n"
    "                     connection closed within about twice this; default\n"
    "                     60, 0: off\n"
    "  --end-on-disconnect\n"
    "                     a closed connection ends the transactions and cursors\n"
    "                     made over it that no other connection used since\n"
    "  --port N           listen on TCP port N (1 to 65535); default a port the\n"
    "                     system chooses at each start\n"
    "  --metrics ADDR:PORT\n"
    "                     serve Prometheus metrics at http://ADDR:PORT/metrics,\n"
    "                     and the probes /healthz and /readyz\n"
    "  --metrics-allow ADDR[/BITS][,...]\n"
    "                     who may scrape (repeatable); default the loopback\n"
    "                     addresses\n"
    "  --metrics-cache-ms MS\n"
    "                     one rendering answers the scrapes of this long; 1000\n"
    "  --admin PATH       the admin socket that vdb admin speaks to\n"
    "  --event-log FILE   one line per event (-: stderr)\n"
    "  --slow-call-ms N   calls at least this slow go to the event log; 100\n"
    "  --etcd URL[,URL...]\n"
    "                     share the homes with other servers through etcd:\n"
    "                     claim each home there before serving it\n"
    "  --advertise HOST[:PORT]\n"
    "                     the address that etcd gives clients (with a port,\n"
    "                     listen on it); default this host's name\n"
    "  --etcd-ttl SECONDS the etcd lease's TTL, 2 to 86400; default 10\n"
    "  --standby          wait for homes another server holds and take them\n"
    "                     over when it goes\n"
    "  --replicas ID@HOST:PORT[,...]\n"
    "                     keep every home on these members (the same list on\n"
    "                     each) through one consensus log; only the leader serves\n"
    "  --replica-id N     this member's ID in --replicas\n"
    "  --election-timeout-ms N\n"
    "                     how long followers wait for the leader; default 1000\n"
    "  --replica-log DIR  the log's directory; default __vdb_log in the first home\n"
    "  --replica-join     join a group that exists (an empty log waits for the\n"
    "                     leader's replicas add, no group of its own is begun)\n"
    "  --snapshot-entries N\n"
    "                     compact the log into a snapshot of the homes every N\n"
    "                     entries (16 or more); default 4096\n"
    "  --help             this text\n";

void print_help(void) {
    printf("usage: %s %s\n\t%s\n\t%s\n%s", prog_name, "[-Vv] [-h home]",
           "[-I idletimeout] [-L logfile] [-t def_timeout] [-T maxtimeout]",
           "[--access file] [--listen addr] [--local path] [--shared-handles]\n\t"
           "[--tls-cert file --tls-key file [--tls-ca file] [--tls-required]]\n\t"
           "[--max-connections-per-peer n] [--max-connections-per-prefix n]\n\t"
           "[--peer-prefix v4,v6] [--record-timeout seconds]\n\t"
           "[--connection-idle-timeout seconds] [--keepalive seconds]\n\t"
           "[--end-on-disconnect] [--port n]\n\t"
           "[--metrics addr:port] [--metrics-allow addr[/bits],...]\n\t"
           "[--metrics-cache-ms ms] [--admin path] [--event-log file]\n\t"
           "[--slow-call-ms n] [--etcd url,...] [--advertise host[:port]]\n\t"
           "[--etcd-ttl seconds] [--standby] [--replicas id@host:port,...]\n\t"
           "[--replica-id n] [--election-timeout-ms n] [--replica-log dir]\n\t"
           "[--replica-join] [--help]",
           kLongHelp);
    exit(0);
}

// optarg as a number in min..max; a message and exit(1) otherwise.
int32_t number_option(int32_t min, int32_t max) {
    int32_t n = 0;
    if (__db_getlong(nullptr, prog_name, optarg, min, max, &n) != 0) exit(1);
    return n;
}

// --peer-prefix V4,V6: 0..32 and 0..128.
void peer_prefix_option(const char *arg) {
    int v4 = -1, v6 = -1, end = 0;
    if (sscanf(arg, "%d,%d%n", &v4, &v6, &end) != 2 || arg[end] != '\0' || v4 < 0 || v4 > 32 ||
        v6 < 0 || v6 > 128) {
        fprintf(stderr, "%s: --peer-prefix %s: not two prefix lengths V4,V6 (0-32, 0-128)\n",
                prog_name, arg);
        exit(1);
    }
    access_prefix_v4 = v4;
    access_prefix_v6 = v6;
}

// Handles a long option; false when it is not one.
bool parse_long_option(int ch) {
    switch (ch) {
        case OPT_ACCESS:
            access_rules_path = optarg;
            return true;
        case OPT_LISTEN:
            if (listen_add(optarg) != 0) {
                fprintf(stderr, "%s: --listen %s: not an IPv4 or IPv6 address, or more than %d\n",
                        prog_name, optarg, LISTEN_MAX);
                exit(1);
            }
            return true;
        case OPT_SHARED_HANDLES:
            access_shared_handles = 1;
            return true;
        case OPT_MAX_PER_PEER:
            access_max_per_peer = number_option(1, INT32_MAX);
            return true;
        case OPT_MAX_PER_PREFIX:
            access_max_per_prefix = number_option(1, INT32_MAX);
            return true;
        case OPT_PEER_PREFIX:
            peer_prefix_option(optarg);
            return true;
        case OPT_RECORD_TIMEOUT:
            server_record_timeout_s = number_option(1, 86400);
            return true;
        case OPT_IDLE_TIMEOUT:
            server_idle_timeout_s = number_option(1, 86400 * 365);
            return true;
        case OPT_KEEPALIVE:
            server_keepalive_s = number_option(0, 86400);
            return true;
        case OPT_END_ON_DISCONNECT:
            access_end_on_disconnect = 1;
            return true;
        case OPT_LOCAL:
            listen_local_path = optarg;
            return true;
        case OPT_TLS_CERT:
            tls_cert_path = optarg;
            return true;
        case OPT_TLS_KEY:
            tls_key_path = optarg;
            return true;
        case OPT_TLS_CA:
            tls_ca_path = optarg;
            return true;
        case OPT_TLS_REQUIRED:
            tls_required = 1;
            return true;
        case OPT_PORT:
            server_port = static_cast<unsigned short>(number_option(1, 65535));
            return true;
        case OPT_HELP:
            print_help();
    }
    return cluster_option(ch, optarg) == 0 || replica_option(ch, optarg) == 0;
}

// One table for getopt_long: the options above and the operators' ones
// (db_server_ops.h), whose codes lie above these.
std::vector<struct option> long_options(void) {
    std::vector<struct option> all;
    for (const struct option *o = kLongOptions; o->name != nullptr; ++o) all.push_back(*o);
    for (const struct option *o = ops_long_options; o->name != nullptr; ++o) all.push_back(*o);
    all.push_back({nullptr, 0, nullptr, 0});
    return all;
}

// --help is none of the short options, so it needs no probe for a running
// server: it prints and exits whatever else runs. The scan takes the
// options exactly as parse_options does (an option's value is no option),
// and leaves getopt to start again.
void help_ahead(int argc, char *argv[]) {
    std::vector<struct option> longs = long_options();
    int saved = opterr;
    opterr = 0;
    int ch;
    while ((ch = getopt_long(argc, argv, "h:I:L:t:T:Vv", longs.data(), nullptr)) != -1)
        if (ch == OPT_HELP) print_help();
    opterr = saved;
    optind = 0;  // glibc: a full restart, permutation included
}

void parse_options(int argc, char *argv[]) {
    int ch;
    std::vector<struct option> longs = long_options();
    while ((ch = getopt_long(argc, argv, "h:I:L:t:T:Vv", longs.data(), nullptr)) != -1) {
        switch (ch) {
            case 'h':
                (void)home_add(optarg);
                break;
            case 'I':
                (void)__db_getlong(nullptr, prog_name, optarg, 1, INT32_MAX, &idletimeout);
                break;
            case 'L':
                logfile = optarg;
                break;
            case 't':
                (void)__db_getlong(nullptr, prog_name, optarg, 1, INT32_MAX, &def_timeout);
                break;
            case 'T':
                (void)__db_getlong(nullptr, prog_name, optarg, 1, INT32_MAX, &maxtimeout);
                break;
            case 'V':
                printf("%s\n", db_version(nullptr, nullptr, nullptr));
                exit(0);
            case 'v':
                __dbsrv_verbose = 1;
                break;
            default:
                if (!parse_long_option(ch) && ops_option(ch, optarg) != 0) print_usage(prog_name);
        }
    }
}

}  // namespace

int main(int argc, char *argv[]) {
    // Progress lines must reach a log or a pipe as they happen: the process
    // usually ends by a signal, which would lose a full buffer.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    prog_name = argv[0];
    check_library_version();
    help_ahead(argc, argv);
    refuse_second_server();
    home_list = nullptr;
    parse_options(argc, argv);
    cluster_check_options(prog_name);
    replica_check_options(prog_name);
    if (tls_start(prog_name) != 0) exit(1);

    if (def_timeout > maxtimeout) def_timeout = maxtimeout;
    if (def_timeout > idletimeout)
        printf("%s:  WARNING: Idle timeout %ld is less than resource timeout %ld\n", prog_name,
               static_cast<long>(idletimeout), static_cast<long>(def_timeout));

    handle_list = nullptr;
    signal(SIGPIPE, SIG_IGN);
    server_hup_catch();
    // What the long options name (the rules, the event log, the metrics
    // port, the admin and local sockets, a fixed port) is read and opened
    // ahead of recovery, which may take long, so that an option that cannot
    // work ends start-up at once. So is the replicas' log, and their own
    // transport address is tried.
    if (ops_listen(prog_name) != 0 || access_start(prog_name) != 0) exit(1);
    if (server_open_early(!cluster_enabled()) != 0) exit(1);
    if (logfile != nullptr && write_logfile("varnholt_db_svc", logfile) != 0) exit(1);
    replica_open_early(prog_name);
    // Only the homes this server owns are recovered: another server may
    // have the others open.
    if (cluster_enabled() && !replica_enabled()) cluster_start(prog_name);
    if (homes_recover(prog_name) != 0) exit(1);
    if (ids_start(prog_name, time(nullptr)) != 0) exit(1);
    // Homes kept by a consensus log are served only while this member leads.
    if (replica_enabled()) replica_start(prog_name);
    if (ops_start(prog_name) != 0 || home_watch_start(prog_name) != 0) exit(1);
    if (__dbsrv_verbose) printf("%s:  Ready to receive requests\n", prog_name);
    server_run();
}
