// The two layers between a connection's bytes and the dispatcher, neither of
// which knows about sockets, so that a test or a fuzz target can drive them
// in-process with any bytes:
//
//   bytes --> rec_feed (record marking) --> whole records
//   record --> call_serve (call header, credentials, program and version,
//              server_dispatch) --> reply records appended to an output buffer
//
// The socket loop (db_server_loop.h) only moves bytes between sockets and
// these two. Both run on the one service thread; call_serve runs one call to
// its end (decode, stub, reply, release, sweep) and only then returns.
#ifndef VDB_SERVER_DB_SERVER_CALL_H
#define VDB_SERVER_DB_SERVER_CALL_H

#include <stddef.h>
#include <stdint.h>

#include "server/db_server_context.h"
#include "server/ops/db_server_metrics.h"

// The largest record the service assembles (64 MiB); it bounds every
// string, opaque and list of a call. A longer record closes its connection.
#define DB_SERVER_MAXREC (64 * 1024 * 1024)

// A growable byte buffer from malloc. An empty one holds no memory
// (data null, cap 0); buf_release returns it to that state.
struct conn_buf {
    char *data;
    size_t len;
    size_t cap;
};

// Makes room for n more bytes. 0, or ENOMEM (the buffer is unchanged).
int buf_reserve(conn_buf *buf, size_t n);
// Appends n bytes. 0, or ENOMEM (the buffer is unchanged).
int buf_append(conn_buf *buf, const char *bytes, size_t n);
// Frees the memory; the buffer is empty.
void buf_release(conn_buf *buf);

// The record-marking assembler of one connection: a record is a sequence of
// fragments, each a four-byte mark (top bit: last fragment; low 31 bits: its
// length) and that many bytes. Any number of fragments of any sizes is
// allowed, empty ones too. The record's bytes are kept only as they arrive,
// so memory follows what has arrived, never what a mark announces; a mark
// that takes the record past max_record ends the connection at once, without
// reading any of that fragment. Zero-initialised (or after rec_reset) it
// waits for the first mark of a record.
struct rec_assembler {
    unsigned char mark[4];  // the mark being received
    unsigned mark_have;     // bytes of it received so far (0 to 3)
    uint32_t frag_left;     // bytes of the current fragment still to come
    bool in_fragment;       // a mark has been read and its bytes are coming
    bool last;              // the current fragment ends the record
    bool delivered;         // record holds a record already handed out
    size_t total;           // bytes the record's marks announced so far
    conn_buf record;        // the bytes of a record that spans feeds
};

enum rec_verdict {
    REC_MORE,    // every input byte taken; the record is not complete yet
    REC_RECORD,  // one record is complete (see rec_feed)
    REC_CLOSE,   // the record passes max_record, or memory ran out: close
};

// Takes bytes from *data (*len of them) up to the end of the next record.
// REC_RECORD: *data and *len are advanced past the record, and *rec and
// *rec_len give its bytes: they point into the input when one fragment held
// the whole record within it (nothing is copied), else into a->record; they
// stay valid until the next rec_feed or rec_reset on a, or until the input
// goes. After REC_RECORD the assembler stands between records, so rec_reset
// then frees the record's buffer and loses nothing. REC_MORE: all input is
// taken (*len is 0). REC_CLOSE: the connection must be closed; what has been
// taken is unspecified.
rec_verdict rec_feed(rec_assembler *a, size_t max_record, const char **data, size_t *len,
                     const char **rec, size_t *rec_len);

// Bytes held for a partly received record (0 between records).
inline size_t rec_held(const rec_assembler *a) {
    return a->record.len;
}

// Whether a record has started and is not yet whole (a byte of its first
// mark has come).
inline bool rec_started(const rec_assembler *a) {
    return a->mark_have != 0 || a->in_fragment || a->total != 0;
}

// Frees what the assembler holds and makes it wait for a new record.
void rec_reset(rec_assembler *a);

// What a call leaves when its reply must wait for a shared log sync: the
// sync's hold, and the call's measure, which is counted when the reply goes
// (db_server_hold.h), so that the call's duration holds the wait.
struct call_held {
    vdb_hold hold;
    metrics_call_record call;
};

enum call_verdict {
    CALL_DONE,       // the call is answered (or, as some calls are, not)
    CALL_CLOSE,      // not a call that can be answered: close the connection
    CALL_START_TLS,  // the probe is answered: the connection starts TLS after the answer
};

// Serves one whole record as a call and appends the answer to *out as a
// record (a last-fragment mark, then the reply message). The answers:
//   - a message too short for its first three words, a REPLY message, a
//     header that does not decode (credential or verifier above 400 bytes,
//     cut short): CALL_CLOSE, nothing appended;
//   - RPC version other than 2: MSG_DENIED, RPC_MISMATCH (2, 2);
//   - the RPC-with-TLS probe (a null call of this program and version with
//     the AUTH_TLS credential, flavor 7) on a TCP connection in the clear
//     while TLS is offered (db_server_tls.h): accepted, with an AUTH_NONE
//     verifier "STARTTLS", and CALL_START_TLS; elsewhere the AUTH_TLS
//     credential is refused as any unknown flavor is;
//   - on a TCP connection in the clear with --tls-required, any other call:
//     MSG_DENIED, AUTH_ERROR, AUTH_TOOWEAK;
//   - on the local socket, an AUTH_SYS credential whose uid is not the
//     kernel's for the peer: MSG_DENIED, AUTH_ERROR, AUTH_BADCRED;
//   - a credential that the RPC library's authentication refuses
//     (AUTH_NONE and AUTH_SYS are accepted): MSG_DENIED, AUTH_ERROR and its
//     reason, ahead of any look at the program;
//   - another program: PROG_UNAVAIL; another version: PROG_MISMATCH (1, 1);
//   - program 351457 version 1: server_dispatch, which replies itself.
// The call's context (db_server_context.h) is made here and is current
// while the call is served: from names the connection it came on (fd -1
// and peer null when there is none; the descriptor is only shown to the
// dispatcher as the transport's). Nothing of record is kept after the
// return. A call whose reply must wait for a shared log sync leaves that
// sync's hold and its measure in *held (held not null: syncs are left to
// the library's helper, db_server_hold.h, and the loop moves the reply
// aside); otherwise held->hold holds nothing and the call is counted. When *out cannot grow for a
// reply, that reply is dropped (the dispatcher then answers SYSTEM_ERR when it can). Every reply is
// appended ahead of the return; one that must wait for a shared log sync is then moved aside by the
// loop (db_server_hold.h).
call_verdict call_serve(const char *record, size_t len, const call_origin *from, conn_buf *out,
                        call_held *held);

#endif  // VDB_SERVER_DB_SERVER_CALL_H
