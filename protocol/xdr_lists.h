// The bound on decoded join lists (xdr_lists.cc). A join names each cursor
// once, and only cursors the server holds, so a list much longer than the
// cursors held cannot be valid: its decode stops at the first node past
// the bound, before that node is allocated, and the call is answered as one
// whose arguments do not decode. Set by the server; null (the default, and
// the client's) is no bound but the record's size.
#ifndef VDB_PROTOCOL_XDR_LISTS_H
#define VDB_PROTOCOL_XDR_LISTS_H

#include <stddef.h>

// The most nodes a join list being decoded may have, asked once per decode.
extern size_t (*xdr_join_list_bound)(void);

#endif  // VDB_PROTOCOL_XDR_LISTS_H
