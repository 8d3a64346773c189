// The access layer (see db_server_access.h). Each connection's peer keeps
// the modes the rules give it for each registered home, worked out on first
// use and again after a reread (a generation number tells), so that a call
// costs a lookup in a small array whatever the rules say. Connections per
// address are counted in a hash map.
#include "server/access/db_server_access.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/db_server_context.h"
#include "server/db_server_util.h"

const char *access_rules_path = nullptr;
int access_end_on_disconnect = 0;
long access_max_per_peer = 0;
access_counts access_counted;

struct access_peer {
    access_addr addr;
    uint64_t conn;
    unsigned generation;             // of the rules that modes follow
    std::vector<signed char> modes;  // per home index; -1: not yet worked out
    std::vector<int32_t> made;       // IDs made over this connection (--end-on-disconnect)
};

namespace {

struct addr_hash {
    size_t operator()(const access_addr &a) const {
        uint64_t h = 1469598103934665603ull;
        for (unsigned char c : a.b) h = (h ^ c) * 1099511628211ull;
        return static_cast<size_t>(h);
    }
};
struct addr_equal {
    bool operator()(const access_addr &x, const access_addr &y) const {
        return memcmp(x.b, y.b, sizeof x.b) == 0;
    }
};

bool rules_on = false;
std::vector<access_rule> rules;
unsigned rules_generation = 1;
std::vector<const char *> home_names;  // by home index
std::unordered_map<access_addr, long, addr_hash, addr_equal> per_peer;
uint64_t next_conn = 1;
int spare_fd = -1;
// The whole of the regular file at path into *bytes; "" on success, else
// the reason. A pipe is not waited on: it is refused as any other kind.
std::string rules_bytes(const char *path, std::string *bytes) {
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return strerror(errno);
    struct stat st;
    std::string why;
    if (fstat(fd, &st) != 0)
        why = strerror(errno);
    else if (!S_ISREG(st.st_mode))
        why = "not a regular file";
    char buf[65536];
    ssize_t n = 0;
    while (why.empty() && (n = read(fd, buf, sizeof buf)) != 0) {
        if (n > 0)
            bytes->append(buf, static_cast<size_t>(n));
        else if (errno != EINTR)
            why = strerror(errno);
    }
    close(fd);
    return why;
}

// The rules of path into *out; "" on success, else the reason.
std::string rules_read(const char *path, std::vector<access_rule> *out) {
    std::string bytes;
    std::string why = rules_bytes(path, &bytes);
    if (!why.empty()) return why;
    std::vector<access_rule> parsed;
    if (access_rules_parse(bytes.data(), bytes.size(), &parsed, &why) != 0) return why;
    for (const access_rule &r : parsed) {
        if (r.any_home || home_find(r.home.c_str()) != nullptr) continue;
        return "line " + std::to_string(r.line) + ": no home " + r.home + " is registered";
    }
    out->swap(parsed);
    return "";
}

// The address of a socket's peer as 16 bytes (IPv4 mapped); zero when it
// cannot be read.
access_addr peer_address(int fd) {
    access_addr a;
    memset(&a, 0, sizeof a);
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (getpeername(fd, reinterpret_cast<struct sockaddr *>(&ss), &len) != 0) return a;
    if (ss.ss_family == AF_INET) {
        const struct sockaddr_in *in4 = reinterpret_cast<const struct sockaddr_in *>(&ss);
        a.b[10] = 0xff;
        a.b[11] = 0xff;
        memcpy(&a.b[12], &in4->sin_addr, 4);
    } else if (ss.ss_family == AF_INET6) {
        memcpy(a.b, &reinterpret_cast<const struct sockaddr_in6 *>(&ss)->sin6_addr, 16);
    }
    return a;
}

bool named_by_any_rule(const access_addr &a) {
    for (const access_rule &r : rules)
        if (access_rule_names(r, a)) return true;
    return false;
}

void spare_take(void) {
    if (spare_fd < 0) spare_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

}  // namespace

int access_start(const char *prefix) {
    for (const home_entry *e = home_list; e != nullptr; e = e->next) home_names.push_back(e->name);
    if (access_rules_path != nullptr) {
        std::string why = rules_read(access_rules_path, &rules);
        if (!why.empty()) {
            fprintf(stderr, "%s: %s: %s\n", prefix, access_rules_path, why.c_str());
            return 1;
        }
        rules_on = true;
    }
    if (access_max_per_peer == 0) {
        struct rlimit lim;
        // The hard limit, to which the service raises its own.
        rlim_t n = getrlimit(RLIMIT_NOFILE, &lim) == 0 ? lim.rlim_max : 1024;
        if (n == RLIM_INFINITY || n > (rlim_t{1} << 40)) n = rlim_t{1} << 40;
        access_max_per_peer = std::max<long>(1, static_cast<long>(n / 4));
    }
    spare_take();
    return 0;
}

void access_reload(void) {
    if (!rules_on) return;
    std::vector<access_rule> fresh;
    std::string why = rules_read(access_rules_path, &fresh);
    if (!why.empty()) {
        fprintf(stderr, "%s: %s: %s; the rules in force stay\n", prog_name, access_rules_path,
                why.c_str());
        access_counted.reloads_refused++;
        return;
    }
    rules.swap(fresh);
    rules_generation++;
    access_counted.reloads++;
}

access_peer *access_peer_open(int fd) {
    access_addr a = peer_address(fd);
    if (rules_on && !named_by_any_rule(a)) {
        access_counted.refused_no_rule++;
        return nullptr;
    }
    long &count = per_peer[a];
    if (access_max_per_peer > 0 && count >= access_max_per_peer) {
        if (count == 0) per_peer.erase(a);
        access_counted.refused_per_peer++;
        return nullptr;
    }
    access_peer *p = new (std::nothrow) access_peer();
    if (p == nullptr) {
        if (count == 0) per_peer.erase(a);
        return nullptr;
    }
    count++;
    p->addr = a;
    p->conn = next_conn++;
    p->generation = 0;
    return p;
}

void access_call_begin(call_context *ctx) {
    const access_peer *p = ctx->from.peer;
    if (p == nullptr) return;
    ctx->owner.addr = p->addr;
    ctx->conn = p->conn;
    ctx->made = access_end_on_disconnect ? &ctx->from.peer->made : nullptr;
}

void access_peer_close(access_peer *p) {
    if (p == nullptr) return;
    if (access_end_on_disconnect && !p->made.empty()) {
        // Newest first, as the sweep ends them: a cursor ahead of the
        // transaction it belongs to, a nested transaction ahead of its
        // parent.
        std::sort(p->made.begin(), p->made.end(), std::greater<int32_t>());
        handle_end_left(p->made.data(), p->made.size(), p->conn);
    }
    auto it = per_peer.find(p->addr);
    if (it != per_peer.end() && --it->second <= 0) per_peer.erase(it);
    delete p;
}

bool access_refuse_without_fd(int listen_fd) {
    if (spare_fd < 0) return false;
    close(spare_fd);
    spare_fd = -1;
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    bool refused = fd >= 0;
    if (refused) {
        close(fd);
        access_counted.refused_no_fd++;
    }
    spare_take();
    return refused;
}

void access_caller_set_cred(const struct svc_req *req) {
    access_owner &owner = call_ctx().owner;
    if (req->rq_cred.oa_flavor == AUTH_SYS && req->rq_clntcred != nullptr) {
        owner.flavor = AUTH_SYS;
        owner.uid =
            static_cast<uint32_t>(static_cast<const authunix_parms *>(req->rq_clntcred)->aup_uid);
    } else {
        owner.flavor = 0;
        owner.uid = 0;
    }
}

access_mode access_home_mode(int home) {
    access_peer *current = call_ctx().from.peer;
    if (!rules_on || current == nullptr || home < 0) return ACCESS_RW;
    if (current->generation != rules_generation) {
        current->modes.assign(home_names.size(), -1);
        current->generation = rules_generation;
    }
    if (static_cast<size_t>(home) >= current->modes.size()) return ACCESS_NONE;
    signed char &mode = current->modes[static_cast<size_t>(home)];
    if (mode < 0)
        mode = static_cast<signed char>(access_rules_mode(rules, home_names[home], current->addr));
    return static_cast<access_mode>(mode);
}

int access_home_find(const char *name, const char **path) {
    if (name == nullptr) return -1;
    int index = 0;
    for (const home_entry *e = home_list; e != nullptr; e = e->next, index++) {
        if (strcmp(e->name, name) != 0) continue;
        if (!e->serving || access_home_mode(index) == ACCESS_NONE) return -1;
        *path = e->path;
        return index;
    }
    return -1;
}

int access_home_writable(int home) {
    return access_home_mode(home) == ACCESS_RW ? 0 : EACCES;
}
