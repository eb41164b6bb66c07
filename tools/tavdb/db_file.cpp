// Opening, creating and closing tavdb's record file.
#include "db_file.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/dos/dos.h"

// Turns a file argument into a DOS path, opens or creates the record file there, and puts engine
// codes and system errors into words. db_open and db_create both run through start, which fills
// the DbFile or leaves one line for the user. System reasons come from the DOS layer's latest
// errno, which is kept outside DbFile, so it is cleared just before an engine call and read soon
// after. The mode set by db_set_mode holds for later opens only. An open DbFile is closed by
// db_close, which reports a failure, or else by its destructor, which does not.
bool db_dos_path(const std::string& arg, std::string* dosPath, std::string* why) {
  if (arg.size() >= 2 && isalpha(static_cast<unsigned char>(arg[0])) && arg[1] == ':') {
    // The drives of TAV_DRIVES, also after a Linux path of this run moved C:.
    dos_init();
    *dosPath = arg;
    return true;
  }
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(arg, ec);
  // A path that ends in a slash has no file name and is refused here.
  if (ec || !p.has_filename()) {
    *why = arg + ": not a file name";
    return false;
  }
  // Only the directory is resolved; the last part stays as typed, so the file itself need not
  // exist yet, as for a create.
  std::filesystem::path dir = std::filesystem::weakly_canonical(p.parent_path(), ec);
  if (ec || !std::filesystem::is_directory(dir, ec)) {
    *why = arg + ": directory " + p.parent_path().string() + " does not exist";
    return false;
  }
  // Each Linux path points C: at its own directory. A DOS path from an earlier call therefore
  // names another place once a file in a different directory has been given.
  if (dos_set_drive_map(("C=" + dir.string()).c_str()) != 0) {
    *why = arg + ": directory " + dir.string() + " cannot be used as a drive";
    return false;
  }
  *dosPath = "C:\\" + p.filename().string();
  return true;
}

// Closes what an early return left open. After a successful db_close the flag is false and nothing
// is closed twice.
DbFile::~DbFile() {
  if (open) rec_close(&f);
}

namespace {

char g_mode = 'E';

bool start(const std::string& arg, int16_t workSize, bool create, DbFile* db, std::string* why) {
  std::string path;
  if (!db_dos_path(arg, &path, why)) return false;
  // The DOS path is measured, not the argument: /a/very/long/directory/x.dat counts as C:\x.dat, 8
  // characters.
  if (path.size() >= REC_PATH_SIZE) {
    *why = arg + ": name too long for a record file (at most 66 characters as " + path + ")";
    return false;
  }
  db->path = path;
  // The engine gets a pointer into this vector, so it must have its full size before the call and
  // must not be resized while the file is open.
  db->work.assign(static_cast<size_t>(workSize), 0);
  dos_clear_errno();
  int16_t r = create ? rec_create_mode(&db->f, path.c_str(), db->work.data(), workSize, g_mode)
                     : rec_open_mode(&db->f, path.c_str(), db->work.data(), workSize, g_mode);
  // Kept after a failure too, because db_damaged_at_open judges by it.
  db->code = r;
  if (r == REC_OK) {
    db->open = true;
    // Why the journal's changes could not be copied in, when they could not.
    db->openReason = db_system_reason();
    return true;
  }
  // Read before db_access_cause, whose own look at the files could replace the latest error.
  std::string reason = db_system_reason();
  AccessCause access = create ? AccessCause{} : db_access_cause(*db);
  if (!access.words.empty()) {
    // Not damage: the journal (or the file) is another user's. Its owner (or
    // root) opening the file completes what the journal holds, and the close
    // takes it away.
    db->accessRefused = true;
    // An owner named dba gives "dba or root"; when root is the owner, the name is not repeated.
    std::string who = access.owner == "root" ? access.owner : access.owner + " or root";
    *why = arg + ": cannot be opened, but it is not damaged; " + access.words + " (" + reason +
           ")" +
           (access.journal ? ": tavdb verify " + arg + " run once by " + who +
                                 " completes the journal and takes it away"
                           : "");
    return false;
  }
  if (create && r == REC_EEXISTS) {
    *why = arg + ": the file exists";
    return false;
  }
  std::string what;
  // The general text for this code also speaks of unique keys, which means nothing for an open, so
  // the system's reason or a plain phrase stands in its place.
  if (r == REC_NOT_FOUND)
    what = reason.empty() ? "no such file, or no access" : reason;
  else
    what = rec_code_text(r) + std::string(reason.empty() ? "" : "; " + reason);
  *why = arg + ": " + (create ? "cannot be created" : "cannot be opened") + " (" + what +
         "; code " + std::to_string(r) + ")";
  return false;
}

}  // namespace

void db_set_mode(char mode) {
  g_mode = mode;
}

bool db_open(const std::string& arg, int16_t workSize, DbFile* db, std::string* why) {
  return start(arg, workSize, false, db, why);
}

bool db_create(const std::string& arg, int16_t workSize, DbFile* db, std::string* why) {
  return start(arg, workSize, true, db, why);
}

AccessCause db_access_cause(const DbFile& db) {
  return rec_access_cause(db.path.c_str());
}

bool db_damaged_at_open(const DbFile& db) {
  // Refused access is ruled out first, whatever code came with it, so that nobody is sent to
  // salvage a sound file.
  if (db.accessRefused) return false;
  int16_t code = db.code;
  return code == REC_EMARKS || code == REC_EWRITE || code == REC_ESEEKREAD ||
         code == REC_ESHORTREAD;
}

bool db_close(DbFile* db, std::string* why) {
  // A file that is not open counts as closed, so callers need not keep track of it.
  if (!db->open) return true;
  // Without this, an errno left by earlier work on the file could be named as the reason of a
  // failed close.
  dos_clear_errno();
  int16_t r = rec_close(&db->f);
  if (r != REC_OK) {
    *why = "closing failed (" + db_code_words(r) + ")";
    return false;
  }
  db->open = false;
  return true;
}

// Returns string literals, which the caller may keep and must not free. A code without a case of
// its own reads "engine failure".
const char* rec_code_text(int16_t code) {
  switch (code) {
    case REC_OK:
      return "success";
    case REC_NOT_FOUND:
      return "not found, or a unique key is already stored";
    case REC_EPARAM:
      return "parameter out of range";
    case REC_ENOTOPEN:
      return "file not open";
    case REC_EWRITE:
      return "write failed";
    case REC_EMARKS:
      return "not a record file";
    case REC_ESEEKREAD:
    case REC_ESHORTREAD:
      return "read failed";
    case REC_ESHORTWRITE:
      return "write failed or short";
    case REC_EFRAGMENTS:
      return "record data broken into fragments out of order";
    case REC_ENOCURRENT:
      return "no current record";
    case REC_EUPDKEYS:
      return "old key entries could not be removed";
    case REC_EDATAENTRY:
      return "record data could not be stored or read";
    case REC_EUPDDATA:
      return "old record data could not be removed";
    case REC_ETABLE:
      return "record written with another table";
    case REC_ECHECKSUM:
      return "record damaged";
    case REC_EDESCTYPE:
    case REC_EDESCKEYTYPE:
    case REC_EDESCKEYKIND:
    case REC_EDESCLENGTH:
    case REC_EDESCKEYNO:
      return "field table invalid";
    case REC_EDESCTEXT:
      return "text too long for its field";
    case REC_ETOOBIG:
      return "record too large";
    case REC_EEXISTS:
      return "file exists";
    case REC_EDESCENT:
      return "damaged page";
    case REC_EPAGES:
      return "file full (32767 pages, 32 MiB)";
    case REC_EJOURNALROOM:
      return "the journal cannot hold the batch";
    case REC_EPENDING:
      return "the journal holds changes that cannot be copied into the file (no room on the "
             "disk, or no write access); it is read as they leave it";
    case REC_EHALFAPPLIED:
      return "the file was left half-applied and its journal cannot complete it; "
             "tavdb salvage copies its records into a new file";
    case REC_EFILELOCK:
      return "file busy";
    default:
      return "engine failure";
  }
}

std::string errno_words(int e) {
  // This GNU function returns null for a number it does not know; the number itself then stands in
  // for the name.
  const char* name = strerrorname_np(e);
  return std::string(name != nullptr ? name : "errno " + std::to_string(e)) + ": " + strerror(e);
}

std::string stdout_failed() {
  // errno is saved first, since building the message may change it. A value of 0 leaves the reason
  // out.
  int e = errno;
  return "writing to standard output failed" + (e != 0 ? " (" + errno_words(e) + ")" : "");
}

std::string db_system_reason() {
  int e = dos_last_errno();
  return e == 0 ? "" : errno_words(e);
}

std::string db_code_words(int16_t code) {
  // The reason is the DOS layer's latest one, whichever call it came from, so it fits the code
  // only if the errno was cleared before the failing call.
  std::string reason = db_system_reason();
  return "code " + std::to_string(code) + ": " + rec_code_text(code) +
         (reason.empty() ? "" : "; " + reason);
}

bool db_no_room() {
  int e = dos_last_errno();
  return e == ENOSPC || e == EDQUOT || e == EFBIG;
}

std::string db_pending_words(const DbFile& db, const std::string& file) {
  RecJournalInfo j;
  // Callers need not check the state first: a closed file, unreadable journal figures or any other
  // finding gives "".
  if (!db.open || rec_journal_info(&db.f, &j) != REC_OK || j.found != REC_JRN_PENDING) return "";
  std::string ops = std::to_string(j.replayed) + (j.replayed == 1 ? " operation" : " operations");
  // Three operations with serials 41 to 43 read "3 operations (change serials 41 to 43) wait"; a
  // single one reads "1 operation (change serial 41) waits".
  std::string serials = j.firstSerial == j.lastSerial
                            ? "change serial " + std::to_string(j.lastSerial)
                            : "change serials " + std::to_string(j.firstSerial) + " to " +
                                  std::to_string(j.lastSerial);
  std::string grow =
      j.growBytes > 0 ? ", growing the file by " + std::to_string(j.growBytes) + " bytes" : "";
  bool room = j.applyError == DOS_EDISKFULL;
  bool access = j.applyError == DOS_EACCES;
  // The system's own reason from the open comes first, and the DOS error is put into words only
  // without it. What the replay needs is chosen from applyError in either case.
  std::string reason = !db.openReason.empty() ? db.openReason
                       : room                 ? "the disk is full"
                       : access               ? "no write access"
                                              : "DOS error " + std::to_string(j.applyError);
  return "not damaged, but " + ops + " (" + serials + grow + ")" +
         (j.replayed == 1 ? " waits" : " wait") + " in its journal " + file +
         ".JNL and cannot be copied into it (" + reason + "): " +
         (room     ? "the replay needs room on the disk"
          : access ? "the replay needs write access to the file"
                   : "the replay needs the file written") +
         "; the file is read as they leave it, and writes are refused until they are copied";
}
