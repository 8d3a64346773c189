// The server's stubs and their reply storage. A stub stands between the
// dispatcher and one handler: it passes the decoded record's fields, turns
// empty strings into none, releases the buffers of its previous reply, and
// returns the address of its procedure's reply record, which lives in static
// storage for the life of the process. Each call of a procedure reuses its
// record, so a reply is valid until the next call of the same procedure; the
// one service thread encodes it ahead of that call.
#ifndef VDB_PROTOCOL_DB_SERVER_STUBS_H
#define VDB_PROTOCOL_DB_SERVER_STUBS_H

#include <stddef.h>
#include <stdint.h>

#include "db_server.h"
#include "db_server_procs.h"

// Every stub; each is defined with its handler.
#define DB_SERVER_STUB_DECL(num, name) \
    extern "C" __##name##_reply *__db_##name##_1(__##name##_msg *msg, struct svc_req *req);
DB_SERVER_PROCEDURES(DB_SERVER_STUB_DECL)
#undef DB_SERVER_STUB_DECL

// The forty reply records, all zero at start, never freed.
struct db_server_reply_storage {
#define DB_SERVER_REPLY_FIELD(num, name) __##name##_reply name;
    DB_SERVER_PROCEDURES(DB_SERVER_REPLY_FIELD)
#undef DB_SERVER_REPLY_FIELD
};
extern db_server_reply_storage db_server_replies;

// free_reply of the five procedures whose replies carry buffers: set by the
// handler when its reply holds buffers allocated for it, read and cleared by
// the stub at the next call.
struct db_server_free_flags {
    int db_get;
    int db_put;
    int db_stat;
    int dbc_get;
    int dbc_put;
};
extern db_server_free_flags db_server_free_reply;

// The text, or none when it is absent or empty: an empty string on the wire
// means none.
inline const char *stub_string(const char *text) {
    return text == nullptr || text[0] == '\0' ? nullptr : text;
}

// The release step, run ahead of the handler of db_get, db_put, db_stat,
// dbc_get and dbc_put: releases the previous reply's buffers through its XDR
// routine when *free_reply is set, empties the reply's byte fields (or list)
// whether or not it is set, and clears *free_reply.
void stub_release(__db_get_reply *reply, int *free_reply);
void stub_release(__dbc_get_reply *reply, int *free_reply);
void stub_release(__db_put_reply *reply, int *free_reply);
void stub_release(__dbc_put_reply *reply, int *free_reply);
void stub_release(__db_stat_reply *reply, int *free_reply);

// Turns the cursors list of a db_join call into an array of its IDs in list
// order followed by a 0 word, allocated with __os_malloc, in *ids, and the
// number of words allocated in *words. Returns 0; EINVAL for an empty list or
// an entry shorter than four bytes (no array is made); the allocator's status
// when the array cannot be had. The outputs are written only on 0.
int join_ids_build(const join_id_list list, int32_t **ids, size_t *words);
// Releases an array from join_ids_build, given the number of words that call
// allocated (an ID of 0 inside the list does not shorten it); none is
// ignored.
void join_ids_free(int32_t *ids, size_t words);

#endif  // VDB_PROTOCOL_DB_SERVER_STUBS_H
