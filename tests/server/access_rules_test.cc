// The access rules parser and matcher alone: which lines parse and into
// what, the line each error names, and which rule decides for a home and
// an address (first match, "*", prefixes on and off byte boundaries, IPv4
// and IPv6 kept apart).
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
        a.b[10] = a.b[11] = 0xff;
        memcpy(&a.b[12], &v4, 4);
    } else {
        EXPECT_EQ(1, inet_pton(AF_INET6, text, a.b)) << text;
    }
    return a;
}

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
        {"# c\n\nh1 ::1 RW\n", "line 3: access must be rw or ro"},
        {"h1 127.0.0.1/ rw\n", "line 1: not an address or address/prefix: \"127.0.0.1/\""},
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

}  // namespace
