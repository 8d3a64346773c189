// The access rules file, parsed: which clients may use which home, and how.
// One rule a line, "#" to the end of a line is a comment, blank lines are
// ignored:
//
//   # home   clients                         access
//   h1       127.0.0.1/32,::1                rw
//   *        192.168.10.0/24                 ro
//
// home is a home name or "*"; clients a comma-separated list of IPv4 or IPv6
// addresses, each with an optional /prefix length, or "*"; access "rw" or
// "ro". The first rule that matches both the home and the client decides.
// The parser knows nothing of the server: it is a pure function of the text,
// so that a fuzz target and the unit tests drive it alone.
#ifndef VDB_SERVER_DB_SERVER_ACCESS_RULES_H
#define VDB_SERVER_DB_SERVER_ACCESS_RULES_H

#include <stddef.h>

#include <string>
#include <vector>

enum access_mode {
    ACCESS_NONE,  // no rule matches: the home does not exist for the client
    ACCESS_RO,    // reads only; every write answers EACCES
    ACCESS_RW,
};

// An address as 16 bytes: IPv6 as it is, IPv4 mapped into ::ffff:0:0/96, so
// that one comparison serves both families.
struct access_addr {
    unsigned char b[16];
};

// A range of addresses: the first bits bits of addr (128: one address).
struct access_net {
    access_addr addr;
    int bits;
};

struct access_rule {
    std::string home;  // "" when any_home
    bool any_home;
    bool any_client;
    std::vector<access_net> clients;
    access_mode mode;
    int line;  // where the rule stands in its file, from 1
};

// Parses len bytes of text into *rules, in file order. 0 on success; on the
// first error -1, *rules unchanged and *why "line N: REASON". A NUL byte in
// the text is an error of its line.
int access_rules_parse(const char *text, size_t len, std::vector<access_rule> *rules,
                       std::string *why);

// Whether addr lies in net. IPv4 addresses lie only in IPv4 nets and in
// IPv6 nets inside ::ffff:0:0/96 (a net such as ::/0 holds IPv6 addresses
// alone), as the rules of each family name that family's clients.
bool access_net_holds(const access_net &net, const access_addr &addr);

// Whether the rule names the client (for any home).
bool access_rule_names(const access_rule &rule, const access_addr &addr);

// The mode that the first rule matching home and addr gives, ACCESS_NONE
// when no rule does.
access_mode access_rules_mode(const std::vector<access_rule> &rules, const char *home,
                              const access_addr &addr);

#endif  // VDB_SERVER_DB_SERVER_ACCESS_RULES_H
