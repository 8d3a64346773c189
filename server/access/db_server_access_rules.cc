// The access rules parser and matcher (see db_server_access_rules.h).
// Addresses are parsed with inet_pton, so every form it takes is accepted
// and nothing else; a prefix length is decimal digits only, at most the
// family's width. A uid is decimal digits below 2^32 - 1 (the kernel's
// "no uid"); names are any bytes but blanks, commas and "#", which end
// the word or the line.
#include "server/access/db_server_access_rules.h"

#include <arpa/inet.h>
#include <string.h>

#include <algorithm>

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// The blank-separated words of one line, its comment cut off.
std::vector<std::string> line_words(const std::string &line) {
    std::string text = line.substr(0, line.find('#'));
    std::vector<std::string> words;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_blank(text[i])) i++;
        size_t start = i;
        while (i < text.size() && !is_blank(text[i])) i++;
        if (i > start) words.push_back(text.substr(start, i - start));
    }
    return words;
}

}  // namespace

bool access_net_parse(const std::string &word, access_net *net) {
    size_t slash = word.find('/');
    std::string host = word.substr(0, slash);
    memset(&net->addr, 0, sizeof net->addr);
    int width = 128;
    struct in_addr v4;
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        net->addr.b[10] = 0xff;
        net->addr.b[11] = 0xff;
        memcpy(&net->addr.b[12], &v4, 4);
        width = 32;
    } else if (inet_pton(AF_INET6, host.c_str(), net->addr.b) != 1) {
        return false;
    }
    int bits = width;
    if (slash != std::string::npos) {
        std::string digits = word.substr(slash + 1);
        if (digits.empty() || digits.size() > 3) return false;
        bits = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return false;
            bits = bits * 10 + (c - '0');
        }
        if (bits > width) return false;
    }
    net->bits = bits + (128 - width);
    return true;
}

access_addr access_addr_of(const struct sockaddr_storage &ss) {
    access_addr a;
    memset(&a, 0, sizeof a);
    if (ss.ss_family == AF_INET) {
        a.b[10] = 0xff;
        a.b[11] = 0xff;
        memcpy(&a.b[12], &reinterpret_cast<const struct sockaddr_in *>(&ss)->sin_addr, 4);
    } else if (ss.ss_family == AF_INET6) {
        memcpy(a.b, &reinterpret_cast<const struct sockaddr_in6 *>(&ss)->sin6_addr, 16);
    }
    return a;
}

namespace {

// Decimal digits into *uid; false for anything else or for 2^32 - 1 and up.
bool parse_uid(const std::string &digits, uint32_t *uid) {
    if (digits.empty() || digits.size() > 10) return false;
    uint64_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    if (n >= UINT32_MAX) return false;
    *uid = static_cast<uint32_t>(n);
    return true;
}

// An identity entry ("uid:N", "user:NAME", "group:NAME", "cert:NAME") into
// *rule; "" on success, "-" when word is no identity entry, else the reason.
std::string parse_identity(const std::string &word, access_rule *rule) {
    size_t colon = word.find(':');
    if (colon == std::string::npos) return "-";
    std::string kind = word.substr(0, colon), name = word.substr(colon + 1);
    std::vector<std::string> *names = kind == "user"    ? &rule->users
                                      : kind == "group" ? &rule->groups
                                      : kind == "cert"  ? &rule->certs
                                                        : nullptr;
    if (kind == "uid") {
        uint32_t uid;
        if (!parse_uid(name, &uid)) return "not a uid: \"" + word + "\"";
        rule->uids.push_back(uid);
        return "";
    }
    if (names == nullptr) return "-";
    if (name.empty()) return "an empty name: \"" + word + "\"";
    names->push_back(name);
    return "";
}

// The clients field into *rule; "" on success, else the reason.
std::string parse_clients(const std::string &field, access_rule *rule) {
    if (field == "*") {
        rule->any_client = true;
        return "";
    }
    size_t start = 0;
    for (;;) {
        size_t comma = field.find(',', start);
        std::string word = field.substr(start, comma - start);
        access_net net;
        if (word == "*") return "\"*\" stands alone in the clients field";
        std::string why = parse_identity(word, rule);
        if (why == "-" && access_net_parse(word, &net)) {
            rule->clients.push_back(net);
            why = "";
        }
        if (why == "-")
            return "not an address, address/prefix, uid:, user:, group: or cert: entry: \"" + word +
                   "\"";
        if (!why.empty()) return why;
        if (comma == std::string::npos) return "";
        start = comma + 1;
    }
}

// One line that holds words into *rule; "" on success, else the reason.
std::string parse_rule(const std::vector<std::string> &words, access_rule *rule) {
    if (words.size() != 3)
        return "expected three fields (home, clients, access), found " +
               std::to_string(words.size());
    rule->any_home = words[0] == "*";
    rule->home = rule->any_home ? "" : words[0];
    rule->any_client = false;
    std::string why = parse_clients(words[1], rule);
    if (!why.empty()) return why;
    std::string access = words[2];
    rule->needs_tls = access.size() > 4 && access.compare(access.size() - 4, 4, "+tls") == 0;
    if (rule->needs_tls) access.resize(access.size() - 4);
    if (access == "rw")
        rule->mode = ACCESS_RW;
    else if (access == "ro")
        rule->mode = ACCESS_RO;
    else
        return "access must be rw, ro, rw+tls or ro+tls, not \"" + words[2] + "\"";
    return "";
}

}  // namespace

int access_rules_parse(const char *text, size_t len, std::vector<access_rule> *rules,
                       std::string *why) {
    std::vector<access_rule> parsed;
    size_t pos = 0;
    for (int line_no = 1; pos < len; line_no++) {
        const void *nl = memchr(text + pos, '\n', len - pos);
        size_t end =
            nl == nullptr ? len : static_cast<size_t>(static_cast<const char *>(nl) - text);
        std::string line(text + pos, end - pos);
        pos = end + 1;
        std::string reason;
        if (line.find('\0') != std::string::npos) reason = "a NUL byte";
        std::vector<std::string> words = line_words(line);
        access_rule rule;
        rule.line = line_no;
        if (reason.empty() && words.empty()) continue;
        if (reason.empty()) reason = parse_rule(words, &rule);
        if (!reason.empty()) {
            *why = "line " + std::to_string(line_no) + ": " + reason;
            return -1;
        }
        parsed.push_back(std::move(rule));
    }
    rules->swap(parsed);
    return 0;
}

bool access_net_holds(const access_net &net, const access_addr &addr) {
    // An IPv4 client (held IPv4-mapped) lies only in IPv4 ranges and in
    // ranges inside ::ffff:0:0/96, which are written for it on purpose.
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (net.bits < 96 && memcmp(addr.b, mapped, sizeof mapped) == 0) return false;
    int whole = net.bits / 8;
    if (memcmp(net.addr.b, addr.b, static_cast<size_t>(whole)) != 0) return false;
    int rest = net.bits % 8;
    if (rest == 0) return true;
    unsigned mask = (0xffu << (8 - rest)) & 0xffu;
    return (net.addr.b[whole] & mask) == (addr.b[whole] & mask);
}

namespace {

template <typename T>
bool holds(const std::vector<T> &list, const T &item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

access_who tcp_client(const access_addr &addr) {
    access_who who;
    who.local = false;
    who.addr = addr;
    who.uid = 0;
    who.tls = false;
    return who;
}

}  // namespace

bool access_rule_names(const access_rule &rule, const access_who &who) {
    if (rule.any_client) return true;
    if (who.local) {
        if (holds(rule.uids, who.uid)) return true;
        for (uint32_t gid : who.gids)
            if (holds(rule.gids, gid)) return true;
        return false;
    }
    for (const access_net &net : rule.clients)
        if (access_net_holds(net, who.addr)) return true;
    for (const std::string &name : who.certs)
        if (holds(rule.certs, name)) return true;
    return false;
}

bool access_rule_names(const access_rule &rule, const access_addr &addr) {
    return access_rule_names(rule, tcp_client(addr));
}

access_mode access_rules_mode(const std::vector<access_rule> &rules, const char *home,
                              const access_who &who) {
    for (const access_rule &rule : rules) {
        if (!rule.any_home && rule.home != home) continue;
        if (rule.needs_tls && !who.tls) continue;
        if (access_rule_names(rule, who)) return rule.mode;
    }
    return ACCESS_NONE;
}

access_mode access_rules_mode(const std::vector<access_rule> &rules, const char *home,
                              const access_addr &addr) {
    return access_rules_mode(rules, home, tcp_client(addr));
}
