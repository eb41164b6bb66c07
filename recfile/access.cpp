// Record file engine: who owns the journal, file or directory that this
// user may not write.
#include "access.h"

#include <fcntl.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "dos.h"
#include "recfile.h"

namespace {

// The name of user uid, or its number.
std::string user_name(uid_t uid) {
  struct passwd* pw = getpwuid(uid);
  return pw != nullptr ? pw->pw_name : std::to_string(uid);
}

// What this user may not do to the Linux file `real` (in words: "read",
// "write", "read or write"; "write in" for a directory), or "" when it may
// read and write it.
std::string refused_access(const std::string& real, bool directory) {
  bool read = faccessat(AT_FDCWD, real.c_str(), R_OK, AT_EACCESS) == 0;
  bool write = faccessat(AT_FDCWD, real.c_str(), directory ? W_OK | X_OK : W_OK, AT_EACCESS) == 0;
  if (directory) return write ? "" : "write in";
  return read && write ? "" : !read && !write ? "read or write" : !read ? "read" : "write";
}

// The cause "NAME belongs to OWNER (mode 0644), and this user (ME) may not
// WHAT it", for the Linux file `real`; none when it cannot be looked at.
RecAccessCause owned_by(const std::string& name, const std::string& real, const std::string& what,
                        bool journal) {
  struct stat st {};
  if (stat(real.c_str(), &st) != 0) return {};
  char mode[8];
  snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  RecAccessCause c;
  c.owner = user_name(st.st_uid);
  c.words = name + " belongs to " + c.owner + " (mode " + mode + "), and this user (" +
            user_name(geteuid()) + ") may not " + what + " it";
  c.journal = journal;
  return c;
}

}  // namespace

RecAccessCause rec_access_cause(const char* path) {
  int e = dos_last_errno();
  std::string file;
  if ((e != EACCES && e != EPERM) || path == nullptr || *path == '\0' ||
      dos_resolve(path, file) != 0)
    return {};
  // The journal as the DOS layer finds it beside the file (the name of exact
  // case, else the first that matches in any case), looked for without a
  // call of the layer that fails, which would replace the errno that names
  // the reason.
  std::filesystem::path dir = std::filesystem::path(file).parent_path();
  std::string base = std::filesystem::path(file).filename().string();
  std::string want(base.size() + 8, '\0');
  if (!rec_journal_path(base.c_str(), want.data(), static_cast<int>(want.size()))) return {};
  want.resize(strlen(want.c_str()));
  std::string journal;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    if (strcasecmp(name.c_str(), want.c_str()) != 0) continue;
    if (name == want || journal.empty() || entry.path().string() < journal)
      journal = entry.path().string();
    if (name == want) break;
  }
  if (!journal.empty()) {
    std::string what = refused_access(journal, false);
    if (!what.empty()) return owned_by("its journal " + journal, journal, what, true);
  }
  std::string what = refused_access(file, false);
  if (!what.empty()) return owned_by(file, file, what, false);
  what = journal.empty() ? refused_access(dir.string(), true) : "";
  if (!what.empty()) return owned_by("its directory " + dir.string(), dir.string(), what, false);
  return {};
}
