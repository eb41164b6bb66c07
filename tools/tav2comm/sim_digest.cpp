// The filed index and the receive journal (see sim_digest.h).
#include "sim_digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

// A failed allocation or initialisation leaves d->ctx null instead of reporting an error.
// sim_digest_add then does nothing and sim_digest_end returns "", so a caller needs to look only
// at the final result.
void sim_digest_begin(SimDigest* d) {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  if (c && EVP_DigestInit_ex(c, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(c);
    c = nullptr;
  }
  d->ctx = c;
}

void sim_digest_add(SimDigest* d, const char* data, size_t n) {
  if (d->ctx) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(d->ctx), data, n);
}

// Finalises the hash and frees the context, so each sim_digest_begin needs one call of this, even
// when the result is not wanted. Returns 64 lowercase hex digits, or "" when any step but an
// update failed.
std::string sim_digest_end(SimDigest* d) {
  auto* c = static_cast<EVP_MD_CTX*>(d->ctx);
  d->ctx = nullptr;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  bool ok = c && EVP_DigestFinal_ex(c, md, &len) == 1;
  EVP_MD_CTX_free(c);
  if (!ok) return "";
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; i++) {
    // High nibble first: the byte 0xa7 becomes "a7".
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

std::string sim_digest_of(const std::string& data) {
  SimDigest d;
  sim_digest_begin(&d);
  sim_digest_add(&d, data.data(), data.size());
  return sim_digest_end(&d);
}

namespace {

const char kIndex[] = "filed.digests";

// The number of a filed name "NNNN.dat", or 0.
int filed_number(const std::string& name) {
  // At least one digit and at most nine must stand before ".dat", which keeps atoi within int.
  // "0042.dat" gives 42; ".dat" and "42.dat.tmp" give 0. "0000.dat" gives 0 too, so it counts as
  // no filed name.
  size_t digits = name.find_first_not_of("0123456789");
  if (digits == 0 || digits == std::string::npos || digits > 9 || name.substr(digits) != ".dat")
    return 0;
  return std::atoi(name.c_str());
}

// Reads the four blank-separated fields that line_of writes. On false, *e may be partly filled and
// must be discarded.
bool parse_line(const std::string& line, SimFiledEntry* e) {
  std::istringstream in(line);
  long long bytes = 0, at = 0;
  if (!(in >> e->digest >> bytes >> at >> e->name) || e->digest.size() != 64 || bytes < 0 ||
      filed_number(e->name) == 0)
    return false;
  e->bytes = bytes;
  e->filed_at = at;
  return true;
}

std::string line_of(const SimFiledEntry& e) {
  return e.digest + " " + std::to_string(e.bytes) + " " + std::to_string(e.filed_at) + " " +
         e.name + "\n";
}

// The context hash_piece works on: the length is counted along with the digest, since a look-up
// compares both.
struct Hashing {
  SimDigest d;
  int64_t bytes = 0;
};

void append_text(void* ctx, const char* data, size_t n) {
  static_cast<std::string*>(ctx)->append(data, n);
}

void hash_piece(void* ctx, const char* data, size_t n) {
  auto* h = static_cast<Hashing*>(ctx);
  sim_digest_add(&h->d, data, n);
  h->bytes += int64_t(n);
}

}  // namespace

// Loads the stored index, then hashes the filed files it does not cover yet and appends their
// lines. *out thus holds old and new entries together. On false it may be incomplete.
bool sim_filed_index(SimStore* s, const std::string& mailbox, std::vector<SimFiledEntry>* out,
                     std::string* error) {
  out->clear();
  std::string text;
  bool missing = false;
  std::string err;
  // A mailbox without an index is no error: the text stays empty, highest stays 0 and every
  // numbered filed file is hashed below.
  if (!s->ops->read_file(s, mailbox, kIndex, append_text, &text, &missing, &err) && !missing) {
    *error = err;
    return false;
  }
  int highest = 0;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) break;  // a torn last line
    SimFiledEntry e;
    if (parse_line(text.substr(at, nl - at), &e)) {
      highest = std::max(highest, filed_number(e.name));
      out->push_back(e);
    }
    at = nl + 1;
  }
  std::vector<SimBoxFile> files;
  if (!s->ops->list_files(s, mailbox, "filed", &files, error)) return false;
  std::string added = at < text.size() ? "\n" : "";  // ends a torn line first
  bool any = false;
  for (const SimBoxFile& f : files) {
    // Only numbers above the highest indexed one are read. With 0007.dat as the highest, 0005.dat
    // is passed over and 0008.dat is hashed. Names that are not filed names give 0 and always drop
    // out here.
    if (filed_number(f.name) <= highest) continue;
    Hashing h;
    sim_digest_begin(&h.d);
    bool gone = false;
    if (!s->ops->read_file(s, mailbox, "filed/" + f.name, hash_piece, &h, &gone, error)) {
      // Called only to free the context; the partial digest is thrown away.
      sim_digest_end(&h.d);
      // The file vanished between the listing and the read, which does not fail the look-up.
      if (gone) continue;
      return false;
    }
    SimFiledEntry e{sim_digest_end(&h.d), h.bytes, f.mtime, f.name};
    if (e.digest.empty()) continue;
    out->push_back(e);
    added += line_of(e);
    any = true;
  }
  // What was hashed is kept for the next look-up; when that fails, the next
  // one hashes it again.
  if (any) s->ops->append_file(s, mailbox, kIndex, added, &err);
  return true;
}

// Among entries equal in digest and length and younger than SIM_FILED_DIGEST_DAYS, the latest
// filed wins. Times are in seconds. The result points into `entries`, so it is valid only while
// that vector is unchanged; null means no match.
const SimFiledEntry* sim_filed_find(const std::vector<SimFiledEntry>& entries,
                                    const std::string& digest, int64_t bytes, int64_t now) {
  const SimFiledEntry* found = nullptr;
  for (const SimFiledEntry& e : entries) {
    if (e.digest == digest && e.bytes == bytes &&
        now - e.filed_at < SIM_FILED_DIGEST_DAYS * 86400 &&
        (!found || e.filed_at > found->filed_at))
      found = &e;
  }
  return found;
}

bool sim_filed_remember(SimStore* s, const std::string& mailbox, const SimFiledEntry& e,
                        std::string* error) {
  return s->ops->append_file(s, mailbox, kIndex, line_of(e), error);
}

// ---- The receive journal ----

int sim_journal_write(const std::string& path, const SimReceiveJournal& j) {
  std::string text = std::string("TAV2COMM RECEIVE 1\n") + (j.appended ? "appended" : "appending") +
                     "\n" + j.file + "\n" + std::to_string(j.before) + "\n" +
                     std::to_string(j.after) + "\n" + j.digest + "\n" + j.mailbox + "\n";
  for (const std::string& n : j.names) text += n + "\n";
  std::string part = path + ".new";
  // A leftover from an interrupted write would make the O_EXCL open fail.
  unlink(part.c_str());
  int fd = open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return errno;
  int rc = sim_write_flushed(fd, text);
  if (close(fd) != 0 && rc == 0) rc = errno;
  if (rc == 0 && rename(part.c_str(), path.c_str()) != 0) rc = errno;
  if (rc != 0) {
    unlink(part.c_str());
    return rc;
  }
  // Without a slash, find_last_of gives npos, and npos + 1 wraps to 0: the directory is empty and
  // "." is opened. Flushing the directory makes the rename itself durable.
  std::string dir = path.substr(0, path.find_last_of('/') + 1);
  int dfd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return 0;
}

// Accepts only a journal with all header lines, a final newline, a non-empty byte range and at
// least one name. After false, *j may be partly filled.
bool sim_journal_read(const std::string& path, SimReceiveJournal* j) {
  *j = SimReceiveJournal();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() < (1u << 20))
    text.append(buf, size_t(n));
  close(fd);
  std::istringstream in(text);
  std::string head, state, before, after, name;
  if (!std::getline(in, head) || head != "TAV2COMM RECEIVE 1" || !std::getline(in, state) ||
      (state != "appended" && state != "appending") || !std::getline(in, j->file) ||
      !std::getline(in, before) || !std::getline(in, after) || !std::getline(in, j->digest) ||
      !std::getline(in, j->mailbox) || text.back() != '\n')
    return false;
  j->appended = state == "appended";
  j->before = std::atoll(before.c_str());
  j->after = std::atoll(after.c_str());
  while (std::getline(in, name))
    if (!name.empty()) j->names.push_back(name);
  return j->after > j->before && j->before >= 0 && !j->names.empty();
}

// Tells whether bytes before..after of the receive file are the journalled delivery. With before
// 1000 and after 1500, a size of 1200 sets *cut, a size of 1000 means nothing was appended, and
// from 1500 on the digest of bytes 1000 to 1499 decides. Anything beyond `after` is ignored.
bool sim_journal_appended(const SimReceiveJournal& j, bool* cut) {
  *cut = false;
  int fd = open(j.file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  off_t size = lseek(fd, 0, SEEK_END);
  if (size < j.after) {
    *cut = size > j.before;
    close(fd);
    return false;
  }
  Hashing h;
  sim_digest_begin(&h.d);
  char buf[65536];
  int64_t at = j.before;
  while (at < j.after) {
    size_t want = size_t(std::min<int64_t>(sizeof buf, j.after - at));
    ssize_t n = pread(fd, buf, want, at);
    // An error or early end leaves `at` short of j.after, which makes the final test false.
    if (n <= 0) break;
    hash_piece(&h, buf, size_t(n));
    at += n;
  }
  close(fd);
  return sim_digest_end(&h.d) == j.digest && at == j.after;
}
