// Test support: certificates for RPC-with-TLS, made with the openssl
// command in a directory of the test's (EC P-256 keys, valid for two days):
//
//   ca.pem               the test CA (ca.key its key)
//   server.pem/.key      signed by it, for DNS:localhost and IP:127.0.0.1
//   alice.pem/.key       a client, SAN DNS:alice.example (CN alice)
//   bob.pem/.key         a client without SAN (CN bob)
//   ca2.pem              another CA
//   mallory.pem/.key     a client signed by ca2, claiming SAN DNS:alice.example
//   server2.pem/.key     the server's names again, signed by ca2
#ifndef VDB_TESTS_SUPPORT_TEST_CERTS_H
#define VDB_TESTS_SUPPORT_TEST_CERTS_H

#include <string>

namespace vdb_test {

// Makes the files above in dir. "" on success, else what failed.
std::string make_test_certs(const std::string &dir);

}  // namespace vdb_test

#endif  // VDB_TESTS_SUPPORT_TEST_CERTS_H
