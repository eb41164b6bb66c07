// move_to_archive and rename_with_notice.
#include "framework/archive.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "framework/message.h"
#include "platform/dos/dos.h"
#include "platform/win/win.h"

namespace {

// Turns a path into the parts of its generation names, then looks for a slot from 01 upward and
// renames the file into it. The naming is pure text work; the disk is touched only by
// move_to_archive and rename_with_notice, which report a failure through show_message and return
// 0.
struct ArchiveParts {
  std::string parent;  // the file's directory ("." for the current one)
  std::string dir;     // archive directory
  std::string prefix;
  std::string ext;  // "." and the extension, or empty
};

ArchiveParts split(const char* path) {
  ArchiveParts a;
  const char* slash = strrchr(path, '\\');
  const char* name = slash ? slash + 1 : path;
  // The backslash is kept for a root directory: "C:\X.OUT" gives "C:\", as "C:" alone would mean
  // the drive's current directory. Otherwise it is dropped, so "C:\NODE\X.OUT" gives "C:\NODE".
  a.parent = slash ? std::string(path, slash - path + (slash == path || slash[-1] == ':')) : ".";
  a.dir = slash ? std::string(path, slash - path) + "\\ARCHIVE" : "ARCHIVE";
  const char* dot = strchr(name, '.');
  size_t baseLen = dot ? static_cast<size_t>(dot - name) : strlen(name);
  if (dot) a.ext = dot;
  char last =
      baseLen ? static_cast<char>(toupper(static_cast<unsigned char>(name[baseLen - 1]))) : 0;
  // "mail_out.new" becomes "\OUT_01.new". Files in one directory with the same prefix and
  // extension share their generations. An empty base name, as in ".new", gets "\M_".
  a.prefix = last == 'T' ? "\\OUT_" : last == 'N' ? "\\IN_" : "\\M_";
  return a;
}

std::string generation(const ArchiveParts& a, int n) {
  char num[8];
  snprintf(num, sizeof num, "%02d", n);
  return a.dir + a.prefix + num + a.ext;
}

}  // namespace

std::string archive_generation_name(const char* path, int n) {
  return generation(split(path), n);
}

int16_t move_to_archive(const char* path, int16_t generations) {
  if (generations < 1 || generations > 99) {
    show_message(315, MSG_STATUS, 0, path, nullptr, -1);
    return 0;
  }
  ArchiveParts a = split(path);
  // A link in the archive directory's place would move the file elsewhere:
  // it counts as no archive directory.
  DosFileInfo info;
  bool linked = dos_stat_inside(a.parent.c_str(), "ARCHIVE", &info) == 0 && !info.directory;
  if (linked || (!dos_is_dir(a.dir.c_str()) && dos_mkdir(a.dir.c_str()) != 0)) {
    show_message(274, MSG_FATAL, 0, a.dir.c_str(), nullptr, MB_SYSTEMMODAL);
    return 0;
  }
  int oldest = 0;
  time_t oldestTime = 0;
  for (int n = 1; n <= generations; n++) {
    std::string name = generation(a, n);
    time_t t = 0;
    if (!dos_exists(name.c_str())) return rename_with_notice(path, name.c_str(), MB_SYSTEMMODAL);
    dos_get_mtime(name.c_str(), &t);
    // Reached only for taken slots, so age matters only when none is free. Times 30, 10, 10 choose
    // generation 2.
    if (oldest == 0 || t < oldestTime) {
      oldest = n;
      oldestTime = t;
    }
  }
  std::string name = generation(a, oldest);
  // The oldest generation goes only when there is a file to take its place.
  if (dos_exists(path)) dos_delete(name.c_str());
  return rename_with_notice(path, name.c_str(), MB_SYSTEMMODAL);
}

int16_t rename_with_notice(const char* old_name, const char* new_name, int16_t style) {
  if (dos_rename(old_name, new_name) != 0) {
    show_message(327, MSG_FATAL, 0, old_name, new_name, style);
    return 0;
  }
  show_message(225, MSG_STATUS, 0, old_name, new_name, -1);
  return 1;
}
