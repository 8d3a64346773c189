// The ID reservation files (see db_server_ids.h).
#include "server/db_server_ids.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "server/access/db_server_caller.h"
#include "server/db_server_util.h"

namespace {

const home_entry *ids_failed_home = nullptr;  // of the latest failed reservation

std::string ids_dir(const home_entry *home) {
    std::string dir = home->path;
    return dir.empty() ? std::string(".") : dir;
}

// The mark in home's file into *mark (0 when there is no file). 0, or errno.
int ids_read(const home_entry *home, int64_t *mark) {
    std::string path = ids_dir(home) + "/" + IDS_FILE;
    *mark = 0;
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? 0 : errno;
    FILE *f = fdopen(fd, "r");
    if (f == nullptr) {
        int err = errno;
        close(fd);
        return err;
    }
    long long value = 0;
    int got = fscanf(f, "%lld", &value);
    fclose(f);
    if (got != 1 || value < 0 || value > int64_t{INT32_MAX} + 1) return EINVAL;
    *mark = value;
    return 0;
}

// The temporary file, made anew: never through a link, never one that is
// already there. What a crash left behind is removed first (a link is
// removed, not followed); the home is the server's own (checked at start-up),
// so nothing of another user's lies in it.
int ids_create(const std::string &tmp) {
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = open(tmp.c_str(), flags, 0644);
    if (fd >= 0 || errno != EEXIST || unlink(tmp.c_str()) != 0) return fd;
    return open(tmp.c_str(), flags, 0644);
}

int ids_write_one(const home_entry *home, int64_t mark) {
    std::string dir = ids_dir(home);
    std::string tmp = dir + "/" + IDS_FILE + ".tmp";
    std::string path = dir + "/" + IDS_FILE;
    int fd = ids_create(tmp);
    if (fd < 0) return errno;
    char text[32];
    int n = snprintf(text, sizeof text, "%lld\n", static_cast<long long>(mark));
    int err = 0;
    if (write(fd, text, static_cast<size_t>(n)) != n || fsync(fd) != 0)
        err = errno != 0 ? errno : EIO;
    if (close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && rename(tmp.c_str(), path.c_str()) != 0) err = errno;
    if (err != 0) {
        unlink(tmp.c_str());
        return err;
    }
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return errno;
    err = fsync(dfd) == 0 ? 0 : errno;
    close(dfd);
    return err;
}

// Reserves the block above id in every home this server serves (a home that
// another server owns is that server's to write). A home written ahead of one
// that fails keeps the higher mark, which only raises a later run's floor.
int ids_extend_block(int64_t id) {
    int64_t mark = id + IDS_BLOCK;
    if (mark > int64_t{INT32_MAX} + 1) mark = int64_t{INT32_MAX} + 1;
    for (const home_entry *e = home_list; e != nullptr; e = e->next) {
        if (!e->serving) continue;
        int err = ids_write_one(e, mark);
        if (err != 0) {
            ids_failed_home = e;
            return err;
        }
    }
    ids_mark = mark;
    return 0;
}

}  // namespace

int ids_start(const char *prefix, int64_t now) {
    int64_t floor = 0;
    for (const home_entry *e = home_list; e != nullptr; e = e->next) {
        int64_t mark = 0;
        int err = ids_read(e, &mark);
        if (err != 0) {
            fprintf(stderr, "%s: %s/%s: %s\n", prefix, e->path, IDS_FILE, strerror(err));
            return 1;
        }
        if (mark > floor) floor = mark;
    }
    if (home_list == nullptr) return 0;
    if (floor > INT32_MAX) {
        fprintf(stderr, "%s: every handle ID has been given out on these homes\n", prefix);
        return 1;
    }
    ids_floor = static_cast<int32_t>(floor);
    ids_mark = 0;
    ids_extend = ids_extend_block;
    int err = ids_reserve(now > floor ? now : floor);
    if (err != 0) {
        fprintf(stderr, "%s: %s/%s: %s\n", prefix, ids_failed_home->path, IDS_FILE, strerror(err));
        return 1;
    }
    return 0;
}

int ids_adopt_home(const home_entry *home, const char *prefix) {
    if (ids_extend == nullptr) return 0;
    int64_t mark = 0;
    int err = ids_read(home, &mark);
    // The reservation of this run holds in the home from here on.
    if (err == 0 && ids_mark > mark) err = ids_write_one(home, ids_mark);
    if (err != 0) {
        fprintf(stderr, "%s: %s/%s: %s\n", prefix, home->path, IDS_FILE, strerror(err));
        return 1;
    }
    if (mark > ids_floor) ids_floor = static_cast<int32_t>(std::min(mark, int64_t{INT32_MAX}));
    return 0;
}

int ids_write_all(int64_t mark) {
    for (const home_entry *e = home_list; e != nullptr; e = e->next) {
        int err = ids_write_one(e, mark);
        if (err != 0) return err;
    }
    return 0;
}
