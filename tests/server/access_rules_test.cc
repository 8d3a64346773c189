// The access rules parser and matcher alone: which lines parse and into
// what, the line each error names, and which rule decides for a home and
// an address (first match, "*", prefixes on and off byte boundaries, IPv4
// and IPv6 kept apart), and the identities: uid:, user:, group: for local
// clients only, cert: for TLS clients with that name only, "+tls" rules
// passed over by a client in the clear.
#include <arpa/inet.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/access/db_server_access_rules.h"

namespace {

access_addr addr(const char *text) {
    access_addr a;
    memset(&a, 0, sizeof a);
    struct in_addr v4;
    if (inet_pton(AF_INET, text, &v4) == 1) {
        // The memset above already zeroed bytes 0 to 9, so these two bytes and the four copied
        // next complete the IPv4-mapped address.
        a.b[10] = a.b[11] = 0xff;
        memcpy(&a.b[12], &v4, 4);
    } else {
        EXPECT_EQ(1, inet_pton(AF_INET6, text, a.b)) << text;
    }
    return a;
}

// EXPECT rather than ASSERT, because gtest's fatal assertions need a void function. A rejected
// text therefore fails the test but still returns to the caller, which must check the size before
// indexing.
std::vector<access_rule> parse(const std::string &text) {
    std::vector<access_rule> rules;
    std::string why;
    EXPECT_EQ(0, access_rules_parse(text.data(), text.size(), &rules, &why)) << why;
    return rules;
}

TEST(AccessRules, ErrorsNameTheirLineAndKeepNothing) {
    struct Case {
        std::string text;
        const char *why;
    };
    const Case cases[] = {
        {"h1 127.0.0.1\n", "line 1: expected three fields (home, clients, access), found 2"},
        {"h1 127.0.0.1 rw extra\n", "line 1: expected three fields"},
        {"# c\n\nh1 ::1 RW\n", "line 3: access must be rw, ro, rw+tls or ro+tls, not \"RW\""},
        {"h1 127.0.0.1/ rw\n",
         "line 1: not an address, address/prefix, uid:, user:, group: or cert: entry: "
         "\"127.0.0.1/\""},
        {"h1 uid:x rw\n", "line 1: not a uid: \"uid:x\""},
        {"h1 uid:4294967295 rw\n", "line 1: not a uid"},  // the kernel's "no uid"
        {"h1 uid: rw\n", "line 1: not a uid"},
        {"h1 cert: rw\n", "line 1: an empty name: \"cert:\""},
        {"h1 user:,::1 rw\n", "line 1: an empty name"},
        {"h1 host:a rw\n", "line 1: not an address, address/prefix"},
        {"h1 ::1 rw+TLS\n", "line 1: access must be rw, ro, rw+tls or ro+tls"},
        {"h1 ::1 +tls\n", "line 1: access must be"},
        {"h1 127.0.0.1/-1 rw\n", "line 1: not an address"},
        {"h1 127.0.0.1/0x8 rw\n", "line 1: not an address"},
        {"h1 10.0.0.0/33 rw\n", "line 1: not an address"},
        {"h1 ::/129 rw\n", "line 1: not an address"},
        {"h1 1.2.3 rw\n", "line 1: not an address"},
        {"h1 ,::1 rw\n", "line 1: not an address"},
        {"h1 ::1, rw\n", "line 1: not an address"},
        {"h1 ::1,* rw\n", "line 1: \"*\" stands alone"},
        {std::string("ok * rw\nh1 ::1 r\0w\n", 19), "line 2: a NUL byte"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<access_rule> rules(1);
        std::string why;
        EXPECT_EQ(-1, access_rules_parse(c.text.data(), c.text.size(), &rules, &why));
        EXPECT_EQ(0u, why.find(c.why)) << why;
        EXPECT_EQ(1u, rules.size()) << "the rules passed in stay as they were";
    }
}

TEST(AccessRules, LinesParseIntoRules) {
    std::vector<access_rule> rules = parse(
        "# home clients access\n"
        "\n"
        "  h1\t127.0.0.1/32,::1   rw  # trailing comment\r\n"
        "*  *  ro\n"
        "h2 10.1.0.0/16,fe80::/10 ro");  // no final newline
    ASSERT_EQ(3u, rules.size());
    EXPECT_EQ("h1", rules[0].home);
    EXPECT_FALSE(rules[0].any_home);
    EXPECT_EQ(3, rules[0].line);
    ASSERT_EQ(2u, rules[0].clients.size());
    EXPECT_EQ(128, rules[0].clients[0].bits);  // an IPv4 /32 is 96 + 32 bits
    EXPECT_EQ(ACCESS_RW, rules[0].mode);
    EXPECT_TRUE(rules[1].any_home);
    EXPECT_TRUE(rules[1].any_client);
    EXPECT_EQ(ACCESS_RO, rules[1].mode);
    EXPECT_EQ(112, rules[2].clients[0].bits);
    EXPECT_EQ(10, rules[2].clients[1].bits);
    EXPECT_EQ(5, rules[2].line);
    std::vector<access_rule> named =
        parse("h1 uid:0,user:alice,group:staff,cert:a.example,::1,uid:4294967294 ro+tls\n");
    ASSERT_EQ(1u, named.size());
    EXPECT_EQ((std::vector<uint32_t>{0, 4294967294u}), named[0].uids);
    EXPECT_EQ(std::vector<std::string>{"alice"}, named[0].users);
    EXPECT_EQ(std::vector<std::string>{"staff"}, named[0].groups);
    EXPECT_EQ(std::vector<std::string>{"a.example"}, named[0].certs);
    EXPECT_EQ(1u, named[0].clients.size());
    EXPECT_EQ(ACCESS_RO, named[0].mode);
    EXPECT_TRUE(named[0].needs_tls);
    EXPECT_FALSE(rules[0].needs_tls);
    EXPECT_TRUE(parse("").empty());
    EXPECT_TRUE(parse("\n# nothing\n   \n").empty());
}

TEST(AccessRules, TheFirstMatchingRuleDecides) {
    const std::vector<access_rule> rules = parse(
        "h1 127.0.0.2 ro\n"
        "h1 127.0.0.0/30 rw\n"
        "h2 10.0.0.128/25 rw\n"
        "h2 2001:db8::/33 ro\n"
        "* ::1 ro\n"
        "h3 * rw\n");
    struct Case {
        const char *home;
        const char *client;
        access_mode mode;
    };
    const Case cases[] = {
        {"h1", "127.0.0.2", ACCESS_RO},  // listed ahead of the wider rw rule
        {"h1", "127.0.0.1", ACCESS_RW},
        {"h1", "127.0.0.3", ACCESS_RW},
        {"h1", "127.0.0.4", ACCESS_NONE},  // just past the /30
        {"h2", "10.0.0.128", ACCESS_RW},
        {"h2", "10.0.0.255", ACCESS_RW},
        {"h2", "10.0.0.127", ACCESS_NONE},  // a prefix off a byte boundary
        {"h2", "2001:db8:7fff::1", ACCESS_RO},
        {"h2", "2001:db8:8000::1", ACCESS_NONE},
        {"h2", "::1", ACCESS_RO},  // through "*"
        {"h3", "::1", ACCESS_RO},  // "*" comes first
        {"h3", "192.0.2.1", ACCESS_RW},
        {"h9", "127.0.0.1", ACCESS_NONE},
        {"H1", "127.0.0.1", ACCESS_NONE},       // names are exact
        {"h1", "::ffff:127.0.0.1", ACCESS_RW},  // the IPv4-mapped form is the same client
        {"h1", "::7f00:1", ACCESS_NONE},        // an IPv6 address with the same low bits is not
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.home) + " " + c.client);
        EXPECT_EQ(c.mode, access_rules_mode(rules, c.home, addr(c.client)));
    }
}

// The fault: a rule for ::/0 admitted every IPv4 client too, since they are
// matched in their IPv4-mapped form. Each family's rules name that
// family's clients; the mapped range itself, written out, names IPv4 ones.
TEST(AccessRules, EachFamilysRulesNameOnlyItsClients) {
    const std::vector<access_rule> rules = parse(
        "h1 0.0.0.0/0 rw\n"
        "h2 ::/0 ro\n"
        "h3 ::/8 ro\n"
        "h4 ::ffff:0:0/96 rw\n"
        "h5 ::ffff:10.0.0.0/104 rw\n");
    struct Case {
        const char *home;
        const char *client;
        access_mode mode;
    };
    const Case cases[] = {
        {"h1", "203.0.113.9", ACCESS_RW},   {"h1", "2001:db8::1", ACCESS_NONE},
        {"h2", "203.0.113.9", ACCESS_NONE}, {"h2", "2001:db8::1", ACCESS_RO},
        {"h2", "::1", ACCESS_RO},           {"h3", "127.0.0.1", ACCESS_NONE},
        {"h3", "::1", ACCESS_RO},           {"h4", "203.0.113.9", ACCESS_RW},
        {"h4", "2001:db8::1", ACCESS_NONE}, {"h5", "10.1.2.3", ACCESS_RW},
        {"h5", "11.0.0.1", ACCESS_NONE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.home) + " " + c.client);
        EXPECT_EQ(c.mode, access_rules_mode(rules, c.home, addr(c.client)));
    }
}

access_who local_client(uint32_t uid, std::vector<uint32_t> gids) {
    access_who who;
    who.local = true;
    memset(&who.addr, 0, sizeof who.addr);
    who.uid = uid;
    who.gids = std::move(gids);
    who.tls = false;
    return who;
}

access_who tls_client(const char *address, std::vector<std::string> certs) {
    access_who who = local_client(0, {});
    who.local = false;
    who.addr = addr(address);
    who.tls = true;
    who.certs = std::move(certs);
    return who;
}

TEST(AccessRules, IdentitiesMatchTheirTransportOnly) {
    std::vector<access_rule> rules = parse(
        "h1 uid:1000,group:staff rw\n"
        "h1 cert:a.example,cert:b.example ro\n"
        "h2 127.0.0.1 rw+tls\n"
        "h2 127.0.0.1 ro\n"
        "h3 * ro+tls\n");
    rules[0].gids.push_back(50);  // what the access layer resolves "staff" to
    struct Case {
        const char *what;
        const char *home;
        access_who who;
        access_mode mode;
    };
    const Case cases[] = {
        {"local uid", "h1", local_client(1000, {1000}), ACCESS_RW},
        {"local supplementary group", "h1", local_client(1001, {1001, 50}), ACCESS_RW},
        {"local other uid", "h1", local_client(1001, {1001}), ACCESS_NONE},
        {"cert name", "h1", tls_client("192.0.2.1", {"x.example", "b.example"}), ACCESS_RO},
        {"cert other name", "h1", tls_client("192.0.2.1", {"c.example"}), ACCESS_NONE},
        {"no cert", "h1", tls_client("192.0.2.1", {}), ACCESS_NONE},
        // A local client has no address, a TCP one no uid: the zero address
        // and uid 0 match nothing of the other kind.
        {"local vs address", "h2", local_client(0, {0}), ACCESS_NONE},
        {"tls address", "h2", tls_client("127.0.0.1", {}), ACCESS_RW},
        {"+tls local", "h3", local_client(0, {0}), ACCESS_NONE},
        {"+tls any", "h3", tls_client("::1", {}), ACCESS_RO},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.mode, access_rules_mode(rules, c.home, c.who));
    }
    EXPECT_EQ(ACCESS_RO, access_rules_mode(rules, "h2", addr("127.0.0.1")));  // +tls passed over
    EXPECT_EQ(ACCESS_NONE, access_rules_mode(rules, "h3", addr("127.0.0.1")));
    access_who plain = tls_client("127.0.0.1", {"a.example"});
    plain.tls = false;  // a name is only ever taken from TLS; the rule asks for none
    EXPECT_EQ(ACCESS_RO, access_rules_mode(rules, "h1", plain));
}

}  // namespace
