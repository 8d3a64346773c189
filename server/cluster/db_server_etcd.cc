// The cluster: options, start-up claims, the helper thread that talks to
// etcd, and the serving thread's side, which learns of claims and of the
// lease's end from the loop's sources (see db_server_etcd.h).
//
// State shared by the two threads lives in `shared`, under its mutex: the
// lease's generation and deadline, the claims waiting for the serving
// thread, and the serving thread's requests to the helper. Neither thread
// holds the mutex across a call to etcd or a call of the library. The
// helper alone reads and writes the claim state of each home (claimed,
// wanted); the serving thread alone writes the registry (serving) and the
// generation each home is served under.
#include "server/cluster/db_server_etcd.h"

#include <limits.h>

#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "etcd/vdb_etcd.h"
#include "protocol/db_server.h"
#include "server/cluster/db_server_locks.h"
#include "server/db_server_dispatch.h"
#include "server/db_server_svc.h"
#include "server/db_server_util.h"
#include "server/db_server_watch.h"
#include "storage/vdb.h"
#include "storage/vdb_mutex.h"

namespace {

const char kHomesPrefix[] = "/varnholt/homes/";

struct cluster_settings {
    const char *etcd = nullptr;
    const char *advertise = nullptr;
    long ttl = 10;
    bool ttl_given = false;
    bool standby = false;
};

cluster_settings settings;

// One home of the registry as the cluster sees it.
struct cluster_home {
    home_entry *home;
    std::string name;
    std::string key;
    bool wanted;                    // helper: to be claimed while it is not held
    bool claimed;                   // helper: held under the current lease
    std::string last_owner;         // helper: the holder last reported
    unsigned long long served_gen;  // serving thread: the lease it is served under
    // helper: failed take-over recoveries in a row, when the next is due
    // (0: none), and when it may claim again after giving the home up.
    int failures = 0;
    long long retry_at_ms = 0;
    long long claim_after_ms = 0;
};

struct claim_note {
    size_t home;
    unsigned long long gen;
};

// What the helper thread and the serving thread share: everything here,
// under mu. The rest is one thread's own: the helper's fields of
// cluster_home are the helper's, served_gen and the homes' service the
// serving thread's, and the eventfd and the timerfd carry the helper's news
// to the serving thread.
struct shared_state {
    vdb::Mutex mu;
    vdb::CondVar wake;                              // the helper's: quit or a retry
    unsigned long long gen GUARDED_BY(mu) = 0;      // of the current lease; 0: none
    long long deadline_ms GUARDED_BY(mu) = 0;       // serve under gen only until this
    std::vector<claim_note> claims GUARDED_BY(mu);  // for the serving thread
    std::vector<size_t> retries GUARDED_BY(mu);     // for the helper: failed recoveries
    bool quit GUARDED_BY(mu) = false;
};

shared_state shared;
// shared.deadline_ms and shared.gen as the serving thread reads them ahead
// of every call, and the generation its served homes run under: a home
// served under an older lease is served no more, even when a new lease has
// come meanwhile.
std::atomic<long long> deadline_seen{0};
std::atomic<unsigned long long> gen_seen{0};
unsigned long long serving_gen = 0;
// Whether any home is served: the check ahead of a call has nothing to do
// otherwise.
bool any_served = false;

long long ttl_ms() {
    return settings.ttl * 1000;
}

// The lease that the homes this server does not hold are fenced under: one
// that never comes, so that nothing of this process (a scrape of the
// metrics, a backup) writes the store that another server serves.
constexpr unsigned long long kNoLease = ~0ull;

// Every change of shared.deadline_ms goes through here, under its mutex.
// The engines of the homes served under the lease write their files until
// an eighth of the TTL after the deadline (vdb_fence_lease), which is still
// an eighth of the TTL ahead of the lease's end at etcd: the serving
// thread, which stops serving at the deadline, closes them first unless
// the process was paused, and a process woken past it writes nothing more.
void deadline_set(long long deadline) REQUIRES(shared.mu) {
    shared.deadline_ms = deadline;
    deadline_seen.store(deadline);
    gen_seen.store(shared.gen);
    long long fence_ms = deadline != 0 ? deadline + ttl_ms() / 8 : 0;
    vdb_fence_lease(shared.gen, static_cast<uint64_t>(fence_ms) * 1000000u);
}
std::vector<cluster_home> homes;
std::string prog;
std::string owner_value;  // this server's value of every key it claims
std::string owner_address;
unsigned short listen_port = 0;
int event_fd = -1;
int timer_fd = -1;
loop_watch event_watch, timer_watch;
std::thread helper;

// The lease's TTL, the period of its renewal and the bound on each of the
// helper's requests (which must not hold up the next renewal), in
// milliseconds. Start-up, which serves nobody yet, waits longer.
constexpr unsigned kStartTimeoutMs = 10000;
long long keepalive_every_ms() {
    return ttl_ms() / 4;
}
long long request_timeout_ms() {
    return std::min(keepalive_every_ms(), 2000LL);
}
constexpr long long kClaimEveryMs = 250;
// A take-over recovery that fails is tried again while the key stays this
// server's, after 1, 2, 4 and 8 s; after the fifth failure the home is given
// up in etcd for a TTL, so that another server may try it, and then waited
// for again.
constexpr int kRecoveryTries = 5;
constexpr long long kFirstRetryMs = 1000;

long long now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// The deadline of a lease renewed to granted seconds by a request sent at
// sent_ms.
long long lease_deadline(long long sent_ms, long long granted) {
    return sent_ms + granted * 1000 - ttl_ms() / 4;
}

void notify_loop() {
    uint64_t one = 1;
    ssize_t n = write(event_fd, &one, sizeof one);
    (void)n;
}

void arm_timer(long long deadline) {
    struct itimerspec due;
    memset(&due, 0, sizeof due);
    long long at = std::max(deadline, 1LL);
    due.it_value.tv_sec = at / 1000;
    due.it_value.tv_nsec = (at % 1000) * 1000000;
    timerfd_settime(timer_fd, TFD_TIMER_ABSTIME, &due, nullptr);
}

// The address a holder's value names, or the value itself.
std::string holder_address(const std::string &value) {
    nlohmann::json obj = nlohmann::json::parse(value, nullptr, false);
    if (obj.is_object() && obj.contains("address") && obj["address"].is_string())
        return obj["address"].get<std::string>();
    return value;
}

// ---- The helper thread -------------------------------------------------------

struct helper_lease {
    int64_t id = 0;
    long long next_keepalive_ms = 0;
};

// Takes a new lease; true when it did.
bool helper_grant(vdb::Etcd *etcd, helper_lease *lease) {
    long long sent = now_ms();
    int64_t id = 0, granted = 0;
    if (etcd->lease_grant(settings.ttl, &id, &granted) != 0) return false;
    long long deadline = lease_deadline(sent, granted);
    {
        vdb::MutexLock lock(&shared.mu);
        shared.gen++;
        deadline_set(deadline);
    }
    arm_timer(deadline);
    lease->id = id;
    lease->next_keepalive_ms = sent + keepalive_every_ms();
    return true;
}

// Renews the lease when it is due. false once the lease is lost: its
// deadline passed without a renewal, or etcd answers that it has none.
bool helper_keepalive(vdb::Etcd *etcd, helper_lease *lease) {
    long long sent = now_ms();
    if (sent < lease->next_keepalive_ms) return true;
    int64_t ttl = -1;
    bool answered = etcd->lease_keepalive(lease->id, &ttl) == 0;
    lease->next_keepalive_ms = sent + keepalive_every_ms();
    bool lost;
    long long deadline;
    {
        vdb::MutexLock lock(&shared.mu);
        // A renewal that comes back after the deadline extends nothing: the
        // serving thread may already have stopped.
        if (answered && ttl > 0 && now_ms() < shared.deadline_ms)
            deadline_set(std::max(shared.deadline_ms, lease_deadline(sent, ttl)));
        lost = (answered && ttl <= 0) || now_ms() >= shared.deadline_ms;
        if (lost) deadline_set(0);
        deadline = shared.deadline_ms;
    }
    arm_timer(deadline);
    if (!lost) return true;
    printf("%s: etcd lease lost%s%s\n", prog.c_str(), answered ? "" : ": ",
           answered ? "" : etcd->error().c_str());
    notify_loop();
    // The lease's keys go with it when etcd hears the revoke; otherwise
    // they expire with the lease.
    (void)etcd->lease_revoke(lease->id);
    lease->id = 0;
    for (cluster_home &h : homes) {
        if (h.claimed) h.wanted = true;
        h.claimed = false;
    }
    return false;
}

// The serving thread's failed recoveries: each is tried again after a
// back-off, or after the last one the home is given up.
void helper_retry(vdb::Etcd *etcd, const std::vector<size_t> &which) {
    for (size_t i : which) {
        cluster_home &h = homes[i];
        if (!h.claimed) continue;
        if (++h.failures < kRecoveryTries) {
            long long pause = kFirstRetryMs << (h.failures - 1);
            h.retry_at_ms = now_ms() + pause;
            printf("%s: home %s: recovery failed; trying again in %lld s\n", prog.c_str(),
                   h.name.c_str(), pause / 1000);
            continue;
        }
        bool deleted = false;
        (void)etcd->remove_if(h.key, owner_value, &deleted);
        printf(
            "%s: home %s: recovery failed %d times; given up for %lld s so that another "
            "server may try it\n",
            prog.c_str(), h.name.c_str(), h.failures, ttl_ms() / 1000);
        h.claimed = false;
        h.failures = 0;
        h.retry_at_ms = 0;
        h.claim_after_ms = now_ms() + ttl_ms();
    }
}

// A claimed home whose recovery is due again goes back to the serving thread.
void helper_due(unsigned long long gen) {
    for (size_t i = 0; i < homes.size(); i++) {
        cluster_home &h = homes[i];
        if (!h.claimed || h.retry_at_ms == 0 || now_ms() < h.retry_at_ms) continue;
        h.retry_at_ms = 0;
        {
            vdb::MutexLock lock(&shared.mu);
            shared.claims.push_back(claim_note{i, gen});
        }
        notify_loop();
    }
}

void helper_claim(vdb::Etcd *etcd, const helper_lease &lease, unsigned long long gen) {
    for (size_t i = 0; i < homes.size(); i++) {
        cluster_home &h = homes[i];
        if (!h.wanted || h.claimed || now_ms() < h.claim_after_ms) continue;
        bool created = false, found = false;
        std::string holder;
        // A read while the home is held: the claim's transaction is a write
        // that etcd logs, a read is not.
        if (!h.last_owner.empty()) {
            if (etcd->get(h.key, &found, &holder) != 0) return;
            if (found && holder == h.last_owner) continue;
        }
        int64_t holder_lease = 0;
        if (etcd->create(h.key, owner_value, lease.id, &created, &holder, &holder_lease) != 0)
            return;
        // A claim whose answer timed out may still have been made: the key
        // then holds this very lease.
        created = created || holder_lease == lease.id;
        // This very process's claim under a lease it lost (etcd went away
        // and came back with the old lease): revoked, which deletes the key,
        // and claimed again at once.
        if (!created && holder == owner_value && holder_lease != 0) {
            (void)etcd->lease_revoke(holder_lease);
            if (etcd->create(h.key, owner_value, lease.id, &created, &holder, &holder_lease) != 0)
                return;
        }
        if (!created) {
            if (holder != h.last_owner)
                printf("%s: home %s is served by %s; waiting for it\n", prog.c_str(),
                       h.name.c_str(), holder_address(holder).c_str());
            h.last_owner = holder;
            continue;
        }
        h.claimed = true;
        h.failures = 0;
        h.last_owner.clear();
        {
            vdb::MutexLock lock(&shared.mu);
            shared.claims.push_back(claim_note{i, gen});
        }
        notify_loop();
    }
}

void helper_main(int64_t first_lease) {
    vdb::Etcd etcd(vdb::etcd_split_urls(settings.etcd), request_timeout_ms());
    helper_lease lease;
    lease.id = first_lease;
    lease.next_keepalive_ms = now_ms() + keepalive_every_ms();
    for (;;) {
        std::vector<size_t> retries;
        {
            vdb::MutexLock lock(&shared.mu);
            if (shared.quit) break;
            retries.swap(shared.retries);
        }
        helper_retry(&etcd, retries);
        bool leased = lease.id != 0 ? helper_keepalive(&etcd, &lease) : helper_grant(&etcd, &lease);
        if (leased) {
            unsigned long long gen;
            {
                vdb::MutexLock lock(&shared.mu);
                gen = shared.gen;
            }
            helper_claim(&etcd, lease, gen);
            helper_due(gen);
        }
        bool waiting = lease.id == 0;
        for (const cluster_home &h : homes)
            waiting = waiting || (h.wanted && !h.claimed) || h.retry_at_ms != 0;
        long long until = lease.id != 0 ? lease.next_keepalive_ms : now_ms() + kClaimEveryMs;
        if (waiting) until = std::min(until, now_ms() + kClaimEveryMs);
        vdb::MutexLock lock(&shared.mu);
        auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(std::max(0LL, until - now_ms()));
        while (!shared.quit && shared.retries.empty())
            if (!shared.wake.wait_until(&shared.mu, deadline)) break;
    }
    if (lease.id != 0) (void)etcd.lease_revoke(lease.id);
}

// ---- The serving thread's side ----------------------------------------------

// Stops serving the homes whose lease is over (or that are served under an
// older one).
void stop_expired(unsigned long long gen, bool valid) {
    any_served = false;
    for (cluster_home &h : homes) {
        if (h.home->serving && valid && h.served_gen == gen) any_served = true;
        if (!h.home->serving || (valid && h.served_gen == gen)) continue;
        uint64_t refused = vdb_fence_refusals();
        home_stop(h.home);
        (void)vdb_home_fence(h.home->path, kNoLease);
        refused = vdb_fence_refusals() - refused;
        home_state_note(h.home, HOME_STANDBY, "the etcd lease ended; claiming the home again");
        printf("%s: home %s: not serving: the etcd lease ended\n", prog.c_str(), h.name.c_str());
        // Past the lease's end its engine changed no file: say so when it tried.
        if (refused != 0)
            printf("%s: home %s: %llu writes of its engine after the lease's end refused\n",
                   prog.c_str(), h.name.c_str(), static_cast<unsigned long long>(refused));
    }
}

// Ahead of every call (server_before_call): a server that finds itself past
// its lease's deadline serves nothing more, even when the timer that says
// so waits in the same turn of the loop (a process that wakes from a
// pause), so the call finds the homes gone.
void cluster_before_call(uint64_t now_ns) {
    if (!any_served || (static_cast<long long>(now_ns / 1000000) < deadline_seen.load() &&
                        gen_seen.load() == serving_gen))
        return;
    unsigned long long gen;
    bool valid;
    {
        vdb::MutexLock lock(&shared.mu);
        gen = shared.gen;
        valid = now_ms() < shared.deadline_ms;
    }
    stop_expired(gen, valid);
}

// Runs whenever the eventfd or the timerfd is readable: stops serving the
// homes whose lease is over, then serves the homes claimed since.
void cluster_ready(void *, uint32_t) {
    uint64_t count;
    ssize_t n = read(event_fd, &count, sizeof count);
    n = read(timer_fd, &count, sizeof count);
    (void)n;
    std::vector<claim_note> claims;
    unsigned long long gen;
    bool valid;
    {
        vdb::MutexLock lock(&shared.mu);
        claims.swap(shared.claims);
        gen = shared.gen;
        valid = now_ms() < shared.deadline_ms;
    }
    stop_expired(gen, valid);
    std::vector<size_t> failed;
    for (const claim_note &c : claims) {
        cluster_home &h = homes[c.home];
        if (!valid || c.gen != gen || h.home->serving) continue;
        (void)vdb_home_fence(h.home->path, gen);
        if (home_start(h.home, prog.c_str()) != 0) {
            (void)vdb_home_fence(h.home->path, kNoLease);
            home_state_note(h.home, HOME_RECOVERY_FAILING,
                            "its recovery failed (stderr says why); tried again");
            failed.push_back(c.home);
            continue;
        }
        h.served_gen = gen;
        serving_gen = gen;
        any_served = true;
        home_state_note(h.home, HOME_SERVING, "");
        printf("%s: home %s: serving\n", prog.c_str(), h.name.c_str());
    }
    if (failed.empty()) return;
    {
        vdb::MutexLock lock(&shared.mu);
        shared.retries.insert(shared.retries.end(), failed.begin(), failed.end());
    }
    shared.wake.notify_one();
}

// ---- Start-up -----------------------------------------------------------------

[[noreturn]] void start_failed(const std::string &what) {
    fprintf(stderr, "%s: %s\n", prog.c_str(), what.c_str());
    exit(1);
}

// HOST[:PORT] of --advertise, or this host's name and no port.
void advertise_split(std::string *host, unsigned short *port) {
    std::string text = settings.advertise != nullptr ? settings.advertise : "";
    *port = 0;
    size_t colon = text.rfind(':');
    if (colon != std::string::npos) {
        std::string digits = text.substr(colon + 1);
        char *end = nullptr;
        long value = strtol(digits.c_str(), &end, 10);
        if (digits.empty() || *end != '\0' || value < 1 || value > 65535)
            start_failed("--advertise " + text + ": the port is not a number from 1 to 65535");
        *port = static_cast<unsigned short>(value);
        text.resize(colon);
    }
    if (text.empty() && settings.advertise != nullptr) start_failed("--advertise: no host given");
    if (text.empty()) {
        char name[256];
        if (gethostname(name, sizeof name - 1) != 0) start_failed("gethostname failed");
        name[sizeof name - 1] = '\0';
        text = name;
    }
    *host = text;
}

// Refuses the homes whose file system keeps its locks on this machine:
// another server could open such a store beside this one.
void check_shared_storage(void) {
    FILE *f = fopen("/proc/self/mountinfo", "re");
    if (f == nullptr) return;
    std::string table;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) table.append(buf, n);
    fclose(f);
    for (const home_entry *e = home_list; e != nullptr; e = e->next) {
        char resolved[PATH_MAX];
        std::string why;
        if (realpath(e->path, resolved) != nullptr && locks_stay_local(table, resolved, &why))
            start_failed("home " + std::string(e->name) + ": " + why +
                         "; a home shared through etcd needs file locks that every server sees");
    }
}

// The claims of start-up, on the main thread ahead of any serving.
void claim_at_start(vdb::Etcd *etcd, int64_t lease, unsigned short want_port) {
    for (home_entry *e = home_list; e != nullptr; e = e->next) {
        cluster_home h{e, e->name, std::string(kHomesPrefix) + e->name, false, false, "", 0};
        bool created = false;
        std::string holder;
        if (etcd->create(h.key, owner_value, lease, &created, &holder) != 0) {
            (void)etcd->lease_revoke(lease);
            start_failed(etcd->error());
        }
        if (created) {
            (void)vdb_home_fence(e->path, 1);
            h.claimed = true;
            h.served_gen = 1;
            serving_gen = 1;
            any_served = true;
            if (__dbsrv_verbose) printf("%s: home %s: claimed\n", prog.c_str(), e->name);
        } else {
            // A claim naming this very address (its port is bound here) is
            // an earlier run's, killed while its lease still ran: the home is
            // this server's again once that lease is over.
            bool earlier_run = want_port != 0 && holder_address(holder) == owner_address;
            e->serving = 0;
            (void)vdb_home_fence(e->path, kNoLease);
            h.wanted = settings.standby || earlier_run;
            h.last_owner = holder;
            std::string why = "served by " + holder_address(holder);
            home_state_note(e, h.wanted ? HOME_STANDBY : HOME_NOT_OWNED,
                            ((h.wanted ? "waiting for it: " : "") + why).c_str());
            printf("%s: home %s is served by %s; %s\n", prog.c_str(), e->name,
                   holder_address(holder).c_str(),
                   earlier_run ? "an earlier run of this server: waiting for it"
                   : h.wanted  ? "waiting for it"
                               : "left out");
        }
        homes.push_back(h);
    }
}

}  // namespace

int cluster_option(int ch, const char *arg) {
    switch (ch) {
        case CLUSTER_OPT_ETCD:
            settings.etcd = arg;
            return 0;
        case CLUSTER_OPT_ADVERTISE:
            settings.advertise = arg;
            return 0;
        case CLUSTER_OPT_TTL: {
            char *end = nullptr;
            errno = 0;
            long value = strtol(arg, &end, 10);
            if (errno != 0 || end == arg || *end != '\0' || value < 2 || value > 86400) {
                fprintf(stderr, "%s: --etcd-ttl %s: not a number of seconds from 2 to 86400\n",
                        prog_name, arg);
                exit(1);
            }
            settings.ttl = value;
            settings.ttl_given = true;
            return 0;
        }
        case CLUSTER_OPT_STANDBY:
            settings.standby = true;
            return 0;
        default:
            return -1;
    }
}

bool cluster_enabled(void) {
    return settings.etcd != nullptr;
}

void cluster_check_options(const char *prog_text) {
    if (settings.etcd != nullptr) {
        if (vdb::etcd_split_urls(settings.etcd).empty()) {
            fprintf(stderr, "%s: --etcd: no URL given\n", prog_text);
            exit(1);
        }
        return;
    }
    if (settings.advertise == nullptr && !settings.ttl_given && !settings.standby) return;
    fprintf(stderr, "%s: --advertise, --etcd-ttl and --standby need --etcd\n", prog_text);
    exit(1);
}

namespace {

// At any exit after the helper started (a start-up that fails after the
// claims, above all): the helper revokes the lease, so the claims go at
// once, and ends, so that no thread runs on into the process's end.
void helper_end_at_exit(void) {
    if (!helper.joinable()) return;
    {
        vdb::MutexLock lock(&shared.mu);
        shared.quit = true;
    }
    shared.wake.notify_one();
    helper.join();
}

// Opens the listening sockets on the advertised port (or any) and makes
// this server's value of a home key (owner_value); the port that
// --advertise or --port asked for (0: none). libcurl's global set-up, which
// is not thread-safe, runs here, ahead of any helper's start.
unsigned short listen_and_describe(void) {
    std::string host;
    unsigned short want_port = 0;
    advertise_split(&host, &want_port);
    if (want_port != 0 && server_port != 0 && want_port != server_port)
        start_failed("--port " + std::to_string(server_port) + " and --advertise " +
                     settings.advertise + " name two ports");
    if (want_port == 0) want_port = server_port;
    if (server_listen(want_port, &listen_port) != 0)
        start_failed("cannot listen on port " + std::to_string(want_port) + ": " + strerror(errno));
    owner_address = host + ":" + std::to_string(listen_port);
    owner_value = nlohmann::json{{"address", owner_address},
                                 {"host", host},
                                 {"port", listen_port},
                                 {"program", DB_SERVERPROG},
                                 {"version", DB_SERVERVERS},
                                 {"started", static_cast<int64_t>(time(nullptr))},
                                 {"pid", static_cast<int64_t>(getpid())}}
                      .dump();
    vdb::etcd_global_init();
    return want_port;
}

}  // namespace

void cluster_advertise_prepare(const char *prog_text, cluster_advert *out) {
    prog = prog_text;
    if (settings.standby) start_failed("--standby does not go with --replicas");
    (void)listen_and_describe();
    out->urls = vdb::etcd_split_urls(settings.etcd);
    out->prefix = kHomesPrefix;
    out->ttl = settings.ttl;
    out->value = owner_value;
}

void cluster_start(const char *prog_text) {
    prog = prog_text;
    unsigned short want_port = listen_and_describe();
    event_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (event_fd < 0 || timer_fd < 0) start_failed(std::string("eventfd: ") + strerror(errno));

    check_shared_storage();
    vdb::Etcd etcd(vdb::etcd_split_urls(settings.etcd), kStartTimeoutMs);
    long long sent = now_ms();
    int64_t lease = 0, granted = 0;
    if (etcd.lease_grant(settings.ttl, &lease, &granted) != 0) start_failed(etcd.error());
    long long deadline = lease_deadline(sent, granted);
    {
        vdb::MutexLock lock(&shared.mu);
        shared.gen = 1;
        deadline_set(deadline);
    }
    claim_at_start(&etcd, lease, want_port);
    arm_timer(deadline);

    int err = watch_add(&event_watch, event_fd, EPOLLIN, cluster_ready, nullptr);
    if (err == 0) err = watch_add(&timer_watch, timer_fd, EPOLLIN, cluster_ready, nullptr);
    if (err != 0) start_failed(std::string("epoll: ") + strerror(err));
    helper = std::thread(helper_main, lease);
    atexit(helper_end_at_exit);
    server_before_call = cluster_before_call;
    server_on_stop = cluster_end;
}

void cluster_end(void) {
    for (cluster_home &h : homes)
        if (h.home->serving) home_stop(h.home);
    {
        vdb::MutexLock lock(&shared.mu);
        shared.quit = true;
    }
    shared.wake.notify_one();
    helper.join();
    if (__dbsrv_verbose) printf("%s: stopped; etcd lease revoked\n", prog.c_str());
}
