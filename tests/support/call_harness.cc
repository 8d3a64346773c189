// The in-process call road (see call_harness.h): decode, stub, encode,
// release, sweep; the session's handle list and the database names it used;
// the table checker.
#include "call_harness.h"

#include <rpc/rpc.h>
#include <stdlib.h>
#include <string.h>
#include <errno.h>
#include <ftw.h>
#include <sys/stat.h>

#include <set>
#include <unordered_set>

#include "db_server_table.h"
#include "server/db_server_util.h"
#include "vdb.h"

namespace vdb_test {

namespace {

time_t clock_now = kHarnessEpoch;
vdb_env *keeper = nullptr;
std::string home_path;
std::vector<int32_t> session_ids;
std::set<std::string> session_names;
unsigned sessions_on_store = 0;

// Each removed database leaves a range deletion that later reads step over
// until the engine flushes, so the store is made anew from time to time; it is
// cheap only when rare (the engine's open costs milliseconds).
constexpr unsigned kSessionsPerStore = 1000;

time_t harness_clock(time_t *out) {
    if (out != nullptr) *out = clock_now;
    return clock_now;
}

constexpr uint32_t kVdbEnvFlags =
    VDB_CREATE | VDB_INIT_LOCK | VDB_INIT_LOG | VDB_INIT_MPOOL | VDB_INIT_TXN;

uint32_t load_be(const unsigned char *p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

void store_be(unsigned char *p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// Replaces every aligned word that names a session handle by that handle's
// ID: big-endian for the record's ints, host order for the IDs inside a
// join list's entries.
void refs_resolve(unsigned char *bytes, size_t len) {
    for (size_t at = 0; at + 4 <= len; at += 4) {
        unsigned char *p = bytes + at;
        uint32_t host;
        memcpy(&host, p, 4);
        uint32_t be = load_be(p);
        if ((be & 0xffffff00u) == harness_ref(0) && (be & 0xffu) < session_ids.size()) {
            store_be(p, static_cast<uint32_t>(session_ids[be & 0xffu]));
        } else if ((host & 0xffffff00u) == harness_ref(0) && (host & 0xffu) < session_ids.size()) {
            int32_t id = session_ids[host & 0xffu];
            memcpy(p, &id, 4);
        }
    }
}

// The database files a call may leave in the home, so that the session's
// end can remove them.
void names_note(unsigned proc, const db_server_args &args) {
    auto note = [](const char *name) {
        if (name != nullptr && name[0] != '\0') session_names.insert(name);
    };
    if (proc == DBPROC_DB_OPEN) note(args.db_open.name);
    if (proc == DBPROC_DB_RENAME) {
        note(args.db_rename.name);
        note(args.db_rename.newname);
    }
}

// Entries newer than the newest one known ahead of the call are the call's.
void ids_note(int32_t newest_before) {
    std::vector<int32_t> made;
    for (handle_entry *e = handle_list; e != nullptr && e->id > newest_before; e = e->next)
        made.push_back(e->id);
    session_ids.insert(session_ids.end(), made.rbegin(), made.rend());
}

// An XDR routine called with its real two-argument type rather than
// through the variadic xdrproc_t.
bool xdr_run(xdrproc_t routine, XDR *xdrs, void *record) {
    return reinterpret_cast<bool_t (*)(XDR *, void *)>(routine)(xdrs, record) != 0;
}

int keeper_open() {
    int ret = db_env_create(&keeper, 0);
    if (ret == 0) ret = vdb_env_open(keeper, home_path.c_str(), kVdbEnvFlags, 0);
    return ret;
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    return remove(path);
}

// Closes the harness's environment and the home's engine, empties the home
// and opens it again on a fresh store. EBUSY when a library environment
// handle outside the table still holds the home: one that a call lost.
int store_renew() {
    vdb_env_close(keeper, 0);
    keeper = nullptr;
    vdb_engine_close_idle();
    vdb_env *probe = nullptr;
    int ret = db_env_create(&probe, 0);
    if (ret == 0) ret = vdb_env_remove(probe, home_path.c_str(), 0);
    if (ret != 0) return ret;
    nftw(home_path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    if (mkdir(home_path.c_str(), 0700) != 0) return errno;
    return keeper_open();
}

std::string base_path;

// At exit the harness's directory goes, so that runs leave nothing in the
// temporary file system. The engine is not closed here: the library's own
// statics may already be gone.
void harness_cleanup() {
    nftw(base_path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace

std::string harness_init(const char *dir) {
    if (dir == nullptr) dir = getenv("TMPDIR");
    if (dir == nullptr || dir[0] == '\0') dir = "/tmp";
    std::string base = std::string(dir) + "/vdb-harness-XXXXXX";
    std::vector<char> templ(base.begin(), base.end());
    templ.push_back('\0');
    if (mkdtemp(templ.data()) == nullptr)
        return "cannot make a directory under " + std::string(dir);
    base_path = templ.data();
    atexit(harness_cleanup);
    home_path = base_path + "/" + kHarnessHome;
    if (mkdir(home_path.c_str(), 0700) != 0) return "cannot make " + home_path;
    // home_add keeps pointers into its argument for the life of the process.
    char *arg = strdup(home_path.c_str());
    if (home_add(arg) != 0) return "cannot register " + home_path;
    def_timeout = 300;
    maxtimeout = 1200;
    idletimeout = 3600;
    server_clock = harness_clock;
    clock_now = kHarnessEpoch;
    int ret = keeper_open();
    if (ret != 0) return "cannot open " + home_path + ": " + db_strerror(ret);
    return "";
}

time_t harness_now() {
    return clock_now;
}

void harness_advance(uint32_t seconds) {
    clock_now += seconds;
}

harness_result harness_call(unsigned proc, const void *args, size_t len, std::string *reply) {
    harness_result result;
    if (proc == 0 || proc > DB_SERVER_MAXPROC || db_server_procs[proc].stub == nullptr)
        return result;
    result.served = true;
    const db_server_proc &row = db_server_procs[proc];
    std::vector<unsigned char> bytes(static_cast<const unsigned char *>(args),
                                     static_cast<const unsigned char *>(args) + len);
    refs_resolve(bytes.data(), bytes.size());

    db_server_args decoded;
    memset(&decoded, 0, sizeof(decoded));
    char *storage = reinterpret_cast<char *>(&decoded);
    XDR xdrs;
    xdrmem_create(&xdrs, reinterpret_cast<char *>(bytes.data()), static_cast<u_int>(bytes.size()),
                  XDR_DECODE);
    result.decoded = xdr_run(row.arg_routine, &xdrs, storage);
    xdr_destroy(&xdrs);
    if (!result.decoded) {
        // The storage is zeroed ahead of it, so a decode that failed part way frees cleanly.
        xdr_free(row.arg_routine, storage);
        return result;
    }
    names_note(proc, decoded);
    int32_t newest_before = handle_list != nullptr ? handle_list->id : INT32_MIN;

    struct svc_req req;
    memset(&req, 0, sizeof(req));
    req.rq_prog = DB_SERVERPROG;
    req.rq_vers = DB_SERVERVERS;
    req.rq_proc = proc;
    void *out = row.stub(storage, &req);
    result.status = *static_cast<int *>(out);

    unsigned long size = xdr_sizeof(row.reply_routine, out);
    std::string encoded(size, '\0');
    xdrmem_create(&xdrs, encoded.data(), static_cast<u_int>(size), XDR_ENCODE);
    result.encoded = xdr_run(row.reply_routine, &xdrs, out);
    xdr_destroy(&xdrs);
    if (reply != nullptr) *reply = encoded;

    xdr_free(row.arg_routine, storage);
    ids_note(newest_before);
    handle_sweep(0);
    return result;
}

std::string harness_resolve(const std::string &args) {
    std::string out = args;
    refs_resolve(reinterpret_cast<unsigned char *>(out.data()), out.size());
    return out;
}

const std::vector<int32_t> &harness_ids() {
    return session_ids;
}

std::string harness_reset() {
    handle_sweep(1);
    std::string left;
    while (handle_list != nullptr) {
        left +=
            " " + std::to_string(handle_list->id) + "/kind " + std::to_string(handle_list->kind);
        handle_unlink(handle_list);
    }
    if (++sessions_on_store == kSessionsPerStore) {
        sessions_on_store = 0;
        int ret = store_renew();
        if (ret != 0)
            left += " (the store could not be made anew: " + std::string(db_strerror(ret)) + ")";
    } else {
        for (const std::string &name : session_names) {
            vdb_db *db = nullptr;
            if (db_create(&db, keeper, 0) == 0) vdb_db_remove(db, name.c_str(), nullptr, 0);
        }
    }
    session_names.clear();
    session_ids.clear();
    clock_now = kHarnessEpoch;
    next_sweep = -1;
    return left.empty() ? "" : "after the forced sweep:" + left;
}

std::string handle_table_check() {
    std::unordered_set<const handle_entry *> live;
    handle_entry **link = &handle_list;
    for (handle_entry *e = handle_list; e != nullptr; e = e->next) {
        if (e->prev_link != link) return "entry " + std::to_string(e->id) + ": wrong back link";
        if (e->next != nullptr && e->next->id >= e->id)
            return "IDs not decreasing at " + std::to_string(e->id);
        live.insert(e);
        link = &e->next;
    }
    auto slot_live = [&](const time_t *slot) {
        const char *owner =
            reinterpret_cast<const char *>(slot) - offsetof(handle_entry, own_activity);
        return live.count(reinterpret_cast<const handle_entry *>(owner)) != 0;
    };
    for (const handle_entry *e : live) {
        std::string name = "entry " + std::to_string(e->id);
        uint32_t k = e->kind;
        if (k != KIND_CURSOR && k != KIND_DB && k != KIND_ENV && k != KIND_TXN &&
            k != (KIND_JOIN_CURSOR | KIND_CURSOR) && k != (KIND_JOIN_MEMBER | KIND_CURSOR))
            return name + ": kind " + std::to_string(k);
        if (e->handle == nullptr) return name + ": no library handle";
        if (e->activity == nullptr || !slot_live(e->activity))
            return name + ": activity slot outside the live entries";
        if (e->saved_activity != nullptr && !slot_live(e->saved_activity))
            return name + ": saved slot outside the live entries";
        if (e->parent != nullptr && (live.count(e->parent) == 0 || e->parent->id >= e->id))
            return name + ": parent not live and older";
        if (e->env_entry == nullptr || live.count(e->env_entry) == 0 ||
            e->env_entry->kind != KIND_ENV)
            return name + ": environment not live";
        if (k == KIND_ENV && (e->env_entry != e || e->parent != nullptr))
            return name + ": environment not its own";
        if ((k & KIND_JOIN_MEMBER) != 0) {
            const char *owner =
                reinterpret_cast<const char *>(e->activity) - offsetof(handle_entry, own_activity);
            const handle_entry *join = reinterpret_cast<const handle_entry *>(owner);
            if (join->kind != (KIND_JOIN_CURSOR | KIND_CURSOR))
                return name + ": lent to no join cursor";
        }
    }
    return "";
}

std::string harness_encode(unsigned proc, const void *msg) {
    if (proc > DB_SERVER_MAXPROC) return "";
    const db_server_proc &row = db_server_procs[proc];
    void *record = const_cast<void *>(msg);
    unsigned long size = xdr_sizeof(row.arg_routine, record);
    std::string bytes(size, '\0');
    XDR xdrs;
    xdrmem_create(&xdrs, bytes.data(), static_cast<u_int>(size), XDR_ENCODE);
    bool ok = xdr_run(row.arg_routine, &xdrs, record);
    xdr_destroy(&xdrs);
    return ok ? bytes : "";
}

}  // namespace vdb_test
