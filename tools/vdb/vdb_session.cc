// The commands of one session, each on the client library's typed handles.
#include "vdb_session.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "etcd/vdb_etcd.h"
#include "vdb.h"
#include "vdb_progress.h"
#include "vdb_route.h"
#include "vdb_text.h"

namespace vdb_tool {

namespace {

const uint32_t kEnvOpenFlags =
    VDB_CREATE | VDB_INIT_LOCK | VDB_INIT_LOG | VDB_INIT_MPOOL | VDB_INIT_TXN;

// The setters, by the name that --set and a dump header give them.
struct setter_row {
    const char *name;
    int (vdb::Db::*set)(uint32_t);
};
const setter_row kSetters[] = {
    {"bt_maxkey", &vdb::Db::bt_maxkey},   {"bt_minkey", &vdb::Db::bt_minkey},
    {"extentsize", &vdb::Db::extentsize}, {"h_ffactor", &vdb::Db::h_ffactor},
    {"h_nelem", &vdb::Db::h_nelem},       {"lorder", &vdb::Db::lorder},
    {"pagesize", &vdb::Db::pagesize},     {"re_delim", &vdb::Db::re_delim},
    {"re_len", &vdb::Db::re_len},         {"re_pad", &vdb::Db::re_pad},
};

// The byte order that is not this host's, as lorder names it.
uint32_t other_lorder() {
    const uint16_t one = 1;
    return *reinterpret_cast<const unsigned char *>(&one) == 1 ? 4321 : 1234;
}

// An output file written under a temporary name and renamed into place only
// when complete, so that a failed dump never leaves a file that looks whole.
class Output {
  public:
    ~Output() {
        if (file_ != nullptr && file_ != stdout) {
            fclose(file_);
            unlink(temp_.c_str());
        }
    }
    // 0 or the errno of the failed open.
    int open(const std::string &path) {
        if (path.empty()) {
            file_ = stdout;
            return 0;
        }
        path_ = path;
        temp_ = path + ".partial";
        file_ = fopen(temp_.c_str(), "w");
        return file_ != nullptr ? 0 : errno;
    }
    FILE *file() const { return file_; }
    // 0 or the errno of the failed write, close or rename.
    int commit() {
        int err = 0;
        if (fflush(file_) != 0 || ferror(file_)) err = errno != 0 ? errno : EIO;
        if (file_ == stdout) return err;
        if (fclose(file_) != 0 && err == 0) err = errno;
        file_ = nullptr;
        if (err == 0 && rename(temp_.c_str(), path_.c_str()) != 0) err = errno;
        if (err != 0) unlink(temp_.c_str());
        return err;
    }

  private:
    FILE *file_ = nullptr;
    std::string path_, temp_;
};

// One line of in without its line end; false at the end of input.
bool read_line(FILE *in, std::string *line) {
    // One thread reads; the buffer grows to the longest line and is kept.
    static char *buf = nullptr;
    static size_t cap = 0;
    ssize_t n = getline(&buf, &cap, in);
    if (n < 0) return false;
    if (n > 0 && buf[n - 1] == '\n') n--;
    if (n > 0 && buf[n - 1] == '\r') n--;
    line->assign(buf, static_cast<size_t>(n));
    return true;
}

// Ctrl-C during a dump or a load: the first one is noted and the command
// stops at the next record, cleaning up; a second one ends the process as
// usual (the first put the default action back).
volatile sig_atomic_t interrupted = 0;

void note_interrupt(int) {
    interrupted = 1;
}

class InterruptGuard {
  public:
    InterruptGuard() {
        interrupted = 0;
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = note_interrupt;
        sa.sa_flags = SA_RESETHAND;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, &old_);
    }
    ~InterruptGuard() { sigaction(SIGINT, &old_, nullptr); }
    InterruptGuard(const InterruptGuard &) = delete;
    InterruptGuard &operator=(const InterruptGuard &) = delete;

  private:
    struct sigaction old_;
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
                   ": another transaction holds the record; try again (--retry N retries)";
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
    fprintf(stderr, "vdb: %s: %d: %s%s\n", command.c_str(), status,
            status_text(status, conn_).c_str(), where.c_str());
    return kFailed;
}

int Session::explain(const std::string &what, int status, const std::string &text) {
    fprintf(stderr, "vdb: %s: %d: %s\n", what.c_str(), status, text.c_str());
    return kFailed;
}

int Session::need_conn(const std::string &what) {
    if (conn_.connected()) return kOk;
    if (!opt_.etcd.empty()) {
        std::string error;
        int status = vdb::open_home(&conn_, vdb::etcd_split_urls(opt_.etcd), opt_.home, &error,
                                    nullptr, opt_.timeout_ms);
        return status == 0 ? kOk : fail(what, status, error);
    }
    if (conn_.connect(opt_.host, opt_.timeout_ms) == 0) return kOk;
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
    if (status != 0) return fail(what, status, "environment");
    status = env.open(opt_.home, kEnvOpenFlags, 0);
    if (status != 0) return fail(what, status, "home " + opt_.home);
    env_ = std::move(env);
    return kOk;
}

int Session::open_target(const std::string &what, bool create, int type, uint32_t set_flags,
                         const std::vector<Setting> &settings, uint32_t open_flags, vdb::Db *out) {
    if (opt_.file.empty()) return usage_error(what, "no database file given");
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

int Session::check_settings(const std::string &what, int type, uint32_t flags,
                            const std::vector<Setting> &settings) {
    uint32_t re_len = 0;
    for (const Setting &s : settings) {
        uint32_t v = s.second;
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
    if (opt_.file.empty()) return usage_error(what, "no database file given");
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

std::string Session::show_key(const std::string &key) const {
    uint32_t recno;
    if (type_has_recnos(type_) && recno_from_key(key, &recno)) return std::to_string(recno);
    return escape(key);
}

bool Session::key_after(const std::string &a, const std::string &b) const {
    uint32_t ra, rb;
    if (type_has_recnos(type_) && recno_from_key(a, &ra) && recno_from_key(b, &rb)) return ra > rb;
    return a.compare(b) > 0;
}

int Session::ping() {
    int rc = need_conn("ping");
    if (rc != kOk) return rc;
    auto start = std::chrono::steady_clock::now();
    clnt_stat stat = conn_.call_null();
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (stat != RPC_SUCCESS) return fail("ping", VDB_CLIENT_RPC_ERROR);
    printf("ping %s: %.3f ms\n", opt_.host.c_str(), ms);
    return kOk;
}

int Session::check_length(const std::string &what, const std::string &data) {
    if (!type_has_recnos(type_)) return kOk;
    if (re_len_ < 0) {
        std::vector<uint32_t> values;
        uint32_t re_len = 0;
        int status = db_.stat(0, &values);
        if (status != 0) return fail(what, status, "stat " + opt_.file);
        stat_value(type_, values, "re_len", &re_len);
        re_len_ = re_len;
    }
    if (re_len_ == 0 || data.size() <= static_cast<uint64_t>(re_len_)) return kOk;
    return explain(what, EINVAL,
                   "the record is " + std::to_string(data.size()) + " bytes; " + escape(opt_.file) +
                       " holds records of at most re_len=" + std::to_string(re_len_) + " bytes");
}

int Session::retried(const std::function<int()> &call) {
    int status;
    for (unsigned tries = 0;; tries++) {
        status = call();
        if ((status != VDB_LOCK_DEADLOCK && status != VDB_LOCK_NOTGRANTED) || in_txn() ||
            tries >= opt_.retry)
            return status;
        // A short back-off that doubles, from 10 ms up to about a second.
        usleep(10000u << std::min(tries, 6u));
    }
}

int Session::get(const std::string &arg, const std::string &out_path) {
    std::string key, data;
    int rc = need_db("get");
    if (rc == kOk) rc = make_key("get", arg, &key);
    if (rc != kOk) return rc;
    int status = retried([&] { return db_.get(txn(), key, "", 0, nullptr, &data); });
    if (status != 0) return fail("get", status);
    if (!out_path.empty()) {
        Output out;
        int err = out.open(out_path);
        if (err == 0 && fwrite(data.data(), 1, data.size(), out.file()) != data.size())
            err = errno != 0 ? errno : EIO;
        if (err == 0) err = out.commit();
        return err == 0 ? kOk : fail("get", err, out_path);
    }
    // Raw bytes only where a program reads them; a terminal gets escapes.
    if (stdout_tty_) data = escape(data);
    fwrite(data.data(), 1, data.size(), stdout);
    fputc('\n', stdout);
    return kOk;
}

int Session::put(const std::string &arg, const std::string &data, bool nooverwrite, bool append) {
    std::string key, new_key;
    int rc = need_db("put");
    if (rc == kOk && !append) rc = make_key("put", arg, &key);
    if (rc != kOk) return rc;
    if (append && !type_has_recnos(type_))
        return explain("put", EINVAL,
                       "--append needs a recno or queue database; " + escape(opt_.file) + " is a " +
                           type_name(type_));
    rc = check_length("put", data);
    if (rc != kOk) return rc;
    uint32_t flags = append ? VDB_APPEND : nooverwrite ? VDB_NOOVERWRITE : 0;
    int status = retried([&] { return db_.put(txn(), key, data, flags, &new_key); });
    if (status != 0) return fail("put", status);
    if (append) printf("%s\n", show_key(new_key).c_str());
    return kOk;
}

int Session::del(const std::string &arg) {
    std::string key;
    int rc = need_db("del");
    if (rc == kOk) rc = make_key("del", arg, &key);
    if (rc != kOk) return rc;
    int status = retried([&] { return db_.del(txn(), key, 0); });
    return status == 0 ? kOk : fail("del", status);
}

int Session::scan(const std::string *from, uint64_t limit, bool reverse) {
    std::string start;
    int rc = need_db("scan");
    if (rc == kOk) rc = refuse_listing("scan");
    if (rc == kOk && from != nullptr) rc = make_key("scan", *from, &start);
    if (rc != kOk) return rc;
    vdb::Cursor cursor;
    int status = db_.cursor(txn(), 0, &cursor);
    if (status != 0) return fail("scan", status);
    std::string key, data;
    if (from == nullptr) {
        status = cursor.get("", "", reverse ? VDB_LAST : VDB_FIRST, &key, &data);
    } else {
        status = cursor.get(start, "", VDB_SET_RANGE, &key, &data);
        // Backwards from a key: the last record at or preceding it. SET_RANGE
        // lands on the first duplicate of an equal key, so the walk steps
        // to the first key after it and back, to begin at its last one.
        if (reverse && status == 0 && !key_after(key, start))
            status = cursor.get("", "", VDB_NEXT_NODUP, &key, &data);
        if (reverse && status == 0)
            status = cursor.get("", "", VDB_PREV, &key, &data);
        else if (reverse && status == VDB_NOTFOUND)
            status = cursor.get("", "", VDB_LAST, &key, &data);
    }
    if (status == 0 && limit > 0) {
        printf("%s\t%s\n", show_key(key).c_str(), escape(data).c_str());
        vdb::Walk walk(&cursor, reverse ? VDB_PREV : VDB_NEXT, opt_.window, limit - 1);
        for (uint64_t n = 1; n < limit && (status = walk.next(&key, &data)) == 0; n++)
            printf("%s\t%s\n", show_key(key).c_str(), escape(data).c_str());
        walk.stop();
    }
    if (status != 0 && status != VDB_NOTFOUND) return fail("scan", status);
    return kOk;
}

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
    return status == VDB_NOTFOUND ? kOk : fail("subdbs", status);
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
    return kOk;
}

int Session::dump(const std::string &path) {
    int rc = need_db("dump");
    if (rc == kOk) rc = refuse_listing("dump");
    if (rc != kOk) return rc;
    std::vector<uint32_t> values;
    int swapped = 0;
    int status = db_.stat(0, &values);
    if (status == 0) status = db_.swapped(&swapped);
    if (status != 0) return fail("dump", status);
    DumpHeader header;
    header.type = type_;
    header.flags = db_flags_;
    header.settings = settings_from_stat(type_, values);
    if (swapped != 0) header.settings.emplace_back("lorder", other_lorder());
    if (type_ == VDB_QUEUE) stat_value(type_, values, "cur_recno", &header.next_recno);
    uint32_t total = 0;
    stat_value(type_, values, "ndata", &total);

    // Made ahead of the file, so that Ctrl-C finds it there to remove.
    InterruptGuard guard;
    Output out;
    int err = out.open(path);
    if (err != 0) return fail("dump", err, path);
    vdb::Cursor cursor;
    status = db_.cursor(txn(), 0, &cursor);
    if (status != 0) return fail("dump", status);
    std::string line = dump_header_line(header) + "\n";
    fwrite(line.data(), 1, line.size(), out.file());
    bool recnos = type_has_recnos(type_);
    // A dump that goes to the terminal itself draws no line across it.
    FILE *tty = path.empty() && stdout_tty_ ? nullptr : progress_tty_;
    Progress progress("dump", tty, Progress::kRecords, total);
    std::string key, data;
    vdb::Walk walk(&cursor, VDB_NEXT, opt_.window);
    while (!interrupted && (status = walk.next(&key, &data)) == 0) {
        line = dump_record_line(recnos, key, data);
        line += '\n';
        if (fwrite(line.data(), 1, line.size(), out.file()) != line.size()) break;
        progress.add(line.size());
    }
    progress.finish();
    if (interrupted) {
        // The partial file goes with out.
        fprintf(stderr, "vdb: dump: interrupted; %s\n",
                path.empty() ? "the dump on stdout is incomplete"
                             : (escape(path) + " was not written").c_str());
        return kInterrupted;
    }
    if (status != VDB_NOTFOUND && status != 0) return fail("dump", status);
    err = out.commit();
    if (err != 0) return fail("dump", err, path.empty() ? "stdout" : path);
    return kOk;
}

int Session::open_for_load(const DumpHeader &header, bool truncate) {
    if (opt_.file.empty()) return usage_error("load", "no database file given");
    int rc = need_env("load");
    if (rc != kOk) return rc;
    // The shell's database handle goes: the target is reopened as the dump
    // says.
    if (db_.held()) db_.close();
    vdb::Db db;
    int type = 0;
    uint32_t flags = 0;
    int status = vdb::Db::create(env_, 0, &db);
    if (status == 0) status = db.open(opt_.file, opt_.subdb, VDB_UNKNOWN, 0, 0, &type, &flags);
    if (status == ENOENT)
        return open_target("load", true, header.type, header.flags, header.settings, 0, &db_);
    if (status != 0) return fail("load", status, "open " + opt_.file);
    if (type != header.type) {
        fprintf(stderr, "vdb: load: %s is a %s database; the dump holds a %s database\n",
                opt_.file.c_str(), type_name(type), type_name(header.type));
        return kFailed;
    }
    // Duplicates would overwrite one another in a database without them.
    const uint32_t dups = VDB_DUP | VDB_DUPSORT;
    if ((header.flags & dups) != 0 && (flags & dups) == 0) {
        fprintf(stderr,
                "vdb: load: %s has no duplicates, but the dumped database had them: load it "
                "into a new database, or into one made with --flags dup\n",
                escape(opt_.file).c_str());
        return kFailed;
    }
    if (truncate) {
        db.close();
        return open_target("load", false, type, 0, {}, VDB_TRUNCATE, &db_);
    }
    db_ = std::move(db);
    type_ = type;
    db_flags_ = flags;
    re_len_ = -1;
    return kOk;
}

int Session::restore_next_recno(const DumpHeader &header) {
    if (header.type != VDB_QUEUE || header.next_recno <= 1) return kOk;
    std::vector<uint32_t> values;
    uint32_t next = 0;
    int status = db_.stat(0, &values);
    if (status != 0) return fail("load", status);
    if (!stat_value(type_, values, "cur_recno", &next) || next >= header.next_recno) return kOk;
    // The numbers that the dumped queue had given out and left empty: one
    // record at the last of them, deleted again, carries the numbering on.
    std::string key = recno_key(header.next_recno - 1);
    status = db_.put(txn(), key, "", 0);
    if (status == 0) status = db_.del(txn(), key, 0);
    return status == 0 ? kOk : fail("load", status, "next record number");
}

int Session::load(const std::string &path, uint64_t batch, bool truncate) {
    if (truncate && in_txn())
        return usage_error("load",
                           "--truncate empties the database outside any transaction; "
                           "commit or abort first");
    std::unique_ptr<FILE, int (*)(FILE *)> file(nullptr, fclose);
    FILE *in = stdin;
    if (!path.empty()) {
        file.reset(fopen(path.c_str(), "r"));
        if (!file) return fail("load", errno, path);
        in = file.get();
    }
    // The total is known when the input is a file, whatever its name.
    struct stat st;
    uint64_t total = 0;
    if (fstat(fileno(in), &st) == 0 && S_ISREG(st.st_mode)) {
        long at = ftell(in);
        total = static_cast<uint64_t>(st.st_size) - (at > 0 ? at : 0);
    }
    std::string line, why;
    DumpHeader header;
    if (!read_line(in, &line)) {
        fprintf(stderr, "vdb: load: line 1: no header (the input is empty)\n");
        return kFailed;
    }
    if (!dump_header_parse(line, &header, &why)) {
        fprintf(stderr, "vdb: load: line 1: %s\n", why.c_str());
        return kFailed;
    }
    int rc = open_for_load(header, truncate);
    if (rc != kOk) return rc;

    Progress progress("load", progress_tty_, total > 0 ? Progress::kBytes : Progress::kNone, total);
    progress.add_bytes(line.size() + 1);
    bool recnos = type_has_recnos(header.type);
    bool own = !in_txn();
    vdb::Txn batch_txn;
    const vdb::Txn *t = own ? &batch_txn : txn();
    uint64_t in_batch = 0, lineno = 1;
    std::string key, data;
    int status = 0;
    bool parsed = true;
    // The puts of a batch go out several at a time; the line of each put
    // that may still fail is kept, the oldest first.
    std::unique_ptr<vdb::PutBatch> puts;
    std::deque<uint64_t> lines;
    uint64_t first_line_put = 0;  // the put (from 0, in this batch) of lines.front()
    // With --retry, the batch's records, to put again after a lock conflict.
    struct kept {
        uint64_t line;
        std::string key, data;
    };
    std::vector<kept> again;
    uint64_t committed = 0, batches = 0;
    auto end_batch = [&]() {
        int s = puts ? puts->finish() : 0;
        if (s != 0) lineno = lines[puts->failed() - first_line_put];
        puts.reset();
        lines.clear();
        first_line_put = 0;
        return s;
    };
    auto send = [&](uint64_t at, const std::string &k, const std::string &d) {
        if (!puts) puts.reset(new vdb::PutBatch(&db_, t, opt_.window));
        lines.push_back(at);
        for (; lines.size() > opt_.window + 1; first_line_put++) lines.pop_front();
        return puts->put(k, d, 0) != 0 ? end_batch() : 0;
    };
    // Ends the batch and commits it; after a lock conflict, as often as
    // --retry allows, aborts it, waits and puts its records again.
    auto commit_batch = [&]() {
        int s = end_batch();
        for (unsigned tries = 0; own; tries++) {
            if (s == 0) s = batch_txn.commit(0);
            if (s == 0) {
                committed += in_batch;
                batches++;
            }
            if ((s != VDB_LOCK_DEADLOCK && s != VDB_LOCK_NOTGRANTED) || tries >= opt_.retry) break;
            if (batch_txn.held()) batch_txn.abort();
            usleep(10000u << std::min(tries, 6u));
            s = vdb::Txn::begin(env_, nullptr, 0, &batch_txn);
            for (size_t i = 0; s == 0 && i < again.size(); i++)
                s = send(again[i].line, again[i].key, again[i].data);
            if (s == 0) s = end_batch();
        }
        again.clear();
        in_batch = 0;
        return s;
    };
    InterruptGuard guard;
    while (status == 0 && parsed && !interrupted && read_line(in, &line)) {
        lineno++;
        if (line.empty()) continue;
        if (!(parsed = dump_record_parse(line, recnos, &key, &data, &why))) break;
        if (own && !batch_txn.held()) status = vdb::Txn::begin(env_, nullptr, 0, &batch_txn);
        if (status == 0 && own && opt_.retry > 0) again.push_back({lineno, key, data});
        if (status == 0) status = send(lineno, key, data);
        if (status == 0 && own && ++in_batch == batch) status = commit_batch();
        if (status == 0) progress.add(line.size() + 1);
    }
    if (status == 0 && parsed && !interrupted && own && in_batch > 0) status = commit_batch();
    if (status == 0 && parsed && !interrupted) status = end_batch();
    // The progress line ends ahead of any report, which would otherwise be
    // drawn over.
    progress.finish();
    if (interrupted) {
        end_batch();
        if (batch_txn.held()) batch_txn.abort();
        if (!own)
            fprintf(stderr,
                    "vdb: load: interrupted; the records put so far are in the open "
                    "transaction, not committed\n");
        else
            fprintf(stderr,
                    "vdb: load: interrupted; %llu records committed in %llu batches, the "
                    "%llu of the open batch not\n",
                    static_cast<unsigned long long>(committed),
                    static_cast<unsigned long long>(batches),
                    static_cast<unsigned long long>(in_batch));
        return kInterrupted;
    }
    std::string where = "line " + std::to_string(lineno);
    if (!parsed) {
        end_batch();
        fprintf(stderr, "vdb: load: %s: %s\n", where.c_str(), why.c_str());
        return kFailed;
    }
    if (status != 0) return fail("load", status, where);
    if (ferror(in)) return fail("load", EIO, path.empty() ? "stdin" : path);
    return restore_next_recno(header);
}

int Session::unopened(const std::string &what, vdb::Db *db) {
    if (opt_.file.empty()) return usage_error(what, "no database file given");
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
    return status == 0 ? kOk : fail("rm", status, "remove " + opt_.file);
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
    return status == 0 ? kOk : fail("rename", status, "rename " + opt_.file);
}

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
    return status == 0 ? kOk : fail("begin", status);
}

int Session::commit() {
    if (!in_txn()) return usage_error("commit", "no transaction is open");
    int status = txn_.commit(0);
    return status == 0 ? kOk : fail("commit", status);
}

int Session::abort() {
    if (!in_txn()) return usage_error("abort", "no transaction is open");
    int status = txn_.abort();
    return status == 0 ? kOk : fail("abort", status);
}

}  // namespace vdb_tool
