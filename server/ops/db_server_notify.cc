// The sd_notify datagram, in a few lines of its own rather than libsystemd:
// a socket per message, since the server sends two in its life.
#include "server/ops/db_server_notify.h"

#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int notify_send(const char *state) {
    const char *name = getenv("NOTIFY_SOCKET");
    if (name == nullptr || name[0] == '\0') return 0;
    size_t len = strlen(name);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if ((name[0] != '/' && name[0] != '@') || len >= sizeof addr.sun_path) return EINVAL;
    memcpy(addr.sun_path, name, len);
    // An abstract name starts with a NUL byte and is as long as it is given.
    if (name[0] == '@') addr.sun_path[0] = '\0';
    socklen_t addr_len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + len +
                                                (name[0] == '/' ? 1 : 0));
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return errno;
    int err = 0;
    if (sendto(fd, state, strlen(state), MSG_NOSIGNAL, reinterpret_cast<struct sockaddr *>(&addr),
               addr_len) < 0)
        err = errno;
    close(fd);
    return err;
}
