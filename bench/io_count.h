// What a stretch of the benchmark cost: processor time, flushes to stable
// storage, write and read calls and bytes written, taken from the process's
// resource and I/O accounting and from counting fsync and fdatasync calls.
#pragma once

#include <cstdint>

struct IoCount {
  uint64_t syncs = 0;   // fsync and fdatasync calls
  uint64_t writes = 0;  // write system calls
  uint64_t reads = 0;   // read system calls
  uint64_t writeBytes = 0;
  double cpuSeconds = 0;  // user and system time
};

// The counts since the program started.
IoCount io_now();
// The process's user and system time since it started, as io_now's
// cpuSeconds but without its reads of /proc: cheap enough to take around
// each short stretch of a phase.
double cpu_seconds_now();
// b - a.
IoCount io_diff(const IoCount& a, const IoCount& b);
