// The local directory store (see sim_store.h): the mailboxes are
// directories under SimStore::root on this machine.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "dos.h"
#include "sim_store.h"

namespace fs = std::filesystem;

namespace {

// Makes the folder `sub` of a mailbox (with the mailbox when it is missing):
// its path, or an empty path with the reason in *error.
fs::path make_box_folder(const std::string& mailbox_dir, const char* sub, std::string* error) {
  std::error_code ec;
  fs::path dir = fs::path(mailbox_dir) / sub;
  // Makes missing parents too, so the first filing also creates the mailbox itself. A directory
  // that already exists is no error.
  fs::create_directories(dir, ec);
  if (ec) {
    if (error) *error = "cannot create " + dir.string() + ": " + ec.message();
    return fs::path();
  }
  return dir;
}

// Writes `data` into a new file `p` (which must not exist) and flushes it:
// 0, or the errno of what failed (EEXIST: `p` exists) with *error set.
int write_new_file(const fs::path& p, const std::string& data, std::string* error) {
  // O_EXCL turns a taken name into EEXIST, which local_file_data reads as "try the next number".
  // It also keeps a file another engine is writing from being opened here.
  int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    // errno is saved first, because building the message below may change it.
    int rc = errno;
    *error = "cannot create " + p.string() + ": " + strerror(rc);
    return rc;
  }
  // The contents are flushed here, before the caller renames the file, so a name in filed/ does
  // not appear ahead of its data.
  int rc = sim_write_flushed(fd, data);
  // close can report a late write failure. It counts only when nothing failed earlier, so the
  // first cause is the one returned.
  if (close(fd) != 0 && rc == 0) rc = errno;
  if (rc != 0) *error = "cannot write " + p.string() + ": " + strerror(rc);
  return rc;
}

// Renames `from` to `to` unless `to` exists: 0, EEXIST, or another errno.
int rename_no_replace(const fs::path& from, const fs::path& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // Only these two codes mean that the flag is not supported. Others, EEXIST among them, are the
  // answer the callers act on.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: a hard link never replaces either.
  if (link(from.c_str(), to.c_str()) != 0) return errno;
  // The new name exists before the old one goes. A kill between the two calls leaves the file
  // under both names, not under neither.
  unlink(from.c_str());
  return 0;
}

// A rename lasts through a power loss only once its directory is flushed as well. This is best
// effort: a directory that cannot be opened is passed over and the caller is not told.
void sync_dir(const fs::path& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// A missing or unreadable directory gives the names read so far, possibly none, without an error.
// Numbering can bear that, since a taken name is still refused when the file is created or
// renamed.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  return names;
}

SimStoreDial local_connect(SimStore*, std::string*) {
  return SIM_STORE_UP;
}

void local_disconnect(SimStore*) {}

std::string local_mailbox(SimStore* s, const std::string& id) {
  std::error_code ec;
  for (fs::directory_iterator it(s->root, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // A plain file with a matching name is passed over. With a directory "AB12" present, the id
    // "ab12" gives the path ending in "AB12".
    if (strcasecmp(name.c_str(), id.c_str()) == 0 && it->is_directory(ec))
      return it->path().string();
  }
  // Nothing is created here. The path keeps the id's letter case as given, and make_box_folder
  // creates the directory when something is first filed.
  return (fs::path(s->root) / id).string();
}

bool local_signon_accepted(SimStore*, const std::string& mailbox, const std::string& id,
                           const std::string& password, std::string* why) {
  // The file holds the mailbox's password: read into room made beforehand
  // and wiped after the comparison.
  std::string text;
  int fd = open((fs::path(mailbox) / "signon").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  char buf[512];
  // Growing the string would free its old buffer with the password still in it. The loop stops at
  // 4096 bytes, so this room is enough and no reallocation takes place.
  text.reserve(4096);
  for (ssize_t n;
       fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0 && text.size() + size_t(n) <= 4096;)
    text.append(buf, size_t(n));
  explicit_bzero(buf, sizeof buf);
  if (fd < 0) {
    *why = "the mailbox has no sign-on";
    return false;
  }
  close(fd);
  bool ok = sim_signon_matches(text, id, password, why);
  dos_wipe(&text);
  return ok;
}

std::string local_file_data(SimStore*, const std::string& mailbox, const std::string& data,
                            std::string* error) {
  fs::path dir = make_box_folder(mailbox, "filed", error);
  if (dir.empty()) return "";
  std::vector<std::string> names = names_in(dir);
  // Names beside filed/ count too: a leftover "0007.dat.part" makes the next number at least 8.
  for (const std::string& n : names_in(mailbox)) names.push_back(n);
  int number = sim_next_filed_number(names);
  // A name taken meanwhile (by another engine, or a ".part" left behind)
  // moves on to the next number; 1000 tries bound the search.
  for (int tries = 0; tries < 1000; tries++, number++) {
    std::string name = sim_filed_name(number);
    fs::path part = fs::path(mailbox) / (name + ".part");
    int rc = write_new_file(part, data, error);
    // The existing ".part" is left in place, as another engine may still be writing it. *error
    // keeps its text even if a later number succeeds, so callers must judge by the returned name.
    if (rc == EEXIST) continue;
    if (rc != 0) {
      std::error_code ec;
      fs::remove(part, ec);
      return "";
    }
    // The number can be taken in filed/ although the ".part" name was free. EEXIST then drops this
    // copy, and the data is written again under the next number.
    rc = rename_no_replace(part, dir / name);
    if (rc == 0) {
      sync_dir(dir);
      return (dir / name).string();
    }
    std::error_code ec;
    fs::remove(part, ec);
    if (rc != EEXIST) {
      *error = "cannot rename " + part.string() + " into " + dir.string() + ": " + strerror(rc);
      return "";
    }
  }
  *error = "no free name in " + dir.string();
  return "";
}

bool local_collect_waiting(SimStore*, const std::string& mailbox, SimWaiting* out,
                           std::string* error) {
  *out = SimWaiting();
  fs::path dir = fs::path(mailbox) / "waiting";
  std::error_code ec;
  // A mailbox without a waiting folder simply has no mail: success with an empty list.
  if (!fs::is_directory(dir, ec)) return true;
  std::vector<fs::path> names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec) && it->path().filename().string()[0] != '.')
      names.push_back(it->path());
  }
  if (ec) {
    if (error) *error = "cannot list " + dir.string() + ": " + ec.message();
    return false;
  }
  // The paths share one directory, so this is name order, compared as text: "10.dat" comes before
  // "9.dat".
  std::sort(names.begin(), names.end());
  // Collected apart from *out, so that a failure halfway leaves *out empty.
  SimWaiting w;
  for (const fs::path& p : names) {
    uintmax_t size = fs::file_size(p, ec);
    if (ec) {
      if (error) *error = "cannot read " + p.string();
      return false;
    }
    w.names.push_back(p.filename().string());
    w.sizes.push_back(int64_t(size));
    w.bytes += int64_t(size);
  }
  *out = std::move(w);
  return true;
}

int local_fetch_waiting(SimStore*, const std::string& mailbox, const SimWaiting& w, int fd,
                        std::string* error) {
  fs::path dir = fs::path(mailbox) / "waiting";
  std::vector<char> buf(1 << 20);
  for (size_t i = 0; i < w.names.size(); i++) {
    fs::path p = dir / w.names[i];
    // O_NONBLOCK keeps the open from hanging if a pipe has taken the file's place since the
    // listing.
    int in = open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (in < 0) {
      *error = "cannot read " + p.string() + ": " + strerror(errno);
      return -1;
    }
    int64_t done = 0;
    int read_error = 0, write_error = 0;
    for (;;) {
      ssize_t n = read(in, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) read_error = errno;
      if (n <= 0) break;
      done += n;
      // Checked before the write, so the piece that passes the listed size never reaches fd. A
      // file listed with 100 bytes and grown to 150 reads 150 at once, writes nothing and fails
      // below.
      if (done > w.sizes[i]) break;
      if ((write_error = sim_write_all(fd, buf.data(), size_t(n))) != 0) break;
    }
    close(in);
    // Tested first because done already counts the piece whose write failed, and could equal the
    // listed size.
    if (write_error != 0) {
      *error = strerror(write_error);
      return write_error;
    }
    if (read_error != 0 || done != w.sizes[i]) {
      *error = read_error ? "cannot read " + p.string() + ": " + strerror(read_error)
                          : p.string() + " changed while it was read";
      return -1;
    }
  }
  return 0;
}

bool local_mark_delivered(SimStore*, const std::string& mailbox,
                          const std::vector<std::string>& names, std::string* error) {
  fs::path dir = make_box_folder(mailbox, "delivered", error);
  if (dir.empty()) return false;
  fs::path waiting = fs::path(mailbox) / "waiting";
  for (const std::string& name : names) {
    fs::path from = waiting / name;
    int rc = EEXIST;
    // rc starts as EEXIST to enter the loop. If "a.dat" is taken, "a.dat.1" is tried, then
    // "a.dat.2". After 1000 taken names EEXIST remains and is reported.
    for (int n = 0; n < 1000 && rc == EEXIST; n++)
      rc = rename_no_replace(from, dir / (n == 0 ? name : name + "." + std::to_string(n)));
    if (rc != 0) {
      if (error) *error = "cannot move " + from.string() + ": " + strerror(rc);
      return false;
    }
  }
  // The new names are flushed before the removal of the old ones, so that a power loss in between
  // should repeat a mail rather than lose it.
  sync_dir(dir);
  sync_dir(waiting);
  return true;
}

bool local_connected(const SimStore*) {
  return true;
}

bool local_list_files(SimStore*, const std::string& mailbox, const char* folder,
                      std::vector<SimBoxFile>* out, std::string* error) {
  out->clear();
  fs::path dir = fs::path(mailbox) / folder;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return true;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st;
    // lstat does not follow links, so a link is not listed. A file that vanished since the listing
    // is skipped.
    if (lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
      out->push_back({it->path().filename().string(), int64_t(st.st_mtime)});
  }
  if (ec) *error = "cannot list " + dir.string() + ": " + ec.message();
  return !ec;
}

bool local_read_file(SimStore*, const std::string& mailbox, const std::string& rel, SimChunkFn fn,
                     void* ctx, bool* missing, std::string* error) {
  fs::path p = fs::path(mailbox) / rel;
  *missing = false;
  int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  // *error is set for a missing file as well, so callers look at *missing first.
  if (fd < 0) {
    *missing = errno == ENOENT;
    *error = "cannot open " + p.string() + ": " + strerror(errno);
    return false;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) *error = "cannot read " + p.string() + ": " + strerror(errno);
    if (n <= 0) {
      close(fd);
      return n == 0;
    }
    // buf is reused by the next read, so fn must copy what it keeps. It may have taken several
    // pieces before a later read fails.
    fn(ctx, buf, size_t(n));
  }
}

bool local_append_file(SimStore*, const std::string& mailbox, const std::string& rel,
                       const std::string& text, std::string* error) {
  fs::path p = fs::path(mailbox) / rel;
  int fd = dos_open_safe_fd(p.c_str(), O_WRONLY | O_CREAT | O_APPEND);
  int rc = fd < 0 ? errno : sim_write_flushed(fd, text);
  if (fd >= 0 && close(fd) != 0 && rc == 0) rc = errno;
  if (rc != 0) *error = "cannot append to " + p.string() + ": " + dos_refusal_text(rc);
  return rc == 0;
}

}  // namespace

// The entries are matched by position and must follow the field order of SimStoreOps.
const SimStoreOps sim_store_local = {
    "local",
    local_connect,
    local_disconnect,
    local_connected,
    local_mailbox,
    local_signon_accepted,
    local_file_data,
    local_collect_waiting,
    local_fetch_waiting,
    local_mark_delivered,
    local_list_files,
    local_read_file,
    local_append_file,
};

bool sim_signon_matches(const std::string& text, const std::string& id, const std::string& password,
                        std::string* why) {
  // The line holds the mailbox's password: its copy is wiped.
  std::string line = text.substr(0, text.find('\n'));
  size_t b = line.find_first_not_of(" \t\r");
  size_t e = line.find_last_not_of(" \t\r");
  // The first ';' splits the line, so a password may contain one. In " AB12;pa;ss\r", b is 1, semi
  // 5 and e 10: the id has 4 characters and the password is the 5 after semi, "pa;ss".
  size_t semi = b == std::string::npos ? std::string::npos : line.find(';', b);
  bool ok = false;
  // The comparison covers only the stored id's length, so "AB123" would pass against "AB12"
  // without the size check. An empty password is refused next, even when the stored one is empty.
  if (semi == std::string::npos || semi > e ||
      strncasecmp(line.c_str() + b, id.c_str(), semi - b) != 0 || id.size() != semi - b) {
    *why = "the id " + id + " is not the mailbox's";
  } else if (password.empty() || line.compare(semi + 1, e - semi, password) != 0) {
    *why = "wrong password for " + id;
  } else {
    ok = true;
  }
  dos_wipe(&line);
  return ok;
}

int sim_next_filed_number(const std::vector<std::string>& names) {
  int highest = 0;
  for (const std::string& name : names) {
    size_t digits = name.find_first_not_of("0123456789");
    // At most nine digits are taken, which fits an int even after adding one.
    if (digits == 0 || digits == std::string::npos || digits > 9) continue;
    std::string tail = name.substr(digits);
    if (tail == ".dat" || tail == ".dat.part") highest = std::max(highest, std::atoi(name.c_str()));
  }
  // Gaps are not refilled: "0002.dat" and "0009.dat.part" give 10. No usable name gives 1.
  return highest + 1;
}

int sim_write_all(int fd, const char* data, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t w = write(fd, data + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return errno;
    // Without this, a write that makes no progress would loop forever.
    if (w == 0) return EIO;
    done += size_t(w);
  }
  return 0;
}

int sim_write_flushed(int fd, const std::string& data) {
  int rc = sim_write_all(fd, data.data(), data.size());
  if (rc != 0) return rc;
  return fsync(fd) == 0 ? 0 : errno;
}

std::string sim_filed_name(int n) {
  char name[32];
  // Four digits is the least width: 7 gives "0007.dat", 12345 gives "12345.dat", and
  // sim_next_filed_number reads both.
  std::snprintf(name, sizeof name, "%04d.dat", n);
  return name;
}
