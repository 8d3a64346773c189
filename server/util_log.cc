// The log file: one line written at start-up with the program tag, the
// process ID and the date, so that an administrator can find the running
// server. It is never opened again.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "server/db_server_util.h"

int write_logfile(const char *tag, const char *path) {
    // Never through a link: the server is often root, and a link planted at
    // the path would have it truncate whatever the link names.
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644);
    FILE *fp = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (fp == nullptr && fd >= 0) {
        int err = errno;
        close(fd);
        errno = err;
    }
    if (fp != nullptr) {
        time_t now = time(nullptr);
        fprintf(fp, "%s: %lu %s", tag, static_cast<unsigned long>(getpid()), ctime(&now));
        if (fclose(fp) == 0) return 0;
    }
    fprintf(stderr, "%s: %s: %s\n", tag, path, strerror(errno));
    return 1;
}
