// DOS file services on Linux.
//
// Every file the system touches is named by a DOS path ("C:\TAV\SYSTEM\S.TAV",
// "mail_out.new", "..\ARCHIVE\O1"). This layer maps drives onto Linux
// directories, resolves each path component case-insensitively, keeps the
// process's current DOS directory, and offers the DOS handle calls, one-byte
// range locks, text-mode streams and directory search on top of that.
//
// Results never throw. Calls that return a handle, a count or a position give
// -1 on failure; calls that return an int status give 0 on success and -1 on
// failure. In both cases dos_last_error() then holds a DOS error code.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// DOS error codes as dos_last_error() reports them.
enum : int {
  DOS_OK = 0,
  DOS_EINVFUNC = 1,      // invalid function or argument
  DOS_ENOFILE = 2,       // file not found
  DOS_ENOPATH = 3,       // path not found (or cannot resolve)
  DOS_EMFILE = 4,        // too many open files
  DOS_EACCES = 5,        // access denied
  DOS_EBADF = 6,         // invalid handle
  DOS_EINVDRIVE = 15,    // drive not mapped
  DOS_ECURDIR = 16,      // attempt to remove the current directory
  DOS_ENOTSAMEDEV = 17,  // rename across file systems
  DOS_ENOMORE = 18,      // no more files (directory search)
  DOS_EWRITE = 29,       // write fault (I/O error)
  DOS_EREAD = 30,        // read fault (I/O error)
  DOS_ESHARE = 32,       // sharing violation
  DOS_ELOCK = 33,        // lock violation (byte already locked)
  DOS_EDEADLOCK = 36,    // lock not obtained after its retries
  DOS_EDISKFULL = 39,    // disk full
  DOS_EEXIST = 80,       // file exists
};

int dos_last_error();

// The Linux errno behind the latest failure of this layer's calls: the
// failing system call's own (EISDIR, EROFS, ENOSPC ...), or the one that
// stands for what the layer found by itself (ENOENT for a name not found,
// EACCES for a read-only file, ENOSPC for a short write or an injected full
// disk); 0 for the layer's own conditions (a sharing or lock conflict, a
// drive not mapped). Unlike dos_last_error() it outlives later successful
// calls, so that a caller told of a failure several calls deep (the record
// engine's write failed) can still name the system's reason;
// dos_clear_errno() sets it to 0 before such a call.
int dos_last_errno();
void dos_clear_errno();

// ---- Drives and paths ------------------------------------------------------

// Sets up the drive map from TAV_DRIVES ("C=/srv/tav/c;D=/data"; without it,
// or when it is empty, C: is "/") and the current directory from the Linux
// working directory. Every other call does this once implicitly; an explicit
// call reads TAV_DRIVES again. A malformed TAV_DRIVES makes all calls fail
// with DOS_EINVDRIVE. Returns 0 or -1.
//
// A map is a list of entries separated by ";": a drive letter, "=", and an
// absolute Linux directory without "." or ".." components; each drive at
// most once, at least one drive.
int dos_init();

// Replaces the drive map (nullptr: C: is "/"). A malformed map is refused
// (-1, DOS_EINVDRIVE) and the previous map stays. The current directory is
// mapped again from the Linux working directory.
int dos_set_drive_map(const char* map);

// Resolves a DOS path onto the Linux file system. Each component matches an
// entry of exactly its case, else the case-insensitive match that sorts first
// byte-wise. With for_create the last component need not exist (its case is
// then taken as given); every directory above it must. A missing last
// component fails with DOS_ENOFILE, a missing directory with DOS_ENOPATH, a
// name that cannot be a DOS name (control characters, : < > | " * ?) with
// DOS_ENOPATH. Trailing dots of a name are dropped ("FILE." is FILE).
// Returns 0 and the Linux path, or -1.
int dos_resolve(const char* dos_path, std::string& linux_path, bool for_create = false);

// Normalises a DOS path into its absolute form ("C:\DIR\FILE.EXT" with the
// case as given, "." and ".." folded, ".." stopping at the drive root). A
// relative path starts from the current directory; "D:NAME" on a drive other
// than the current one starts from that drive's root.
int dos_full_path(const char* dos_path, std::string& out);

// Maps a Linux path back onto the drive whose root is the longest prefix.
int dos_from_linux(const char* linux_path, std::string& dos_path);

// The current directory, one per process, as an absolute DOS path. Setting it
// also changes the Linux working directory, so that programs started
// afterwards begin there. At start it is the Linux working directory mapped
// back; outside every mapped root it is the root of C: (or of the lowest
// mapped drive).
int dos_get_cwd(std::string& out);
int dos_set_cwd(const char* dos_path);

// ---- Handles -----------------------------------------------------------------

// Access (low bits) and sharing (0x70 bits) of dos_open, as DOS has them.
enum : int {
  DOS_O_READ = 0x00,
  DOS_O_WRITE = 0x01,
  DOS_O_RDWR = 0x02,
  DOS_SH_COMPAT = 0x00,
  DOS_SH_DENYRW = 0x10,
  DOS_SH_DENYWR = 0x20,
  DOS_SH_DENYRD = 0x30,
  DOS_SH_DENYNONE = 0x40,
};

enum : int { DOS_SEEK_SET = 0, DOS_SEEK_CUR = 1, DOS_SEEK_END = 2 };

// Sharing is checked between the open files of this process: an open fails
// with DOS_ESHARE when an open file denies the access asked for, or the
// sharing asked for denies an open file's access. Compatibility mode shares
// like deny-none. Opening a read-only file for writing, or creating over it,
// fails with DOS_EACCES; so does opening a directory. Handles are not
// inherited by programs started later.
//
// Every open that may write (dos_open for writing, dos_create,
// dos_create_new, dos_fopen "w", "a", "r+", dos_open_inside for writing)
// opens the file from its directory's descriptor without following a link
// in its place, and writes only a regular file with exactly one link: a
// symbolic link (dos_last_errno() ELOOP), a file with a second hard link
// (EMLINK), a pipe, device or socket (ENXIO, never waited on) fail with
// DOS_EACCES before a byte of anything changes, whatever the link points
// at. The directories on the way are the caller's path and are followed.
// dos_refusal_text says why in words.
int dos_open(const char* path, int mode);
int dos_create(const char* path);      // create or truncate, read-write
int dos_create_new(const char* path);  // fails with DOS_EEXIST if present
int32_t dos_read(int h, void* buf, uint32_t n);
// A short count is a full disk. Writing 0 bytes sets the file's length to the
// current position, as under DOS.
int32_t dos_write(int h, const void* buf, uint32_t n);
int32_t dos_seek(int h, int32_t offset, int whence);  // new position; before 0 fails
int dos_close(int h);
int dos_dup(int h);
int dos_commit(int h);  // length and content made durable
int dos_disk_reset();   // everything written through the layer made durable

// Positioned read and write at `offset`; the handle's position is not used
// and not moved. Results as dos_read and dos_write (a write of 0 bytes
// writes nothing). Injected faults count these writes as well.
int32_t dos_pread(int h, void* buf, uint32_t n, int32_t offset);
int32_t dos_pwrite(int h, const void* buf, uint32_t n, int32_t offset);
// Sets the file's length (cut or extended with zeros). 0 or -1.
int dos_set_size(int h, int32_t size);
// A read-only view of the first n bytes of an open file: the bytes
// dos_pread would give at that moment, kept current by the system as any
// program writes them, with no call per look. n may reach past the file's
// end, so that the view covers what the file grows to; a look at a byte
// past the file's end as it stands ends the program, so the caller looks
// only at bytes it knows the file holds. nullptr (and the error) when the
// system refuses. The view outlives the handle until dos_unmap(view, n).
const void* dos_map(int h, uint32_t n);
void dos_unmap(const void* view, uint32_t n);

// ---- Files and directories ------------------------------------------------------

// Read-only is a file without any write permission bit. Deleting a
// read-only file or a directory fails with DOS_EACCES; renaming onto an
// existing entry fails with DOS_EACCES, except a change of case only.
int dos_delete(const char* path);
int dos_rename(const char* old_path, const char* new_path);  // files and directories
// Puts the regular file source in place of target in one step, for a file
// that must never be missing: target is an existing file (whatever its
// permission bits, or a link, which is replaced itself and never followed)
// or a missing name, in the directory of source or another on the same
// drive's file system. source's bytes are made durable first; then its name
// replaces target's (the system's rename, atomic: anyone who looks, and a
// crash at any moment, finds the old target or the whole new file, never
// none); then the directories holding the two are made durable. A target
// that is a directory, or a source that is not a regular file, is refused
// (DOS_EACCES), a target on another file system too (DOS_ENOTSAMEDEV): both
// then stay as they were. 0; or -1: before the rename nothing changed,
// while DOS_EWRITE after it means the new file is in place but its
// directory could not be made durable.
int dos_replace(const char* source, const char* target);
int dos_mkdir(const char* path);    // DOS_EACCES when the name exists
int dos_rmdir(const char* path);    // DOS_EACCES when not empty
bool dos_exists(const char* path);  // files and directories
bool dos_is_dir(const char* path);
int32_t dos_file_size(const char* path);
int dos_get_mtime(const char* path, time_t* t);
int dos_set_mtime(const char* path, time_t t);

enum : unsigned {
  DOS_A_NORMAL = 0x00,
  DOS_A_RDONLY = 0x01,
  DOS_A_HIDDEN = 0x02,
  DOS_A_SYSTEM = 0x04,
  DOS_A_SUBDIR = 0x10,
  DOS_A_ARCH = 0x20,
};
int dos_get_attr(const char* path, unsigned* attr);
int dos_clear_readonly(const char* path);

// Directory search. The pattern's last component may hold * and ? (DOS
// matching, case-insensitive; a name without a dot matches as if it ended in
// one, so "*.*" lists every name). Normal files are always listed; read-only
// files and directories only when attr asks for them (entries other than
// files and directories only with DOS_A_SYSTEM). Names that begin with "."
// are hidden and never listed. Entries come in byte-wise order of their
// names. dos_find_first fails with DOS_ENOFILE when nothing matches,
// dos_find_next with DOS_ENOMORE at the end.
struct DosFind {
  std::string name;  // entry name as stored
  unsigned attr = 0;
  int32_t size = 0;
  time_t mtime = 0;
  void* state = nullptr;  // owned by the layer; freed by the last find call
};
int dos_find_first(const char* pattern, unsigned attr, DosFind* f);
int dos_find_next(DosFind* f);
void dos_find_close(DosFind* f);

// ---- Files from outside: inside a directory, no link followed ----------------

// The writing open of this layer for a file named by its Linux path, for
// programs that work with Linux descriptors (the comm engine, the host's
// checks): the path's directory is opened (links on the way followed: the
// directories are the caller's), the last component from it with the rules
// of every writing open above (no link in its place, a regular file with
// one link, no wait on a pipe), all before anything changes. flags:
// O_WRONLY or O_RDWR with any of O_CREAT, O_EXCL, O_APPEND and O_TRUNC (the
// cut only after the checks); a new file gets 0666 less the umask. O_RDONLY
// under the same rules opens a file that is read to be handed on (sent to a
// network). Returns a close-on-exec descriptor the caller owns, or -1 with
// errno (ELOOP, EMLINK, ENXIO, EISDIR as above, or the system's own reason).
int dos_open_safe_fd(const char* linux_path, int flags);

// Whether err is one of the refusals above: a link in the file's place
// (ELOOP, EMLINK) or a pipe, device or socket (ENXIO).
bool dos_refused(int err);

// A reason in words for a message naming the file: for a refusal
// (dos_refused) what stood in the file's place, for any other errno the
// system's text, for 0 the DOS error of the latest failure.
std::string dos_refusal_text(int err);

// What a file is, as the system tells it of an open file or a looked-up
// entry (never of the target of a link).
struct DosFileInfo {
  bool regular = false;      // a regular file
  bool directory = false;    // a directory (neither: a link, device, pipe, ...)
  unsigned permissions = 0;  // the Linux permission bits (07777)
  uint32_t owner = 0;        // the owner's user id
  uint32_t group = 0;        // the group's id
  uint64_t links = 0;        // hard links to the file
  int64_t size = 0;
  time_t mtime = 0;
  uint64_t device = 0;  // device and inode: the same pair is the same file
  uint64_t inode = 0;
};

// What the open handle h's file is, from the handle itself. 0, or -1
// (DOS_EBADF for a handle that is not open).
int dos_handle_info(int h, DosFileInfo* info);
// Gives the open handle h's file the owner, group and permission bits
// (read and write only) of `like` (from dos_handle_info of another file):
// the owner only where the system lets this user give it (root), else the
// group where this user may, the permissions always. 0, or -1 when the
// permissions cannot be set (DOS_EBADF for a handle that is not open).
int dos_handle_take_owner(int h, const DosFileInfo& like);

// Opens the existing regular file at `path` below the directory `dir`, for
// files that come from outside (a kit, a file another user may change).
// dir is a DOS path resolved as every path (links included: it is the
// caller's). path is relative to dir: components separated by backslashes,
// no drive, no leading backslash, no "." or "..". Each component is looked
// up case-insensitively as dos_resolve does, within the directory opened
// before it, and opened from that directory's descriptor without following
// a link (directories with O_DIRECTORY | O_NOFOLLOW, the file with
// O_NOFOLLOW); the file is checked on the opened descriptor to be a regular
// file. So a link anywhere below dir (DOS_EACCES), a name that leaves dir
// (DOS_ENOPATH), a device or pipe (DOS_EACCES), or an entry swapped for a
// link between look-up and open is never read; what the handle reads is
// what dos_handle_info describes. mode holds access and sharing bits as for
// dos_open. Returns the handle (the caller closes it) or -1.
int dos_open_inside(const char* dir, const char* path, int mode);

// Looks up the entry at path below dir as dos_open_inside does (no link
// followed on the way or at the end) and describes it from a descriptor of
// the entry itself: for the directories of a tree walked below dir. 0, or
// -1 (DOS_ENOFILE / DOS_ENOPATH when missing).
int dos_stat_inside(const char* dir, const char* path, DosFileInfo* info);

// One entry of a directory listed by dos_list_inside: its name as stored
// and what the entry itself is (a link is neither regular nor a directory).
struct DosDirEntry {
  std::string name;
  DosFileInfo info;
};

// Lists the directory at path below dir, looked up as dos_open_inside does
// (no link followed on the way or at its end), into *entries (replaced):
// every entry but "." and "..", names beginning with "." included, each
// described without following it, in byte-wise order of the names. An
// entry that vanishes while it is listed is left out. 0, or -1
// (DOS_ENOFILE / DOS_ENOPATH when missing, DOS_EACCES for a link or an
// entry that is not a directory).
int dos_list_inside(const char* dir, const char* path, std::vector<DosDirEntry>* entries);

// ---- Secret files ----------------------------------------------------------------

// The one rule for the files that prove who the system is or whom it
// trusts: a private key or a sign-on (DOS_SECRET_PRIVATE: nobody but its
// owner may read or write it, as chmod 600 or 400), and a list of trusted
// keys such as known_hosts (DOS_SECRET_TRUSTED: others may read it, never
// write it). Either must be a regular file (never a link, device or pipe)
// with one name, owned by the user the program runs as.
enum DosSecretKind { DOS_SECRET_PRIVATE, DOS_SECRET_TRUSTED };

// What is wrong with a secret file of `kind` described by `info` (from a
// descriptor of the file itself), by the rule above.
enum DosSecretFault {
  DOS_SECRET_OK,
  DOS_SECRET_NOT_REGULAR,  // a link, directory, device or pipe
  DOS_SECRET_LINKED,       // it has another name (a hard link)
  DOS_SECRET_OWNER,        // another user's
  DOS_SECRET_MODE,         // group or others may do what its kind forbids
};
DosSecretFault dos_secret_fault(const DosFileInfo& info, DosSecretKind kind);

// The mode bits `kind` forbids (077 or 022), and the mode to give such a file.
unsigned dos_secret_forbidden(DosSecretKind kind);

// The fault as a clause about the file ("it belongs to another user",
// "others than its owner may read or write it (mode 0644; it must be 0600
// or stricter)"); empty for DOS_SECRET_OK.
std::string dos_secret_text(DosSecretFault fault, const DosFileInfo& info, DosSecretKind kind);

// Opens the existing secret file at the DOS path `path` for reading: its
// name looked up in its directory and opened without following a link
// (dos_open_inside), the rule checked on the handle that is then read.
// Returns the handle (the caller closes it), or -1 with *problem set to a
// clause about the file ("there is no such file", a dos_secret_text).
int dos_open_secret(const char* path, DosSecretKind kind, std::string* problem);

// The same for a file named by its Linux path (the last component opened
// without following a link): returns a Linux descriptor opened with
// O_RDONLY, or -1 with *problem set. With `create`, a missing file is made
// empty with mode 0600 whatever the umask, for a list the program adds to.
int dos_open_secret_linux(const char* linux_path, DosSecretKind kind, bool create,
                          std::string* problem);

// For a process that holds a secret (a sign-on, a private key): no core
// dump is ever written of it (RLIMIT_CORE 0) and it is not dumpable (no
// other process of the same user may trace it or read its memory). Call it
// first thing in main; what the system refuses (a sandbox that forbids
// setrlimit, whose unit sets LimitCORE=0 itself) is left as it is.
void dos_guard_secrets();

// Overwrites the bytes of `text` where they lie, so that a secret does not
// stay in memory after its use, then empties it.
void dos_wipe(std::string* text);

// Overwrites the 64 KiB of stack below the caller's frame: what the calls
// the caller made left there (copies the compiler and the dynamic linker
// spill, such as vector registers saved while a symbol was bound) goes.
// For a caller that has just handled a secret in the calls it made.
void dos_wipe_stack();

// ---- One-byte range locks ------------------------------------------------------

// Open-file-description locks: two handles lock like two users, even in one
// process; a handle from dos_dup shares the locks of its original, and locks
// end when the last handle of the open file is closed. dos_lock tries ten
// times, waiting one second between tries through the sleep hook, then fails
// with DOS_EDEADLOCK. dos_try_lock fails at once with DOS_ELOCK. Locking a
// byte the same open file holds already, or unlocking one it does not hold,
// fails with DOS_ELOCK. A read-only handle takes shared locks, which
// exclude writers' locks but not each other.
int dos_lock(int h, int32_t offset);
int dos_try_lock(int h, int32_t offset);
int dos_unlock(int h, int32_t offset);
using DosSleepFn = void (*)(int milliseconds);
void dos_set_sleep_hook(DosSleepFn fn);  // nullptr: real sleep

// The DOS version the layer offers, major * 256 + minor: 6.22 (0x0616),
// which has byte-range locks (from 3.10) and the file commit (from 3.30).
// Callers that serve older versions differently ask it; dos_set_version
// makes the layer report another one (tests; 0 restores 6.22) without
// changing what the calls do.
inline constexpr int DOS_VERSION_LOCKS = 0x030A;   // 3.10: byte-range locks
inline constexpr int DOS_VERSION_COMMIT = 0x031E;  // 3.30: file commit
int dos_version();
void dos_set_version(int version);

// Locks between programs on one byte at `offset` (which may lie beyond the
// end of the file), held by the open file like the locks above but apart
// from them: shared (several holders) or exclusive (one holder), waiting as
// long as another open file holds the byte in a way that conflicts. A holder
// may change the kind of its lock in place; from shared to exclusive this
// waits for the other holders, so two holders must not both try. Ends with
// the last handle of the open file. 0 or -1.
int dos_os_lock(int h, int32_t offset, bool exclusive);
// Takes the lock only when no wait is needed: 0, or -1 with DOS_ELOCK when
// another open file holds the byte.
int dos_os_try_lock(int h, int32_t offset, bool exclusive);
int dos_os_unlock(int h, int32_t offset);

// ---- Streams -----------------------------------------------------------------

// C-runtime-style streams. Modes as fopen: "r", "w", "a", "r+", "w+", "a+",
// with "b" for binary and "t" (the default) for text. Text mode stores "\n" as
// CR LF and drops a CR before LF when reading. Writes are not buffered: each
// dos_fwrite, dos_fputs or dos_fprintf is one dos_write. Positions
// (dos_ftell, dos_fseek) are byte offsets in the file.
struct DosFile;
DosFile* dos_fopen(const char* path, const char* mode);
// A reading stream over the open handle h (a handle that may read), from
// the handle's position: mode "r" or "rt" (text) or "rb". The stream takes
// the handle over: dos_fclose closes it. nullptr (the handle stays the
// caller's) for another mode or a handle that is not open.
DosFile* dos_fdopen(int h, const char* mode);
int dos_fclose(DosFile* f);
size_t dos_fread(void* buf, size_t size, size_t count, DosFile* f);
size_t dos_fwrite(const void* buf, size_t size, size_t count, DosFile* f);
int dos_fputs(const char* s, DosFile* f);
int dos_fprintf(DosFile* f, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
char* dos_fgets(char* buf, int n, DosFile* f);
int dos_fgetc(DosFile* f);
int dos_fseek(DosFile* f, long offset, int whence);
long dos_ftell(DosFile* f);
int dos_feof(DosFile* f);
int dos_fflush(DosFile* f);

// ---- Fault injection (tests) ----------------------------------------------------

// After `after` more successful writes through dos_write/dos_fwrite, every
// further write fails with `error` (DOS_EDISKFULL writes nothing; DOS_EWRITE
// as an I/O error). A short write instead of a failure with `short_write`:
// half the bytes are written, the count says so and dos_last_error() holds
// `error`. Writes of 0 bytes are not counted. dos_fault_clear() ends it.
struct DosFault {
  int after = 0;
  int error = DOS_EWRITE;
  bool short_write = false;
  bool once = false;  // only the one write fails
  // Only writes that make a file longer fail (and count): a full disk, on
  // which writes within a file's length go on.
  bool growing = false;
};
void dos_fault_set(const DosFault& f);
void dos_fault_clear();

// ---- Recording writes and flushes (tests) ------------------------------------------

// While recording is on, every write that reaches a file (dos_write,
// dos_pwrite, the streams), every change of a file's length and every flush
// that makes a file durable is kept in order with the file's Linux path, so
// that a test can rebuild the files as a power cut after any of them would
// leave them. A flush of one file says nothing of another.
struct DosIoEvent {
  enum Kind { kWrite, kSize, kSync } kind = kWrite;
  std::string path;    // the file's Linux path when it was opened
  int64_t offset = 0;  // kWrite: where the bytes went; kSize: the new length
  std::string data;    // kWrite: the bytes written
};
// Clears what was recorded and starts recording (on) or stops it (off).
void dos_record(bool on);
// What was recorded since recording last started; owned by the layer.
const std::vector<DosIoEvent>& dos_recorded();
