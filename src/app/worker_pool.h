// Spreading independent replays over worker threads: as many as the CPUs this
// process may run on (its affinity mask, as taskset, a container or a batch engine's
// cpuset set it), not the machine's.
#pragma once

#include <sched.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

namespace quolva {

// The CPUs this process may use; at least 1.
inline unsigned usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// Runs work(i) for every i below `count` on `threads` workers (each takes the next
// index not yet taken); blocks until all are done.
inline void run_on_workers(size_t count, unsigned threads, const std::function<void(size_t)>& work) {
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i; (i = next.fetch_add(1)) < count;) work(i);
  };
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < std::max(1u, threads); ++t) workers.emplace_back(worker);
  for (std::thread& w : workers) w.join();
}

}  // namespace quolva
