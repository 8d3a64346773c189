// The current caller and the ID bound (see db_server_caller.h).
#include "server/access/db_server_caller.h"

#include <string.h>

#include <algorithm>

#include "server/db_server_util.h"

access_owner access_caller;
uint64_t access_caller_conn = 0;
std::vector<int32_t> *access_caller_made = nullptr;
vdb_hold *access_caller_hold = nullptr;
int access_shared_handles = 0;
int32_t ids_floor = 0;
int64_t ids_mark = 0;
int (*ids_extend)(int64_t id) = nullptr;

bool access_owner_is_caller(const access_owner *owner) {
    return access_shared_handles || memcmp(owner, &access_caller, sizeof *owner) == 0;
}

void access_note_made(int32_t id) {
    std::vector<int32_t> *made = access_caller_made;
    if (made == nullptr) return;
    // Pruned only when the list would grow, so each ID costs its share of
    // one walk.
    if (made->size() >= 64 && made->size() == made->capacity()) {
        made->erase(
            std::remove_if(made->begin(), made->end(),
                           [](int32_t m) { return !handle_made_over(m, access_caller_conn); }),
            made->end());
    }
    made->push_back(id);
}
