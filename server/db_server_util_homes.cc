// Starting and stopping the service of one home while the server runs, for
// a server that shares its homes with others: the home's recovery before it
// is served, and at its stop the close of every environment opened in it
// and of the engines left without one.
//
// The environments of each home are known from home_note_open, called by
// env_open on success once home_track_opens is set: a record of the entry's ID and library handle.
// The handle table removes entries without telling anyone, so a record is taken as live only while
// an environment entry with that ID still holds that handle; records that are not are dropped once
// their number has doubled, which keeps the cost of a note flat. Serving thread only, like the rest
// of the registry.
#include <errno.h>
#include <string.h>

#include <new>

#include <unordered_map>

#include "db_server_util.h"
#include "vdb.h"

namespace {

struct env_note {
    home_entry *home;
    void *handle;
};

std::unordered_map<int32_t, env_note> env_notes;
size_t notes_kept_after_sweep = 0;

bool note_live(int32_t id, const env_note &note) {
    const handle_entry *entry = handle_get(id, KIND_ENV);
    return entry != nullptr && entry->handle == note.handle;
}

void notes_drop_dead(void) {
    for (auto it = env_notes.begin(); it != env_notes.end();)
        it = note_live(it->first, it->second) ? std::next(it) : env_notes.erase(it);
    notes_kept_after_sweep = env_notes.size();
}

}  // namespace

int home_track_opens = 0;

int home_note_open(handle_entry *entry, const char *name) {
    if (!home_track_opens) return 0;
    home_entry *home = home_list;
    while (home != nullptr && strcmp(home->name, name) != 0) home = home->next;
    if (home == nullptr) return 0;
    try {
        if (env_notes.size() >= 2 * notes_kept_after_sweep + 16) notes_drop_dead();
        env_notes[entry->id] = env_note{home, entry->handle};
    } catch (const std::bad_alloc &) {
        (void)handle_close_env(entry->id, 0);
        return ENOMEM;
    }
    return 0;
}

void home_stop(home_entry *home) {
    home->serving = 0;
    for (auto it = env_notes.begin(); it != env_notes.end();) {
        if (it->second.home != home) {
            ++it;
            continue;
        }
        if (note_live(it->first, it->second)) (void)handle_close_env(it->first, 0);
        it = env_notes.erase(it);
    }
    // The engine of the home holds its store open (and locked) until no
    // environment of this process uses it.
    vdb_engine_close_idle();
}

int home_start(home_entry *home, const char *prefix) {
    if (home_recover(home, prefix) != 0) {
        vdb_engine_close_idle();
        return 1;
    }
    home->serving = 1;
    return 0;
}
