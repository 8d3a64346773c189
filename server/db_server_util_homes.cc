// Starting and stopping the service of one home while the server runs, for
// a server that shares its homes with others: the home's recovery ahead of
// serving it, and at its stop the close of every environment opened in it
// (each environment's entry knows its home, handle_home) and of the engines
// left without one. Serving thread only, like the rest of the registry.
#include <new>
#include <vector>

#include "server/db_server_ids.h"
#include "server/db_server_util.h"
#include "storage/vdb.h"

namespace {

// The index of home among the registered homes, counted from the head as
// the access layer counts them (handle_set_home).
int home_index(const home_entry *home) {
    int index = 0;
    for (const home_entry *e = home_list; e != nullptr && e != home; e = e->next) index++;
    return index;
}

}  // namespace

void home_stop(home_entry *home) {
    home->serving = 0;
    // A home stops rarely, so its environments are found by one walk of the
    // table rather than kept on a list of their own; they are gathered
    // first, since closing one removes the entries below it.
    int index = home_index(home);
    try {
        std::vector<int32_t> envs;
        for (const handle_entry *e = handle_list; e != nullptr; e = e->next)
            if (e->kind == KIND_ENV && handle_home(e) == index) envs.push_back(e->id);
        for (int32_t id : envs) (void)handle_close_env(id, 0);
    } catch (const std::bad_alloc &) {
        // Without room for the list, one walk per environment: no
        // environment of the home may stay open.
        for (const handle_entry *e = handle_list; e != nullptr;) {
            if (e->kind != KIND_ENV || handle_home(e) != index) {
                e = e->next;
                continue;
            }
            (void)handle_close_env(e->id, 0);
            e = handle_list;
        }
    }
    // The engine of the home holds its store open (and locked) until no
    // environment of this process uses it.
    vdb_engine_close_home(home->path);
}

int home_start(home_entry *home, const char *prefix) {
    // The IDs that the home's last owner gave out are not given out again.
    if (home_recover(home, prefix) != 0 || ids_adopt_home(home, prefix) != 0) {
        vdb_engine_close_home(home->path);
        return 1;
    }
    home->serving = 1;
    return 0;
}
