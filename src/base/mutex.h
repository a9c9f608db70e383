// Mutex with Clang's thread-safety annotations, so a build with clang checks that
// every member marked GUARDED_BY is touched only under its lock. Other compilers see
// plain std::mutex behaviour.
#pragma once

#include <mutex>

#if defined(__clang__)
#define QUOLVA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUOLVA_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) QUOLVA_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY QUOLVA_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) QUOLVA_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) QUOLVA_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) QUOLVA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) QUOLVA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) QUOLVA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QUOLVA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) QUOLVA_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) QUOLVA_THREAD_ANNOTATION(lock_returned(x))
#define TRY_ACQUIRE(...) QUOLVA_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS QUOLVA_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace quolva {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

  // Runs `f` with the mutex released and takes it again before returning f's
  // result: for waits that must not hold the lock (the exchange, a disk sync).
  // Anything the caller read under the lock may have changed when it returns. `f`
  // itself is checked as code that holds no lock.
  template <class F>
  auto run_unlocked(F&& f) REQUIRES(this) NO_THREAD_SAFETY_ANALYSIS {
    mutex_.unlock();
    struct Relock {
      std::mutex& m;
      ~Relock() { m.lock(); }
    } relock{mutex_};
    return f();
  }

 private:
  std::mutex mutex_;
};

// Holds a Mutex for its scope; unlock() and lock() release and retake it early.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mutex_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() ACQUIRE() {
    mutex_.lock();
    held_ = true;
  }
  void unlock() RELEASE() {
    held_ = false;
    mutex_.unlock();
  }

 private:
  Mutex& mutex_;
  bool held_ = true;
};

}  // namespace quolva
