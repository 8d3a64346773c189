// The handle table and the timeout sweep: handle_list with its entries, the
// clock that stamps them, and next_sweep. The list runs newest first with
// strictly decreasing IDs; an entry is always newer than its parent and its
// environment. No entry ever points at the slot, parent or environment of a
// released record: handle_unlink gives every sharer of the leaving entry's
// slot one of its own again, and handle_clear_children takes everything of a
// leaving environment with it. Called by the request handlers and, after
// each served call, by the dispatcher through handle_sweep.
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "db_server.h"
#include "db_server_util.h"
#include "vdb.h"

time_t (*server_clock)(time_t *) = time;
handle_entry *handle_list = nullptr;
time_t next_sweep = -1;

namespace {

// Set on the entries that handle_clear_children has found below the leaving
// entry, between finding them and releasing them; never seen outside it.
constexpr uint32_t KIND_GOING = 0x40000000u;
constexpr uint32_t KIND_FLAGS = KIND_JOIN_MEMBER | KIND_JOIN_CURSOR | KIND_GOING;

// The entry just newer than e, or null for the head. next is the first field
// of the record, so the link that points at e is the newer entry itself.
static_assert(offsetof(handle_entry, next) == 0, "next must stay the first field");
handle_entry *entry_newer(handle_entry *e) {
    if (e->prev_link == &handle_list) return nullptr;
    return reinterpret_cast<handle_entry *>(e->prev_link);
}

// The entry whose own_activity is slot. Every activity and saved slot lies in
// a live entry, so its owner is found without a search.
handle_entry *slot_owner(time_t *slot) {
    return reinterpret_cast<handle_entry *>(reinterpret_cast<char *>(slot) -
                                            offsetof(handle_entry, own_activity));
}

// Whether e leaves now: e is gone, or, when gone is null, e is marked.
bool entry_going(const handle_entry *e, const handle_entry *gone) {
    return gone != nullptr ? e == gone : (e->kind & KIND_GOING) != 0;
}

// Points m at a slot of its own again, or back at the slot it had before it
// was lent, because the slot it uses is about to go. saved_activity keeps the
// value restored, so a caller that restores from it again gets the same slot.
// A slot of its own takes over the time of the lost slot, so the deadline
// stays where it was.
void slot_give_back(handle_entry *m) {
    time_t lost = *m->activity;
    time_t *slot = &m->own_activity;
    if ((m->kind & KIND_JOIN_MEMBER) != 0 && m->saved_activity != nullptr) slot = m->saved_activity;
    m->kind &= ~KIND_JOIN_MEMBER;
    if (slot == &m->own_activity) m->own_activity = lost;
    m->activity = slot;
    if (m->saved_activity != nullptr) m->saved_activity = slot;
}

// Every entry that stays stops using or remembering a slot of an entry that
// goes (gone, or every marked entry when gone is null): one walk, however
// many go. The saved slot is settled first, since giving back restores it.
void slots_release(const handle_entry *gone) {
    for (handle_entry *m = handle_list; m != nullptr; m = m->next) {
        if (entry_going(m, gone)) continue;
        if (m->saved_activity != nullptr && entry_going(slot_owner(m->saved_activity), gone)) {
            m->own_activity = *m->saved_activity;
            m->saved_activity = &m->own_activity;
        }
        if (entry_going(slot_owner(m->activity), gone)) slot_give_back(m);
    }
}

// Takes e off the list and releases the record; nothing else.
void list_remove(handle_entry *e) {
    if (e->next != nullptr) e->next->prev_link = e->prev_link;
    *e->prev_link = e->next;
    __os_free(e, sizeof(handle_entry));
}

// One row per kind value that the sweep judges; whole values are compared,
// so a lent cursor (0x10000001) and a database match no row.
struct sweep_rule {
    uint32_t kind;
    int pass;                         // 1: cursors and transactions; 2: environments
    uint32_t handle_entry::*allowed;  // seconds allowed past the activity slot
    const char *line;                 // printed with the ID when verbose
    void (*end)(handle_entry *);
};

void sweep_end_cursor(handle_entry *e) {
    handle_close_cursor(e);
}

void sweep_end_txn(handle_entry *e) {
    txn_abort(static_cast<vdb_txn *>(e->handle));
    handle_delete(e);
}

void sweep_end_env(handle_entry *e) {
    handle_close_env(e->id, 0);
}

const sweep_rule kSweepRules[] = {
    {KIND_CURSOR, 1, &handle_entry::timeout, "Timing out cursor %ld\n", sweep_end_cursor},
    {KIND_JOIN_CURSOR | KIND_CURSOR, 1, &handle_entry::timeout, "Timing out cursor %ld\n",
     sweep_end_cursor},
    {KIND_TXN, 1, &handle_entry::timeout, "Timing out txn id %ld\n", sweep_end_txn},
    {KIND_ENV, 2, &handle_entry::idle_timeout, "Timing out env id %ld\n", sweep_end_env},
};

const sweep_rule *sweep_rule_for(uint32_t kind, int pass) {
    for (const sweep_rule &r : kSweepRules)
        if (r.kind == kind && r.pass == pass) return &r;
    return nullptr;
}

// One pass over the list. Live cursors and transactions move next_sweep to
// the earliest deadline seen. The walk restarts at the head after every
// removal, because the removal may have taken the successor with it.
void sweep_pass(int pass, time_t now, int force) {
    handle_entry *e = handle_list;
    while (e != nullptr) {
        handle_entry *next = e->next;
        const sweep_rule *rule = sweep_rule_for(e->kind, pass);
        if (rule == nullptr) {
            e = next;
            continue;
        }
        time_t deadline = *e->activity + static_cast<time_t>(e->*rule->allowed);
        if (deadline < now || (pass == 2 && force != 0)) {
            if (__dbsrv_verbose) printf(rule->line, static_cast<long>(e->id));
            rule->end(e);
            e = handle_list;
            continue;
        }
        if (pass == 1 && (next_sweep == -1 || (next_sweep > 0 && deadline < next_sweep)))
            next_sweep = deadline;
        e = next;
    }
}

}  // namespace

handle_entry *handle_new(int *status) {
    handle_entry *e = nullptr;
    int ret = __os_malloc(nullptr, sizeof(handle_entry), nullptr, &e);
    if (ret != 0) {
        *status = ret;
        return nullptr;
    }
    time_t now = server_clock(nullptr);
    int64_t id = static_cast<int32_t>(now);
    if (now != -1 && handle_list != nullptr && handle_list->id >= id)
        id = int64_t{handle_list->id} + 1;
    // A head at INT32_MAX leaves no greater ID; failing beats wrapping to a
    // negative ID that would break the order of the list.
    if (now == -1 || id > INT32_MAX) {
        __os_free(e, sizeof(handle_entry));
        *status = -1;
        return nullptr;
    }
    // The creating handler fills handle, timeout, kind, parent and env_entry;
    // zeroing them keeps an incomplete entry from holding garbage links.
    memset(e, 0, sizeof(handle_entry));
    e->id = static_cast<int32_t>(id);
    e->own_activity = now;
    e->activity = &e->own_activity;
    e->idle_timeout = static_cast<uint32_t>(idletimeout);
    e->next = handle_list;
    if (handle_list != nullptr) handle_list->prev_link = &e->next;
    handle_list = e;
    e->prev_link = &handle_list;
    return e;
}

handle_entry *handle_find(int32_t id) {
    for (handle_entry *e = handle_list; e != nullptr; e = e->next)
        if (e->id == id) return e;
    return nullptr;
}

handle_entry *handle_get(int32_t id, uint32_t kind) {
    handle_entry *e = handle_find(id);
    if (e == nullptr || kind == 0 || (e->kind & ~KIND_FLAGS) != kind) return nullptr;
    return e;
}

void handle_touch(handle_entry *entry) {
    if (entry == nullptr) return;
    time_t now = server_clock(nullptr);
    if (now == -1) return;
    *entry->activity = now;
    if (entry->env_entry != nullptr) *entry->env_entry->activity = now;
}

void handle_set_timeout(handle_entry *entry, uint32_t requested) {
    if (requested > static_cast<uint32_t>(maxtimeout))
        entry->timeout = static_cast<uint32_t>(maxtimeout);
    else if (requested == 0)
        entry->timeout = static_cast<uint32_t>(def_timeout);
    else
        entry->timeout = requested;
}

void handle_unlink(handle_entry *entry) {
    if (entry == nullptr) return;
    slots_release(entry);
    list_remove(entry);
}

// Everything below an entry is newer than it, and an entry's parent is older
// than the entry, so one walk from the entry toward the head marks the whole
// subtree without recursion (a client decides how deep a transaction nest
// grows). An environment also takes every entry that lives in it: closing
// it ends the handles of its top-level transactions too. The marked entries
// then leave together, in two more walks, however many there are.
void handle_clear_children(handle_entry *entry) {
    if (entry == nullptr) return;
    int marked = 0;
    for (handle_entry *c = entry_newer(entry); c != nullptr; c = entry_newer(c)) {
        if (c->kind == 0) continue;
        if (c->parent == entry || c->env_entry == entry ||
            (c->parent != nullptr && (c->parent->kind & KIND_GOING) != 0)) {
            c->kind |= KIND_GOING;
            marked++;
        }
    }
    if (marked == 0) return;
    slots_release(nullptr);
    for (handle_entry *c = handle_list; c != nullptr && marked > 0;) {
        handle_entry *next = c->next;
        if ((c->kind & KIND_GOING) != 0) {
            list_remove(c);
            marked--;
        }
        c = next;
    }
}

void handle_delete(handle_entry *entry) {
    if (entry == nullptr) return;
    handle_clear_children(entry);
    handle_unlink(entry);
}

int handle_close_cursor(handle_entry *entry) {
    if (entry == nullptr || (entry->kind & KIND_CURSOR) == 0) return DB_SRV_BAD_ID;
    int ret = vdb_cursor_close(static_cast<vdb_cursor *>(entry->handle));
    if ((entry->kind & KIND_JOIN_CURSOR) != 0) {
        for (handle_entry *m = handle_list; m != nullptr; m = m->next) {
            if ((m->kind & KIND_JOIN_MEMBER) == 0 || m->activity != &entry->own_activity) continue;
            slot_give_back(m);
            handle_touch(m);
        }
    }
    handle_unlink(entry);
    return ret;
}

int handle_close_env(int32_t id, uint32_t flags) {
    handle_entry *e = handle_get(id, KIND_ENV);
    if (e == nullptr) return DB_SRV_BAD_ID;
    int ret = vdb_env_close(static_cast<vdb_env *>(e->handle), flags);
    handle_delete(e);
    return ret;
}

void handle_sweep(int force) {
    time_t now = server_clock(nullptr);
    if (now == -1) return;
    if (force == 0 && next_sweep > 0 && now < next_sweep) return;
    next_sweep = -1;
    sweep_pass(1, now, force);
    sweep_pass(2, now, force);
}
