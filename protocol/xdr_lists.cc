// XDR routines of the protocol's two optional-data lists (statistics values
// and join cursor IDs). They produce rpcgen's bytes (1, entry, ..., 0) but
// walk the list in a loop, so that a list of millions of nodes, which fits
// in one record, neither recurses once per node nor exhausts the stack.
// The routines work in all three directions; a decode that fails part way
// leaves a well-formed partial list that XDR_FREE releases.
#include "xdr_lists.h"

#include <stdint.h>
#include <stdlib.h>

#include "db_server.h"

size_t (*xdr_join_list_bound)(void) = nullptr;

namespace {

// bound: the most nodes a decode may make (null: none).
template <typename Node>
bool_t xdr_list_generic(XDR *xdrs, Node **head, size_t (*bound)(void)) {
    if (xdrs->x_op == XDR_FREE) {
        Node *node = *head;
        while (node != nullptr) {
            Node *next = node->next;
            free(node->entry.entry_val);
            free(node);
            node = next;
        }
        *head = nullptr;
        return TRUE;
    }
    Node **link = head;
    size_t left = xdrs->x_op == XDR_DECODE && bound != nullptr ? bound() : SIZE_MAX;
    for (;;) {
        bool_t more = xdrs->x_op == XDR_ENCODE && *link != nullptr;
        if (!xdr_bool(xdrs, &more)) return FALSE;
        if (!more) {
            if (xdrs->x_op == XDR_DECODE) *link = nullptr;
            return TRUE;
        }
        if (xdrs->x_op == XDR_DECODE) {
            if (left-- == 0) {
                *link = nullptr;
                return FALSE;
            }
            *link = static_cast<Node *>(calloc(1, sizeof(Node)));
            if (*link == nullptr) return FALSE;
        }
        Node *node = *link;
        if (!xdr_bytes(xdrs, &node->entry.entry_val, &node->entry.entry_len, DB_SERVER_MAXITEM))
            return FALSE;
        link = &node->next;
    }
}

}  // namespace

extern "C" bool_t xdr_stat_value_list(XDR *xdrs, stat_value_list *list) {
    return xdr_list_generic(xdrs, list, nullptr);
}

extern "C" bool_t xdr_join_id_list(XDR *xdrs, join_id_list *list) {
    return xdr_list_generic(xdrs, list, xdr_join_list_bound);
}
