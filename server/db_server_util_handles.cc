// The handle table and the timeout sweep: handle_list with its entries, the
// clock that stamps them, next_sweep, and the index kept beside the list.
//
// The list runs newest first with strictly decreasing IDs; an entry is always
// newer than its parent and its environment, so whatever a removal takes with
// it is newer than the removed entry. Beside the list, every record carries
// the relations that the table reads when entries go (whose slot it uses,
// whose slot it saved, its parent, its environment) and, for each, the
// entries tied to it; a hash index finds a record by ID. With these, lookups
// and removals cost the same with ten entries or a million.
//
// Handlers set an entry's fields directly. Every entry that a call may
// change came out of handle_new, handle_find or handle_get in that call, so
// those entries are kept on a pending list and their relations are brought
// up to date from their fields ahead of anything that reads them, and at the sweep
// that ends the call.
//
// No entry ever points at the slot, parent or environment of a released
// record: an entry that goes gives every sharer of its slot one of its own
// again, and an environment takes everything that lives in it.
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include <initializer_list>

#include "protocol/db_server.h"
#include "server/access/db_server_caller.h"
#include "server/db_server_context.h"
#include "server/db_server_util.h"
#include "server/ops/db_server_events.h"
#include "server/ops/db_server_metrics.h"
#include "storage/vdb.h"

time_t (*server_clock)(time_t *) = time;
int32_t ids_floor = 0;
int64_t ids_mark = 0;
int (*ids_extend)(int64_t id) = nullptr;
handle_entry *handle_list = nullptr;
time_t next_sweep = -1;

namespace {

// The relations of an entry that the table follows when entries go.
enum relation {
    REL_SLOT,    // the entry whose own slot activity points at (none: its own)
    REL_SAVED,   // the entry whose own slot saved_activity points at
    REL_PARENT,  // the entry this one lies below
    REL_ENV,     // the environment this one lives in (none for the environment)
    REL_COUNT
};

struct handle_record;

// One entry's place among the entries tied to one owner.
struct tie {
    handle_record *owner;
    handle_record *prev;
    handle_record *next;
};

// The entry and what the table keeps beside it, in one allocation, so that
// an entry costs one __os_malloc and its address is the record's.
struct handle_record {
    handle_entry entry;
    tie ties[REL_COUNT];             // what this entry is tied to, as last settled
    handle_record *tied[REL_COUNT];  // the first entry tied to this one, per relation
    handle_record *pending_prev;     // on the pending list while pending is set
    handle_record *pending_next;
    handle_record *going_next;  // handle_clear_children's removal list
    bool pending;
    bool going;
    bool judged;            // counted in judged_entries
    access_owner owner;     // the caller that made it; only that caller may name it
    uint64_t conn;          // the connection of the latest call that named it
    int home;               // an environment's home index once opened there; -1
    uint32_t counted_kind;  // the kind counted in metrics.handles
    time_t created;         // when handle_new made it
};
static_assert(offsetof(handle_record, entry) == 0, "the entry must start the record");

handle_record *record_of(handle_entry *e) {
    return reinterpret_cast<handle_record *>(e);
}

// The entry whose own_activity is slot. Every activity and saved slot lies in
// a live entry, so its owner is found without a search.
handle_record *slot_owner(time_t *slot) {
    return reinterpret_cast<handle_record *>(reinterpret_cast<char *>(slot) -
                                             offsetof(handle_entry, own_activity));
}

// ---- ID index: open addressing with linear probing ------------------------

struct id_index {
    handle_record **slots = nullptr;
    size_t mask = 0;  // capacity - 1; capacity is a power of two, or 0
    unsigned bits = 0;
    size_t count = 0;
};
id_index ids;

size_t index_home(int32_t id, unsigned bits) {
    uint64_t h = uint64_t{static_cast<uint32_t>(id)} * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(h >> (64 - bits));
}

handle_record *index_find(int32_t id) {
    if (ids.slots == nullptr) return nullptr;
    for (size_t i = index_home(id, ids.bits);; i = (i + 1) & ids.mask) {
        handle_record *r = ids.slots[i];
        if (r == nullptr || r->entry.id == id) return r;
    }
}

void index_place(handle_record **slots, unsigned bits, handle_record *r) {
    size_t mask = (size_t{1} << bits) - 1;
    size_t i = index_home(r->entry.id, bits);
    while (slots[i] != nullptr) i = (i + 1) & mask;
    slots[i] = r;
}

// Room for one more ID, keeping the index at most half full. Returns the
// allocator's status, the index unchanged, when a larger one cannot be made.
int index_reserve() {
    if (ids.slots != nullptr && (ids.count + 1) * 2 <= ids.mask + 1) return 0;
    unsigned bits = ids.slots == nullptr ? 6 : ids.bits + 1;
    size_t size = (size_t{1} << bits) * sizeof(handle_record *);
    handle_record **slots = nullptr;
    int ret = __os_malloc(nullptr, size, nullptr, &slots);
    if (ret != 0) return ret;
    memset(slots, 0, size);
    for (size_t i = 0; ids.slots != nullptr && i <= ids.mask; i++)
        if (ids.slots[i] != nullptr) index_place(slots, bits, ids.slots[i]);
    if (ids.slots != nullptr) __os_free(ids.slots, (ids.mask + 1) * sizeof(handle_record *));
    ids.slots = slots;
    ids.bits = bits;
    ids.mask = (size_t{1} << bits) - 1;
    return 0;
}

// Takes r out and moves later members of its probe run back, so that no
// lookup meets a hole ahead of the ID it looks for.
void index_erase(handle_record *r) {
    size_t i = index_home(r->entry.id, ids.bits);
    while (ids.slots[i] != r) i = (i + 1) & ids.mask;
    ids.slots[i] = nullptr;
    ids.count--;
    for (size_t j = (i + 1) & ids.mask; ids.slots[j] != nullptr; j = (j + 1) & ids.mask) {
        size_t home = index_home(ids.slots[j]->entry.id, ids.bits);
        // The record at j may move to the hole at i only if its home does not
        // lie cyclically within (i, j].
        bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
        if (stays) continue;
        ids.slots[i] = ids.slots[j];
        ids.slots[j] = nullptr;
        i = j;
    }
}

// ---- Relations --------------------------------------------------------------

// Live cursors, join cursors and transactions (the kinds that the sweep's
// first pass judges), counted from their settled kinds.
size_t judged_entries = 0;
// No environment's idle deadline lies earlier than this (-1: none known). A full
// sweep sets it; new environments and touches that stamp a time earlier
// than the one they replace (a clock set back) lower it.
time_t idle_next = -1;
handle_record *pending_list = nullptr;

void tie_to(handle_record *r, relation rel, handle_record *owner) {
    tie &t = r->ties[rel];
    if (t.owner == owner) return;
    if (t.owner != nullptr) {
        if (t.prev != nullptr)
            t.prev->ties[rel].next = t.next;
        else
            t.owner->tied[rel] = t.next;
        if (t.next != nullptr) t.next->ties[rel].prev = t.prev;
    }
    t.owner = owner;
    t.prev = nullptr;
    t.next = nullptr;
    if (owner == nullptr) return;
    t.next = owner->tied[rel];
    if (t.next != nullptr) t.next->ties[rel].prev = r;
    owner->tied[rel] = r;
}

bool kind_judged(uint32_t kind) {
    return kind == KIND_CURSOR || kind == (KIND_JOIN_CURSOR | KIND_CURSOR) || kind == KIND_TXN;
}

void idle_lower(const handle_entry *env) {
    time_t deadline = *env->activity + static_cast<time_t>(env->idle_timeout);
    if (idle_next == -1 || deadline < idle_next) idle_next = deadline;
}

// Brings r's ties and counts up to date with its fields. Parents and
// environments of an incomplete entry (kind 0) are not followed.
void record_settle(handle_record *r) {
    handle_entry *e = &r->entry;
    handle_record *slot = slot_owner(e->activity);
    tie_to(r, REL_SLOT, slot == r ? nullptr : slot);
    handle_record *saved = e->saved_activity == nullptr ? nullptr : slot_owner(e->saved_activity);
    tie_to(r, REL_SAVED, saved == r ? nullptr : saved);
    bool complete = e->kind != 0;
    tie_to(r, REL_PARENT, complete && e->parent != nullptr ? record_of(e->parent) : nullptr);
    handle_record *env = complete && e->env_entry != nullptr ? record_of(e->env_entry) : nullptr;
    tie_to(r, REL_ENV, env == r ? nullptr : env);
    bool judged = kind_judged(e->kind);
    if (judged != r->judged) judged ? judged_entries++ : judged_entries--;
    r->judged = judged;
    metrics_handle_kind(r->counted_kind, e->kind);
    r->counted_kind = e->kind;
    if (e->kind == KIND_ENV) idle_lower(e);
}

void pending_add(handle_record *r) {
    if (r->pending) return;
    r->pending = true;
    r->pending_prev = nullptr;
    r->pending_next = pending_list;
    if (pending_list != nullptr) pending_list->pending_prev = r;
    pending_list = r;
}

void pending_drop(handle_record *r) {
    if (!r->pending) return;
    if (r->pending_prev != nullptr)
        r->pending_prev->pending_next = r->pending_next;
    else
        pending_list = r->pending_next;
    if (r->pending_next != nullptr) r->pending_next->pending_prev = r->pending_prev;
    r->pending = false;
}

void pending_settle() {
    for (handle_record *r = pending_list; r != nullptr; r = r->pending_next) record_settle(r);
}

// ---- Slots of leaving entries ----------------------------------------------

// Points m at a slot of its own again, or back at the slot it held until it
// went on loan, because the slot it uses is about to go. saved_activity keeps the
// value restored, so a caller that restores from it again gets the same slot.
// A slot of its own takes over the time of the lost slot, so the deadline
// does not move.
void slot_give_back(handle_entry *m) {
    time_t lost = *m->activity;
    time_t *slot = &m->own_activity;
    if ((m->kind & KIND_JOIN_MEMBER) != 0 && m->saved_activity != nullptr) slot = m->saved_activity;
    m->kind &= ~KIND_JOIN_MEMBER;
    if (slot == &m->own_activity) m->own_activity = lost;
    m->activity = slot;
    if (m->saved_activity != nullptr) m->saved_activity = slot;
    record_settle(record_of(m));
}

// Every entry that stays stops remembering, then stops using, the slot of r,
// which is about to go.
void slot_release_saved(handle_record *r) {
    for (handle_record *m = r->tied[REL_SAVED], *next; m != nullptr; m = next) {
        next = m->ties[REL_SAVED].next;
        if (m->going) continue;
        m->entry.own_activity = *m->entry.saved_activity;
        m->entry.saved_activity = &m->entry.own_activity;
        record_settle(m);
    }
}

void slot_release_used(handle_record *r) {
    for (handle_record *m = r->tied[REL_SLOT], *next; m != nullptr; m = next) {
        next = m->ties[REL_SLOT].next;
        if (!m->going) slot_give_back(&m->entry);
    }
}

// Unties r from everything and takes it out of the index; the record stays.
void record_detach(handle_record *r) {
    for (int rel = 0; rel < REL_COUNT; rel++) {
        tie_to(r, static_cast<relation>(rel), nullptr);
        // Whatever is still tied to r lies below it and goes with it, or is a
        // caller's entry left below an unlinked one; either way it must not
        // reach r's released record through the ties.
        while (r->tied[rel] != nullptr) tie_to(r->tied[rel], static_cast<relation>(rel), nullptr);
    }
    if (r->judged) judged_entries--;
    r->judged = false;
    metrics_handle_kind(r->counted_kind, 0);
    r->counted_kind = 0;
    pending_drop(r);
    index_erase(r);
}

// Takes the entry off the list and releases the record; nothing else. An
// empty table forgets its idle bound, since no environment is left to judge.
void list_remove(handle_record *r) {
    handle_entry *e = &r->entry;
    if (e->next != nullptr) e->next->prev_link = e->prev_link;
    *e->prev_link = e->next;
    __os_free(r, sizeof(handle_record));
    if (handle_list == nullptr) idle_next = -1;
}

// ---- Sweep -----------------------------------------------------------------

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

// Counts an entry that the sweep is about to end and logs it as an event.
void sweep_note(const handle_entry *e, time_t now) {
    static const char *const kKindNames[4] = {"cursor", "db", "env", "txn"};
    int kind = metrics_kind_index(e->kind);
    if (kind < 0) return;
    metrics.reclaimed[kind]++;
    if (events_file == nullptr) return;
    const void *env = e->env_entry != nullptr ? e->env_entry->handle : nullptr;
    event_reclaimed(kKindNames[kind], e->id, env, static_cast<long>(now - *e->activity));
}

const sweep_rule *sweep_rule_for(uint32_t kind, int pass) {
    for (const sweep_rule &r : kSweepRules)
        if (r.kind == kind && r.pass == pass) return &r;
    return nullptr;
}

// One pass over the list. Live cursors and transactions move next_sweep to
// the earliest deadline seen, live environments idle_next. A removal takes
// only entries newer than the one removed, so the walk goes on from the older
// neighbour taken ahead of it; entries already judged live stay live, since
// ending an entry only stamps others or hands them a slot holding the same
// time. Should that neighbour be gone all the same, the walk restarts at the
// head.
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
            sweep_note(e, now);
            int32_t next_id = next != nullptr ? next->id : 0;
            rule->end(e);
            e = next != nullptr && index_find(next_id) == record_of(next) ? next : handle_list;
            continue;
        }
        if (pass == 1 && (next_sweep == -1 || (next_sweep > 0 && deadline < next_sweep)))
            next_sweep = deadline;
        if (pass == 2 && (idle_next == -1 || deadline < idle_next)) idle_next = deadline;
        e = next;
    }
}

// Whether a sweep without force may return without walking: the earliest
// known cursor or transaction deadline lies ahead, or none is known and no
// cursor or transaction is live; and no environment can have idled out.
bool sweep_can_wait(time_t now) {
    bool ahead = next_sweep > 0 && now < next_sweep;
    bool none = next_sweep <= 0 && judged_entries == 0;
    return (ahead || none) && (idle_next == -1 || now <= idle_next);
}

}  // namespace

handle_entry *handle_new(int *status) {
    handle_record *r = nullptr;
    int ret = __os_malloc(nullptr, sizeof(handle_record), nullptr, &r);
    if (ret != 0) {
        *status = ret;
        return nullptr;
    }
    time_t now = server_clock(nullptr);
    int64_t id = static_cast<int32_t>(now);
    if (now != -1 && handle_list != nullptr && handle_list->id >= id)
        id = int64_t{handle_list->id} + 1;
    // A run never goes below what an earlier run on these homes reserved.
    if (id < ids_floor) id = ids_floor;
    // A head at INT32_MAX leaves no greater ID; failing beats wrapping to a
    // negative ID that would break the order of the list.
    ret = now == -1 || id > INT32_MAX ? -1 : index_reserve();
    if (ret == 0) ret = ids_reserve(id);
    if (ret != 0) {
        __os_free(r, sizeof(handle_record));
        *status = ret;
        return nullptr;
    }
    // The creating handler fills handle, timeout, kind, parent and env_entry;
    // zeroing them keeps an incomplete entry from holding garbage links.
    memset(r, 0, sizeof(handle_record));
    handle_entry *e = &r->entry;
    e->id = static_cast<int32_t>(id);
    e->own_activity = now;
    e->activity = &e->own_activity;
    e->idle_timeout = static_cast<uint32_t>(idletimeout);
    e->next = handle_list;
    if (handle_list != nullptr) handle_list->prev_link = &e->next;
    handle_list = e;
    e->prev_link = &handle_list;
    r->owner = call_ctx().owner;
    r->conn = call_ctx().conn;
    r->home = -1;
    r->created = now;
    index_place(ids.slots, ids.bits, r);
    ids.count++;
    pending_add(r);
    access_note_made(e->id);
    return e;
}

handle_entry *handle_find(int32_t id) {
    handle_record *r = index_find(id);
    if (r == nullptr) return nullptr;
    pending_add(r);
    return &r->entry;
}

namespace {

// The live entry of id and base kind, whoever made it.
handle_record *record_of_kind(int32_t id, uint32_t kind) {
    handle_record *r = index_find(id);
    if (r == nullptr || kind == 0 ||
        (r->entry.kind & ~(KIND_JOIN_MEMBER | KIND_JOIN_CURSOR)) != kind)
        return nullptr;
    return r;
}

}  // namespace

handle_entry *handle_get(int32_t id, uint32_t kind) {
    handle_record *r = record_of_kind(id, kind);
    // Another caller's handle answers as if it did not exist.
    if (r == nullptr || !access_owner_is_caller(&r->owner)) return nullptr;
    pending_add(r);
    r->conn = call_ctx().conn;
    return &r->entry;
}

void handle_set_home(handle_entry *env, int home) {
    record_of(env)->home = home;
}

int handle_home(const handle_entry *entry) {
    const handle_entry *env = entry->env_entry;
    return env == nullptr ? -1 : record_of(const_cast<handle_entry *>(env))->home;
}

bool handle_made_over(int32_t id, uint64_t conn) {
    handle_record *r = index_find(id);
    return r != nullptr && r->conn == conn;
}

void handle_end_left(const int32_t *ids, size_t n, uint64_t conn) {
    for (size_t i = 0; i < n; i++) {
        handle_record *r = index_find(ids[i]);
        if (r == nullptr || r->conn != conn) continue;
        pending_add(r);
        const sweep_rule *rule = sweep_rule_for(r->entry.kind, 1);
        if (rule != nullptr) rule->end(&r->entry);
    }
}

void handle_each(uint32_t kind, void (*fn)(const handle_view *view, void *arg), void *arg) {
    for (handle_entry *e = handle_list; e != nullptr; e = e->next) {
        if ((e->kind & ~(KIND_JOIN_MEMBER | KIND_JOIN_CURSOR)) != kind) continue;
        const handle_record *r = record_of(e);
        handle_view v = {e->id,          e->kind,    e->parent != nullptr ? e->parent->id : 0,
                         handle_home(e), r->created, *e->activity,
                         r->conn,        &r->owner};
        fn(&v, arg);
    }
}

int handle_end(int32_t id, uint32_t kind) {
    handle_record *r = record_of_kind(id, kind);
    const sweep_rule *rule = r != nullptr ? sweep_rule_for(r->entry.kind, 1) : nullptr;
    if (rule == nullptr) return DB_SRV_BAD_ID;
    pending_add(r);
    rule->end(&r->entry);
    return 0;
}

void handle_touch(handle_entry *entry) {
    if (entry == nullptr) return;
    time_t now = server_clock(nullptr);
    if (now == -1) return;
    *entry->activity = now;
    if (entry->env_entry == nullptr) return;
    *entry->env_entry->activity = now;
    if (idle_next != -1) idle_lower(entry->env_entry);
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
    pending_settle();
    handle_record *r = record_of(entry);
    slot_release_saved(r);
    slot_release_used(r);
    record_detach(r);
    list_remove(r);
}

// Everything below an entry, at any depth, is found through the parent ties
// (and, for an environment, everything that lives in it through the
// environment ties), breadth first along a list threaded through the records
// themselves: no recursion, however deep a client nests its transactions,
// and no allocation. The found entries' sharers are handed slots of their
// own first, and records go only once every tie is undone.
void handle_clear_children(handle_entry *entry) {
    if (entry == nullptr) return;
    pending_settle();
    handle_record *top = record_of(entry);
    handle_record *first = nullptr;
    handle_record **tail = &first;
    top->going = true;
    for (handle_record *x = top; x != nullptr; x = x == top ? first : x->going_next) {
        for (relation rel : {REL_PARENT, REL_ENV}) {
            for (handle_record *c = x->tied[rel]; c != nullptr; c = c->ties[rel].next) {
                if (c->going) continue;
                c->going = true;
                c->going_next = nullptr;
                *tail = c;
                tail = &c->going_next;
            }
        }
    }
    top->going = false;
    for (handle_record *g = first; g != nullptr; g = g->going_next) slot_release_saved(g);
    for (handle_record *g = first; g != nullptr; g = g->going_next) slot_release_used(g);
    for (handle_record *g = first; g != nullptr; g = g->going_next) record_detach(g);
    for (handle_record *g = first, *next; g != nullptr; g = next) {
        next = g->going_next;
        list_remove(g);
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
        pending_settle();
        handle_record *r = record_of(entry);
        for (handle_record *m = r->tied[REL_SLOT], *next; m != nullptr; m = next) {
            next = m->ties[REL_SLOT].next;
            if ((m->entry.kind & KIND_JOIN_MEMBER) == 0) continue;
            slot_give_back(&m->entry);
            handle_touch(&m->entry);
        }
    }
    handle_unlink(entry);
    return ret;
}

int handle_close_env(int32_t id, uint32_t flags) {
    handle_record *r = record_of_kind(id, KIND_ENV);
    if (r == nullptr) return DB_SRV_BAD_ID;
    pending_add(r);
    handle_entry *e = &r->entry;
    int ret = vdb_env_close(static_cast<vdb_env *>(e->handle), flags);
    handle_delete(e);
    return ret;
}

// The call that ends here changed only the entries on the pending list; once
// they are settled, the list starts empty for the next call.
void handle_sweep(int force) {
    pending_settle();
    while (pending_list != nullptr) pending_drop(pending_list);
    time_t now = server_clock(nullptr);
    if (now == -1) return;
    if (force == 0 && sweep_can_wait(now)) return;
    next_sweep = -1;
    idle_next = -1;
    sweep_pass(1, now, force);
    sweep_pass(2, now, force);
}
