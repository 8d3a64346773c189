// A mutex, its scoped lock and a condition variable that clang's thread
// safety analysis (-Wthread-safety) understands, as LevelDB's and RocksDB's
// port layers have them: a field that a helper thread shares with the
// serving thread is declared GUARDED_BY its mutex, a function that must
// hold one REQUIRES it, and the build then refuses code that reaches such a
// field without the lock. With other compilers the annotations are empty.
// std::mutex carries no annotations of its own, hence the wrappers.
#ifndef VDB_STORAGE_VDB_MUTEX_H
#define VDB_STORAGE_VDB_MUTEX_H

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define VDB_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VDB_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VDB_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VDB_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VDB_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VDB_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) VDB_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) VDB_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) VDB_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VDB_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS VDB_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace vdb {

class CAPABILITY("mutex") Mutex {
  public:
    void lock() ACQUIRE() { mu_.lock(); }
    void unlock() RELEASE() { mu_.unlock(); }

  private:
    friend class CondVar;
    std::mutex mu_;
};

// Holds mu from its construction to its end.
class SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex *mu) ACQUIRE(mu) : mu_(mu) { mu_->lock(); }
    ~MutexLock() RELEASE() { mu_->unlock(); }
    MutexLock(const MutexLock &) = delete;
    MutexLock &operator=(const MutexLock &) = delete;

  private:
    Mutex *mu_;
};

// Waits release mu while they wait and hold it again when they return, as
// std::condition_variable's do.
class CondVar {
  public:
    void wait(Mutex *mu) REQUIRES(mu) {
        std::unique_lock<std::mutex> held(mu->mu_, std::adopt_lock);
        cv_.wait(held);
        held.release();
    }
    // false when the deadline passed first.
    template <typename Clock, typename Duration>
    bool wait_until(Mutex *mu, const std::chrono::time_point<Clock, Duration> &deadline)
        REQUIRES(mu) {
        std::unique_lock<std::mutex> held(mu->mu_, std::adopt_lock);
        bool woken = cv_.wait_until(held, deadline) == std::cv_status::no_timeout;
        held.release();
        return woken;
    }
    template <typename Rep, typename Period>
    bool wait_for(Mutex *mu, const std::chrono::duration<Rep, Period> &span) REQUIRES(mu) {
        return wait_until(mu, std::chrono::steady_clock::now() + span);
    }
    void notify_one() { cv_.notify_one(); }
    void notify_all() { cv_.notify_all(); }

  private:
    std::condition_variable cv_;
};

}  // namespace vdb

#endif  // VDB_STORAGE_VDB_MUTEX_H
