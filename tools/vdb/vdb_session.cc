// The session's handles, made on first need, and the checks that say in
// words what a call would refuse; the commands on whole databases (subdbs,
// stat, rm, rename, truncate) and the shell's transaction. The record
// commands are in vdb_records.cc, dump and load in vdb_dump.cc.
#include "vdb_session.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "etcd/vdb_etcd.h"
#include "vdb.h"
#include "vdb_route.h"
#include "vdb_text.h"

namespace vdb_tool {

namespace {

// begin and load need transactions, and the lock, log and memory pool subsystems are opened with
// them. VDB_CREATE lets the first use of a home make its environment.
const uint32_t kEnvOpenFlags =
    VDB_CREATE | VDB_INIT_LOCK | VDB_INIT_LOG | VDB_INIT_MPOOL | VDB_INIT_TXN;

// The setters, by the name that --set and a dump header give them.
struct setter_row {
    const char *name;
    int (vdb::Db::*set)(uint32_t);
};
// The names must cover those that is_setting_name accepts: open_target passes over a name that has
// no row here without an error.
const setter_row kSetters[] = {
    {"bt_maxkey", &vdb::Db::bt_maxkey},   {"bt_minkey", &vdb::Db::bt_minkey},
    {"extentsize", &vdb::Db::extentsize}, {"h_ffactor", &vdb::Db::h_ffactor},
    {"h_nelem", &vdb::Db::h_nelem},       {"lorder", &vdb::Db::lorder},
    {"pagesize", &vdb::Db::pagesize},     {"re_delim", &vdb::Db::re_delim},
    {"re_len", &vdb::Db::re_len},         {"re_pad", &vdb::Db::re_pad},
};

}  // namespace

std::string status_text(int status, const vdb::Connection &conn) {
    switch (status) {
        case DB_SRV_BAD_ID:
            return "DB_SRV_BAD_ID: the server holds no such handle (ended or timed out)";
        case DB_SRV_BAD_HOME:
            return "DB_SRV_BAD_HOME: no home of that name is registered";
        case VDB_LOCK_DEADLOCK:
        case VDB_LOCK_NOTGRANTED:
            return std::string(status == VDB_LOCK_DEADLOCK ? "VDB_LOCK_DEADLOCK"
                                                           : "VDB_LOCK_NOTGRANTED") +
                   ": another transaction holds the record; try again (--retry N retries get, put, "
                   "del, scan, dump and a load's batch)";
        case VDB_CLIENT_RPC_ERROR: {
            std::string text = conn.last_error();
            while (!text.empty() && (text[0] == ':' || text[0] == ' ')) text.erase(0, 1);
            while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
            return text.empty() ? "the call did not complete" : text;
        }
        default:
            return db_strerror(status);
    }
}

int usage_error(const std::string &what, const std::string &text) {
    fprintf(stderr, "vdb: %s: %s\n", what.c_str(), text.c_str());
    return kUsage;
}

Session::Session(const Options &options)
    : opt_(options),
      progress_tty_(!options.quiet && isatty(STDERR_FILENO) ? stderr : nullptr),
      stdout_tty_(isatty(STDOUT_FILENO)) {}

int Session::fail(const std::string &command, int status, const std::string &context) {
    // Escaped, since a file name may hold a line end: the report stays one line.
    std::string where = context.empty() ? "" : " (" + escape(context) + ")";
    // A conflict dooms the shell's transaction: no retry helps inside it.
    if ((status == VDB_LOCK_DEADLOCK || status == VDB_LOCK_NOTGRANTED) && in_txn())
        where += " (in the open transaction: abort it, then begin again)";
    std::string text = status_text(status, conn_);
    if (status == VDB_CLIENT_RPC_ERROR && conn_.last_stat() == RPC_TIMEDOUT)
        text = "the server did not answer within " + seconds(opt_.timeout_ms) +
               " (--timeout SECONDS or VDB_TIMEOUT waits longer)";
    if (status == EACCES && !opt_.file.empty()) text = refusal_text();
    fprintf(stderr, "vdb: %s: %d: %s%s\n", command.c_str(), status, text.c_str(), where.c_str());
    last_status_ = status;
    return kFailed;
}

std::string Session::refusal_text() {
    // A file of sub-databases opened without a name refuses writes too.
    if (opt_.subdb.empty() && db_.held()) {
        int probe = probe_subdb();
        if (probe == 0 || probe == ENOENT)
            return escape(opt_.file) + " holds sub-databases: name one (subdbs lists them)";
    }
    return "this home is read-only for this client (the server's access rules)";
}

int Session::first_call_failed(const std::string &what) {
    // A server whose rules name no client address, or that has no
    // connection left, closes the connection at accept.
    clnt_stat stat = conn_.last_stat();
    if (stat != RPC_CANTRECV && stat != RPC_CANTSEND) return fail(what, VDB_CLIENT_RPC_ERROR);
    return explain(what, VDB_CLIENT_RPC_ERROR,
                   "the server at " + escape(opt_.host) +
                       " closed the connection at once: its access rules do not name this "
                       "client, or it is out of connections");
}

std::string seconds(unsigned ms) {
    char text[32];
    snprintf(text, sizeof text, "%g s", ms / 1000.0);
    return text;
}

int Session::no_file(const std::string &what) const {
    return usage_error(what, shell_ ? "no database is open; use FILE [SUBDB] opens one"
                                    : "no database file given");
}

int Session::explain(const std::string &what, int status, const std::string &text) {
    last_status_ = status;
    fprintf(stderr, "vdb: %s: %d: %s\n", what.c_str(), status, text.c_str());
    return kFailed;
}

int Session::need_conn(const std::string &what) {
    if (conn_.connected()) return kOk;
    if (!opt_.etcd.empty()) {
        std::string error;
        int status = vdb::open_home(&conn_, vdb::etcd_split_urls(opt_.etcd), opt_.home, &error,
                                    nullptr, opt_.timeout_ms);
        if (status != 0) return fail(what, status, error);
        connected_once_ = true;
        return kOk;
    }
    if (opt_.host.find(',') != std::string::npos) {
        // The members of a replicated group: the one that serves the home.
        int status = vdb::transport_connect_serving(&conn_, opt_.host, opt_.home, opt_.transport,
                                                    opt_.timeout_ms);
        if (status == 0) {
            connected_once_ = true;
            return kOk;
        }
        if (status == DB_SRV_BAD_HOME)
            return explain(what, status,
                           "no server of " + escape(opt_.host) + " serves home " + opt_.home +
                               " (a replicated group between two leaders: try again)");
    } else if (vdb::transport_connect(&conn_, opt_.host, opt_.transport, opt_.timeout_ms) == 0) {
        connected_once_ = true;
        return kOk;
    }
    std::string host = escape(opt_.host), why;
    switch (conn_.last_stat()) {
        case RPC_PROGNOTREGISTERED:
            why = "program 351457 version 1 is not registered with the port mapper there";
            break;
        case RPC_UNKNOWNHOST:
            why = "the host is unknown";
            break;
        default:
            why = status_text(VDB_CLIENT_RPC_ERROR, conn_);
            break;
    }
    return explain(what, VDB_CLIENT_RPC_ERROR,
                   "no vdb server answers at " + host + " (" + why +
                       "; start one there, or name another host with -H or VDB_HOST)");
}

int Session::need_env(const std::string &what) {
    if (env_.held()) return kOk;
    int rc = need_conn(what);
    if (rc != kOk) return rc;
    vdb::Env env;
    int status = vdb::Env::create(&conn_, 0, &env);
    if (status == VDB_CLIENT_RPC_ERROR && !answered_) return first_call_failed(what);
    if (status != 0) return fail(what, status, "environment");
    answered_ = true;
    status = env.open(opt_.home, kEnvOpenFlags, 0);
    if (status != 0) return fail(what, status, "home " + opt_.home);
    env_ = std::move(env);
    return kOk;
}

int Session::open_target(const std::string &what, bool create, int type, uint32_t set_flags,
                         const std::vector<Setting> &settings, uint32_t open_flags, vdb::Db *out) {
    if (opt_.file.empty()) return no_file(what);
    int rc = need_env(what);
    if (rc != kOk) return rc;
    vdb::Db db;
    int status = vdb::Db::create(env_, 0, &db);
    if (status != 0) return fail(what, status, "database");
    if (create) {
        if (set_flags != 0 && (status = db.set_flags(set_flags)) != 0)
            return fail(what, status, "flags");
        for (const Setting &s : settings) {
            for (const setter_row &row : kSetters) {
                if (s.first != row.name) continue;
                status = (db.*row.set)(s.second);
                if (status != 0) return fail(what, status, s.first);
            }
        }
        open_flags |= VDB_CREATE;
    }
    status = db.open(opt_.file, opt_.subdb, type, open_flags, 0, &type_, &db_flags_);
    if (status != 0) return fail(what, status, "open " + opt_.file);
    *out = std::move(db);
    re_len_ = -1;
    return kOk;
}

// Splits name at each slash and looks for a component that is exactly two dots: a/../b is refused,
// a..b is not. An empty name passes, so need_db and unopened test for a missing file name
// themselves.
int Session::check_name(const std::string &what, const std::string &name) {
    bool up = false;
    for (size_t at = 0; at <= name.size();) {
        size_t slash = name.find('/', at);
        if (slash == std::string::npos) slash = name.size();
        if (name.compare(at, slash - at, "..") == 0 && slash - at == 2) up = true;
        at = slash + 1;
    }
    if (name.empty() || (name[0] != '/' && !up)) return kOk;
    return explain(what, EINVAL,
                   "\"" + escape(name) +
                       "\": database names are relative to the home, with no leading / and "
                       "no .. component");
}

// Tests made before need_db creates a database, so that a bad combination gets a clear sentence
// instead of a bare status from the server.
int Session::check_settings(const std::string &what, int type, uint32_t flags,
                            const std::vector<Setting> &settings) {
    uint32_t re_len = 0;
    for (const Setting &s : settings) {
        uint32_t v = s.second;
        // v & (v - 1) is 0 for powers of two: 4096 & 4095 is 0, while 5000 & 4999 is not. It is 0
        // for v = 0 as well, which the lower bound refuses.
        if (s.first == "pagesize" && (v < 512 || v > 65536 || (v & (v - 1)) != 0))
            return explain(
                what, EINVAL,
                "the page size must be a power of two in 512..65536, not " + std::to_string(v));
        if (s.first == "bt_minkey" && v < 2)
            return explain(what, EINVAL, "bt_minkey must be at least 2");
        if (s.first == "lorder" && v != 0 && v != 1234 && v != 4321)
            return explain(what, EINVAL, "lorder must be 1234 or 4321 (or 0: this host's)");
        if (s.first == "re_len") re_len = v;
    }
    const char *name = type_name(type);
    if (type == VDB_QUEUE && re_len == 0)
        return explain(what, EINVAL,
                       "a queue's records have one fixed length: create it with --set re_len=N");
    if ((flags & (VDB_DUP | VDB_DUPSORT)) != 0 && type != VDB_BTREE && type != VDB_HASH)
        return explain(what, EINVAL,
                       std::string("duplicates need a btree or hash database, not a ") + name);
    if ((flags & VDB_RECNUM) != 0 && (type != VDB_BTREE || (flags & (VDB_DUP | VDB_DUPSORT))))
        return explain(what, EINVAL, "recnum needs a btree database without duplicates");
    if ((flags & VDB_RENUMBER) != 0 && type != VDB_RECNO)
        return explain(what, EINVAL, std::string("renumber needs a recno database, not a ") + name);
    return kOk;
}

// A database that exists keeps what it was made with, so options that describe a new one must
// either agree with it or be reported. Zero type, zero flags and no settings mean not given and
// skip their tests.
int Session::check_existing(const std::string &what, vdb::Db *db, int type, uint32_t flags) {
    std::string file = escape(opt_.file);
    if (opt_.type != 0 && opt_.type != type)
        return explain(what, EINVAL,
                       file + " is a " + type_name(type) + " database, not a " +
                           type_name(opt_.type) + " (--type names the type of a new database)");
    // The names of the flag words as given and as stored.
    auto names = [](uint32_t word) {
        std::string text;
        for (const std::string &n : flag_names(word)) text += (text.empty() ? "" : ",") + n;
        return text.empty() ? std::string("none") : text;
    };
    if (opt_.flags != 0 && opt_.flags != flags)
        return explain(what, EINVAL,
                       file + " has the flags " + names(flags) + ", not " + names(opt_.flags) +
                           " (--flags sets the flags of a new database)");
    if (opt_.settings.empty()) return kOk;
    std::vector<uint32_t> values;
    int status = db->stat(0, &values);
    if (status != 0) return fail(what, status, "stat " + opt_.file);
    std::vector<Setting> stored = settings_from_stat(type, values);
    for (const Setting &s : opt_.settings) {
        auto it = std::find_if(stored.begin(), stored.end(),
                               [&](const Setting &t) { return t.first == s.first; });
        // settings_from_stat does not yield each setting, extentsize and lorder among those it
        // lacks; such a value cannot be compared, so it is refused even if it happens to agree.
        if (it == stored.end())
            return explain(what, EINVAL,
                           file + " exists: --set " + s.first +
                               " applies to a new database, and the stored value is not shown");
        if (it->second != s.second)
            return explain(what, EINVAL,
                           file + " has " + s.first + "=" + std::to_string(it->second) + ", not " +
                               std::to_string(s.second) + " (--set applies to a new database)");
    }
    return kOk;
}

int Session::need_db(const std::string &what) {
    if (db_.held()) return kOk;
    if (opt_.file.empty()) return no_file(what);
    int rc = check_name(what, opt_.file);
    if (rc == kOk) rc = need_env(what);
    if (rc != kOk) return rc;
    // The database as it is first; made only when it is not there.
    vdb::Db db;
    int type = 0;
    uint32_t flags = 0;
    int status = vdb::Db::create(env_, 0, &db);
    if (status != 0) return fail(what, status, "database");
    status = db.open(opt_.file, opt_.subdb, VDB_UNKNOWN, 0, 0, &type, &flags);
    if (status == 0) {
        rc = check_existing(what, &db, type, flags);
        if (rc != kOk) return rc;
        db_ = std::move(db);
        type_ = type;
        db_flags_ = flags;
        re_len_ = -1;
        return kOk;
    }
    db.close();
    if (status == EINVAL && !opt_.subdb.empty() && probe_subdb() == EINVAL)
        return explain(what, EINVAL,
                       escape(opt_.file) + " holds one database, not sub-databases (drop " +
                           escape(opt_.subdb) + ")");
    if (status == ENOENT && !opt_.create)
        return fail(what, status, "open " + opt_.file + "; --create makes it");
    if (status != ENOENT) return fail(what, status, "open " + opt_.file);
    int new_type = opt_.type != 0 ? opt_.type : VDB_BTREE;
    rc = check_settings(what, new_type, opt_.flags, opt_.settings);
    if (rc != kOk) return rc;
    return open_target(what, true, new_type, opt_.flags, opt_.settings, 0, &db_);
}

// Needs type_, so need_db comes first. For recno and queue the decimal text becomes the 4-byte key
// that the library takes; for the other types the argument's bytes are the key.
int Session::make_key(const std::string &what, const std::string &arg, std::string *key) {
    if (!type_has_recnos(type_)) {
        *key = arg;
        return kOk;
    }
    uint32_t recno;
    if (!parse_recno(arg, &recno))
        return usage_error(
            what, "a " + std::string(type_name(type_)) +
                      " database takes record numbers 1..4294967295 as keys, not \"" + escape(arg) +
                      "\"");
    *key = recno_key(recno);
    return kOk;
}

// Record numbers print in decimal and other keys escaped, so a line end in a key cannot break
// scan's lines.
std::string Session::show_key(const std::string &key) const {
    uint32_t recno;
    if (type_has_recnos(type_) && recno_from_key(key, &recno)) return std::to_string(recno);
    return escape(key);
}

// Record numbers are compared as numbers and not by their four bytes, whose order need not agree.
// Other keys compare as unsigned bytes, a shorter key ahead of a longer one that it begins.
bool Session::key_after(const std::string &a, const std::string &b) const {
    uint32_t ra, rb;
    if (type_has_recnos(type_) && recno_from_key(a, &ra) && recno_from_key(b, &rb)) return ra > rb;
    return a.compare(b) > 0;
}

// Callers read EINVAL as a plain database, and 0 or ENOENT as a file of sub-databases.
int Session::probe_subdb() {
    // A file that holds one plain database opens as a file of sub-databases
    // does, without a sub-database name; asking it for one tells the two
    // apart.
    vdb::Db probe;
    int status = vdb::Db::create(env_, 0, &probe);
    if (status == 0) status = probe.open(opt_.file, "\x01vdb-probe", VDB_UNKNOWN, 0, 0);
    return status;
}

int Session::refuse_listing(const std::string &what) {
    // Without a name, a file of sub-databases opens as the list of their
    // names, whose data are the library's own: a dump of it would load as a
    // plain database that holds none of theirs.
    int probe = opt_.subdb.empty() ? probe_subdb() : EINVAL;
    if (probe != 0 && probe != ENOENT) return kOk;
    fprintf(stderr, "vdb: %s: %s holds sub-databases; %s each by name (subdbs lists them)\n",
            what.c_str(), escape(opt_.file).c_str(), what.c_str());
    return kFailed;
}

int Session::subdbs() {
    vdb::Db listing;
    int rc = open_target("subdbs", false, VDB_UNKNOWN, 0, {}, VDB_RDONLY, &listing);
    if (rc != kOk) return rc;
    if (probe_subdb() == EINVAL) {
        fprintf(stderr, "vdb: subdbs: %s holds one database, not sub-databases\n",
                opt_.file.c_str());
        return kFailed;
    }
    vdb::Cursor cursor;
    int status = listing.cursor(nullptr, 0, &cursor);
    std::string name;
    for (uint32_t op = VDB_FIRST; status == 0; op = VDB_NEXT) {
        status = cursor.get("", "", op, &name, nullptr);
        if (status == 0) printf("%s\n", escape(name).c_str());
    }
    return status == VDB_NOTFOUND ? flush_stdout("subdbs") : fail("subdbs", status);
}

int Session::stat(bool as_json) {
    int rc = need_db("stat");
    if (rc != kOk) return rc;
    std::vector<uint32_t> values;
    int status = db_.stat(0, &values);
    if (status != 0) return fail("stat", status);
    const std::vector<const char *> &names = stat_names(type_);
    if (as_json) {
        nlohmann::ordered_json j;
        j["type"] = type_name(type_);
        for (size_t i = 0; i < names.size() && i < values.size(); i++) j[names[i]] = values[i];
        printf("%s\n", j.dump().c_str());
        return kOk;
    }
    printf("%-12s %s\n", "type", type_name(type_));
    for (size_t i = 0; i < names.size() && i < values.size(); i++)
        printf("%-12s %u\n", names[i], values[i]);
    return flush_stdout("stat");
}

int Session::unopened(const std::string &what, vdb::Db *db) {
    if (opt_.file.empty()) return no_file(what);
    int rc = check_name(what, opt_.file);
    if (rc == kOk) rc = need_env(what);
    if (rc != kOk) return rc;
    // The session's own handle would keep the database busy.
    if (db_.held()) db_.close();
    int status = vdb::Db::create(env_, 0, db);
    return status == 0 ? kOk : fail(what, status, "database");
}

int Session::remove() {
    vdb::Db db;
    int rc = unopened("rm", &db);
    if (rc != kOk) return rc;
    int status = db.remove(opt_.file, opt_.subdb, 0);
    if (status == EBUSY)
        return explain("rm", status,
                       escape(opt_.file) + " is open in another handle; close it first");
    if (status != 0) return fail("rm", status, "remove " + opt_.file);
    // The shell's later commands on the old name do not make it again.
    opt_.create = false;
    return kOk;
}

int Session::rename(const std::string &new_name) {
    vdb::Db db;
    int rc = unopened("rename", &db);
    // The new name is a file's, or the sub-database's when one is named.
    if (rc == kOk && opt_.subdb.empty()) rc = check_name("rename", new_name);
    if (rc != kOk) return rc;
    int status = db.rename(opt_.file, opt_.subdb, new_name, 0);
    if (status == EEXIST)
        return explain("rename", status, "\"" + escape(new_name) + "\" exists already");
    if (status == EBUSY)
        return explain("rename", status,
                       escape(opt_.file) + " is open in another handle; close it first");
    if (status != 0) return fail("rename", status, "rename " + opt_.file);
    opt_.create = false;
    return kOk;
}

// Empties the database by reopening it with VDB_TRUNCATE. need_db comes first for the type,
// refuse_listing keeps a list of sub-databases from being emptied, and the handle is closed so
// that the reopening finds the database free. If the reopening fails, db_ is empty and the next
// need_db opens the database again.
int Session::truncate() {
    if (in_txn())
        return usage_error("truncate",
                           "truncate empties the database outside any transaction; "
                           "commit or abort first");
    int rc = need_db("truncate");
    if (rc != kOk) return rc;
    rc = refuse_listing("truncate");
    if (rc != kOk) return rc;
    int type = type_;
    db_.close();
    return open_target("truncate", false, type, 0, {}, VDB_TRUNCATE, &db_);
}

int Session::begin() {
    if (in_txn()) return usage_error("begin", "a transaction is open already");
    int rc = need_env("begin");
    if (rc != kOk) return rc;
    int status = vdb::Txn::begin(env_, nullptr, 0, &txn_);
    if (status != 0) return fail("begin", status);
    txn_failure_.clear();
    return kOk;
}

int Session::commit() {
    if (!in_txn()) return usage_error("commit", "no transaction is open");
    if (txn_failed()) {
        std::string failure = txn_failure_;
        int status = txn_.abort();
        txn_failure_.clear();
        fprintf(stderr,
                "vdb: commit: the transaction failed at \"%s\"; it was aborted%s, and nothing "
                "of it is committed\n",
                failure.c_str(), status == 0 ? "" : " (the server ends it)");
        return kFailed;
    }
    int status = txn_.commit(0);
    return status == 0 ? kOk : fail("commit", status);
}

int Session::abort() {
    if (!in_txn()) return usage_error("abort", "no transaction is open");
    txn_failure_.clear();
    int status = txn_.abort();
    return status == 0 ? kOk : fail("abort", status);
}

int Session::use(const std::string &file, const std::string &subdb) {
    if (in_txn())
        return usage_error("use",
                           "the database changes outside any transaction; commit or "
                           "abort first");
    std::string old_file = opt_.file, old_subdb = opt_.subdb;
    if (db_.held()) db_.close();
    opt_.file = file;
    opt_.subdb = subdb;
    int rc = need_db("use");
    if (rc == kOk) return kOk;
    if (db_.held()) db_.close();
    opt_.file = old_file;
    opt_.subdb = old_subdb;
    return rc;
}

int Session::set(const std::string &name, const std::string &value) {
    if (name != "bail")
        return usage_error("set", "\"" + escape(name) + "\" is not a setting (bail)");
    if (value != "on" && value != "off")
        return usage_error("set", "bail is on or off, not \"" + escape(value) + "\"");
    opt_.bail = value == "on";
    return kOk;
}

void Session::txn_fail(const std::string &command) {
    if (in_txn() && txn_failure_.empty()) txn_failure_ = command.empty() ? "?" : command;
}

int Session::txn_end(const std::string &why) {
    if (!in_txn()) return kOk;
    txn_failure_.clear();
    // The server keeps the transaction when the connection breaks: a new
    // connection reaches it by its ID, so that its records do not stay
    // locked until the server's timeout.
    if (connection_lost()) conn_.reconnect();
    int status = txn_.abort();
    if (status == 0)
        fprintf(stderr, "vdb: shell: the open transaction was aborted %s\n", why.c_str());
    else if (status == DB_SRV_BAD_ID)
        fprintf(stderr,
                "vdb: shell: the open transaction is gone %s (the server restarted or timed it "
                "out); nothing of it was committed\n",
                why.c_str());
    else
        fprintf(stderr,
                "vdb: shell: the open transaction could not be aborted %s (%d: %s); the server "
                "aborts it at its timeout\n",
                why.c_str(), status, status_text(status, conn_).c_str());
    return kFailed;
}

std::string Session::prompt() const {
    std::string p = "vdb";
    if (!opt_.file.empty()) p += " " + escape(opt_.file);
    if (!opt_.subdb.empty()) p += "/" + escape(opt_.subdb);
    if (in_txn()) p += txn_failure_.empty() ? "*" : "!";
    return p + "> ";
}

}  // namespace vdb_tool
