// The scrapers' connections: each a fixed input buffer and the answer being
// sent. The answer is rendered whole when the request is complete, so the
// counters in one scrape all come from one moment between two calls.
#include "server/ops/db_server_http.h"

#include <errno.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "server/db_server_loop.h"
#include "server/ops/db_server_metrics.h"
#include "server/ops/db_server_side.h"

namespace {

constexpr size_t kMaxRequest = 8192;
constexpr size_t kMaxScrapers = 64;
constexpr long long kScraperMs = 5000;

struct scraper {
    loop_watch watch;
    int fd;
    long long deadline_ms;
    size_t in_len;
    char in[kMaxRequest];
    std::string out;
    size_t out_off;
    bool answering;
};

int listen_fd = -1;
loop_watch listen_watch;
std::vector<scraper *> scrapers;

void scraper_close(scraper *s) {
    watch_remove(&s->watch);
    close(s->fd);
    side_forget(&scrapers, s);
    delete s;
}

void scraper_answer(scraper *s, const char *status, const std::string &body,
                    const char *type = "text/plain; charset=utf-8") {
    s->out = std::string("HTTP/1.1 ") + status + "\r\nContent-Type: " + type +
             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    s->out += body;
    s->out_off = 0;
    s->answering = true;
    (void)watch_change(&s->watch, EPOLLOUT);
}

// The request is whole: "METHOD SP TARGET SP HTTP/1.x" and its headers,
// which are not needed.
void scraper_request(scraper *s) {
    const char *end = static_cast<const char *>(memchr(s->in, '\r', s->in_len));
    std::string line(s->in, end != nullptr ? static_cast<size_t>(end - s->in) : 0);
    size_t sp1 = line.find(' ');
    size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string::npos || line.compare(sp2 + 1, 7, "HTTP/1.") != 0 ||
        line.size() != sp2 + 9 || sp1 == 0) {
        scraper_answer(s, "400 Bad Request", "bad request\n");
        return;
    }
    std::string method = line.substr(0, sp1);
    std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    if (method != "GET" && method != "HEAD") {
        scraper_answer(s, "405 Method Not Allowed", "only GET\n");
        return;
    }
    if (target != "/metrics" && target.compare(0, 9, "/metrics?") != 0) {
        scraper_answer(s, "404 Not Found", "not found\n");
        return;
    }
    std::string body;
    metrics_render(&body, loop_held_bytes());
    scraper_answer(s, "200 OK", method == "HEAD" ? std::string() : body,
                   "text/plain; version=0.0.4; charset=utf-8");
    if (method == "HEAD") {
        // The length is that of the body a GET would get.
        size_t at = s->out.find("Content-Length: ") + 16;
        s->out.replace(at, s->out.find('\r', at) - at, std::to_string(body.size()));
    }
}

void scraper_read(scraper *s) {
    ssize_t got = recv(s->fd, s->in + s->in_len, kMaxRequest - s->in_len, 0);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (got <= 0) {
        scraper_close(s);
        return;
    }
    size_t from = s->in_len >= 3 ? s->in_len - 3 : 0;
    s->in_len += static_cast<size_t>(got);
    for (size_t i = from; i + 4 <= s->in_len; i++) {
        if (memcmp(s->in + i, "\r\n\r\n", 4) == 0) {
            scraper_request(s);
            return;
        }
    }
    if (s->in_len == kMaxRequest) scraper_answer(s, "400 Bad Request", "request too large\n");
}

void scraper_write(scraper *s) {
    ssize_t sent =
        send(s->fd, s->out.data() + s->out_off, s->out.size() - s->out_off, MSG_NOSIGNAL);
    if (sent < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (sent < 0) {
        scraper_close(s);
        return;
    }
    s->out_off += static_cast<size_t>(sent);
    if (s->out_off == s->out.size()) scraper_close(s);
}

void scraper_ready(void *obj, uint32_t events) {
    scraper *s = static_cast<scraper *>(obj);
    if (s->answering) {
        if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0) scraper_write(s);
        return;
    }
    if ((events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0) scraper_read(s);
}

void scraper_taken(scraper *s) {
    s->deadline_ms = side_now_ms() + kScraperMs;
}

void listen_ready(void *, uint32_t) {
    side_accept(listen_fd, &scrapers, kMaxScrapers, scraper_ready, scraper_taken);
}

void scrapers_expire(long long now_ms) {
    for (size_t i = 0; i < scrapers.size();) {
        if (scrapers[i]->deadline_ms <= now_ms)
            scraper_close(scrapers[i]);  // the last takes its place
        else
            i++;
    }
}

}  // namespace

int http_listen(const char *where) {
    std::string text(where);
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 == text.size()) {
        fprintf(stderr, "--metrics %s: not ADDRESS:PORT\n", where);
        return -1;
    }
    std::string host = text.substr(0, colon), port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    struct addrinfo hints = {}, *found = nullptr;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    int err = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
    if (err != 0) {
        fprintf(stderr, "--metrics %s: %s\n", where, gai_strerror(err));
        return -1;
    }
    int fd = socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (fd < 0 || bind(fd, found->ai_addr, found->ai_addrlen) != 0 || listen(fd, 64) != 0) {
        fprintf(stderr, "--metrics %s: %s\n", where, strerror(errno));
        if (fd >= 0) close(fd);
        freeaddrinfo(found);
        return -1;
    }
    freeaddrinfo(found);
    err = side_start();
    if (err == 0) err = watch_add(&listen_watch, fd, EPOLLIN, listen_ready, nullptr);
    if (err != 0) {
        fprintf(stderr, "--metrics %s: %s\n", where, strerror(err));
        close(fd);
        return -1;
    }
    listen_fd = fd;
    side_on_tick(scrapers_expire);
    metrics_start();
    return 0;
}
