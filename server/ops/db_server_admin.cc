// The admin socket's connections and its requests. Status is built from
// the counters and the registry on the serving thread; a backup opens an
// environment on the home here, hands it to one helper thread for the copy
// and closes it once the thread has said through an eventfd that it is done.
#include "server/ops/db_server_admin.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <unordered_map>
#include <utility>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/access/db_server_access.h"
#include "server/db_server_files.h"
#include "server/db_server_ids.h"
#include "server/db_server_loop.h"
#include "server/db_server_util.h"
#include "server/ops/db_server_events.h"
#include "server/ops/db_server_metrics.h"
#include "server/ops/db_server_ops.h"
#include "server/ops/db_server_side.h"
#include "storage/vdb.h"

namespace {

using json = nlohmann::json;

constexpr size_t kMaxLine = 64 * 1024;
constexpr size_t kMaxConns = 64;
// Seconds of the call-rate window.
constexpr int kRateWindow = 10;

struct admin_conn {
    loop_watch watch;
    int fd;
    std::string in;
    std::string out;
    bool closing;  // close once out is sent
    bool waiting;  // a backup or a change of members of this connection runs; requests wait
};

int listen_fd = -1;
loop_watch listen_watch;
// The socket file as made, so that a stop removes it and nothing put there since.
std::string listen_path;
dev_t listen_dev;
ino_t listen_ino;
std::vector<admin_conn *> conns;
long long started_ms;
time_t started_at;

// Total calls at each of the last ticks, newest at rate_at.
uint64_t rate_calls[kRateWindow + 1];
int rate_at = 0, rate_have = 0;

// The one backup that may run. Its helper thread gets the environment and
// the target as its arguments and shares nothing with the serving thread
// but status, written once ahead of the note on job_fd; the serving thread
// reads it after the join.
struct backup_job {
    admin_conn *conn = nullptr;  // null once that connection closed
    vdb_env *env = nullptr;
    std::string home, dir;
    std::atomic<int> status{0};
    long long started_ms = 0;
    std::thread thread;
    bool running = false;
};
backup_job job;
int job_fd = -1;
loop_watch job_watch;

// The connection whose change of the replicated homes' members waits for
// its end (one at a time; null once that connection closed).
admin_conn *change_conn = nullptr;

void conn_watch(admin_conn *c) {
    uint32_t want = c->out.empty() ? (c->closing ? 0u : uint32_t{EPOLLIN}) : uint32_t{EPOLLOUT};
    (void)watch_change(&c->watch, want);
}

void conn_close(admin_conn *c) {
    watch_remove(&c->watch);
    close(c->fd);
    side_forget(&conns, c);
    if (job.conn == c) job.conn = nullptr;
    if (change_conn == c) change_conn = nullptr;
    delete c;
}

void conn_send(admin_conn *c, const json &answer) {
    c->out += answer.dump() + "\n";
    conn_watch(c);
}

json failure(const std::string &why) {
    return json{{"ok", false}, {"error", why}};
}

// The snapshot part of the replica's status: install is null unless one is
// under way.
json replica_snapshot_json(const ops_replica_figures &r) {
    json install = nullptr;
    if (r.install_total != 0)
        install = {{"bytes", r.install_bytes}, {"image_bytes", r.install_total}};
    return json{{"index", r.snapshot_index},          {"term", r.snapshot_term},
                {"checkpoint", r.checkpoint_index},   {"taken", r.snapshots_taken},
                {"installed", r.snapshots_installed}, {"install", install}};
}

json status_answer() {
    json homes = json::array();
    for (const home_entry *h = home_list; h != nullptr; h = h->next)
        homes.push_back({{"name", h->name},
                         {"path", h->path},
                         {"state", home_state_name(h->state.kind)},
                         {"reason", h->state.reason},
                         {"since", h->state.since}});
    int back = std::min(rate_have, kRateWindow);
    int then = (rate_at - back + kRateWindow + 1) % (kRateWindow + 1);
    double rate = back > 0 ? static_cast<double>(rate_calls[rate_at] - rate_calls[then]) / back : 0;
    const metrics_histogram &sync = metrics.sync;
    double commits = metrics.commits_per_sync.sum_ns;
    json replica = nullptr;
    ops_replica_figures r;
    if (ops_replica_figures_get != nullptr && ops_replica_figures_get(&r)) {
        json members = json::array();
        for (unsigned i = 0; i < r.members; i++) {
            json m = {{"id", r.member[i].id},
                      {"address", r.member[i].address},
                      {"role", r.member[i].role}};
            // What a follower holds is known to the leader alone.
            if (std::string(r.role) == "leader")
                m.update({{"match", r.member[i].match},
                          {"lag", r.last > r.member[i].match ? r.last - r.member[i].match : 0},
                          {"reached", r.member[i].reached}});
            members.push_back(m);
        }
        replica = {{"id", r.id},         {"role", r.role},     {"term", r.term},
                   {"leader", r.leader}, {"commit", r.commit}, {"applied", r.applied},
                   {"last", r.last},     {"members", members}};
        replica["snapshot"] = replica_snapshot_json(r);
    }
    return json{
        {"ok", true},
        {"version", db_version(nullptr, nullptr, nullptr)},
        {"pid", getpid()},
        {"uptime_seconds", (side_now_ms() - started_ms) / 1000.0},
        {"started", started_at},
        {"homes", homes},
        {"connections", metrics.conns_open},
        {"handles",
         {{"cursor", metrics.handles[0]},
          {"db", metrics.handles[1]},
          {"env", metrics.handles[2]},
          {"txn", metrics.handles[3]}}},
        {"calls_total", metrics.calls_all},
        {"calls_per_second", rate},
        {"memory", {{"resident_bytes", process_resident_bytes()}}},
        {"log_syncs",
         {{"total", sync.count},
          {"seconds_total", sync.sum_ns / 1e9},
          {"mean_seconds", sync.count > 0 ? sync.sum_ns / 1e9 / sync.count : 0.0},
          {"commits_per_sync", sync.count > 0 ? commits / sync.count : 0.0}}},
        {"backup_running", job.running},
        {"replica", replica},
    };
}

// The helper thread's question between two pieces of the copy.
std::atomic<bool> job_stop{false};
int job_stopped(void *) {
    return job_stop.load() ? 1 : 0;
}

// The helper thread: reads nothing of job but what it is handed.
void backup_run(vdb_env *env, std::string home, std::string dir) {
    // The home's ID file goes with the copy, so that a home restored from it
    // gives out no ID its original gave.
    static const char *const kExtra[] = {IDS_FILE, nullptr};
    vdb_backup_options options = {home.c_str(), kExtra, job_stopped, nullptr};
    job.status.store(vdb_env_backup_with(env, dir.c_str(), &options));
    uint64_t one = 1;
    ssize_t n = write(job_fd, &one, sizeof one);
    (void)n;
}

// The helper thread has finished: its answer goes out, the environment that
// kept the engine open closes.
void job_finish(void) {
    job.thread.join();
    vdb_env_close(job.env, 0);
    job.env = nullptr;
    job.running = false;
    admin_conn *c = job.conn;
    job.conn = nullptr;
    if (c == nullptr) return;
    c->waiting = false;
    if (job.status == ECANCELED) {
        conn_send(c, failure("backup: stopped: the server is stopping; nothing of it is left"));
    } else if (job.status != 0) {
        conn_send(c, failure("backup: " + job.dir + ": " + db_strerror(job.status)));
    } else {
        conn_send(c, json{{"ok", true},
                          {"home", job.home},
                          {"dir", job.dir},
                          {"seconds", (side_now_ms() - job.started_ms) / 1000.0}});
    }
}

void job_ready(void *, uint32_t) {
    uint64_t n;
    if (read(job_fd, &n, sizeof n) != sizeof n) return;
    job_finish();
}

// A path's directory and last component ("/" for a top-level one).
void path_split(const std::string &path, std::string *parent, std::string *name) {
    size_t slash = path.find_last_of('/');
    *parent = slash == 0 ? "/" : path.substr(0, slash);
    *name = path.substr(slash + 1);
}

// Why dir cannot take a backup, naming the path and the cause, or "": it
// must be absolute, its parent a directory that no other user owns or may
// write (but under the sticky bit), itself absent or an empty directory
// of root or the server's user that no other user may write, and lie
// outside every served home (a copy inside a home
// would be copied into itself, and the home's files are the engine's).
std::string backup_target_problem(std::string dir) {
    if (dir.empty() || dir[0] != '/') return "dir must be an absolute path: " + dir;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    std::string parent, name;
    path_split(dir, &parent, &name);
    char real[PATH_MAX];
    struct stat st;
    if (stat(parent.c_str(), &st) != 0 || realpath(parent.c_str(), real) == nullptr)
        return dir + ": its directory " + parent + ": " + strerror(errno);
    if (!S_ISDIR(st.st_mode)) return dir + ": " + parent + " is not a directory";
    // Another user who owns or may write where the copy goes could move
    // it, or plant links in it, under the server's writes.
    std::string why = files_untrusted(st, true);
    if (!why.empty()) return dir + ": its directory " + parent + " is " + why;
    if (lstat(dir.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return dir + ": exists and is not a directory";
        why = files_untrusted(st, false);
        if (!why.empty()) return dir + ": " + why;
        DIR *d = opendir(dir.c_str());
        if (d == nullptr) return dir + ": " + strerror(errno);
        bool empty = true;
        while (struct dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) empty = false;
        closedir(d);
        if (!empty) return dir + ": directory not empty";
    }
    std::string target = std::string(real) + (strcmp(real, "/") == 0 ? "" : "/") + name;
    for (const home_entry *h = home_list; h != nullptr; h = h->next) {
        char home[PATH_MAX];
        if (realpath(h->path, home) == nullptr) continue;
        std::string inside = std::string(home) + "/";
        if (target == home || target.compare(0, inside.size(), inside) == 0)
            return dir + ": inside the served home " + h->name + " (" + h->path + ")";
    }
    return "";
}

// Starts the copy, or answers why it cannot start.
void backup_start(admin_conn *c, const json &req) {
    if (!req.contains("home") || !req["home"].is_string() || !req.contains("dir") ||
        !req["dir"].is_string()) {
        conn_send(c, failure("backup needs \"home\" and \"dir\""));
        return;
    }
    std::string home = req["home"], dir = req["dir"];
    if (job.running) {
        conn_send(c, failure("a backup is running"));
        return;
    }
    const char *path = home_find(home.c_str());
    if (path == nullptr) {
        conn_send(c, failure("no home named " + home));
        return;
    }
    std::string problem = backup_target_problem(dir);
    if (!problem.empty()) {
        conn_send(c, failure("backup: " + problem));
        return;
    }
    if (job_fd < 0) {
        job_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (job_fd < 0 || watch_add(&job_watch, job_fd, EPOLLIN, job_ready, nullptr) != 0) {
            if (job_fd >= 0) close(job_fd);
            job_fd = -1;
            conn_send(c, failure(std::string("backup: ") + strerror(errno)));
            return;
        }
    }
    vdb_env *env = nullptr;
    int ret = db_env_create(&env, 0);
    if (ret == 0) ret = vdb_env_open(env, path, 0, 0);
    if (ret != 0) {
        if (env != nullptr) vdb_env_close(env, 0);
        conn_send(c, failure("backup: home " + home + ": " + db_strerror(ret)));
        return;
    }
    job.conn = c;
    job.env = env;
    job.home = home;
    job.dir = dir;
    job.started_ms = side_now_ms();
    job.running = true;
    job_stop.store(false);
    c->waiting = true;
    try {
        job.thread = std::thread(backup_run, env, home, dir);
    } catch (const std::exception &) {
        job.running = false;
        job.conn = nullptr;
        c->waiting = false;
        vdb_env_close(env, 0);
        conn_send(c, failure("backup: no thread"));
    }
}

const char *type_name(int type) {
    switch (type) {
        case VDB_BTREE:
            return "btree";
        case VDB_HASH:
            return "hash";
        case VDB_RECNO:
            return "recno";
        case VDB_QUEUE:
            return "queue";
        default:
            return "unknown";
    }
}

// The databases of a served home, read from its catalog through an
// environment of its own, opened and closed here like a backup's.
void cmd_databases(admin_conn *c, const json &req) {
    if (!req.contains("home") || !req["home"].is_string()) {
        conn_send(c, failure("databases needs \"home\""));
        return;
    }
    std::string home = req["home"];
    const home_entry *h = home_list;
    while (h != nullptr && home != h->name) h = h->next;
    if (h == nullptr) {
        conn_send(c, failure("no home named " + home));
        return;
    }
    // A home no longer served has its engine closed: opening it here would
    // bring it back behind its clients' backs.
    if (!h->serving) {
        conn_send(c, failure("databases: home " + home + " is not served"));
        return;
    }
    vdb_env *env = nullptr;
    int ret = db_env_create(&env, 0);
    if (ret == 0) ret = vdb_env_open(env, h->path, 0, 0);
    json list = json::array();
    auto add = [](const vdb_database_entry *e, void *arg) {
        json entry = {{"file", e->file},
                      {"subdb", nullptr},
                      {"type", type_name(e->type)},
                      {"records", e->records}};
        if (e->subdb != nullptr) entry["subdb"] = e->subdb;
        static_cast<json *>(arg)->push_back(entry);
        return 0;
    };
    if (ret == 0) ret = vdb_env_list_databases(env, add, &list);
    if (env != nullptr) vdb_env_close(env, 0);
    if (ret != 0) {
        conn_send(c, failure("databases: home " + home + ": " + db_strerror(ret)));
        return;
    }
    conn_send(c, json{{"ok", true}, {"home", home}, {"databases", list}});
}

// An owner as an operator reads it: the verified identity, or the address
// and the uid its calls claimed.
std::string owner_text(const access_owner &o) {
    if (o.flavor == ACCESS_OWNER_LOCAL) return "uid " + std::to_string(o.uid);
    if (o.flavor == ACCESS_OWNER_CERT) return "certificate #" + std::to_string(o.uid);
    char host[INET6_ADDRSTRLEN] = "";
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (memcmp(o.addr.b, kMapped, sizeof kMapped) == 0)
        inet_ntop(AF_INET, o.addr.b + 12, host, sizeof host);
    else
        inet_ntop(AF_INET6, o.addr.b, host, sizeof host);
    std::string text = host;
    if (o.flavor == AUTH_SYS) text += " uid " + std::to_string(o.uid);
    return text;
}

// The name of the home of index i in the registry, or "-".
const char *home_name_at(int i) {
    int at = 0;
    for (const home_entry *h = home_list; h != nullptr; h = h->next, at++)
        if (at == i) return h->name;
    return "-";
}

// Open transactions and cursors by the connection that named them last.
struct named_counts {
    std::unordered_map<uint64_t, std::pair<uint64_t, uint64_t>> by_conn;
};

void count_named(const handle_view *v, void *arg) {
    auto &n = static_cast<named_counts *>(arg)->by_conn[v->conn];
    if ((v->kind & KIND_TXN) != 0)
        n.first++;
    else
        n.second++;
}

void list_conn(const loop_conn_view *v, void *arg) {
    auto *out = static_cast<std::pair<json *, named_counts *> *>(arg);
    uint64_t serial = access_peer_serial(v->peer);
    auto n = out->second->by_conn[serial];
    out->first->push_back({{"id", serial},
                           {"peer", v->peer_text},
                           {"identity", access_peer_identity(v->peer)},
                           {"age_seconds", difftime(time(nullptr), v->accepted_at)},
                           {"calls", v->calls},
                           {"bytes_in", v->bytes_in},
                           {"bytes_out", v->bytes_out},
                           {"transactions", n.first},
                           {"cursors", n.second}});
}

void cmd_status(admin_conn *c, const json &) {
    conn_send(c, status_answer());
}

void cmd_connections(admin_conn *c, const json &) {
    named_counts named;
    handle_each(KIND_TXN, count_named, &named);
    handle_each(KIND_CURSOR, count_named, &named);
    json list = json::array();
    std::pair<json *, named_counts *> arg(&list, &named);
    loop_each_conn(list_conn, &arg);
    std::sort(list.begin(), list.end(),
              [](const json &a, const json &b) { return a["id"] < b["id"]; });
    conn_send(c, json{{"ok", true}, {"connections", list}});
}

void list_txn(const handle_view *v, void *arg) {
    time_t now = server_clock(nullptr);
    static_cast<json *>(arg)->push_back({{"id", v->id},
                                         {"home", home_name_at(v->home)},
                                         {"age_seconds", difftime(now, v->created)},
                                         {"idle_seconds", difftime(now, v->activity)},
                                         {"owner", owner_text(*v->owner)},
                                         {"connection", v->conn},
                                         {"parent", v->parent}});
}

void cmd_transactions(admin_conn *c, const json &) {
    json list = json::array();
    handle_each(KIND_TXN, list_txn, &list);
    // Oldest first: the one holding things up leads.
    std::reverse(list.begin(), list.end());
    conn_send(c, json{{"ok", true}, {"transactions", list}});
}

// The request's "id" as a positive number, or a failure already answered.
bool request_id(admin_conn *c, const json &req, const char *cmd, int64_t *id) {
    if (!req.contains("id") || !req["id"].is_number_integer() || req["id"].get<int64_t>() <= 0) {
        conn_send(c, failure(std::string(cmd) + " needs \"id\", a positive number"));
        return false;
    }
    *id = req["id"].get<int64_t>();
    return true;
}

struct find_conn {
    uint64_t serial;
    const access_peer *peer;
};

void match_conn(const loop_conn_view *v, void *arg) {
    find_conn *f = static_cast<find_conn *>(arg);
    if (access_peer_serial(v->peer) == f->serial) f->peer = v->peer;
}

void cmd_end_connection(admin_conn *c, const json &req) {
    int64_t id;
    if (!request_id(c, req, "end-connection", &id)) return;
    find_conn f = {static_cast<uint64_t>(id), nullptr};
    loop_each_conn(match_conn, &f);
    if (f.peer == nullptr || loop_end_conn(f.peer) != 0) {
        conn_send(c, failure("end-connection: no open connection " + std::to_string(id)));
        return;
    }
    conn_send(c, json{{"ok", true}, {"id", id}});
}

void cmd_end_transaction(admin_conn *c, const json &req) {
    int64_t id;
    if (!request_id(c, req, "end-transaction", &id)) return;
    if (id > INT32_MAX || handle_end(static_cast<int32_t>(id), KIND_TXN) != 0) {
        conn_send(c, failure("end-transaction: no open transaction " + std::to_string(id)));
        return;
    }
    conn_send(c, json{{"ok", true}, {"id", id}});
}

// The log's answer to a change of the members: its connection, if still
// open, gets it and goes on with its requests.
void change_answer(bool ok, const std::string &text) {
    admin_conn *c = change_conn;
    change_conn = nullptr;
    if (c == nullptr) return;
    c->waiting = false;
    conn_send(c, ok ? json{{"ok", true}, {"result", text}} : failure("replicas: " + text));
}

// {"cmd":"replicas","action":"add"|"remove","member":TEXT}: held until the
// log has made the change or said why not.
void cmd_replicas(admin_conn *c, const json &req) {
    if (!req.contains("action") || !req["action"].is_string() || !req.contains("member") ||
        !req["member"].is_string()) {
        conn_send(c, failure("replicas needs \"action\" and \"member\""));
        return;
    }
    if (ops_replica_change == nullptr) {
        conn_send(c, failure("replicas: this server keeps no replicated homes (--replicas)"));
        return;
    }
    std::string error;
    if (ops_replica_change(req["action"], req["member"], change_answer, &error) != 0) {
        conn_send(c, failure("replicas: " + error));
        return;
    }
    change_conn = c;
    c->waiting = true;
}

void cmd_reopen_logs(admin_conn *c, const json &) {
    std::string why;
    if (events_reopen(&why) != 0) {
        conn_send(c, failure("reopen-logs: " + why + "; the event log stays where it was"));
        return;
    }
    conn_send(c, json{{"ok", true}});
}

// The one table of requests: each "cmd" and what answers it.
struct admin_command {
    const char *name;
    void (*run)(admin_conn *c, const json &req);
};
const admin_command kCommands[] = {
    {"status", cmd_status},
    {"backup", backup_start},
    {"databases", cmd_databases},
    {"connections", cmd_connections},
    {"transactions", cmd_transactions},
    {"end-connection", cmd_end_connection},
    {"end-transaction", cmd_end_transaction},
    {"reopen-logs", cmd_reopen_logs},
    {"replicas", cmd_replicas},
};

void conn_request(admin_conn *c, const std::string &line) {
    json req = json::parse(line, nullptr, false);
    if (req.is_discarded() || !req.is_object() || !req.contains("cmd") || !req["cmd"].is_string()) {
        conn_send(c, failure("not a request: one JSON object with \"cmd\" per line"));
        return;
    }
    std::string cmd = req["cmd"];
    for (const admin_command &command : kCommands)
        if (cmd == command.name) {
            command.run(c, req);
            return;
        }
    conn_send(c, failure("unknown cmd " + cmd));
}

// Serves the whole lines read so far, unless a backup holds the connection.
void conn_lines(admin_conn *c) {
    size_t nl;
    while (!c->waiting && (nl = c->in.find('\n')) != std::string::npos) {
        std::string line = c->in.substr(0, nl);
        c->in.erase(0, nl + 1);
        conn_request(c, line);
    }
}

void conn_ready(void *obj, uint32_t events) {
    admin_conn *c = static_cast<admin_conn *>(obj);
    if (!c->out.empty()) {
        ssize_t sent = send(c->fd, c->out.data(), c->out.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno != EAGAIN && errno != EINTR) {
            conn_close(c);
            return;
        }
        if (sent > 0) c->out.erase(0, static_cast<size_t>(sent));
        if (c->out.empty() && c->closing) {
            conn_close(c);
            return;
        }
        if (c->out.empty()) conn_lines(c);
        conn_watch(c);
        return;
    }
    if ((events & (EPOLLIN | EPOLLERR | EPOLLHUP)) == 0) return;
    char buf[4096];
    ssize_t got = recv(c->fd, buf, sizeof buf, 0);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (got <= 0) {
        conn_close(c);
        return;
    }
    c->in.append(buf, static_cast<size_t>(got));
    // A line past the bound, or lines piling up behind a running backup.
    if (c->in.size() > kMaxLine) {
        c->in.clear();
        c->closing = true;
        conn_send(c, failure("request line too long"));
        return;
    }
    conn_lines(c);
}

bool peer_allowed(int fd) {
    struct ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == 0 || cred.uid == geteuid();
}

// Only root and the server's own user get an answer to their requests.
void conn_taken(admin_conn *c) {
    if (peer_allowed(c->fd)) return;
    c->closing = true;
    conn_send(c, failure("permission denied"));
}

void listen_ready(void *, uint32_t) {
    side_accept(listen_fd, &conns, kMaxConns, conn_ready, conn_taken);
}

void rate_tick(long long) {
    rate_at = (rate_at + 1) % (kRateWindow + 1);
    rate_calls[rate_at] = metrics.calls_all;
    rate_have++;
}

}  // namespace

void admin_stop(void) {
    struct stat st;
    if (listen_fd >= 0 && lstat(listen_path.c_str(), &st) == 0 && st.st_dev == listen_dev &&
        st.st_ino == listen_ino)
        unlink(listen_path.c_str());
    if (change_conn != nullptr) {
        admin_conn *c = change_conn;
        change_answer(false,
                      "the server stops ahead of the change's end: see another member's "
                      "status for whether it was made");
        ssize_t sent = send(c->fd, c->out.data(), c->out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        (void)sent;
    }
    if (!job.running) return;
    // The helper stops within a megabyte of its copy.
    job_stop.store(true);
    job_finish();
    // The loop has ended: the answer goes out here, or not at all.
    for (admin_conn *c : conns) {
        if (c->out.empty()) continue;
        ssize_t sent = send(c->fd, c->out.data(), c->out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        (void)sent;
    }
}

int admin_listen(const char *path) {
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof addr.sun_path) {
        fprintf(stderr, "--admin %s: path too long\n", path);
        return -1;
    }
    strcpy(addr.sun_path, path);
    struct stat st;
    if (lstat(path, &st) == 0) {
        if (!S_ISSOCK(st.st_mode) || files_socket_answers(addr)) {
            fprintf(stderr, "--admin %s: %s\n", path,
                    S_ISSOCK(st.st_mode) ? "another server listens there" : "not a socket");
            return -1;
        }
        unlink(path);
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // Made 0600 from the start, so nobody else can connect in between.
    mode_t old = umask(0177);
    bool bound = fd >= 0 && bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == 0;
    umask(old);
    int err = bound && listen(fd, 16) == 0 ? 0 : errno;
    if (err == 0) err = side_start();
    if (err == 0) err = watch_add(&listen_watch, fd, EPOLLIN, listen_ready, nullptr);
    if (err != 0) {
        fprintf(stderr, "--admin %s: %s\n", path, strerror(err));
        if (fd >= 0) close(fd);
        return -1;
    }
    chmod(path, 0600);
    listen_fd = fd;
    if (lstat(path, &st) == 0) {
        listen_path = path;
        listen_dev = st.st_dev;
        listen_ino = st.st_ino;
    }
    started_ms = side_now_ms();
    started_at = time(nullptr);
    rate_calls[0] = metrics.calls_all;
    side_on_tick(rate_tick);
    return 0;
}
