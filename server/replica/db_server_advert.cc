// The leader's keys in etcd (db_server_advert.h): the serving thread sets
// the term to advertise under the mutex, and the helper thread alone talks
// to etcd: it takes a lease, puts the keys, keeps the lease alive, looks at
// the keys once per renewal and revokes the lease when the term goes.
#include "server/replica/db_server_advert.h"

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "etcd/vdb_etcd.h"
#include "server/cluster/db_server_etcd.h"
#include "storage/vdb_mutex.h"

namespace {

// How soon a request that failed (etcd away, a key not yet in place) is
// tried again.
constexpr long long kRetryMs = 250;

struct advert_shared {
    vdb::Mutex mu;
    vdb::CondVar wake;
    uint64_t term GUARDED_BY(mu) = 0;  // to advertise; 0: none
    bool quit GUARDED_BY(mu) = false;
};

advert_shared shared;
cluster_advert settings;
std::string prog;
uint64_t member_id = 0;
std::vector<std::string> keys;
std::thread helper;

long long now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

long long renew_every_ms() {
    return settings.ttl * 1000 / 4;
}

// This member's value of its keys while it leads term.
std::string value_for(uint64_t term) {
    nlohmann::json value = nlohmann::json::parse(settings.value, nullptr, false);
    value["member"] = member_id;
    value["term"] = term;
    return value.dump();
}

// The term a key's value names; 0 when it names none (a server that is no
// member of a group).
uint64_t term_of(const std::string &value) {
    nlohmann::json obj = nlohmann::json::parse(value, nullptr, false);
    if (obj.is_object() && obj.contains("term") && obj["term"].is_number_unsigned())
        return obj["term"].get<uint64_t>();
    return 0;
}

// Puts key = value (term's) under lease unless the key names a later term:
// true when it is done (or left to the later term), false to try again.
bool key_put(vdb::Etcd *etcd, const std::string &key, const std::string &value, uint64_t term,
             int64_t lease) {
    bool created = false;
    std::string holder;
    int64_t holder_lease = 0;
    if (etcd->create(key, value, lease, &created, &holder, &holder_lease) != 0) return false;
    if (created || (holder == value && holder_lease == lease)) return true;
    uint64_t held = term_of(holder);
    if (holder != value && held > term) return true;
    if (held == 0)
        printf("%s: %s: replacing the claim of a server that is no member: %s\n", prog.c_str(),
               key.c_str(), holder.c_str());
    bool replaced = false;
    return etcd->replace_if(key, holder, value, lease, &replaced) == 0 && replaced;
}

// Waits until deadline_ms, or until the term to advertise differs from
// seen or quit is set; the term then.
uint64_t wait_change(uint64_t seen, long long deadline_ms, bool *quit) {
    vdb::MutexLock lock(&shared.mu);
    auto until = std::chrono::steady_clock::now() +
                 std::chrono::milliseconds(std::max(0LL, deadline_ms - now_ms()));
    while (!shared.quit && shared.term == seen)
        if (!shared.wake.wait_until(&shared.mu, until)) break;
    *quit = shared.quit;
    return shared.term;
}

void helper_main(void) {
    vdb::Etcd etcd(settings.urls, std::min(renew_every_ms(), 2000LL));
    int64_t lease = 0;
    long long lease_end_ms = 0, renew_at = 0, look_at = 0;
    uint64_t shown = 0;  // the term whose keys are all in place
    bool quit = false;
    uint64_t term = wait_change(0, now_ms() + renew_every_ms(), &quit);
    while (!quit) {
        long long now = now_ms();
        long long next = now + renew_every_ms();
        if (term == 0 && lease != 0) {
            // Should etcd not hear it, the keys end with the lease.
            (void)etcd.lease_revoke(lease);
            lease = 0;
            shown = 0;
        }
        if (term != 0 && lease != 0 && now >= renew_at) {
            int64_t left = -1;
            bool answered = etcd.lease_keepalive(lease, &left) == 0;
            renew_at = now + (answered ? renew_every_ms() : kRetryMs);
            if (answered && left > 0) lease_end_ms = now + left * 1000;
            if ((answered && left <= 0) || now_ms() >= lease_end_ms) lease = 0;
        }
        if (term != 0 && lease == 0) {
            int64_t granted = 0;
            if (etcd.lease_grant(settings.ttl, &lease, &granted) == 0) {
                lease_end_ms = now + granted * 1000;
                renew_at = now + renew_every_ms();
            }
            shown = 0;
        }
        if (term != 0 && lease != 0 && (shown != term || now >= look_at)) {
            std::string value = value_for(term);
            bool all = true;
            for (const std::string &key : keys)
                all = key_put(&etcd, key, value, term, lease) && all;
            if (all && shown != term)
                printf("%s: advertised in etcd as the leader of term %llu\n", prog.c_str(),
                       static_cast<unsigned long long>(term));
            shown = all ? term : 0;
            look_at = now + renew_every_ms();
        }
        if (term != 0 && lease != 0) next = std::min(next, std::min(renew_at, look_at));
        if (term != 0 && (lease == 0 || shown != term)) next = std::min(next, now + kRetryMs);
        term = wait_change(term, next, &quit);
    }
    if (lease != 0) (void)etcd.lease_revoke(lease);
}

void advert_set(uint64_t term) {
    {
        vdb::MutexLock lock(&shared.mu);
        shared.term = term;
    }
    shared.wake.notify_one();
}

}  // namespace

void advert_start(const char *prog_text, uint64_t member, const std::vector<std::string> &homes) {
    prog = prog_text;
    member_id = member;
    cluster_advertise_prepare(prog_text, &settings);
    for (const std::string &name : homes) keys.push_back(settings.prefix + name);
    helper = std::thread(helper_main);
    // Whatever ends the process, the helper ends first.
    atexit(advert_stop);
}

void advert_lead(uint64_t term) {
    if (helper.joinable()) advert_set(term);
}

void advert_stop(void) {
    if (!helper.joinable()) return;
    {
        vdb::MutexLock lock(&shared.mu);
        shared.quit = true;
    }
    shared.wake.notify_one();
    helper.join();
}
