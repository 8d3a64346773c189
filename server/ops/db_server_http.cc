// The scrapers' connections: each a fixed input buffer and the answer being
// sent. The answer is rendered whole when the request is complete, so the
// counters in one scrape all come from one moment between two calls. Ahead
// of that, while the homes are recovered, a helper thread answers on the
// same socket, one connection at a time, touching nothing but its own.
#include "server/ops/db_server_http.h"

#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/access/db_server_access_rules.h"
#include "server/db_server_loop.h"
#include "server/db_server_util.h"
#include "server/ops/db_server_metrics.h"
#include "server/ops/db_server_side.h"

namespace {

constexpr size_t kMaxRequest = 8192;
constexpr size_t kMaxScrapers = 64;
constexpr long kMaxPerAddress = 8;
constexpr long long kRequestMs = 1000;
constexpr long long kScraperMs = 5000;

struct scraper {
    loop_watch watch;
    int fd;
    access_addr addr;
    long long deadline_ms;  // the request's, then the answer's
    size_t in_len;
    char in[kMaxRequest];
    std::shared_ptr<const std::string> out;  // the answer, shared with the rendering's
    size_t out_off;
    bool answering;
};

int listen_fd = -1;
loop_watch listen_watch;
std::vector<scraper *> scrapers;
// Who may scrape (fixed once the options are read; the start-up helper
// reads it too), and how many connections each address holds.
std::vector<access_net> allowed;
std::vector<std::pair<access_addr, long>> per_address;

}  // namespace

long http_rendered_ms = 1000;

namespace {

// The answer to GET /metrics of the latest rendering, and when it was
// rendered: every scraper of the next http_rendered_ms sends from it.
std::shared_ptr<const std::string> rendered;
long long rendered_ms = -1;

long &address_count(const access_addr &a) {
    for (auto &entry : per_address)
        if (memcmp(entry.first.b, a.b, sizeof a.b) == 0) return entry.second;
    per_address.emplace_back(a, 0);
    return per_address.back().second;
}

void address_forget(const access_addr &a) {
    for (size_t i = 0; i < per_address.size(); i++)
        if (memcmp(per_address[i].first.b, a.b, sizeof a.b) == 0 && --per_address[i].second <= 0) {
            per_address[i] = per_address.back();
            per_address.pop_back();
            return;
        }
}

// The peer of fd when --metrics-allow names it.
bool peer_allowed(int fd, access_addr *addr) {
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (getpeername(fd, reinterpret_cast<struct sockaddr *>(&ss), &len) != 0) return false;
    *addr = access_addr_of(ss);
    for (const access_net &net : allowed)
        if (access_net_holds(net, *addr)) return true;
    return false;
}

void scraper_close(scraper *s) {
    watch_remove(&s->watch);
    close(s->fd);
    address_forget(s->addr);
    side_forget(&scrapers, s);
    delete s;
}

const char kPlain[] = "text/plain; charset=utf-8";
const char kMetricsType[] = "text/plain; version=0.0.4; charset=utf-8";

// A whole answer; a HEAD's length is that of the body a GET would get.
std::string answer_text(const char *status, const char *type, const std::string &body, bool head) {
    return std::string("HTTP/1.1 ") + status + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           (head ? std::string() : body);
}

// The answer to GET /metrics (head: to HEAD), rendered again only once the
// last rendering is http_rendered_ms old.
std::shared_ptr<const std::string> metrics_answer(bool head) {
    long long now = side_now_ms();
    if (rendered == nullptr || now - rendered_ms >= http_rendered_ms) {
        std::string body;
        metrics_render(&body, loop_held_bytes());
        rendered =
            std::make_shared<const std::string>(answer_text("200 OK", kMetricsType, body, false));
        rendered_ms = now;
    }
    if (!head) return rendered;
    return std::make_shared<const std::string>(rendered->substr(0, rendered->find("\r\n\r\n") + 4));
}
const char kStarting[] = "starting: the homes are being recovered\n";

// Whether target is path, alone or with a query.
bool target_is(const std::string &target, const char *path) {
    size_t n = strlen(path);
    return target.compare(0, n, path) == 0 && (target.size() == n || target[n] == '?');
}

// /readyz: 503 while a home that this server should serve is not served
// (failed, or its recovery failing), naming each with its state and reason.
void readiness(const char **status, std::string *body) {
    std::string why;
    for (const home_entry *h = home_list; h != nullptr; h = h->next) {
        if (h->state.kind != HOME_FAILED && h->state.kind != HOME_RECOVERY_FAILING) continue;
        why += std::string("home ") + h->name + ": " + home_state_name(h->state.kind);
        if (h->state.reason[0] != '\0') why += std::string(": ") + h->state.reason;
        why += "\n";
    }
    *status = why.empty() ? "200 OK" : "503 Service Unavailable";
    *body = why.empty() ? "ok\n" : "not ready\n" + why;
}

// The whole answer to the request in in[0, len), which holds its request line
// and headers: "METHOD SP TARGET SP HTTP/1.x" (the headers are not needed).
// starting: the homes are being recovered, and nothing but the request is
// read (the helper thread's answers); otherwise on the serving thread.
std::shared_ptr<const std::string> http_answer(const char *in, size_t len, bool starting) {
    const char *end = static_cast<const char *>(memchr(in, '\r', len));
    std::string line(in, end != nullptr ? static_cast<size_t>(end - in) : 0);
    size_t sp1 = line.find(' ');
    size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
    const char *status = "200 OK";
    const char *type = kPlain;
    std::string body;
    bool head = false;
    if (sp2 == std::string::npos || line.compare(sp2 + 1, 7, "HTTP/1.") != 0 ||
        line.size() != sp2 + 9 || sp1 == 0) {
        status = "400 Bad Request";
        body = "bad request\n";
    } else if (line.compare(0, sp1, "GET") != 0 && line.compare(0, sp1, "HEAD") != 0) {
        status = "405 Method Not Allowed";
        body = "only GET\n";
    } else {
        head = line.compare(0, sp1, "HEAD") == 0;
        std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
        bool known = target_is(target, "/metrics") || target_is(target, "/healthz") ||
                     target_is(target, "/readyz");
        if (!known) {
            status = "404 Not Found";
            body = "not found\n";
        } else if (starting) {
            status = "503 Service Unavailable";
            body = kStarting;
        } else if (target_is(target, "/healthz")) {
            body = "ok\n";
        } else if (target_is(target, "/readyz")) {
            readiness(&status, &body);
        } else {
            return metrics_answer(head);
        }
    }
    return std::make_shared<const std::string>(answer_text(status, type, body, head));
}

void scraper_answer(scraper *s, std::shared_ptr<const std::string> answer) {
    s->out = std::move(answer);
    s->out_off = 0;
    s->answering = true;
    s->deadline_ms = side_now_ms() + kScraperMs;
    (void)watch_change(&s->watch, EPOLLOUT);
}

void scraper_request(scraper *s) {
    scraper_answer(s, http_answer(s->in, s->in_len, false));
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
    if (s->in_len == kMaxRequest) scraper_answer(s, http_answer("", 0, false));  // 400
}

void scraper_write(scraper *s) {
    ssize_t sent =
        send(s->fd, s->out->data() + s->out_off, s->out->size() - s->out_off, MSG_NOSIGNAL);
    if (sent < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (sent < 0) {
        scraper_close(s);
        return;
    }
    s->out_off += static_cast<size_t>(sent);
    if (s->out_off == s->out->size()) scraper_close(s);
}

void scraper_ready(void *obj, uint32_t events) {
    scraper *s = static_cast<scraper *>(obj);
    if (s->answering) {
        if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0) scraper_write(s);
        return;
    }
    if ((events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0) scraper_read(s);
}

// A newcomer that --metrics-allow does not name, or whose address holds
// its cap of scrapers, is closed at once.
void scraper_taken(scraper *s) {
    memset(&s->addr, 0, sizeof s->addr);
    bool ok = peer_allowed(s->fd, &s->addr);
    long &count = address_count(s->addr);
    count++;
    if (!ok || count > kMaxPerAddress) {
        scraper_close(s);
        return;
    }
    s->deadline_ms = side_now_ms() + kRequestMs;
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

// Whether in[0, len) holds a whole request line and headers.
bool request_whole(const char *in, size_t len) {
    for (size_t i = 0; i + 4 <= len; i++)
        if (memcmp(in + i, "\r\n\r\n", 4) == 0) return true;
    return false;
}

// The start-up answerer: while the homes are recovered, each connection on
// the socket is answered 503 (404, 405, 400 as ever), one at a time, each
// given at most a second to send its request and take the answer; it ends
// when stop_fd becomes readable.
constexpr int kStartingMs = 1000;
// Never destroyed: a start-up that fails exits with the thread running.
std::thread *starting_thread = nullptr;
int starting_stop = -1;

void starting_answer(int fd) {
    access_addr addr;
    if (!peer_allowed(fd, &addr)) return;
    struct timeval limit = {kStartingMs / 1000, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    char in[kMaxRequest];
    size_t len = 0;
    while (len < sizeof in && !request_whole(in, len)) {
        ssize_t got = recv(fd, in + len, sizeof in - len, 0);
        if (got <= 0) return;
        len += static_cast<size_t>(got);
    }
    std::shared_ptr<const std::string> answer =
        http_answer(in, request_whole(in, len) ? len : 0, true);
    ssize_t sent = send(fd, answer->data(), answer->size(), MSG_NOSIGNAL);
    (void)sent;
}

void starting_serve(int listen, int stop) {
    for (;;) {
        struct pollfd p[2] = {{listen, POLLIN, 0}, {stop, POLLIN, 0}};
        if (poll(p, 2, -1) < 0 && errno != EINTR) return;
        if ((p[1].revents & POLLIN) != 0) return;
        int fd = accept4(listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        starting_answer(fd);
        close(fd);
    }
}

void starting_end(void) {
    if (starting_thread == nullptr) return;
    uint64_t one = 1;
    ssize_t n = write(starting_stop, &one, sizeof one);
    (void)n;
    starting_thread->join();
    delete starting_thread;
    starting_thread = nullptr;
    close(starting_stop);
    starting_stop = -1;
}

}  // namespace

int http_allow(const char *list) {
    std::string text(list);
    for (size_t start = 0;;) {
        size_t comma = text.find(',', start);
        std::string word = text.substr(start, comma - start);
        access_net net;
        if (!access_net_parse(word, &net)) {
            fprintf(stderr, "--metrics-allow %s: not an address or address/prefix: \"%s\"\n", list,
                    word.c_str());
            return -1;
        }
        allowed.push_back(net);
        if (comma == std::string::npos) return 0;
        start = comma + 1;
    }
}

int http_listen(const char *where) {
    if (allowed.empty()) (void)http_allow("127.0.0.0/8,::1");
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
    listen_fd = fd;
    // Without the helper, requests wait in the queue until the side serves.
    starting_stop = eventfd(0, EFD_CLOEXEC);
    try {
        if (starting_stop >= 0)
            starting_thread = new std::thread(starting_serve, fd, starting_stop);
    } catch (const std::exception &) {
        close(starting_stop);
        starting_stop = -1;
    }
    return 0;
}

int http_serve(void) {
    if (listen_fd < 0) return 0;
    starting_end();
    int err = side_start();
    if (err == 0) err = watch_add(&listen_watch, listen_fd, EPOLLIN, listen_ready, nullptr);
    if (err != 0) {
        fprintf(stderr, "--metrics: %s\n", strerror(err));
        return -1;
    }
    side_on_tick(scrapers_expire);
    metrics_start();
    return 0;
}
