// The admin commands: one JSON line to the socket, one JSON line back
// (db_server_admin.h on the server), printed as text or as it came.
#include "vdb_admin.h"

#include <errno.h>
#include <ftw.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "vdb.h"
#include "vdb_admin_homes.h"
#include "vdb_text.h"

namespace vdb_tool {

const char kAdminDefaultSocket[] = "/run/varnholt-db/admin.sock";

namespace {

using json = nlohmann::json;

// These are the process exit statuses that the help footer of admin_main promises, so changing a
// value changes what scripts see.
constexpr int kOk = 0, kFailed = 1, kUsage = 2;

// Returns a connected descriptor that the caller must close, or -1 with *error set and nothing
// left open.
int admin_connect(const std::string &path, std::string *error) {
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // A path as long as sun_path is refused too, since the last byte must stay zero. The memset
    // above supplies that terminator, as the memcpy copies only the characters.
    if (path.size() >= sizeof addr.sun_path) {
        *error = "path too long";
        return -1;
    }
    memcpy(addr.sun_path, path.c_str(), path.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
        *error = strerror(errno);
        // This close comes after strerror has read errno, because close may overwrite it.
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

// Reads one answer line, calling tick about every 200 ms while it waits.
bool read_answer(int fd, std::string *line, const std::function<void()> &tick) {
    std::string got;
    // The newline is looked for before waiting, so a line that has already arrived returns at
    // once. Bytes after the newline are dropped, which fits one answer per connection. There is no
    // overall deadline: the wait lasts until a line arrives, the peer closes or an error occurs.
    for (;;) {
        size_t nl = got.find('\n');
        if (nl != std::string::npos) {
            *line = got.substr(0, nl);
            return true;
        }
        struct pollfd p = {fd, POLLIN, 0};
        int ready = poll(&p, 1, 200);
        if (ready < 0 && errno != EINTR) return false;
        // Both a timeout (0) and an interrupted poll (-1 with EINTR) land here, so a signal may
        // make a tick come early.
        if (ready <= 0) {
            if (tick) tick();
            continue;
        }
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        // Zero means that the peer closed before sending a newline; a partial line counts as no
        // answer.
        if (n <= 0) return false;
        got.append(buf, static_cast<size_t>(n));
    }
}

// Sends req and parses the answer; kOk with *answer, or kFailed after a
// message.
int admin_call(const std::string &socket_path, const json &req, json *answer,
               const std::function<void()> &tick = nullptr) {
    std::string error, line;
    int fd = admin_connect(socket_path, &error);
    if (fd < 0) {
        fprintf(stderr, "vdb: admin socket %s: %s\n", socket_path.c_str(), error.c_str());
        return kFailed;
    }
    // dump() without an indent writes no line breaks and escapes those inside strings, so the
    // added newline is the only one and ends the request. MSG_NOSIGNAL turns a closed peer into a
    // send error where SIGPIPE would end the process.
    std::string text = req.dump() + "\n";
    bool ok =
        send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size()) &&
        read_answer(fd, &line, tick);
    close(fd);
    // The false argument makes bad JSON come back as a discarded value instead of an exception,
    // and the test below turns it into "no answer". If the exchange failed, *answer is left
    // untouched.
    if (ok) *answer = json::parse(line, nullptr, false);
    if (!ok || answer->is_discarded() || !answer->is_object()) {
        fprintf(stderr, "vdb: admin socket %s: no answer\n", socket_path.c_str());
        return kFailed;
    }
    // An answer without "ok" counts as a refusal. Both this and a connection failure return
    // kFailed, and the message has already been printed, so callers only pass the code on.
    if (!answer->value("ok", false)) {
        fprintf(stderr, "vdb: admin: %s\n", answer->value("error", std::string("failed")).c_str());
        return kFailed;
    }
    return kOk;
}

// Shows the three largest units that fit, dropping fractions and, from one day on, the seconds:
// 90061 s becomes "1d 1h 1m", 3661 s "1h 1m 1s" and 59 s "0m 59s".
std::string duration_text(double seconds) {
    long s = static_cast<long>(seconds);
    char buf[64];
    if (s >= 86400)
        snprintf(buf, sizeof buf, "%ldd %ldh %ldm", s / 86400, s % 86400 / 3600, s % 3600 / 60);
    else if (s >= 3600)
        snprintf(buf, sizeof buf, "%ldh %ldm %lds", s / 3600, s % 3600 / 60, s % 60);
    else
        snprintf(buf, sizeof buf, "%ldm %lds", s / 60, s % 60);
    return buf;
}

std::string mib(double bytes) {
    char buf[32];
    snprintf(buf, sizeof buf, "%.1f MiB", bytes / (1024.0 * 1024.0));
    return buf;
}

// The replica's snapshots: the log's last, the newest checkpoint, and an
// install under way.
void print_snapshot(const json &sn) {
    if (!sn.is_object()) return;
    printf("  snapshot at %llu (term %llu), checkpoint at %llu; %llu taken, %llu installed\n",
           sn.value("index", 0ULL), sn.value("term", 0ULL), sn.value("checkpoint", 0ULL),
           sn.value("taken", 0ULL), sn.value("installed", 0ULL));
    const json &in = sn["install"];
    if (in.is_object())
        printf("  installing a snapshot: %s of %s written\n", mib(in.value("bytes", 0.0)).c_str(),
               mib(in.value("image_bytes", 0.0)).c_str());
}

void print_status(const json &s) {
    printf("version      %s (pid %d)\n", s.value("version", "").c_str(), s.value("pid", 0));
    printf("uptime       %s\n", duration_text(s.value("uptime_seconds", 0.0)).c_str());
    // One line a home: its name, its path and its state, with the reason
    // of any state but serving.
    const char *label = "homes        ";
    for (const json &h : s["homes"]) {
        std::string state = h.value("state", "serving");
        std::string reason = h.value("reason", "");
        if (state != "serving" && !reason.empty()) state += ": " + reason;
        printf("%s%s (%s) %s\n", label, h.value("name", "").c_str(), h.value("path", "").c_str(),
               state.c_str());
        label = "             ";
    }
    if (s["homes"].empty()) printf("homes        none\n");
    printf("connections  %llu\n", s.value("connections", 0ULL));
    const json &h = s["handles"];
    printf("handles      env %llu, db %llu, txn %llu, cursor %llu\n", h.value("env", 0ULL),
           h.value("db", 0ULL), h.value("txn", 0ULL), h.value("cursor", 0ULL));
    printf("calls        %.1f per second over the last 10 s, %llu in all\n",
           s.value("calls_per_second", 0.0), s.value("calls_total", 0ULL));
    printf("memory       %s resident\n", mib(s["memory"].value("resident_bytes", 0.0)).c_str());
    const json &l = s["log_syncs"];
    printf("log syncs    %llu, mean %.3f ms, %.1f commits per sync\n", l.value("total", 0ULL),
           l.value("mean_seconds", 0.0) * 1000, l.value("commits_per_sync", 0.0));
    if (s.value("backup_running", false)) printf("backup       running\n");
    const json &r = s["replica"];
    if (!r.is_object()) return;
    printf(
        "replica      member %llu, %s, term %llu, leader %llu; commit %llu, applied %llu, last "
        "%llu\n",
        r.value("id", 0ULL), r.value("role", "").c_str(), r.value("term", 0ULL),
        r.value("leader", 0ULL), r.value("commit", 0ULL), r.value("applied", 0ULL),
        r.value("last", 0ULL));
    for (const json &m : r["members"]) {
        std::string lag =
            m.contains("lag") ? ", " + std::to_string(m.value("lag", 0ULL)) + " behind" : "";
        if (!m.value("reached", true)) lag += ", not heard from";
        printf("  member %llu %s %s%s\n", m.value("id", 0ULL), m.value("address", "").c_str(),
               m.value("role", "voter").c_str(), lag.c_str());
    }
    print_snapshot(r["snapshot"]);
}

// nftw passes no user pointer to its callback, so the sum has to live outside the function.
// tree_size resets it before each walk, and two walks must not overlap.
uint64_t tree_bytes;
int tree_add(const char *, const struct stat *st, int flag, struct FTW *) {
    if (flag == FTW_F) tree_bytes += static_cast<uint64_t>(st->st_size);
    // Zero tells nftw to go on; any other value would end the walk and leave the sum short.
    return 0;
}

// The bytes of the regular files under path (0 when it cannot be read).
uint64_t tree_size(const std::string &path) {
    tree_bytes = 0;
    // FTW_PHYS keeps the walk from following symbolic links, so files outside the tree are not
    // counted. The 16 limits how many directories nftw holds open at once.
    nftw(path.c_str(), tree_add, 16, FTW_PHYS);
    return tree_bytes;
}

int run_backup(const std::string &socket_path, const std::string &home, std::string dir) {
    // The command line requires DIR to be present, but an empty argument still counts as present,
    // and it would otherwise become the current directory below.
    if (dir.empty()) {
        fprintf(stderr, "vdb: admin backup: DIR is empty\n");
        return kUsage;
    }
    // The path is sent to another process, which may have a different working directory, so a
    // relative one is resolved here, where the user typed it.
    if (dir[0] != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd) == nullptr) {
            fprintf(stderr, "vdb: admin backup: %s\n", strerror(errno));
            return kFailed;
        }
        dir = std::string(cwd) + "/" + dir;
    }
    // The size of the home's store, for the progress line's total.
    json status;
    uint64_t total = 0;
    bool tty = isatty(STDERR_FILENO) != 0;
    // The extra status call serves only the progress line, so it is skipped without a terminal. If
    // it fails or the home is not listed, total stays 0, the " of ..." part is left out and the
    // backup is still requested.
    if (tty && admin_call(socket_path, {{"cmd", "status"}}, &status) == kOk)
        for (const json &h : status["homes"])
            if (h.value("name", "") == home) total = tree_size(h.value("path", ""));
    auto start = std::chrono::steady_clock::now();
    auto seconds = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    bool drawn = false;
    // Runs from read_answer while the server copies, and measures progress by walking the
    // destination each time. A destination that does not exist yet counts as 0 bytes. The leading
    // \r redraws the same line.
    auto tick = [&] {
        if (!tty) return;
        std::string of = total > 0 ? " of " + mib(static_cast<double>(total)) : "";
        fprintf(stderr, "\rbackup: %s%s in %s, %.0f s ",
                mib(static_cast<double>(tree_size(dir))).c_str(), of.c_str(), dir.c_str(),
                seconds());
        drawn = true;
    };
    json answer;
    int rc =
        admin_call(socket_path, {{"cmd", "backup"}, {"home", home}, {"dir", dir}}, &answer, tick);
    // The progress line has no newline of its own, so it is ended here before an error or the
    // result is printed.
    if (drawn) fprintf(stderr, "\n");
    if (rc != kOk) return rc;
    printf("backup of %s in %s: done in %.2f s\n", home.c_str(), dir.c_str(),
           answer.value("seconds", 0.0));
    return kOk;
}

// Prints what the check of the backup in dir found; 0 when it is whole.
// as_json: one object, {"ok":..., "dir":..., and "result" or "error"}.
int run_verify(const std::string &dir, bool as_json) {
    char why[1024] = "";
    int ret = vdb_backup_verify(dir.c_str(), why, sizeof why);
    std::string text = ret == 0 || why[0] != '\0' ? why : db_strerror(ret);
    if (as_json) {
        json answer = {{"ok", ret == 0}, {"dir", dir}, {ret == 0 ? "result" : "error", text}};
        printf("%s\n", answer.dump().c_str());
    } else if (ret == 0) {
        printf("%s\n", text.c_str());
    } else {
        fprintf(stderr, "vdb: admin verify: %s\n", text.c_str());
    }
    return ret == 0 ? kOk : kFailed;
}

void print_connections(const json &a) {
    printf("%-6s %-24s %-18s %10s %10s %10s %10s %5s %7s\n", "ID", "PEER", "IDENTITY", "AGE",
           "CALLS", "BYTES IN", "BYTES OUT", "TXNS", "CURSORS");
    for (const json &c : a["connections"])
        printf("%-6llu %-24s %-18s %10s %10llu %10llu %10llu %5llu %7llu\n", c.value("id", 0ULL),
               c.value("peer", "").c_str(), c.value("identity", "").c_str(),
               duration_text(c.value("age_seconds", 0.0)).c_str(), c.value("calls", 0ULL),
               c.value("bytes_in", 0ULL), c.value("bytes_out", 0ULL), c.value("transactions", 0ULL),
               c.value("cursors", 0ULL));
}

void print_transactions(const json &a) {
    printf("%-12s %-16s %10s %10s %-24s %10s\n", "ID", "HOME", "AGE", "IDLE", "OWNER",
           "CONNECTION");
    for (const json &t : a["transactions"])
        printf("%-12lld %-16s %10s %10s %-24s %10llu\n", t.value("id", 0LL),
               t.value("home", "").c_str(), duration_text(t.value("age_seconds", 0.0)).c_str(),
               duration_text(t.value("idle_seconds", 0.0)).c_str(), t.value("owner", "").c_str(),
               t.value("connection", 0ULL));
}

// The requests that are one JSON line each way, printed as text or as they
// came: the subcommand, its request, and its text.
struct simple_command {
    const char *name;
    const char *help;
    bool takes_id;
    void (*print)(const json &answer);
};
const simple_command kSimpleCommands[] = {
    {"status", "print the server's state", false, print_status},
    {"connections",
     "list the client connections: peer, identity, age, calls, bytes, open transactions and "
     "cursors",
     false, print_connections},
    {"transactions", "list the open transactions: home, age, idle time, owner, connection", false,
     print_transactions},
    {"end-connection", "close the connection ID now, as the server closes one", true,
     [](const json &a) { printf("connection %lld ended\n", a.value("id", 0LL)); }},
    {"end-transaction",
     "abort the transaction ID now (with its cursors and nested transactions), as its timeout "
     "would",
     true, [](const json &a) { printf("transaction %lld aborted\n", a.value("id", 0LL)); }},
    {"reopen-logs", "reopen the event log at its path (after a rotation renamed it)", false,
     [](const json &) { printf("event log reopened\n"); }},
};

}  // namespace

int admin_databases(const std::string &socket_path, const std::string &home, bool as_json) {
    json answer;
    int rc = admin_call(socket_path.empty() ? kAdminDefaultSocket : socket_path,
                        {{"cmd", "databases"}, {"home", home}}, &answer);
    if (rc != kOk) return rc;
    if (!answer.contains("databases") || !answer["databases"].is_array()) {
        fprintf(stderr, "vdb: admin: the answer holds no list of databases\n");
        return kFailed;
    }
    for (const json &d : answer["databases"]) {
        if (as_json) {
            printf("%s\n", d.dump().c_str());
            continue;
        }
        std::string name = d.value("file", "");
        if (d.contains("subdb") && d["subdb"].is_string())
            name += "/" + d["subdb"].get<std::string>();
        // Escaped as scan's keys are, so that every database stays one line.
        printf("%s\t%s\t%llu\n", escape(name).c_str(), d.value("type", "").c_str(),
               d.value("records", 0ULL));
    }
    if (fflush(stdout) != 0 || ferror(stdout)) {
        int err = errno != 0 ? errno : EIO;
        fprintf(stderr, "vdb: ls: %d: %s (stdout)\n", err, strerror(err));
        return kFailed;
    }
    return kOk;
}

// replicas add|remove MEMBER: the answer comes once the log made the
// change (or says why not).
int run_replicas(const std::string &socket_path, const std::string &action,
                 const std::string &member, bool as_json) {
    json answer;
    int rc = admin_call(socket_path, {{"cmd", "replicas"}, {"action", action}, {"member", member}},
                        &answer);
    if (rc != kOk) return rc;
    if (as_json)
        printf("%s\n", answer.dump().c_str());
    else
        printf("%s\n", answer.value("result", std::string("done")).c_str());
    return kOk;
}

int admin_main(int argc, char **argv) {
    std::string socket_path = kAdminDefaultSocket, home, dir, etcd;
    bool as_json = false;
    CLI::App app("Speaks to the server's admin socket (varnholt_db_svc --admin).", "vdb admin");
    app.set_help_flag("--help", "print this help");
    app.add_option("--socket", socket_path, "the admin socket")->capture_default_str();
    int64_t id = 0;
    std::vector<CLI::App *> simple;
    for (const simple_command &s : kSimpleCommands) {
        CLI::App *sub = app.add_subcommand(s.name, s.help);
        if (s.takes_id) sub->add_option("ID", id, "its ID (from the list)")->required();
        sub->add_flag("--json", as_json, "print the answer as one JSON object");
        simple.push_back(sub);
    }
    CLI::App *backup =
        app.add_subcommand("backup", "copy a served home to DIR (absent or empty) while it serves");
    backup->add_option("HOME", home, "registered home name")->required();
    backup->add_option("DIR", dir, "the copy, a home of its own")->required();
    CLI::App *verify = app.add_subcommand(
        "verify",
        "check a backup in DIR against its manifest: every file, size and SHA-256 (no "
        "socket)");
    verify->add_option("DIR", dir, "the backup's directory")->required();
    verify->add_flag("--json", as_json, "print the result as one JSON object");
    CLI::App *homes = app.add_subcommand(
        "homes", "list the homes that servers claimed in etcd, with their owners (no socket)");
    homes->add_option("--etcd", etcd, "etcd URL[,URL...]")->required();
    CLI::App *replicas = app.add_subcommand(
        "replicas",
        "change the replicated homes' members, on the leader: the answer comes once the log "
        "holds the change (a new member is a voter once it has caught up), at most 30 s");
    std::string member;
    CLI::App *add = replicas->add_subcommand(
        "add", "add the member ID@HOST:PORT (started with --replica-join) and make it a voter");
    add->add_option("MEMBER", member, "ID@HOST:PORT: its ID and its log's address")->required();
    CLI::App *remove = replicas->add_subcommand(
        "remove", "remove the member ID (or ID@HOST:PORT, checked); the leader itself steps down");
    remove->add_option("MEMBER", member, "ID or ID@HOST:PORT")->required();
    for (CLI::App *sub : {add, remove})
        sub->add_flag("--json", as_json, "print the answer as one JSON object");
    replicas->require_subcommand(1);
    app.require_subcommand(1);
    app.footer("Exit status: 0 success, 1 the server cannot be reached or refused, 2 usage.");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        return app.exit(e) == 0 ? kOk : kUsage;
    }
    if (backup->parsed()) return run_backup(socket_path, home, dir);
    if (homes->parsed()) return admin_homes(etcd);
    if (verify->parsed()) return run_verify(dir, as_json);
    if (replicas->parsed())
        return run_replicas(socket_path, add->parsed() ? "add" : "remove", member, as_json);
    for (size_t i = 0; i < simple.size(); i++) {
        if (!simple[i]->parsed()) continue;
        const simple_command &s = kSimpleCommands[i];
        json req = {{"cmd", s.name}};
        if (s.takes_id) req["id"] = id;
        json answer;
        int rc = admin_call(socket_path, req, &answer);
        if (rc != kOk) return rc;
        if (as_json)
            printf("%s\n", answer.dump().c_str());
        else
            s.print(answer);
        return kOk;
    }
    return kUsage;
}

}  // namespace vdb_tool
