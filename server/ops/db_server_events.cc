// The event log's lines. Each is written whole with one fprintf on a line-
// buffered stream, so a reader never sees half a line.
#include "server/ops/db_server_events.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "server/db_server_files.h"

FILE *events_file = nullptr;
uint64_t events_slow_ns = 0;
long events_slow_ms = 100;

namespace {

void event_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void event_line(const char *fmt, ...) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    gmtime_r(&ts.tv_sec, &tm);
    char stamp[40];
    size_t n = strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
    snprintf(stamp + n, sizeof stamp - n, ".%03ldZ", ts.tv_nsec / 1000000);
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    fprintf(events_file, "%s %s\n", stamp, text);
}

}  // namespace

void events_peer_text(int fd, char *out, size_t size) {
    struct sockaddr_storage addr;
    socklen_t len = sizeof addr;
    snprintf(out, size, "unknown");
    if (getpeername(fd, reinterpret_cast<struct sockaddr *>(&addr), &len) != 0) return;
    struct ucred cred;
    socklen_t cred_len = sizeof cred;
    if (addr.ss_family == AF_UNIX &&
        getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) == 0) {
        snprintf(out, size, "local uid %u", static_cast<unsigned>(cred.uid));
        return;
    }
    char host[INET6_ADDRSTRLEN];
    if (addr.ss_family == AF_INET) {
        const sockaddr_in *in = reinterpret_cast<const sockaddr_in *>(&addr);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        snprintf(out, size, "%s:%u", host, ntohs(in->sin_port));
    } else if (addr.ss_family == AF_INET6) {
        const sockaddr_in6 *in6 = reinterpret_cast<const sockaddr_in6 *>(&addr);
        // An IPv4 client of the dual-stack socket is shown by its IPv4 address.
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], host, sizeof host);
            snprintf(out, size, "%s:%u", host, ntohs(in6->sin6_port));
            return;
        }
        inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        snprintf(out, size, "[%s]:%u", host, ntohs(in6->sin6_port));
    }
}

namespace {

const char *const kWhy[] = {"client closed", "client reset",           "send failed",
                            "bad record",    "held-bytes bound",       "server stopping",
                            "TLS failed",    "TLS handshake timeout",  "record timeout",
                            "idle timeout",  "peer gone (keep-alive)", "ended by the admin socket"};

}  // namespace

namespace {

std::string events_path;  // of the open log; "" for none or stderr

// The log file at path, line-buffered, or null with *why.
FILE *events_file_open(const char *path, std::string *why) {
    int fd = files_open_append(path, 0640, why);
    if (fd < 0) return nullptr;
    FILE *f = fdopen(fd, "a");
    if (f == nullptr) {
        *why = strerror(errno);
        close(fd);
        return nullptr;
    }
    setvbuf(f, nullptr, _IOLBF, 0);
    return f;
}

}  // namespace

int events_open(const char *path, std::string *why) {
    bool to_stderr = strcmp(path, "-") == 0;
    FILE *f = to_stderr ? stderr : events_file_open(path, why);
    if (f == nullptr) return -1;
    if (to_stderr) setvbuf(f, nullptr, _IOLBF, 0);
    events_file = f;
    events_path = to_stderr ? "" : path;
    events_slow_ns = static_cast<uint64_t>(events_slow_ms) * 1000000u;
    return 0;
}

int events_reopen(std::string *why) {
    if (events_file == nullptr || events_path.empty()) return 0;
    FILE *f = events_file_open(events_path.c_str(), why);
    if (f == nullptr) return -1;
    fclose(events_file);
    events_file = f;
    return 0;
}

void event_conn_accepted(const char *peer) {
    event_line("connection accepted peer=%s", peer);
}

void event_conn_closed(const char *peer, conn_close_why why) {
    event_line("connection closed peer=%s by=%s reason=\"%s\"", peer,
               close_by_client(why) ? "client" : "server", kWhy[why]);
}

const char *(*events_home_of)(const void *env) = nullptr;

void event_reclaimed(const char *kind, int32_t id, const void *env, long idle_s) {
    const char *home = env != nullptr && events_home_of != nullptr ? events_home_of(env) : nullptr;
    event_line("handle reclaimed kind=%s id=%d home=%s idle_s=%ld", kind, id,
               home != nullptr ? home : "-", idle_s);
}

void event_slow_call(const char *procedure, int32_t id, uint64_t ns) {
    event_line("slow call procedure=%s id=%d duration_ms=%.3f", procedure, id, ns / 1e6);
}

void event_home_state(const char *home, const char *state, const char *reason) {
    event_line("home state home=%s state=\"%s\" reason=\"%s\"", home, state, reason);
}
