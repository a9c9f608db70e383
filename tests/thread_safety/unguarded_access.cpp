// Must not pass the thread-safety check: a member marked GUARDED_BY read and written
// without its lock, beside the same done right.
#include "base/mutex.h"

namespace {

class Counter {
 public:
  void add_locked() {
    quolva::MutexLock lock(mutex_);
    ++count_;
  }
  int read_unlocked() const { return count_; }
  void add_unlocked() { ++count_; }

 private:
  mutable quolva::Mutex mutex_;
  int count_ GUARDED_BY(mutex_) = 0;
};

}  // namespace

int main() {
  Counter counter;
  counter.add_locked();
  counter.add_unlocked();
  return counter.read_unlocked();
}
