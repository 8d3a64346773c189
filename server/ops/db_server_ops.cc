// The operators' options: their values until start-up has read them all,
// then the start of what they ask for, after the homes' recovery and ahead of
// the service.
#include "server/ops/db_server_ops.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "server/ops/db_server_admin.h"
#include "server/ops/db_server_events.h"
#include "server/ops/db_server_http.h"
#include "storage/vdb.h"

bool (*ops_replica_figures_get)(ops_replica_figures *out) = nullptr;
int (*ops_replica_change)(const std::string &action, const std::string &member,
                          void (*done)(bool ok, const std::string &text),
                          std::string *error) = nullptr;

namespace {

// Codes above those of the access options (db_server_main.cc).
enum {
    OPT_METRICS = 512,
    OPT_METRICS_ALLOW,
    OPT_METRICS_CACHE_MS,
    OPT_ADMIN,
    OPT_EVENT_LOG,
    OPT_SLOW_CALL_MS
};

const char *metrics_at = nullptr;
const char *admin_path = nullptr;
const char *event_log = nullptr;

// A number of milliseconds from min to a day into *out: 0, or -1 after a
// message.
int ms_option(const char *name, const char *arg, long min, long *out) {
    char *end = nullptr;
    long ms = strtol(arg, &end, 10);
    if (end == arg || *end != '\0' || ms < min || ms > 86400000) {
        fprintf(stderr, "%s %s: not a number of milliseconds (%ld or more)\n", name, arg, min);
        return -1;
    }
    *out = ms;
    return 0;
}

}  // namespace

const struct option ops_long_options[] = {
    {"metrics", required_argument, nullptr, OPT_METRICS},
    {"metrics-allow", required_argument, nullptr, OPT_METRICS_ALLOW},
    {"metrics-cache-ms", required_argument, nullptr, OPT_METRICS_CACHE_MS},
    {"admin", required_argument, nullptr, OPT_ADMIN},
    {"event-log", required_argument, nullptr, OPT_EVENT_LOG},
    {"slow-call-ms", required_argument, nullptr, OPT_SLOW_CALL_MS},
    {nullptr, 0, nullptr, 0},
};

int ops_option(int ch, const char *arg) {
    switch (ch) {
        case OPT_METRICS:
            metrics_at = arg;
            return 0;
        case OPT_METRICS_ALLOW:
            return http_allow(arg);
        case OPT_METRICS_CACHE_MS:
            return ms_option("--metrics-cache-ms", arg, 0, &http_rendered_ms);
        case OPT_ADMIN:
            admin_path = arg;
            return 0;
        case OPT_EVENT_LOG:
            event_log = arg;
            return 0;
        case OPT_SLOW_CALL_MS:
            return ms_option("--slow-call-ms", arg, 1, &events_slow_ms);
        default:
            return -1;
    }
}

namespace {

const char *env_home(const void *env) {
    return vdb_env_home(static_cast<const vdb_env *>(env));
}

}  // namespace

int ops_listen(const char *prog) {
    if (metrics_at != nullptr && http_listen(metrics_at) != 0) return 1;
    if (event_log != nullptr) {
        std::string why;
        if (events_open(event_log, &why) != 0) {
            fprintf(stderr, "%s: --event-log %s: %s\n", prog, event_log, why.c_str());
            return 1;
        }
    }
    return admin_path != nullptr && admin_listen(admin_path) != 0 ? 1 : 0;
}

int ops_start(const char *prog) {
    (void)prog;
    events_home_of = env_home;
    return http_serve() != 0 ? 1 : 0;
}

void ops_stop(void) {
    admin_stop();
}
