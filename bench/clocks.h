// The two clocks a bench reads around its code and its floor: the process's
// CPU time (every thread) and the steady wall clock, both in seconds.
#pragma once

#include <time.h>

#include <chrono>

namespace qd::bench {

inline double cpu_now() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

inline double wall_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace qd::bench
