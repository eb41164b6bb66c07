// Record file engine: why this user cannot open or change a record file
// whose journal, file or directory belongs to another user, in words.
#pragma once

#include <string>

// What stands in the way of a user who may not write a record file's
// journal, the file, or its directory.
struct RecAccessCause {
  std::string words;     // "its journal /srv/S.TAV.JNL belongs to root (mode 0644), and
                         // this user (tav) may not write it"; "" when none is the cause
  std::string owner;     // the owner's name ("root")
  bool journal = false;  // the journal is the one
};

// After a failure for want of access (the DOS layer's latest errno,
// dos_last_errno(), EACCES or EPERM; any other gives none): which of the
// journal of the record file at the DOS path `path` (when the journal
// exists), the record file and its directory (when the journal does not
// exist) this user may not read or write, looked up with stat and access.
// Reads path (the caller's, not kept) and the file system only; makes no call
// of the DOS layer that can fail, so its latest errno stays as it was. None
// (empty words) when path is null or cannot be resolved, or when every one
// of them may be read and written.
RecAccessCause rec_access_cause(const char* path);
