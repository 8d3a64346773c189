// Start-up helpers and the home registry: the library version check, the usage text, and the homes
// given with -h with their recovery ahead of serving. Written during start-up only; read after.
#include "server/db_server_util.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "server/db_server_files.h"
#include "storage/vdb.h"

home_entry *home_list = nullptr;

void check_library_version(void) {
    int major, minor, patch;
    (void)db_version(&major, &minor, &patch);
    if (major == VDB_VERSION_MAJOR && minor == VDB_VERSION_MINOR && patch == VDB_VERSION_PATCH)
        return;
    fprintf(stderr, "%s: version %d.%d.%d doesn't match library version %d.%d.%d\n", prog_name,
            VDB_VERSION_MAJOR, VDB_VERSION_MINOR, VDB_VERSION_PATCH, major, minor, patch);
    exit(1);
}

void print_usage(const char *prog) {
    fprintf(stderr, "usage: %s %s\n\t%s\n", prog, "[-Vv] [-h home]",
            "[-I idletimeout] [-L logfile] [-t def_timeout] [-T maxtimeout]");
    exit(1);
}

namespace {

// Cuts arg at the separator ahead of its last non-empty component and returns
// that component; trailing separators are skipped. An argument without a
// separator is the name itself (a home relative to the working directory).
// Returns an empty text when the argument holds no component at all.
char *home_name_split(char *arg) {
    for (;;) {
        char *sep = __db_rpath(arg);
        if (sep == nullptr) return arg;
        *sep = '\0';
        if (sep[1] != '\0') return sep + 1;
    }
}

}  // namespace

int home_add(char *arg) {
    home_entry *entry;
    int ret = __os_malloc(nullptr, sizeof(home_entry), nullptr, &entry);
    if (ret != 0) return ret;
    size_t len = strlen(arg) + 1;
    ret = __os_malloc(nullptr, len, nullptr, &entry->path);
    if (ret != 0) {
        __os_free(entry, sizeof(home_entry));
        return ret;
    }
    memcpy(entry->path, arg, len);
    entry->serving = 1;
    memset(&entry->state, 0, sizeof entry->state);
    entry->state.kind = HOME_SERVING;
    entry->state.since = time(nullptr);
    entry->dir = arg;
    entry->name = home_name_split(arg);
    if (entry->name == arg) entry->dir = const_cast<char *>(".");

    int refused = 0;
    if (entry->name[0] == '\0') {
        fprintf(stderr, "%s: -h %s: the path names no home directory\n", prog_name, entry->path);
        refused = 1;
    }
    for (home_entry *e = home_list; !refused && e != nullptr; e = e->next) {
        if (strcmp(e->name, entry->name) == 0) {
            printf("Already added home name %s, at directory %s\n", entry->name, e->dir);
            refused = 1;
        }
    }
    if (refused) {
        __os_free(entry->path, len);
        __os_free(entry, sizeof(home_entry));
        return -1;
    }

    entry->next = home_list;
    if (home_list != nullptr) home_list->prev_link = &entry->next;
    home_list = entry;
    entry->prev_link = &home_list;
    if (__dbsrv_verbose) printf("Added home %s in dir %s\n", entry->name, entry->dir);
    return 0;
}

const char *home_find(const char *name) {
    for (const home_entry *e = home_list; e != nullptr; e = e->next)
        if (strcmp(e->name, name) == 0) return e->path;
    return nullptr;
}

int homes_recover(const char *prefix) {
    for (const home_entry *e = home_list; e != nullptr; e = e->next)
        if (e->serving && home_recover(e, prefix) != 0) return 1;
    return 0;
}

int home_recover(const home_entry *e, const char *prefix) {
    // Another user who owns or may write the home could plant links where
    // the server writes its files. A home that is not there is the
    // library's to report.
    struct stat st;
    std::string why;
    if (stat(e->path[0] != '\0' ? e->path : ".", &st) == 0) why = files_untrusted(st, false);
    if (!why.empty()) {
        fprintf(stderr, "%s: %s: %s\n", prefix, e->path, why.c_str());
        return 1;
    }
    // A backup is served only whole and intact, and only the first open
    // checks it: that open changes its files.
    char backup[512];
    int checked = vdb_backup_verify(e->path, backup, sizeof backup);
    if (checked != 0 && checked != ENOENT) {
        fprintf(stderr, "%s: %s: refused as a home: %s\n", prefix, e->path, backup);
        return 1;
    }
    if (checked == 0 && (checked = vdb_backup_served(e->path)) != 0) {
        fprintf(stderr, "%s: %s: %s\n", prefix, e->path, strerror(checked));
        return 1;
    }
    int failed = 0;
    vdb_env *env;
    int ret = db_env_create(&env, 0);
    if (ret != 0) {
        fprintf(stderr, "%s: db_env_create: %s\n", prefix, db_strerror(ret));
        exit(1);
    }
    if (__dbsrv_verbose == 1) {
        (void)vdb_env_set_verbose(env, VDB_VERB_RECOVERY, 1);
        (void)vdb_env_set_verbose(env, VDB_VERB_CHKPOINT, 1);
    }
    vdb_env_set_errfile(env, stderr);
    vdb_env_set_errpfx(env, prefix);
    if (__dbsrv_verbose) printf("Running recovery on %s\n", e->path);
    // This flag word (create, recover, the subsystems, private) is what
    // runs the library's recovery on the home.
    ret = vdb_env_open(env, e->path, 0x27921, 0);
    if (ret == EBUSY) {
        fprintf(stderr, "%s: %s: the home's store is in use by another process\n", prefix, e->path);
        failed = 1;
    } else if (ret != 0) {
        vdb_env_err(env, ret, "DBENV->open");
        failed = 1;
    }
    ret = vdb_env_close(env, 0);
    if (ret != 0) {
        failed = 1;
        fprintf(stderr, "%s: dbenv->close: %s\n", prefix, db_strerror(ret));
    }
    return failed;
}
