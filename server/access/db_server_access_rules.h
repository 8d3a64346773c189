// The access rules file, parsed: which clients may use which home, and how.
// One rule a line, "#" to the end of a line is a comment, blank lines are
// ignored:
//
//   # home   clients                         access
//   h1       127.0.0.1/32,::1                rw
//   h2       uid:1000,group:staff            rw
//   *        cert:reports.example.org        ro+tls
//   *        192.168.10.0/24                 ro
//
// home is a home name or "*"; clients a comma-separated list of entries, or
// "*": an IPv4 or IPv6 address with an optional /prefix length (a TCP
// client, in the clear or in TLS), uid:N, user:NAME or group:NAME (a client
// of the local socket, by the kernel's credentials) or cert:NAME (a TLS
// client whose verified certificate carries NAME); access "rw" or "ro", and
// "+tls" after it makes the rule apply only to calls inside TLS. The first
// rule that matches the home and the client decides. The parser knows
// nothing of the server: it is a pure function of the text (user and group
// names stay names, resolved by the access layer), so that a fuzz target
// and the unit tests drive it alone.
#ifndef VDB_SERVER_DB_SERVER_ACCESS_RULES_H
#define VDB_SERVER_DB_SERVER_ACCESS_RULES_H

#include <stddef.h>
#include <sys/socket.h>
#include <stdint.h>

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
    std::vector<uint32_t> uids;       // uid:N; the access layer adds user:NAME's
    std::vector<std::string> users;   // user:NAME, as written
    std::vector<std::string> groups;  // group:NAME, as written
    std::vector<uint32_t> gids;       // group:NAME's, once the access layer resolved them
    std::vector<std::string> certs;   // cert:NAME
    access_mode mode;
    bool needs_tls;  // "+tls": only calls inside TLS
    int line;        // where the rule stands in its file, from 1
};

// Who a client is, as far as the server can tell: its address over TCP, the
// kernel's credentials on the local socket, the names of its verified
// certificate inside TLS.
struct access_who {
    bool local;                      // on the local socket: uid and gids hold
    access_addr addr;                // over TCP
    uint32_t uid;                    // the kernel's, local only
    std::vector<uint32_t> gids;      // primary and supplementary, local only
    bool tls;                        // the calls come inside TLS
    std::vector<std::string> certs;  // the verified certificate's names (none: no certificate)
};

// Parses len bytes of text into *rules, in file order. 0 on success; on the
// first error -1, *rules unchanged and *why "line N: REASON". A NUL byte in
// the text is an error of its line.
int access_rules_parse(const char *text, size_t len, std::vector<access_rule> *rules,
                       std::string *why);

// One client field's word, "ADDR" or "ADDR/BITS", into *net; false when it
// is neither (the rules file's own form, for other lists of addresses).
bool access_net_parse(const std::string &word, access_net *net);

// The address of ss, of family AF_INET or AF_INET6, as 16 bytes (IPv4
// mapped); all zero for another family.
access_addr access_addr_of(const struct sockaddr_storage &ss);

// Whether addr lies in net. IPv4 addresses lie only in IPv4 nets and in
// IPv6 nets inside ::ffff:0:0/96 (a net such as ::/0 holds IPv6 addresses
// alone), as the rules of each family name that family's clients.
bool access_net_holds(const access_net &net, const access_addr &addr);

// Whether the rule names the client (for any home); "+tls" is not looked
// at. An address entry names TCP clients only; uid:, user: and group:
// entries local ones only (user: and group: once resolved); cert: entries
// TLS clients with a certificate that carries the name.
bool access_rule_names(const access_rule &rule, const access_who &who);
// The same for a TCP client at addr, in the clear.
bool access_rule_names(const access_rule &rule, const access_addr &addr);

// The mode that the first rule matching home and the client gives (a
// "+tls" rule matches only a client inside TLS), ACCESS_NONE when no rule
// does.
access_mode access_rules_mode(const std::vector<access_rule> &rules, const char *home,
                              const access_who &who);
// The same for a TCP client at addr, in the clear.
access_mode access_rules_mode(const std::vector<access_rule> &rules, const char *home,
                              const access_addr &addr);

#endif  // VDB_SERVER_DB_SERVER_ACCESS_RULES_H
