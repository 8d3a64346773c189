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

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "vdb.h"
#include "vdb_admin_homes.h"

namespace vdb_tool {

const char kAdminDefaultSocket[] = "/run/varnholt-db/admin.sock";

namespace {

using json = nlohmann::json;

constexpr int kOk = 0, kFailed = 1, kUsage = 2;

int admin_connect(const std::string &path, std::string *error) {
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        *error = "path too long";
        return -1;
    }
    memcpy(addr.sun_path, path.c_str(), path.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
        *error = strerror(errno);
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

// Reads one answer line, calling tick about every 200 ms while it waits.
bool read_answer(int fd, std::string *line, const std::function<void()> &tick) {
    std::string got;
    for (;;) {
        size_t nl = got.find('\n');
        if (nl != std::string::npos) {
            *line = got.substr(0, nl);
            return true;
        }
        struct pollfd p = {fd, POLLIN, 0};
        int ready = poll(&p, 1, 200);
        if (ready < 0 && errno != EINTR) return false;
        if (ready <= 0) {
            if (tick) tick();
            continue;
        }
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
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
    std::string text = req.dump() + "\n";
    bool ok =
        send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size()) &&
        read_answer(fd, &line, tick);
    close(fd);
    if (ok) *answer = json::parse(line, nullptr, false);
    if (!ok || answer->is_discarded() || !answer->is_object()) {
        fprintf(stderr, "vdb: admin socket %s: no answer\n", socket_path.c_str());
        return kFailed;
    }
    if (!answer->value("ok", false)) {
        fprintf(stderr, "vdb: admin: %s\n", answer->value("error", std::string("failed")).c_str());
        return kFailed;
    }
    return kOk;
}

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
}

uint64_t tree_bytes;
int tree_add(const char *, const struct stat *st, int flag, struct FTW *) {
    if (flag == FTW_F) tree_bytes += static_cast<uint64_t>(st->st_size);
    return 0;
}

// The bytes of the regular files under path (0 when it cannot be read).
uint64_t tree_size(const std::string &path) {
    tree_bytes = 0;
    nftw(path.c_str(), tree_add, 16, FTW_PHYS);
    return tree_bytes;
}

int run_backup(const std::string &socket_path, const std::string &home, std::string dir) {
    if (dir.empty()) {
        fprintf(stderr, "vdb: admin backup: DIR is empty\n");
        return kUsage;
    }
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
    if (tty && admin_call(socket_path, {{"cmd", "status"}}, &status) == kOk)
        for (const json &h : status["homes"])
            if (h.value("name", "") == home) total = tree_size(h.value("path", ""));
    auto start = std::chrono::steady_clock::now();
    auto seconds = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    bool drawn = false;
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
    if (drawn) fprintf(stderr, "\n");
    if (rc != kOk) return rc;
    printf("backup of %s in %s: done in %.2f s\n", home.c_str(), dir.c_str(),
           answer.value("seconds", 0.0));
    return kOk;
}

// Prints what the check of the backup in dir found; 0 when it is whole.
int run_verify(const std::string &dir) {
    char why[1024] = "";
    int ret = vdb_backup_verify(dir.c_str(), why, sizeof why);
    if (ret == 0) {
        printf("%s\n", why);
        return kOk;
    }
    fprintf(stderr, "vdb: admin verify: %s\n", why[0] != '\0' ? why : db_strerror(ret));
    return kFailed;
}

}  // namespace

int admin_main(int argc, char **argv) {
    std::string socket_path = kAdminDefaultSocket, home, dir, etcd;
    bool as_json = false;
    CLI::App app("Speaks to the server's admin socket (varnholt_db_svc --admin).", "vdb admin");
    app.set_help_flag("--help", "print this help");
    app.add_option("--socket", socket_path, "the admin socket")->capture_default_str();
    CLI::App *status = app.add_subcommand("status", "print the server's state");
    status->add_flag("--json", as_json, "print it as one JSON object");
    CLI::App *backup =
        app.add_subcommand("backup", "copy a served home to DIR (absent or empty) while it serves");
    backup->add_option("HOME", home, "registered home name")->required();
    backup->add_option("DIR", dir, "the copy, a home of its own")->required();
    CLI::App *verify = app.add_subcommand(
        "verify",
        "check a backup in DIR against its manifest: every file, size and SHA-256 (no "
        "socket)");
    verify->add_option("DIR", dir, "the backup's directory")->required();
    CLI::App *homes = app.add_subcommand(
        "homes", "list the homes that servers claimed in etcd, with their owners (no socket)");
    homes->add_option("--etcd", etcd, "etcd URL[,URL...]")->required();
    app.require_subcommand(1);
    app.footer("Exit status: 0 success, 1 the server cannot be reached or refused, 2 usage.");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        return app.exit(e) == 0 ? kOk : kUsage;
    }
    if (backup->parsed()) return run_backup(socket_path, home, dir);
    if (homes->parsed()) return admin_homes(etcd);
    if (verify->parsed()) return run_verify(dir);
    json answer;
    int rc = admin_call(socket_path, {{"cmd", "status"}}, &answer);
    if (rc != kOk) return rc;
    if (as_json)
        printf("%s\n", answer.dump().c_str());
    else
        print_status(answer);
    return kOk;
}

}  // namespace vdb_tool
