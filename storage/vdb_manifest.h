// A backup's manifest: the file DIR/varnholt_db_backup.json that a backup
// writes last, just ahead of renaming its store into place, naming every
// file of the backup (its path under DIR, size and SHA-256), the home it
// was taken of and when. vdb_backup_verify (vdb.h) checks a directory
// against it. Nothing here touches the engine, so the command-line tool
// links it without RocksDB.
#ifndef VDB_STORAGE_VDB_MANIFEST_H
#define VDB_STORAGE_VDB_MANIFEST_H

#include <stdint.h>

#include <string>
#include <vector>

namespace vdb {

// The manifest's names in a backup directory; the store is written under
// kStoreDir + kIncompleteSuffix until it is complete.
constexpr char kManifestName[] = "varnholt_db_backup.json";
constexpr char kServedManifestName[] = "varnholt_db_backup.served.json";
constexpr char kIncompleteSuffix[] = ".tmp";

struct ManifestFile {
    std::string path;  // under the backup's directory, e.g. "__vdb_store/000012.sst"
    uint64_t size;
    std::string sha256;  // hex
};

// Running SHA-256 of the bytes fed to it.
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;
    void add(const void *data, size_t n);
    std::string hex();  // the digest of everything added; once

  private:
    void *ctx_;
};

// Writes the manifest of files into dir (through a temporary file, synced
// and renamed into place; the directory synced). 0 or errno.
int manifest_write(const std::string &dir, const std::string &home, time_t at,
                   const std::vector<ManifestFile> &files);

}  // namespace vdb

#endif  // VDB_STORAGE_VDB_MANIFEST_H
