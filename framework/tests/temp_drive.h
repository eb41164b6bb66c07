// Drive C: of a task test: a fresh directory under /tmp with the folders the
// test needs, mapped as C: with the DOS current directory at C:\. The Linux
// working directory of the test process is kept, so that removing the drive
// puts it back before the directory goes.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <system_error>

#include "platform/dos/dos.h"

struct TempDrive {
  std::string root;      // Linux directory of drive C:; empty when none is made
  std::string startDir;  // the Linux working directory before the drive was made
};

// Makes /tmp/<prefix>-XXXXXX with each of folders below it (Linux relative
// paths such as "TAV/SYSTEM"), maps it as the only drive C: and sets the DOS
// current directory to C:\. false when any step fails; what was made is then
// left for temp_drive_remove.
inline bool temp_drive_make(TempDrive* d, const char* prefix,
                            std::initializer_list<const char*> folders) {
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) return false;
  d->startDir = cwd;
  std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) return false;
  d->root = tmpl;
  std::error_code ec;
  for (const char* f : folders)
    if (!std::filesystem::create_directories(d->root + "/" + f, ec) && ec) return false;
  return dos_set_drive_map(("C=" + d->root).c_str()) == 0 && dos_set_cwd("C:\\") == 0;
}

// Puts the Linux working directory back, unmaps the drives and removes the
// directory with all it holds. false when the working directory could not be
// put back (the rest is done anyway).
inline bool temp_drive_remove(TempDrive* d) {
  bool back = d->startDir.empty() || chdir(d->startDir.c_str()) == 0;
  dos_set_drive_map(nullptr);
  if (!d->root.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(d->root, ec);
  }
  d->root.clear();
  return back;
}
