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
        for (size_t i = 0; i < r.clients.size(); i++) {
            char addr[INET6_ADDRSTRLEN];
            inet_ntop(AF_INET6, r.clients[i].addr.b, addr, sizeof addr);
            text +=
                (i > 0 ? "," : "") + std::string(addr) + "/" + std::to_string(r.clients[i].bits);
        }
        text += r.mode == ACCESS_RW ? " rw\n" : " ro\n";
    }
    return text;
}

bool same_rules(const std::vector<access_rule> &a, const std::vector<access_rule> &b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        if (a[i].any_home != b[i].any_home || a[i].home != b[i].home ||
            a[i].any_client != b[i].any_client || a[i].mode != b[i].mode ||
            a[i].clients.size() != b[i].clients.size())
            return false;
        for (size_t j = 0; j < a[i].clients.size(); j++) {
            const access_net &x = a[i].clients[j], &y = b[i].clients[j];
            // Only the prefix bits count.
            if (x.bits != y.bits || !access_net_holds(x, y.addr)) return false;
        }
    }
    return true;
}

void check(const std::vector<access_rule> &rules) {
    int line = 0;
    for (const access_rule &r : rules) {
        if (r.line <= line) breach("lines out of order");
        line = r.line;
        if (r.any_client != r.clients.empty()) breach("a rule without clients");
        if (r.any_home != r.home.empty()) breach("a rule without a home");
        if (r.mode != ACCESS_RO && r.mode != ACCESS_RW) breach("a mode that is neither");
        for (const access_net &n : r.clients) {
            if (n.bits < 0 || n.bits > 128) breach("a prefix beyond 128 bits");
            if (!access_net_holds(n, n.addr)) breach("a range that misses its own address");
            if (!access_rule_names(r, n.addr)) breach("a rule that misses its own address");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<access_rule> rules;
    std::string why;
    const char *text = reinterpret_cast<const char *>(data);
    if (access_rules_parse(text, size, &rules, &why) != 0) {
        if (why.compare(0, 5, "line ") != 0) breach("an error that names no line: " + why);
        if (!rules.empty()) breach("rules left after an error");
        return 0;
    }
    check(rules);
    std::string again = rules_text(rules);
    std::vector<access_rule> reparsed;
    if (access_rules_parse(again.data(), again.size(), &reparsed, &why) != 0)
        breach("written rules do not parse: " + why + "\n" + again);
    if (!same_rules(rules, reparsed)) breach("written rules parse differently:\n" + again);
    access_addr probe;
    memset(&probe, 0, sizeof probe);
    memcpy(probe.b, data, size < sizeof probe.b ? size : sizeof probe.b);
    for (const access_rule &r : rules) {
        (void)access_rules_mode(rules, r.home.c_str(), probe);
        (void)access_rule_names(r, probe);
    }
    return 0;
}
