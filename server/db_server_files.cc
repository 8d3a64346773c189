// Trusted paths and the safe opening of the files the server creates (see
// db_server_files.h).
#include "server/db_server_files.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

std::string files_untrusted(const struct stat &st, bool sticky_ok) {
    if (st.st_uid != 0 && st.st_uid != geteuid())
        return "owned by user " + std::to_string(st.st_uid);
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return "";
    bool group_others = st.st_gid != 0 && st.st_gid != getegid();
    bool others_write = (st.st_mode & S_IWOTH) != 0 || (group_others && (st.st_mode & S_IWGRP));
    if (others_write && !(sticky_ok && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)))
        return "writable by other users";
    return "";
}

std::string files_dir_untrusted(const char *path, bool sticky_ok) {
    struct stat st;
    if (stat(path, &st) != 0) return strerror(errno);
    if (!S_ISDIR(st.st_mode)) return "not a directory";
    return files_untrusted(st, sticky_ok);
}

namespace {

// Whether the directory that holds path is to be trusted with what the
// server makes in it: true, or false with *why saying why.
bool parent_trusted(const std::string &path, std::string *why) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    *why = files_dir_untrusted(dir.c_str(), true);
    if (why->empty()) return true;
    *why = "its directory " + dir + " is " + *why;
    return false;
}

}  // namespace

int files_open_append(const char *path, mode_t mode, std::string *why) {
    if (!parent_trusted(path, why)) return -1;
    // O_NOFOLLOW alone would refuse a link too, but the system may answer
    // a planted one with EACCES, which says less.
    struct stat st;
    if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
        *why = "a symbolic link";
        return -1;
    }
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
    if (fd < 0) {
        *why = errno == ELOOP ? "a symbolic link" : strerror(errno);
        return -1;
    }
    *why = fstat(fd, &st) != 0 ? strerror(errno) : files_untrusted(st, false);
    if (why->empty()) return fd;
    close(fd);
    return -1;
}

int files_make_dir(const char *path, mode_t mode, std::string *why) {
    std::string dir(path);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (!parent_trusted(dir, why)) return -1;
    if (mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
        *why = strerror(errno);
        return -1;
    }
    // As for a file: a planted link is named as such, and the open that
    // judges the directory follows none.
    struct stat st;
    if (lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        *why = "a symbolic link";
        return -1;
    }
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *why = errno == ENOTDIR ? "not a directory"
               : errno == ELOOP ? "a symbolic link"
                                : strerror(errno);
        return -1;
    }
    *why = fstat(fd, &st) != 0 ? strerror(errno) : files_untrusted(st, false);
    close(fd);
    return why->empty() ? 0 : -1;
}

bool files_socket_answers(const struct sockaddr_un &addr) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool taken = connect(fd, reinterpret_cast<const struct sockaddr *>(&addr), sizeof addr) == 0;
    close(fd);
    return taken;
}
