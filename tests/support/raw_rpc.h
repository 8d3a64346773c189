// Test support: ONC RPC calls written byte by byte on a plain TCP socket,
// for the tests that must misbehave in ways a well-formed client cannot
// (a call cut off half way, a record mark that claims too much, a
// connection dropped before its reply).
//
// Records use the stream transport's record marking: a four-byte mark whose
// top bit ends the record and whose low 31 bits give the fragment's length.
#ifndef VDB_TESTS_SUPPORT_RAW_RPC_H
#define VDB_TESTS_SUPPORT_RAW_RPC_H

#include <stdint.h>

#include <string>

namespace vdb_test {

// The four bytes of v, most significant first.
std::string xdr_uint(uint32_t v);

// The body of a call message with no credentials: xid, CALL, RPC version 2,
// program, version, procedure, two empty AUTH_NONE blocks, then args.
std::string rpc_call_body(uint32_t xid, uint32_t prog, uint32_t vers, uint32_t proc,
                          const std::string &args);

// body as one last fragment: its record mark, then the bytes.
std::string rpc_record(const std::string &body);

// A TCP socket connected to 127.0.0.1:port; -1 on failure.
int tcp_connect_local(unsigned short port);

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
