// Handles bound to their owner (see db_server_caller.h).
#include "server/access/db_server_caller.h"

#include <string.h>

#include <algorithm>

#include "server/db_server_context.h"
#include "server/db_server_util.h"

int access_shared_handles = 0;

bool access_owner_is_caller(const access_owner *owner) {
    return access_shared_handles || memcmp(owner, &call_ctx().owner, sizeof *owner) == 0;
}

void access_note_made(int32_t id) {
    const call_context &ctx = call_ctx();
    std::vector<int32_t> *made = ctx.made;
    if (made == nullptr) return;
    // Pruned only when the list would grow, so each ID costs its share of
    // one walk.
    if (made->size() >= 64 && made->size() == made->capacity()) {
        made->erase(std::remove_if(made->begin(), made->end(),
                                   [&ctx](int32_t m) { return !handle_made_over(m, ctx.conn); }),
                    made->end());
    }
    made->push_back(id);
}
