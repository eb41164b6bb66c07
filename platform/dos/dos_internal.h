// Internals shared by the modules of the DOS layer: the error state, the
// mapping of Linux errors onto DOS codes, parsed DOS paths and their
// resolution, and the handle-opening primitive the streams build on.
// Nothing outside platform/dos includes this header.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "dos.h"

namespace dos_detail {

// Sets dos_last_error() and returns -1 (fail) or 0 (ok).
int fail(int code);
int ok();
// Fails with `code`, err standing as the system's reason (dos_last_errno()).
int fail_with(int code, int err);

// The DOS code for a Linux errno; `io_code` stands for plain I/O errors.
int from_errno(int err, int io_code);

// Implicit initialisation: 0 when the drive map is usable, else -1 with
// DOS_EINVDRIVE.
int ready();

// A DOS path in absolute form: drive letter 'A'..'Z' and its components
// below the drive root, "." and ".." already folded.
struct DosPath {
  char drive = 'C';
  std::vector<std::string> parts;
};

// Parses and normalises a DOS path against the current directory. With
// wild_last the last component may hold * and ? (and keeps a trailing dot).
int parse_path(const char* dos_path, DosPath& out, bool wild_last = false);
std::string format_path(const DosPath& p);

// Resolves the first `count` components of p. Every component but the last
// must be an existing directory; with create_last the last need not exist
// and then keeps the case given. *exists tells whether the last was found.
int resolve_parsed(const DosPath& p, size_t count, bool create_last, std::string& linux_path,
                   bool* exists = nullptr);

// Case-insensitive comparison of ASCII letters; other bytes compare exactly.
bool name_equal_ci(const std::string& a, const std::string& b);

// The Linux path of the current directory (for checks such as rmdir's).
int cwd_linux(std::string& out);

// How open_handle treats a file that exists or not.
enum class OpenHow { kExisting, kCreate, kCreateNew, kOpenOrCreate };

// The DOS access and sharing bits of a handle mode: 0, or -1
// (DOS_EINVFUNC) for bits that mean nothing.
int split_mode(int mode, int* access, int* share);
// The Linux open flags for DOS access bits (close-on-exec included).
int open_flags(int access);

// Opens a layer handle. `mode` holds DOS access and sharing bits.
int open_handle(const char* path, int mode, OpenHow how);

// Makes a layer handle of the Linux descriptor fd, opened by the caller for
// an existing regular file at linux_path with `access` (DOS access bits):
// checks the sharing of the other open files (and that a handle for
// writing is not asked for a read-only file). The handle owns fd; on
// failure fd is closed. Returns the handle or -1.
int adopt_existing(int fd, const std::string& linux_path, int access, int share);

// Finds `want` in the Linux directory open as dfd: an entry of exactly that
// name wins, else the case-insensitive match that sorts first byte-wise. 1
// with the stored name, 0 when there is none, -1 on error.
int match_at(int dfd, const std::string& want, std::string& found);

// What a stat of a file says, as a DosFileInfo.
void file_info(const struct stat& st, DosFileInfo* info);

// Why the file open as fd with the stat st may not be written: 0 when it
// is a regular file with exactly one link, else the errno that stands for
// the refusal (EISDIR a directory, ENXIO a pipe, device or socket, EMLINK
// a file with another hard link).
int write_refusal(const struct stat& st);

// The one writing open of the layer: opens `name` in the directory open as
// dfd with `flags` (O_WRONLY or O_RDWR and any of O_CREAT, O_EXCL, O_APPEND,
// O_TRUNC, or O_RDONLY for a file handed on; close-on-exec always), never following a link in its
// place (ELOOP), never waiting on a pipe, and checks the opened descriptor with write_refusal
// before anything is cut (O_TRUNC takes effect after the checks). A new file gets 0666 less the
// umask. The descriptor with *st filled, or -1 with errno set; nothing of the file has changed
// then.
int open_for_writing(int dfd, const std::string& name, int flags, struct stat* st);

// Checks one DOS path component as parse_path does (trailing dots
// dropped); false for a name that cannot be a DOS file name.
bool clean_name(std::string& c);

}  // namespace dos_detail
