// Snapshot images of the replicated homes (db_server_snapshot.h): made of
// a checkpoint's files, mapped rather than read into memory, and installed
// by writing each home's files under a staging name, synced, for the
// serving thread to put in place of the copy's store.
#include "server/replica/db_server_snapshot.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/vdb.h"
#include "storage/vdb_manifest.h"

namespace {

constexpr char kMagic[] = "VDBSNAP1";
constexpr size_t kMagicLen = 8;
constexpr char kCheckpointPrefix[] = "__vdb_checkpoint.";
constexpr char kStagingName[] = "__vdb_install";
constexpr size_t kDigestLen = 64;
constexpr size_t kStageChunk = 1 << 20;

void put_le(std::string *out, uint64_t v, int n) {
    for (int i = 0; i < n; i++) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Reads n bytes little-endian at *at, moving it; false past the end.
bool get_le(const char *base, size_t len, size_t *at, int n, uint64_t *v) {
    if (*at > len || len - *at < static_cast<size_t>(n)) return false;
    uint64_t x = 0;
    for (int i = n - 1; i >= 0; i--) x = (x << 8) | static_cast<unsigned char>(base[*at + i]);
    *at += static_cast<size_t>(n);
    *v = x;
    return true;
}

bool get_bytes(const char *base, size_t len, size_t *at, size_t n, std::string *out) {
    if (*at > len || len - *at < n) return false;
    out->assign(base + *at, n);
    *at += n;
    return true;
}

// A file name of a store: one path component, never a link's way out.
bool file_name_ok(const std::string &name) {
    return !name.empty() && name.size() < 256 && name != "." && name != ".." &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// The regular files of dir, by name.
int dir_files(const std::string &dir, std::vector<std::pair<std::string, uint64_t>> *out) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    DIR *d = fdopendir(fd);
    if (d == nullptr) {
        int err = errno;
        close(fd);
        return err;
    }
    int err = 0;
    while (struct dirent *ent = readdir(d)) {
        std::string name = ent->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        if (fstatat(fd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            err = errno;
            break;
        }
        if (!S_ISREG(st.st_mode)) continue;
        out->emplace_back(name, static_cast<uint64_t>(st.st_size));
    }
    closedir(d);
    return err;
}

int write_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return errno;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return 0;
}

}  // namespace

std::string snap_checkpoint_dir(const std::string &home, uint64_t seq) {
    return home + "/" + kCheckpointPrefix + std::to_string(seq);
}

std::string snap_staging_dir(const std::string &home) {
    return home + "/" + kStagingName;
}

void snap_leftovers_remove(const std::string &home) {
    (void)vdb_replica_discard(snap_staging_dir(home).c_str());
    DIR *d = opendir(home.c_str());
    if (d == nullptr) return;
    std::vector<std::string> old;
    while (struct dirent *ent = readdir(d))
        if (strncmp(ent->d_name, kCheckpointPrefix, sizeof kCheckpointPrefix - 1) == 0)
            old.push_back(home + "/" + ent->d_name);
    closedir(d);
    for (const std::string &dir : old) (void)vdb_replica_discard(dir.c_str());
}

int snap_checkpoint_measure(snap_checkpoint *c) {
    c->bytes = 0;
    for (const auto &h : c->homes) {
        std::vector<std::pair<std::string, uint64_t>> files;
        int err = dir_files(h.second, &files);
        if (err != 0) return err;
        for (const auto &f : files) c->bytes += f.second;
    }
    return 0;
}

void snap_checkpoint_discard(const snap_checkpoint &c) {
    for (const auto &h : c.homes) (void)vdb_replica_discard(h.second.c_str());
}

void snap_entry_encode(std::string *out, uint64_t index, const void *data, size_t len) {
    put_le(out, index, 8);
    put_le(out, len, 4);
    out->append(static_cast<const char *>(data), len);
}

void snap_image_free(std::vector<snap_piece> *pieces) {
    for (snap_piece &p : *pieces) {
        if (p.mapped && p.len > 0) munmap(p.base, p.len);
        if (!p.mapped) free(p.base);
    }
    pieces->clear();
}

int snap_image_make(const snap_checkpoint &c, uint64_t index, const std::string &entries,
                    uint32_t count, std::vector<snap_piece> *out) {
    std::string head(kMagic, kMagicLen);
    put_le(&head, c.index, 8);
    put_le(&head, index, 8);
    put_le(&head, c.ids, 8);
    put_le(&head, c.homes.size(), 4);
    std::vector<snap_piece> files;
    uint64_t total = 0;
    int err = 0;
    for (size_t i = 0; err == 0 && i < c.homes.size(); i++) {
        const std::string &name = c.homes[i].first, &dir = c.homes[i].second;
        std::vector<std::pair<std::string, uint64_t>> listed;
        err = dir_files(dir, &listed);
        put_le(&head, name.size(), 2);
        head += name;
        put_le(&head, listed.size(), 4);
        for (size_t k = 0; err == 0 && k < listed.size(); k++) {
            std::string path = dir + "/" + listed[k].first;
            int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            struct stat st;
            if (fd < 0 || fstat(fd, &st) != 0) {
                err = errno;
                if (fd >= 0) close(fd);
                break;
            }
            snap_piece p;
            p.len = static_cast<size_t>(st.st_size);
            p.mapped = true;
            if (p.len > 0) {
                p.base = mmap(nullptr, p.len, PROT_READ, MAP_PRIVATE, fd, 0);
                if (p.base == MAP_FAILED) err = errno;
            }
            close(fd);
            if (err != 0) break;
            files.push_back(p);
            vdb::Sha256 sha;
            sha.add(p.base, p.len);
            put_le(&head, listed[k].first.size(), 2);
            head += listed[k].first;
            put_le(&head, p.len, 8);
            head += sha.hex();
            total += p.len;
        }
    }
    if (err == 0 && total > kSnapshotMaxBytes) err = EFBIG;
    if (err != 0) {
        snap_image_free(&files);
        return err;
    }
    put_le(&head, count, 4);
    head += entries;
    size_t pad = (8 - (head.size() + total) % 8) % 8;
    snap_piece first;
    first.len = head.size();
    first.base = malloc(first.len);
    snap_piece tail;
    tail.len = pad;
    tail.base = malloc(pad > 0 ? pad : 1);
    if (first.base == nullptr || tail.base == nullptr) {
        free(first.base);
        free(tail.base);
        snap_image_free(&files);
        return ENOMEM;
    }
    memcpy(first.base, head.data(), head.size());
    memset(tail.base, 0, pad);
    out->clear();
    out->push_back(first);
    for (snap_piece &p : files) out->push_back(p);
    if (pad > 0)
        out->push_back(tail);
    else
        free(tail.base);
    return 0;
}

int snap_image_parse(const char *base, size_t len, snap_restore *r, std::string *why) {
    r->base = base;
    r->len = len;
    r->homes.clear();
    r->entries.clear();
    size_t at = kMagicLen;
    uint64_t n_homes = 0, n_entries = 0;
    bool ok = len >= kMagicLen && memcmp(base, kMagic, kMagicLen) == 0 &&
              get_le(base, len, &at, 8, &r->checkpoint) && get_le(base, len, &at, 8, &r->index) &&
              get_le(base, len, &at, 8, &r->ids) && get_le(base, len, &at, 4, &n_homes) &&
              r->checkpoint <= r->index;
    for (uint64_t i = 0; ok && i < n_homes; i++) {
        snap_restore::home h;
        uint64_t name_len = 0, n_files = 0;
        ok = get_le(base, len, &at, 2, &name_len) && get_bytes(base, len, &at, name_len, &h.name) &&
             get_le(base, len, &at, 4, &n_files);
        for (uint64_t k = 0; ok && k < n_files; k++) {
            std::string name, digest;
            uint64_t size = 0;
            ok = get_le(base, len, &at, 2, &name_len) &&
                 get_bytes(base, len, &at, name_len, &name) && file_name_ok(name) &&
                 get_le(base, len, &at, 8, &size) && get_bytes(base, len, &at, kDigestLen, &digest);
            h.files.emplace_back(name, 0);
            h.sizes.push_back(size);
            h.sha256.push_back(digest);
        }
        r->homes.push_back(std::move(h));
    }
    ok = ok && get_le(base, len, &at, 4, &n_entries);
    uint64_t last = r->checkpoint;
    for (uint64_t i = 0; ok && i < n_entries; i++) {
        uint64_t index = 0, n = 0;
        std::string data;
        ok = get_le(base, len, &at, 8, &index) && get_le(base, len, &at, 4, &n) &&
             get_bytes(base, len, &at, n, &data) && index > last && index <= r->index;
        last = index;
        r->entries.emplace_back(index, std::move(data));
    }
    // The files follow, in the order named.
    for (auto &h : r->homes) {
        for (size_t k = 0; ok && k < h.files.size(); k++) {
            h.files[k].second = at;
            ok = at <= len && len - at >= h.sizes[k];
            at += h.sizes[k];
        }
    }
    for (size_t rest = at; ok && rest < len; rest++) ok = base[rest] == 0;
    if (!ok) *why = "not a snapshot of this server's homes";
    return ok ? 0 : EINVAL;
}

int snap_home_stage(const snap_restore &r, snap_restore::home *h, const std::string &path,
                    std::atomic<uint64_t> *progress, std::string *why) {
    std::string dir = snap_staging_dir(path);
    int err = vdb_replica_discard(dir.c_str());
    if (err == 0 && mkdir(dir.c_str(), 0700) != 0) err = errno;
    for (size_t k = 0; err == 0 && k < h->files.size(); k++) {
        const char *p = r.base + h->files[k].second;
        uint64_t size = h->sizes[k];
        vdb::Sha256 sha;
        sha.add(p, size);
        if (sha.hex() != h->sha256[k]) {
            *why = h->files[k].first + ": its bytes differ from its digest";
            err = EIO;
            break;
        }
        std::string file = dir + "/" + h->files[k].first;
        int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            err = errno;
            *why = file + ": " + strerror(err);
            break;
        }
        for (uint64_t done = 0; err == 0 && done < size;) {
            size_t n = size - done < kStageChunk ? static_cast<size_t>(size - done) : kStageChunk;
            err = write_all(fd, p + done, n);
            done += n;
            progress->fetch_add(n);
        }
        if (err == 0 && fsync(fd) != 0) err = errno;
        if (close(fd) != 0 && err == 0) err = errno;
        if (err != 0) *why = file + ": " + strerror(err);
    }
    if (err != 0) {
        if (why->empty()) *why = dir + ": " + strerror(err);
        (void)vdb_replica_discard(dir.c_str());
        return err;
    }
    h->staged = dir;
    return 0;
}
