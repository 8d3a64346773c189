// Backup manifests (vdb_manifest.h): writing one, and checking a directory
// against its own (vdb_backup_verify).
#include "vdb_manifest.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "vdb.h"
#include "vdb_internal.h"

namespace vdb {
namespace {

using json = nlohmann::json;

// Whether path is a name inside the backup's directory: relative, without
// "." or ".." parts.
bool inside(const std::string &path) {
    if (path.empty() || path[0] == '/') return false;
    size_t at = 0;
    while (at <= path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(at, end - at);
        if (part.empty() || part == "." || part == "..") return false;
        at = end + 1;
    }
    return true;
}

// The SHA-256 and size of the regular file at path (not followed if a
// link); 0 or errno.
int file_digest(const std::string &path, uint64_t *size, std::string *hex) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return EINVAL;
    }
    Sha256 sha;
    std::vector<char> buf(1 << 20);
    uint64_t n = 0;
    for (;;) {
        ssize_t got = read(fd, buf.data(), buf.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            int err = errno;
            close(fd);
            return err;
        }
        if (got == 0) break;
        sha.add(buf.data(), static_cast<size_t>(got));
        n += static_cast<uint64_t>(got);
    }
    close(fd);
    *size = n;
    *hex = sha.hex();
    return 0;
}

int say(char *why, size_t len, int code, const std::string &text) {
    if (why != nullptr && len > 0) snprintf(why, len, "%s", text.c_str());
    return code;
}

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

int verify(const char *dir, char *why, size_t len) {
    std::string d(dir);
    std::string partial = d + "/" + kStoreDir + kIncompleteSuffix;
    if (exists(partial))
        return say(why, len, EINVAL,
                   d + " holds an incomplete backup (" + partial +
                       " is what a copy that did not finish left): take the backup again");
    std::string name = d + "/" + kManifestName;
    int fd = open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && exists(d + "/" + kServedManifestName))
        return say(why, len, ENOENT,
                   d + " was served since its backup was taken (" + kServedManifestName +
                       "): its files have changed");
    if (fd < 0) return say(why, len, errno, name + ": " + strerror(errno));
    std::string text;
    char buf[4096];
    ssize_t got;
    while ((got = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(got));
    close(fd);
    json m = json::parse(text, nullptr, false);
    if (m.is_discarded() || !m.is_object() || m.value("vdb_backup", 0) != 1 ||
        !m.contains("files") || !m["files"].is_array())
        return say(why, len, EINVAL, name + ": not a backup manifest");
    if (!exists(d + "/" + kStoreDir)) return say(why, len, EINVAL, d + ": the backup has no store");
    for (const json &f : m["files"]) {
        if (!f.is_object() || !f.contains("path") || !f["path"].is_string() ||
            !f.contains("size") || !f["size"].is_number_unsigned() || !f.contains("sha256") ||
            !f["sha256"].is_string() || !inside(f["path"]))
            return say(why, len, EINVAL, name + ": a file entry that is not one");
        std::string path = d + "/" + f["path"].get<std::string>();
        uint64_t size = 0;
        std::string hex;
        int ret = file_digest(path, &size, &hex);
        if (ret != 0) return say(why, len, EIO, path + ": " + strerror(ret));
        if (size != f["size"].get<uint64_t>())
            return say(why, len, EIO,
                       path + ": " + std::to_string(size) + " bytes, the manifest says " +
                           std::to_string(f["size"].get<uint64_t>()));
        if (hex != f["sha256"].get<std::string>())
            return say(why, len, EIO, path + ": its SHA-256 is not the manifest's");
    }
    return say(why, len, 0,
               d + ": a complete backup of " + m.value("home", "?") + " taken " +
                   m.value("time", "?") + ", " + std::to_string(m["files"].size()) +
                   " files intact");
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(static_cast<EVP_MD_CTX *>(ctx_), EVP_sha256(), nullptr);
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX *>(ctx_));
}

void Sha256::add(const void *data, size_t n) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX *>(ctx_), data, n);
}

std::string Sha256::hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX *>(ctx_), md, &n);
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; i++) {
        out += kDigits[md[i] >> 4];
        out += kDigits[md[i] & 15];
    }
    return out;
}

int manifest_write(const std::string &dir, const std::string &home, time_t at,
                   const std::vector<ManifestFile> &files) {
    char stamp[32];
    struct tm tm;
    gmtime_r(&at, &tm);
    strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
    json list = json::array();
    for (const ManifestFile &f : files)
        list.push_back({{"path", f.path}, {"size", f.size}, {"sha256", f.sha256}});
    json m = {
        {"vdb_backup", 1}, {"home", home}, {"time", stamp}, {"time_seconds", at}, {"files", list}};
    std::string text = m.dump(1) + "\n";
    std::string name = dir + "/" + kManifestName, tmp = name + kIncompleteSuffix;
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    int err = 0;
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        err = errno != 0 ? errno : EIO;
    if (err == 0 && fsync(fd) != 0) err = errno;
    close(fd);
    if (err == 0 && rename(tmp.c_str(), name.c_str()) != 0) err = errno;
    if (err != 0) unlink(tmp.c_str());
    return err;
}

}  // namespace vdb

int vdb_backup_verify(const char *dir, char *why, size_t len) {
    if (dir == nullptr) return EINVAL;
    return vdb::guarded([&] { return vdb::verify(dir, why, len); });
}

int vdb_backup_served(const char *dir) {
    if (dir == nullptr) return EINVAL;
    std::string d(dir);
    std::string from = d + "/" + vdb::kManifestName, to = d + "/" + vdb::kServedManifestName;
    return rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}
