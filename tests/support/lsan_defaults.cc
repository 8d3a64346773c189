// The exit-time leak check of every test binary built under
// AddressSanitizer (vdb_asan) leaves out what tests/lsan.supp leaves out,
// for the same reasons: libtirpc's allocation from a failed clnt_create,
// and the job record of a compaction that RocksDB's thread schedules while
// the process exits. Built into the binary, so that no way of running it
// (ctest, by hand) can forget the suppressions.
extern "C" const char *__lsan_default_suppressions() {
    return "leak:libtirpc.so\n"
           "leak:rocksdb::DBImpl::MaybeScheduleFlushOrCompaction\n";
}
