// RPC-with-TLS on the server's side, over OpenSSL: the server's context
// (its certificate and key, the CA that client certificates must chain to,
// reread on demand) and each connection's TLS session, driven without ever
// blocking, so that the one service loop runs handshakes and records beside
// every other connection. A connection starts TLS after the loop answered
// its probe (db_server_call.h) and sent that answer in the clear; from then
// on every byte in either direction is a TLS record.
//
// TLS 1.3, or 1.2 for a peer without it; no renegotiation; key exchange
// over TLS_GROUPS. With a CA the
// server asks every client for a certificate: one that does not verify
// fails the handshake, none at all leaves the client known by its address.
// Service thread only.
#ifndef VDB_SERVER_TLS_DB_SERVER_TLS_H
#define VDB_SERVER_TLS_DB_SERVER_TLS_H

#include <stddef.h>
#include <sys/types.h>

#include <string>
#include <vector>

// The key exchange groups the server offers, in its order of preference;
// the client library offers the same.
#define TLS_GROUPS "X25519:P-256:P-384:P-521"

// Settings from the command line, fixed once start-up ends.
extern const char *tls_cert_path;  // --tls-cert FILE (the chain, leaf first), or null
extern const char *tls_key_path;   // --tls-key FILE, or null
extern const char *tls_ca_path;    // --tls-ca FILE, or null
extern int tls_required;           // --tls-required

// Start-up: checks that the options go together (a key with a certificate,
// a CA or --tls-required only with both) and loads the files. 0 (also when
// TLS is off), or 1 after a message on stderr prefixed with prefix.
int tls_start(const char *prefix);

// Whether the TCP listeners offer TLS.
bool tls_enabled(void);

// Rereads the certificate, key and CA files: connections that start TLS
// after it use them, those in TLS already keep theirs. Files that do not
// load keep the ones in force and say why on stderr. 0 when taken, -1 when
// refused or TLS is off.
int tls_reload(void);

struct tls_conn;

// What a step of a connection's TLS came to.
enum tls_step {
    TLS_DONE,        // the handshake is over, or bytes moved
    TLS_WANT_READ,   // wait until the socket is readable, then try again
    TLS_WANT_WRITE,  // wait until the socket is writable, then try again
    TLS_EOF,         // the peer closed the session (or the stream)
    TLS_FAILED,      // a handshake or a record failed: close the connection
};

// A server-side TLS session over the non-blocking socket fd (not owned),
// or null when memory runs out or TLS is off.
tls_conn *tls_conn_new(int fd);
// Frees the session (nothing is sent: the socket is closed next).
void tls_conn_free(tls_conn *t);

// Takes the handshake as far as the socket allows. TLS_DONE once it is over;
// then the client's verified certificate names are in tls_conn_names.
tls_step tls_conn_handshake(tls_conn *t);

// Decrypts the next record into buf (n of at least 16 KiB, a whole
// record's room, so that the session never holds a record half given out;
// less answers TLS_WANT_READ). TLS_DONE with *got > 0 bytes, or *got 0 and
// another verdict. Whatever follows the record is still in the socket.
tls_step tls_conn_read(tls_conn *t, char *buf, size_t n, size_t *got);

// Encrypts and sends what the socket takes of bytes[0..n): TLS_DONE with
// *sent bytes taken (perhaps fewer than n); TLS_WANT_READ or TLS_WANT_WRITE
// with *sent 0. A retry must offer the same bytes first (more may follow).
tls_step tls_conn_write(tls_conn *t, const char *bytes, size_t n, size_t *sent);

// The names of the client's verified certificate: its DNS and URI subject
// alternative names, or its common name when it has none; empty without a
// certificate or before the handshake ends.
const std::vector<std::string> &tls_conn_names(const tls_conn *t);

#endif  // VDB_SERVER_TLS_DB_SERVER_TLS_H
