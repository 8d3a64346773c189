// Fuzz target: the access rules parser. Any bytes go in as a rules file;
// a file that parses must give rules that hold their invariants, that
// written out again parse to the same rules, and whose matching answers
// for any address without fault. Any breach aborts with its reason.
#include <arpa/inet.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "server/access/db_server_access_rules.h"

namespace {

// Aborting, rather than returning an error, is what makes the fuzzing engine stop and report the
// input as a crash.
[[noreturn]] void breach(const std::string &what) {
    fprintf(stderr, "fuzz_access_rules: %s\n", what.c_str());
    abort();
}

std::string rules_text(const std::vector<access_rule> &rules) {
    std::string text;
    for (const access_rule &r : rules) {
        text += r.any_home ? "*" : r.home;
        text += ' ';
        if (r.any_client) text += '*';
        std::vector<std::string> entries;
        for (const access_net &n : r.clients) {
            char addr[INET6_ADDRSTRLEN];
            inet_ntop(AF_INET6, n.addr.b, addr, sizeof addr);
            entries.push_back(std::string(addr) + "/" + std::to_string(n.bits));
        }
        for (uint32_t uid : r.uids) entries.push_back("uid:" + std::to_string(uid));
        for (const std::string &u : r.users) entries.push_back("user:" + u);
        for (const std::string &g : r.groups) entries.push_back("group:" + g);
        for (const std::string &c : r.certs) entries.push_back("cert:" + c);
        for (size_t i = 0; i < entries.size(); i++) text += (i > 0 ? "," : "") + entries[i];
        text += r.mode == ACCESS_RW ? " rw" : " ro";
        text += r.needs_tls ? "+tls\n" : "\n";
    }
    return text;
}

// Whether two ranges of the same width have the same prefix bits.
bool same_prefix(const access_net &x, const access_net &y) {
    int whole = x.bits / 8, rest = x.bits % 8;
    if (memcmp(x.addr.b, y.addr.b, static_cast<size_t>(whole)) != 0) return false;
    unsigned mask = rest == 0 ? 0u : (0xffu << (8 - rest)) & 0xffu;
    return (x.addr.b[whole < 16 ? whole : 15] & mask) == (y.addr.b[whole < 16 ? whole : 15] & mask);
}

bool same_rules(const std::vector<access_rule> &a, const std::vector<access_rule> &b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        if (a[i].any_home != b[i].any_home || a[i].home != b[i].home ||
            a[i].any_client != b[i].any_client || a[i].mode != b[i].mode ||
            a[i].needs_tls != b[i].needs_tls || a[i].uids != b[i].uids ||
            a[i].users != b[i].users || a[i].groups != b[i].groups || a[i].certs != b[i].certs ||
            a[i].clients.size() != b[i].clients.size())
            return false;
        for (size_t j = 0; j < a[i].clients.size(); j++) {
            const access_net &x = a[i].clients[j], &y = b[i].clients[j];
            // Only the prefix bits count.
            if (x.bits != y.bits || !same_prefix(x, y)) return false;
        }
    }
    return true;
}

void check(const std::vector<access_rule> &rules) {
    int line = 0;
    for (const access_rule &r : rules) {
        if (r.line <= line) breach("lines out of order");
        line = r.line;
        bool named = !r.clients.empty() || !r.uids.empty() || !r.users.empty() ||
                     !r.groups.empty() || !r.certs.empty();
        if (r.any_client == named) breach("a rule without clients, or with more than *");
        if (r.any_home != r.home.empty()) breach("a rule without a home");
        if (r.mode != ACCESS_RO && r.mode != ACCESS_RW) breach("a mode that is neither");
        for (const access_net &n : r.clients) {
            if (n.bits < 0 || n.bits > 128) breach("a prefix beyond 128 bits");
            // An IPv6 range wider than ::ffff:0:0/96 holds no IPv4 client,
            // not even the one its address is written as.
            static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
            bool v4_in_v6 = n.bits < 96 && memcmp(n.addr.b, mapped, sizeof mapped) == 0;
            if (access_net_holds(n, n.addr) == v4_in_v6) {
                breach(v4_in_v6 ? "an IPv6 range that holds an IPv4 client"
                                : "a range that misses its own address");
            }
            if (!v4_in_v6 && !access_rule_names(r, n.addr)) {
                breach("a rule that misses its own address");
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<access_rule> rules;
    std::string why;
    const char *text = reinterpret_cast<const char *>(data);
    if (access_rules_parse(text, size, &rules, &why) != 0) {
        // An empty message fails this test too.
        if (why.compare(0, 5, "line ") != 0) breach("an error that names no line: " + why);
        if (!rules.empty()) breach("rules left after an error");
        return 0;
    }
    // Must come before rules_text, which relies on these invariants.
    check(rules);
    std::string again = rules_text(rules);
    std::vector<access_rule> reparsed;
    if (access_rules_parse(again.data(), again.size(), &reparsed, &why) != 0)
        breach("written rules do not parse: " + why + "\n" + again);
    if (!same_rules(rules, reparsed)) breach("written rules parse differently:\n" + again);
    access_addr probe;
    memset(&probe, 0, sizeof probe);
    // A 5-byte input sets the first five address bytes and leaves the rest zero; longer input is
    // cut to the address size.
    memcpy(probe.b, data, size < sizeof probe.b ? size : sizeof probe.b);
    // The answers are discarded, as only a fault inside the matching counts here.
    for (const access_rule &r : rules) {
        (void)access_rules_mode(rules, r.home.c_str(), probe);
        (void)access_rule_names(r, probe);
    }
    return 0;
}
