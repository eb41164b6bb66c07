// The copy phase: the kit's file trees into the product's root directory
// and the data directory, compressed files expanded on the way, a file
// installed only when it is newer than the installed one, "msglink"
// appended to its installed counterpart.
//
// The kit's trees are copied as they lie in the kit: an entry that is a
// symbolic link (or lies below one), that has further hard links, or whose
// name is not a plain name is passed over, so that nothing outside the kit
// is read and no target leaves the directory its tree goes to. Kit files
// are opened with open_kit_file, and the file checked is the one copied.
//
// A file is copied into PART_NAME in its target's directory and replaces the
// installed file only when the whole copy is there, in one step
// (dos_replace, after the copy is flushed), so an installed file is either
// the old one or the whole new one: a damaged kit file, a full disk or a
// crash at any moment leaves it as it was or installed. A crash leaves at
// most PART_NAME behind, which the next copy into that directory
// overwrites.
//
// What is installed is checked by the name it is installed under: a file
// whose name DOS would change (a trailing dot or blank, also in the name a
// compressed file expands to), or that would be installed over a record
// file of the product or any record file's journal, is passed over and
// reported (update_pass_over), as are links, devices and pipes.
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "framework/task.h"
#include "platform/lzexpand/lzexpand.h"
#include "update/update.h"

namespace {

// Kit files passed over without a word, by their own names: the kit's own
// database and message file, plain or compressed.
const char* const never_installed[] = {"S.TAV", "E.TAV", "s.ta_", "e.ta_"};

// The product's record files, which no kit file is ever installed over
// (nor over the journal of any record file): the system database, the
// message file, the work database and the copy of the kit database.
const char* const record_files[] = {"S.TAV", "E.TAV", WORK_DB_NAME, KIT_COPY_NAME};

// The copy in progress, in the directory of its target.
const char PART_NAME[] = "~INSTALL.TMP";

// The path of PART_NAME beside target.
std::string part_path(const std::string& target) {
  size_t at = target.find_last_of("\\:");
  return (at == std::string::npos ? std::string() : target.substr(0, at + 1)) + PART_NAME;
}

// Puts the whole copy part in place of target in one step (dos_replace):
// the installed file is the old one or the new one at every moment. An
// installed target's permission bits pass to the copy (made writable, as
// an installed read-only file is overwritten). false when part could not
// replace target (target then stays as it was).
bool replace_target(const std::string& part, const std::string& target) {
  std::string from, to;
  struct stat st;
  if (dos_resolve(target.c_str(), to) == 0 && lstat(to.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      dos_resolve(part.c_str(), from) == 0)
    chmod(from.c_str(), (st.st_mode & 0777) | S_IWUSR);
  return dos_replace(part.c_str(), target.c_str()) == 0;
}

std::string base_name(const std::string& path) {
  size_t at = path.find_last_of("\\:");
  return at == std::string::npos ? path : path.substr(at + 1);
}

// A file that cannot be installed: its box, and the reason the run ends.
void install_box(const char* format, const std::string& argument) {
  char text[400];
  snprintf(text, sizeof text, format, argument.c_str());
  win_message_box(update_window, text, task_title, MB_OK | MB_ICONSTOP);
  update_fail(text);
}

bool is_never_installed(const std::string& name) {
  for (const char* n : never_installed)
    if (strcasecmp(name.c_str(), n) == 0) return true;
  return false;
}

// A name DOS would not keep as it is: it ends in a dot or a blank, which
// DOS drops, so that it would stand for another file.
bool changed_by_dos(const std::string& name) {
  return !name.empty() && (name.back() == '.' || name.back() == ' ');
}

// The name with trailing dots and blanks dropped, as DOS stores it.
std::string dos_stored_name(std::string name) {
  while (changed_by_dos(name)) name.pop_back();
  return name;
}

// True for a name under which a file must never be installed: a record
// file of the product or the journal of a record file. name is compared
// as DOS would store it.
bool is_record_file_name(const std::string& name) {
  std::string stored = dos_stored_name(name);
  for (const char* n : record_files)
    if (strcasecmp(stored.c_str(), n) == 0) return true;
  // The journal's name is its record file's with the engine's suffix.
  std::string suffix = journal_name_of("");
  return !suffix.empty() && stored.size() > suffix.size() &&
         strcasecmp(stored.c_str() + stored.size() - suffix.size(), suffix.c_str()) == 0;
}

// The name a kit file that open_kit_file takes is installed under, into
// *name: its own, or for a name ending in "_" the expanded name its header
// stores (when that is a plain name). false for a file open_kit_file
// refuses (passed over there).
bool kit_file_name(const std::string& dosPath, const std::string& own, std::string* name) {
  int h = open_kit_file(dosPath);
  if (h < 0) return false;
  *name = own;
  char expanded[256];
  if (own.back() == '_' &&
      lz_get_expanded_name_of(h, dosPath.c_str(), expanded, sizeof expanded) == 1) {
    std::string stored = base_name(expanded);
    if (update_plain_name(stored)) *name = stored;
  }
  dos_close(h);
  return true;
}

// Every directory along path (each part before a backslash) is made when it
// does not exist; failures, such as for the drive, are passed over.
void make_directories(const std::string& path) {
  for (size_t at = path.find('\\'); at != std::string::npos; at = path.find('\\', at + 1)) {
    std::string part = path.substr(0, at);
    if (!part.empty() && !dos_is_dir(part.c_str())) dos_mkdir(part.c_str());
  }
}

}  // namespace

int16_t copy_kit_files() {
  UpdateRun& r = update_run;
  r.copyFailed = false;
  r.secondCopy = false;
  copy_tree(r.installDir + "TAVII", r.rootDir);
  if (r.copyFailed) return 0;
  r.secondCopy = true;
  std::string tree = r.installDir + (r.kitKind == KIT_NETWORK ? "EDATA" : "D");
  if (dos_is_dir(tree.c_str())) {
    // Without a data directory the tree would land below the drive's root.
    if (r.dataDir[0] == 0) {
      install_box(
          "The data files cannot be installed: the system control record names no data "
          "directory.%s",
          "");
      return 0;
    }
    // The installed network's and partner's names become directory names.
    if (r.kitKind == KIT_PARTNER)
      for (const char* name : {r.networkName, r.partnerName}) {
        if (!update_plain_name(name)) {
          install_box("The data files cannot be installed: \"%s\" is not a plain directory name.",
                      name);
          return 0;
        }
      }
  }
  copy_tree(tree, r.dataDir);
  if (r.copyFailed) return 0;
  r.stepCount = 0;
  if (r.kitKind == KIT_NETWORK) {
    r.phase = PHASE_DELETE;
  } else {
    r.stepCount = 1;
    r.phase = PHASE_MERGE;
  }
  return 1;
}

int16_t copy_tree(const std::string& source, const std::string& target) {
  UpdateRun& r = update_run;
  std::vector<DosDirEntry> entries;
  if (!list_kit_directory(source, &entries)) return 0;
  if (r.kitKind == KIT_NETWORK && !dos_is_dir(target.c_str())) dos_mkdir(target.c_str());
  for (const DosDirEntry& e : entries) {
    if (e.name[0] == '.') continue;
    std::string from = source + "\\" + e.name;
    if (!e.info.regular && !e.info.directory) {
      update_pass_over(from, kit_entry_refusal(e.info));
      continue;
    }
    if (!update_plain_name(e.name) || changed_by_dos(e.name)) {
      update_pass_over(from, "a name that cannot be installed as it is");
      continue;
    }
    if (e.info.directory) {
      copy_tree(from, target + "\\" + e.name);
      if (r.copyFailed) return 0;
      continue;
    }
    if (is_never_installed(e.name)) continue;
    std::string name;
    if (!kit_file_name(from, e.name, &name)) continue;
    if (changed_by_dos(name)) {
      update_pass_over(from,
                       "expands to \"" + name + "\", a name that cannot be installed as it is");
      continue;
    }
    if (is_record_file_name(name)) {
      update_pass_over(from, "would be installed over the record file or journal " + name);
      continue;
    }
    std::string to = target + "\\" + name;
    if (r.kitKind == KIT_PARTNER && r.secondCopy) {
      to = repath_target(to);
      make_directories(to);
    }
    if (!install_file(from, to)) {
      r.copyFailed = true;
      return 0;
    }
    pump_messages();
  }
  return 1;
}

std::string repath_target(const std::string& target) {
  const UpdateRun& r = update_run;
  auto backslashes = [](const std::string& s) {
    return static_cast<int>(std::count(s.begin(), s.end(), '\\'));
  };
  int d = backslashes(r.dataDir), t = backslashes(target);
  // The last backslash of the target whose ordinal is at most d + 3.
  size_t p = std::string::npos;
  int ordinal = 0;
  for (size_t i = 0; i < target.size(); ++i)
    if (target[i] == '\\' && ++ordinal <= d + 3) p = i;
  std::string out = r.dataDir;
  if (t >= d + 2) out += std::string("\\") + r.networkName;
  if (t >= d + 3) out += std::string("\\") + r.partnerName;
  if (p != std::string::npos) out += target.substr(p);
  return out;
}

int16_t install_file(const std::string& source, const std::string& target) {
  UpdateRun& r = update_run;
  std::string name = base_name(source);
  if (strcasecmp(name.c_str(), "msglink") == 0 || strcasecmp(name.c_str(), "msglink.") == 0)
    return AppendFile(source, target, update_window);
  // The kit file is opened first: its time and its bytes come from the
  // one file that was checked.
  int in = open_kit_file(source);
  DosFileInfo info;
  if (in < 0 || dos_handle_info(in, &info) != 0) {
    if (in >= 0) lz_close(in);
    install_box("Could not open source file %s", source);
    return 0;
  }
  time_t sourceTime = info.mtime, targetTime = 0;
  if (dos_exists(target.c_str()) && !dos_is_dir(target.c_str()) &&
      dos_get_mtime(target.c_str(), &targetTime) == 0 && targetTime >= sourceTime) {
    lz_close(in);
    r.oldFileSkipped = true;
    paint_progress();
    return 1;
  }
  r.oldFileSkipped = false;
  r.currentFile = name;
  paint_progress();

  // A target named as the copy in progress is written directly.
  std::string part = part_path(target);
  if (strcasecmp(base_name(target).c_str(), PART_NAME) == 0) part = target;
  int out = lz_open_file(part.c_str(), LZ_OF_CREATE | LZ_OF_WRITE);
  if (out < 0) {
    if (dos_clear_readonly(target.c_str()) != 0) {
      install_box("Could not open target file %s for writing.", target);
    } else {
      out = lz_open_file(part.c_str(), LZ_OF_CREATE | LZ_OF_WRITE);
      if (out < 0) install_box("Could not open target file %s", target);
    }
    if (out < 0) {
      lz_close(in);
      return 0;
    }
  }
  int32_t copied = lz_copy(in, out);
  lz_close(in);
  lz_close(out);
  if (copied >= 0) {
    if (part != target && !replace_target(part, target)) {
      bool refused = dos_last_error() == DOS_EACCES;
      dos_delete(part.c_str());
      install_box(refused ? "Could not open target file %s for writing."
                          : "Could not write target file %s.",
                  target);
      return 0;
    }
    // The installed file keeps the kit file's time, so that a later kit's
    // file counts as newer exactly when it was made later.
    dos_set_mtime(target.c_str(), sourceTime);
    r.productChanged = true;
    r.filesInstalled++;
    return 1;
  }
  if (part != target) dos_delete(part.c_str());
  switch (copied) {
    case LZERROR_BADINHANDLE:
    case LZERROR_BADOUTHANDLE:
    case LZERROR_GLOBALLOC:
    case LZERROR_GLOBLOCK:
      install_box("Internal error while copying!%s", "");
      break;
    case LZERROR_READ:
      install_box("Could not read source file %s.", source);
      break;
    case LZERROR_WRITE:
      install_box("Could not write target file %s.", target);
      break;
    case LZERROR_UNKNOWNALG:
      install_box("Invalid compress algorithm in %s.", source);
      break;
    default:  // LZERROR_BADVALUE and any other code: no message
      break;
  }
  return 0;
}

int16_t AppendFile(const std::string& source, const std::string& target, Hwnd owner) {
  auto fail = [&](const char* format, const std::string& argument) {
    char text[400];
    snprintf(text, sizeof text, format, argument.c_str());
    win_message_box(owner, text, "AppendFile", MB_OK | MB_ICONSTOP);
    update_fail(text);
    return static_cast<int16_t>(0);
  };
  constexpr size_t BUFFER_SIZE = 2048;
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[BUFFER_SIZE]());
  if (!buf) return fail("Error return from LocalAlloc, call Varnel%s", "");
  int out;
  if (dos_exists(target.c_str())) {
    out = dos_open(target.c_str(), DOS_O_WRITE);
    if (out < 0) return fail("Error opening output file %s", target);
    if (dos_seek(out, 0, DOS_SEEK_END) < 0) {
      dos_close(out);
      return fail("Error during seek on output file %s", target);
    }
  } else {
    out = dos_create(target.c_str());
    if (out < 0) return fail("Error opening output file %s", target);
  }
  int in = open_kit_file(source);
  if (in < 0) {
    dos_close(out);
    return fail("Error opening input file %s", source);
  }
  for (;;) {
    int32_t n = dos_read(in, buf.get(), BUFFER_SIZE);
    if (n == 0) break;
    const char* error = n < 0 ? "Error reading input file %s"
                        : dos_write(out, buf.get(), static_cast<uint32_t>(n)) != n
                            ? "Error writing output file %s"
                            : nullptr;
    if (error != nullptr) {
      dos_close(in);
      dos_close(out);
      return fail(error, n < 0 ? source : target);
    }
  }
  dos_close(in);
  dos_close(out);
  update_run.productChanged = true;
  update_run.filesInstalled++;
  return 1;
}
