// The homes' states and the watch that fails and recovers them
// (db_server_home_state.h).
#include "server/db_server_home_state.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <string>

#include "server/db_server_util.h"
#include "server/ops/db_server_events.h"
#include "server/ops/db_server_side.h"
#include "storage/vdb.h"

namespace {

const char *prog = "varnholt_db_svc";
uint64_t failures_seen = 0;

// The first retry of a recovery comes a second after the failure; each
// failed one doubles the pause, up to half a minute.
constexpr long long kFirstRetryMs = 1000;
constexpr long long kMostRetryMs = 30000;
// Room a recovery needs beyond the logs it replays into table files.
constexpr unsigned long long kSpareBytes = 1u << 20;

// The bytes of the write-ahead logs in the home's store: a recovery writes
// about as much again into table files.
unsigned long long log_bytes(const char *home) {
    std::string store = std::string(home) + "/__vdb_store";
    DIR *dir = opendir(store.c_str());
    if (dir == nullptr) return 0;
    unsigned long long sum = 0;
    while (struct dirent *ent = readdir(dir)) {
        size_t n = strlen(ent->d_name);
        struct stat st;
        if (n > 4 && strcmp(ent->d_name + n - 4, ".log") == 0 &&
            fstatat(dirfd(dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
            sum += static_cast<unsigned long long>(st.st_size);
    }
    closedir(dir);
    return sum;
}

// Whether the home's file system has room for its recovery again.
bool has_room(const char *home) {
    struct statvfs fs;
    if (statvfs(home, &fs) != 0) return false;
    unsigned long long free_bytes = static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
    return free_bytes >= log_bytes(home) + kSpareBytes;
}

// Homes whose engine failed since the last look.
void note_failures(long long now_ms) {
    for (home_entry *h = home_list; h != nullptr; h = h->next) {
        if (h->state.kind != HOME_SERVING || !h->serving) continue;
        char text[200];
        int reads = 0;
        int code = vdb_home_failure(h->path, text, sizeof text, &reads);
        if (code == 0) continue;
        std::string reason = std::string(text) + (reads ? "; reads go on" : "; nothing is served");
        // A fenced engine's home is served again once it is claimed again.
        reason += code == ENOSPC                       ? "; recovers once the disk has room"
                  : strcmp(text, VDB_FENCED_TEXT) == 0 ? "; serves again once it is claimed again"
                                                       : "; serves again after a restart";
        home_state_set(h, HOME_FAILED, reason.c_str());
        h->state.fail_code = code;
        h->state.backoff_ms = kFirstRetryMs;
        h->state.retry_ms = now_ms + kFirstRetryMs;
    }
}

// Closes the home's environments and engine and recovers it.
void recover(home_entry *h, long long now_ms) {
    home_stop(h);
    if (home_start(h, prog) == 0) {
        home_state_set(h, HOME_SERVING, "recovered");
        h->state.fail_code = 0;
        return;
    }
    home_state_set(h, HOME_RECOVERY_FAILING,
                   "recovery after a full disk failed (see the message above); retried");
    h->state.backoff_ms = std::min(h->state.backoff_ms * 2, kMostRetryMs);
    h->state.retry_ms = now_ms + h->state.backoff_ms;
}

void tick(long long now_ms) {
    home_watch_tick(now_ms);
}

}  // namespace

const char *home_state_name(int kind) {
    static const char *const kNames[HOME_STATES] = {"serving", "failed", "not owned", "standby",
                                                    "recovery failing"};
    return kind >= 0 && kind < HOME_STATES ? kNames[kind] : "unknown";
}

namespace {

// Takes the new state; false when it is the one home has.
bool state_take(home_entry *home, int kind, const char *reason) {
    home_state *s = &home->state;
    if (s->kind == kind && strcmp(s->reason, reason) == 0) return false;
    s->kind = kind;
    snprintf(s->reason, sizeof s->reason, "%s", reason);
    s->since = time(nullptr);
    if (events_file != nullptr) event_home_state(home->name, home_state_name(kind), reason);
    return true;
}

}  // namespace

void home_state_note(home_entry *home, int kind, const char *reason) {
    (void)state_take(home, kind, reason != nullptr ? reason : "");
}

void home_state_set(home_entry *home, int kind, const char *reason) {
    if (reason == nullptr) reason = "";
    if (!state_take(home, kind, reason)) return;
    if (reason[0] != '\0')
        fprintf(stderr, "%s: home %s: %s: %s\n", prog, home->name, home_state_name(kind), reason);
    else
        fprintf(stderr, "%s: home %s: %s\n", prog, home->name, home_state_name(kind));
}

int home_watch_start(const char *name) {
    prog = name;
    failures_seen = vdb_failures();
    int err = side_start();
    if (err == 0) side_on_tick(tick);
    return err;
}

void home_watch_tick(long long now_ms) {
    uint64_t failures = vdb_failures();
    if (failures != failures_seen) {
        failures_seen = failures;
        note_failures(now_ms);
    }
    for (home_entry *h = home_list; h != nullptr; h = h->next) {
        bool waiting = h->state.kind == HOME_FAILED || h->state.kind == HOME_RECOVERY_FAILING;
        if (!waiting || h->state.fail_code != ENOSPC || now_ms < h->state.retry_ms) continue;
        if (!has_room(h->path)) {
            h->state.retry_ms = now_ms + kFirstRetryMs;
            continue;
        }
        recover(h, now_ms);
    }
}
