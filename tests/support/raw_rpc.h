// Test support: ONC RPC calls written byte by byte on a plain TCP socket,
// for the tests that must misbehave in ways a well-formed client cannot
// (a call cut off half way, a record mark that claims too much, a
// connection dropped ahead of its reply).
//
// Records use the stream transport's record marking: a four-byte mark whose
// top bit ends the record and whose low 31 bits give the fragment's length.
#ifndef VDB_TESTS_SUPPORT_RAW_RPC_H
#define VDB_TESTS_SUPPORT_RAW_RPC_H

#include <stdint.h>

#include <string>
#include <vector>

namespace vdb_test {

// The four bytes of v, most significant first.
std::string xdr_uint(uint32_t v);

// The body of a call message with no credentials: xid, CALL, RPC version 2,
// program, version, procedure, two empty AUTH_NONE blocks, then args.
std::string rpc_call_body(uint32_t xid, uint32_t prog, uint32_t vers, uint32_t proc,
                          const std::string &args);

// bytes as an XDR variable-length opaque: its length, the bytes, then zero
// bytes up to a multiple of four.
std::string xdr_opaque(const std::string &bytes);

// The body of a call message with every header field given: rpc_vers
// (2 in a well-formed call), the credential's and the verifier's flavor and
// bytes (each sent as an opaque), then args.
std::string rpc_call_body_auth(uint32_t xid, uint32_t rpc_vers, uint32_t prog, uint32_t vers,
                               uint32_t proc, uint32_t cred_flavor, const std::string &cred,
                               uint32_t verf_flavor, const std::string &verf,
                               const std::string &args);

// The bytes of an AUTH_SYS credential: stamp, machine name, uid, gid and the
// group list.
std::string auth_sys_cred(uint32_t stamp, const std::string &machine, uint32_t uid, uint32_t gid,
                          const std::vector<uint32_t> &gids);

// body as one last fragment: its record mark, then the bytes.
std::string rpc_record(const std::string &body);

// body cut into non-last fragments of the given sizes, in order, then one
// last fragment with what remains (possibly empty). Sizes past the end of
// body are cut to what is left.
std::string rpc_fragments(const std::string &body, const std::vector<size_t> &sizes);

// The bytes in hexadecimal, in groups of four separated by blanks.
std::string hex(const std::string &bytes);

// A TCP socket connected to 127.0.0.1:port; -1 on failure.
int tcp_connect_local(unsigned short port);

// A TCP socket bound to the address from (any port) and connected to
// to:port; both IPv4 or both IPv6. -1 on failure.
int tcp_connect_from(const std::string &from, const std::string &to, unsigned short port);

// Writes all of bytes; false when the connection refuses them.
bool send_all(int fd, const std::string &bytes);

// Reads one whole record (all its fragments) into *body, waiting at most
// timeout_ms for each read. true when a record arrived; false on end of
// stream, error or the wait running out.
bool read_record(int fd, std::string *body, int timeout_ms);

// Waits at most timeout_ms for the peer to close: true when a read reports
// end of stream or a reset, false when data arrives or the wait runs out.
bool wait_peer_closed(int fd, int timeout_ms);

// Closes fd with a reset (SO_LINGER 0) instead of an orderly close.
void close_with_reset(int fd);

}  // namespace vdb_test

#endif  // VDB_TESTS_SUPPORT_RAW_RPC_H
