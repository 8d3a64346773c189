// The mount table's word on a shared home's locks (db_server_locks.h).
#include "server/cluster/db_server_locks.h"

#include <sstream>
#include <vector>

namespace {

// Whether mount point mount holds path: equal, or a directory above it.
bool holds(const std::string &mount, const std::string &path) {
    if (mount == "/") return !path.empty() && path[0] == '/';
    return path.compare(0, mount.size(), mount) == 0 &&
           (path.size() == mount.size() || path[mount.size()] == '/');
}

// The option of options (comma-separated) that keeps locks local, or "".
std::string local_lock_option(const std::string &options) {
    std::stringstream in(options);
    std::string opt;
    while (std::getline(in, opt, ','))
        if (opt == "local_lock=all" || opt == "local_lock=posix" || opt == "nolock") return opt;
    return "";
}

}  // namespace

bool locks_stay_local(const std::string &mountinfo, const std::string &path, std::string *why) {
    std::stringstream lines(mountinfo);
    std::string line, best_mount, best_type, best_option;
    while (std::getline(lines, line)) {
        // ID PARENT MAJ:MIN ROOT MOUNT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER
        std::stringstream words(line);
        std::vector<std::string> w;
        std::string word;
        while (words >> word) w.push_back(word);
        size_t dash = 6;
        while (dash < w.size() && w[dash] != "-") dash++;
        if (w.size() < 6 || dash + 3 >= w.size()) continue;
        const std::string &mount = w[4];
        if (!holds(mount, path) || mount.size() < best_mount.size()) continue;
        best_mount = mount;
        best_type = w[dash + 1];
        best_option = local_lock_option(w[dash + 3]);
        if (best_option.empty()) best_option = local_lock_option(w[5]);
    }
    if (best_type.compare(0, 3, "nfs") != 0 || best_option.empty()) return false;
    *why = path + " lies on " + best_type + " at " + best_mount + ", mounted " + best_option +
           ": its file locks stay on this machine";
    return true;
}
