// Readers in several programs beside one writer on one record file, every
// answer checked to be a state the file was in: the suite runs it briefly
// (a bounded number of writes), the benchmark for a minute.
//
// The file holds 32 fixed records ("f00" ... "f31") that are never deleted;
// the writer replaces them in turn, each time with a new version number
// (its text, its length and its keys follow from key and version), and adds
// and deletes records between them ("c...", texts of up to 1300 bytes, so
// that records span several entries and pages split), then adds "zzDONE".
// Each reader finds the fixed records and walks index 1 with
// rec_find_read and rec_move_read until it finds "zzDONE": every record it
// gets must be whole and as some version of the writer stored it, a fixed
// record's version never goes back, and a walk stays in key order (a
// record replaced behind it may come again, in a later version).
#pragma once

#include <string>

struct ReadersRun {
  long writes = 0;      // operations of the writer
  long reads = 0;       // records the readers got and checked, all together
  long walks = 0;       // walks along index 1
  std::string failure;  // the first answer that was not a state of the file; "" none
};

// Makes the file at the DOS path `path` (which must not exist) with the
// fixed records, then runs `readers` reader programs and the writer on it,
// each a process of its own opening the file in exclusive mode. The writer
// does `writes` operations, or when `seconds` is above 0 as many as it
// does in that time (at most `writes`). At the end the file must be sound
// and hold every fixed record at the writer's last version.
ReadersRun readers_beside_writer(const char* path, int readers, long writes, double seconds);
