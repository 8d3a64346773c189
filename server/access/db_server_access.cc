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

#include <grp.h>
#include <pwd.h>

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
long access_max_per_prefix = 0;
int access_prefix_v4 = 24;
int access_prefix_v6 = 64;
access_counts access_counted;

struct access_peer {
    access_addr addr;  // the key of per_peer: the address, or the local uid's stand-in
    access_who who;
    bool verified;       // owner is the kernel's uid or the certificate's name
    access_owner owner;  // when verified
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
std::unordered_map<access_addr, long, addr_hash, addr_equal> per_prefix;  // by prefix_of
// Certificate names by number: the owner of a certificate's handles is its
// name's number, so that owners stay fixed-size and match byte for byte.
std::unordered_map<std::string, uint32_t> cert_numbers;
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

// user:NAME and group:NAME of r resolved into uids and gids through the
// system's user and group databases; "" on success, else the reason.
std::string rules_resolve(access_rule *r) {
    for (const std::string &name : r->users) {
        struct passwd pw, *found = nullptr;
        char buf[4096];
        if (getpwnam_r(name.c_str(), &pw, buf, sizeof buf, &found) != 0 || found == nullptr)
            return "line " + std::to_string(r->line) + ": no user " + name;
        r->uids.push_back(static_cast<uint32_t>(pw.pw_uid));
    }
    for (const std::string &name : r->groups) {
        struct group gr, *found = nullptr;
        std::vector<char> buf(64 * 1024);
        if (getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found) != 0 || found == nullptr)
            return "line " + std::to_string(r->line) + ": no group " + name;
        r->gids.push_back(static_cast<uint32_t>(gr.gr_gid));
    }
    return "";
}

// The rules of path into *out; "" on success, else the reason.
std::string rules_read(const char *path, std::vector<access_rule> *out) {
    std::string bytes;
    std::string why = rules_bytes(path, &bytes);
    if (!why.empty()) return why;
    std::vector<access_rule> parsed;
    if (access_rules_parse(bytes.data(), bytes.size(), &parsed, &why) != 0) return why;
    for (access_rule &r : parsed) {
        std::string unknown = rules_resolve(&r);
        if (!unknown.empty()) return unknown;
        if (r.any_home || home_find(r.home.c_str()) != nullptr) continue;
        return "line " + std::to_string(r.line) + ": no home " + r.home + " is registered";
    }
    out->swap(parsed);
    return "";
}

// The kernel's credentials of a local socket's peer into *who: its uid, its
// primary group and its supplementary groups. false when they cannot be read.
bool peer_credentials(int fd, access_who *who) {
    struct ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    who->local = true;
    who->uid = static_cast<uint32_t>(cred.uid);
    who->gids.assign(1, static_cast<uint32_t>(cred.gid));
    std::vector<gid_t> groups(64);
    len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) != 0) {
        bool more = errno == ERANGE;
        groups.resize(len / sizeof(gid_t));
        if (!more || getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) != 0) len = 0;
    }
    for (size_t i = 0; i < len / sizeof(gid_t); i++) who->gids.push_back(groups[i]);
    return true;
}

// Who is behind socket fd, as far as the socket tells: its address as 16
// bytes (IPv4 mapped; zero when it cannot be read), or on the local socket
// the kernel's credentials, with a stand-in address that no TCP peer has
// (the uid in the 0100::/64 discard prefix) for the count of its
// connections. A local peer whose credentials cannot be read has none: no
// uid: or group: rule names it.
access_who peer_identity(int fd) {
    access_who who;
    who.local = false;
    who.uid = 0;
    who.tls = false;
    access_addr &a = who.addr;
    memset(&a, 0, sizeof a);
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (getpeername(fd, reinterpret_cast<struct sockaddr *>(&ss), &len) != 0) return who;
    if (ss.ss_family == AF_UNIX) {
        who.local = true;
        who.uid = UINT32_MAX;
        if (!peer_credentials(fd, &who)) return who;
        a.b[0] = 0x01;
        memcpy(&a.b[12], &who.uid, 4);
        return who;
    }
    a = access_addr_of(ss);
    return who;
}

// The network a counts in: its first access_prefix_v4 or _v6 bits, the
// rest zero; every loopback address (127.0.0.0/8, ::1) the same one.
access_addr prefix_of(const access_addr &a) {
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    static const unsigned char loop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    bool v4 = memcmp(a.b, mapped, sizeof mapped) == 0;
    access_addr p;
    memset(&p, 0, sizeof p);
    if ((v4 && a.b[12] == 127) || memcmp(a.b, loop6, sizeof loop6) == 0) {
        p.b[15] = 1;
        return p;
    }
    int bits = v4 ? 96 + access_prefix_v4 : access_prefix_v6;
    memcpy(p.b, a.b, static_cast<size_t>(bits / 8));
    if (bits % 8 != 0)
        p.b[bits / 8] = a.b[bits / 8] & static_cast<unsigned char>(0xff00 >> (bits % 8));
    return p;
}

// Counts one more connection of a in *counts unless it has cap already
// (0: no cap); whether it was counted.
bool count_in(std::unordered_map<access_addr, long, addr_hash, addr_equal> *counts,
              const access_addr &a, long cap) {
    long &count = (*counts)[a];
    if (cap > 0 && count >= cap) {
        if (count == 0) counts->erase(a);
        return false;
    }
    count++;
    return true;
}

void count_out(std::unordered_map<access_addr, long, addr_hash, addr_equal> *counts,
               const access_addr &a) {
    auto it = counts->find(a);
    if (it != counts->end() && --it->second <= 0) counts->erase(it);
}

// Whether a rule names the newcomer, or may once TLS shows its certificate.
bool may_be_named(const access_who &who) {
    for (const access_rule &r : rules)
        if (access_rule_names(r, who) || (!who.local && !r.certs.empty())) return true;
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
    struct rlimit lim;
    // The hard limit, to which the service raises its own.
    rlim_t n = getrlimit(RLIMIT_NOFILE, &lim) == 0 ? lim.rlim_max : 1024;
    if (n == RLIM_INFINITY || n > (rlim_t{1} << 40)) n = rlim_t{1} << 40;
    if (access_max_per_peer == 0) access_max_per_peer = std::max<long>(1, static_cast<long>(n / 4));
    // No one network takes every descriptor, however many addresses it has.
    if (access_max_per_prefix == 0)
        access_max_per_prefix = std::max<long>(access_max_per_peer, static_cast<long>(n / 2));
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
    access_who who = peer_identity(fd);
    access_addr a = who.addr;
    if (rules_on && !may_be_named(who)) {
        access_counted.refused_no_rule++;
        return nullptr;
    }
    if (!count_in(&per_peer, a, access_max_per_peer)) {
        access_counted.refused_per_peer++;
        return nullptr;
    }
    if (!count_in(&per_prefix, prefix_of(a), access_max_per_prefix)) {
        count_out(&per_peer, a);
        access_counted.refused_per_prefix++;
        return nullptr;
    }
    access_peer *p = new (std::nothrow) access_peer();
    if (p == nullptr) {
        count_out(&per_peer, a);
        count_out(&per_prefix, prefix_of(a));
        return nullptr;
    }
    p->addr = a;
    p->who = std::move(who);
    // A local peer is who the kernel says, even when it could not say.
    p->verified = p->who.local;
    memset(&p->owner, 0, sizeof p->owner);
    if (p->verified) {
        p->owner.flavor = ACCESS_OWNER_LOCAL;
        p->owner.uid = p->who.uid;
    }
    p->conn = next_conn++;
    p->generation = 0;
    return p;
}

uint64_t access_peer_serial(const access_peer *p) {
    return p->conn;
}

std::string access_peer_identity(const access_peer *p) {
    if (p->who.local) return "uid " + std::to_string(p->who.uid);
    if (p->who.tls && !p->who.certs.empty()) return "certificate " + p->who.certs[0];
    return "unverified";
}

void access_peer_tls(access_peer *p, const std::vector<std::string> &names) {
    p->who.tls = true;
    p->who.certs = names;
    // The modes worked out in the clear may differ inside TLS.
    p->generation = 0;
    if (names.empty()) return;
    auto found = cert_numbers.emplace(names[0], static_cast<uint32_t>(cert_numbers.size()));
    p->verified = true;
    memset(&p->owner, 0, sizeof p->owner);
    p->owner.flavor = ACCESS_OWNER_CERT;
    p->owner.uid = found.first->second;
}

void access_call_begin(call_context *ctx) {
    const access_peer *p = ctx->from.peer;
    if (p == nullptr) return;
    if (p->verified)
        ctx->owner = p->owner;
    else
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
    count_out(&per_peer, p->addr);
    count_out(&per_prefix, prefix_of(p->addr));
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

enum auth_stat access_caller_set_cred(const struct svc_req *req) {
    const access_peer *p = call_ctx().from.peer;
    bool sys = req->rq_cred.oa_flavor == AUTH_SYS && req->rq_clntcred != nullptr;
    uint32_t uid =
        sys ? static_cast<uint32_t>(static_cast<const authunix_parms *>(req->rq_clntcred)->aup_uid)
            : 0;
    // On the local socket the kernel knows the uid: a credential that
    // claims another one is a lie.
    if (p != nullptr && p->who.local && sys && uid != p->who.uid) return AUTH_BADCRED;
    if (p != nullptr && p->verified) return AUTH_OK;
    access_owner &owner = call_ctx().owner;
    owner.flavor = sys ? AUTH_SYS : 0;
    owner.uid = uid;
    return AUTH_OK;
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
        mode = static_cast<signed char>(access_rules_mode(rules, home_names[home], current->who));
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
