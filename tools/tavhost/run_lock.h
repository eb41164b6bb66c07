// The run lock: one `tavhost run` at a time on a product.
//
// The lock is the kernel's (flock, exclusive) on the file TAVHOST.RUN in the
// product's root directory. A run takes it before anything else and holds it
// for its whole length; the descriptor is inherited by the programs the run
// starts (its tasks and their engines), so that the product stays held until
// the last of them has ended. When they are gone, killed or not, the kernel
// lets the lock go: there is nothing to clean up.
//
// Byte layout of TAVHOST.RUN: one text line written by the holder, "process
// N, started T\n" (N the holder's process id, T its start as local time
// "YYYY-MM-DD HH:MM:SS"). Only the holder writes it, after taking the lock;
// it is informative, the lock alone decides. The file stays after the run.
#pragma once

#include <string>

enum HostLockResult {
  HOST_LOCK_TAKEN,  // the run holds the product
  HOST_LOCK_HELD,   // another run holds it: *text is "process N, started T"
  HOST_LOCK_ERROR,  // the lock file cannot be used: *text says why
};

// Takes the run lock of the product at root_dir (a DOS path ending in a
// backslash) without waiting. On HOST_LOCK_TAKEN the descriptor stays open
// (not closed on exec) for the life of the process. The file is opened
// without following a link in its place.
HostLockResult host_take_run_lock(const std::string& root_dir, std::string* text);
