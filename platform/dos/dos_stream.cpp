// C-runtime-style streams of the DOS layer on top of its handles. Text mode
// stores "\n" as CR LF and drops a CR that comes before a LF when reading;
// binary mode passes bytes unchanged. Reads are buffered; every write goes
// straight through dos_write, so each call is one write of the handle.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "dos_internal.h"

using namespace dos_detail;

// Holds a stream's handle and its read-ahead: buf[pos..len) has been read from the handle but not
// yet delivered, so the handle stands len - pos bytes past the stream's own position. Reads take
// bytes from there and refill when pos reaches len; writes and seeks give the rest back first.
struct DosFile {
  int h = -1;
  bool text = true;
  bool append = false;
  bool readable = false;
  bool writable = false;
  // Set when a read returns 0 bytes, not when one fails; a successful dos_fseek clears it.
  bool eof = false;
  char buf[4096];
  size_t pos = 0;  // next unread byte of buf
  size_t len = 0;  // bytes in buf
};

namespace {

// Gives back the read-ahead, so that the handle's position is the stream's.
int drop_buffer(DosFile* f) {
  size_t ahead = f->len - f->pos;
  f->pos = f->len = 0;
  if (ahead == 0) return 0;
  return dos_seek(f->h, -int32_t(ahead), DOS_SEEK_CUR) < 0 ? -1 : 0;
}

// The next byte as stored, or -1 at the end or on error.
int raw_getc(DosFile* f) {
  if (f->pos == f->len) {
    int32_t n = dos_read(f->h, f->buf, sizeof f->buf);
    if (n <= 0) {
      if (n == 0) f->eof = true;
      return -1;
    }
    f->pos = 0;
    f->len = size_t(n);
  }
  // Without the cast a stored byte 0xFF could come out as -1 and pass for the end.
  return static_cast<unsigned char>(f->buf[f->pos++]);
}

// Reads one byte ahead after a CR to decide: CR LF gives one LF, while CR CR LF gives a CR and, on
// the next call, the LF.
int stream_getc(DosFile* f) {
  int c = raw_getc(f);
  if (c != '\r' || !f->text) return c;
  int next = raw_getc(f);
  if (next == '\n') return '\n';
  // This holds even when the CR was the last byte of buf: the refill and read leave pos at 1, so
  // it goes back to 0.
  if (next >= 0) --f->pos;  // the byte just read is still in buf
  f->eof = false;           // the CR itself is delivered
  return '\r';
}

bool readable(DosFile* f) {
  if (f == nullptr) return fail(DOS_EINVFUNC) == 0;
  if (!f->readable) return fail(DOS_EACCES) == 0;
  return true;
}

}  // namespace

// After the first letter, '+', 'b' and 't' may come in any order, and the last of b and t counts:
// "r+b" reads and writes in binary. The whole mode is checked before open_handle runs, so a bad
// one creates no file. The caller ends the stream with dos_fclose.
DosFile* dos_fopen(const char* path, const char* mode) {
  if (mode == nullptr || path == nullptr) {
    fail(DOS_EINVFUNC);
    return nullptr;
  }
  bool plus = false, text = true;
  for (const char* m = mode + (mode[0] ? 1 : 0); *m; ++m) {
    if (*m == '+' && !plus) {
      plus = true;
    } else if (*m == 'b' || *m == 't') {
      text = *m == 't';
    } else {
      fail(DOS_EINVFUNC);
      return nullptr;
    }
  }
  OpenHow how;
  int access;
  switch (mode[0]) {
    case 'r':
      how = OpenHow::kExisting;
      access = plus ? DOS_O_RDWR : DOS_O_READ;
      break;
    case 'w':
      how = OpenHow::kCreate;
      access = plus ? DOS_O_RDWR : DOS_O_WRITE;
      break;
    case 'a':
      how = OpenHow::kOpenOrCreate;
      access = plus ? DOS_O_RDWR : DOS_O_WRITE;
      break;
    default:
      fail(DOS_EINVFUNC);
      return nullptr;
  }
  int h = open_handle(path, access | DOS_SH_COMPAT, how);
  if (h < 0) return nullptr;
  DosFile* f = new DosFile;
  f->h = h;
  f->text = text;
  f->append = mode[0] == 'a';
  f->readable = access != DOS_O_WRITE;
  f->writable = access != DOS_O_READ;
  return f;
}

DosFile* dos_fdopen(int h, const char* mode) {
  // Only the reading modes: a stream over a handle opened for reading.
  if (mode == nullptr ||
      (strcmp(mode, "r") != 0 && strcmp(mode, "rt") != 0 && strcmp(mode, "rb") != 0)) {
    fail(DOS_EINVFUNC);
    return nullptr;
  }
  DosFileInfo info;
  if (dos_handle_info(h, &info) != 0) return nullptr;
  DosFile* f = new DosFile;
  f->h = h;
  f->text = mode[1] != 'b';
  f->readable = true;
  ok();
  return f;
}

// The stream is freed even when closing the handle fails, so f must not be used after this call.
int dos_fclose(DosFile* f) {
  if (f == nullptr) return fail(DOS_EINVFUNC);
  int r = dos_close(f->h);
  delete f;
  return r == 0 ? 0 : EOF;
}

// Counts whole items: with 10 bytes left and size 4 it returns 2, though the last 2 bytes are
// consumed and stored in buf as well.
size_t dos_fread(void* buf, size_t size, size_t count, DosFile* f) {
  if (!readable(f)) return 0;
  if (size == 0 || count == 0) return 0;
  if (buf == nullptr || count > SIZE_MAX / size) {
    fail(DOS_EINVFUNC);
    return 0;
  }
  char* p = static_cast<char*>(buf);
  size_t want = size * count, got = 0;
  while (got < want) {
    int c = stream_getc(f);
    if (c < 0) break;
    p[got++] = char(c);
  }
  return got / size;
}

size_t dos_fwrite(const void* buf, size_t size, size_t count, DosFile* f) {
  if (f == nullptr || !f->writable) {
    fail(f == nullptr ? DOS_EINVFUNC : DOS_EACCES);
    return 0;
  }
  if (size == 0 || count == 0) return 0;
  // Text mode can double each byte, so half of INT32_MAX keeps the stored length within
  // dos_write's int32_t result.
  if (buf == nullptr || count > SIZE_MAX / size || size * count > INT32_MAX / 2) {
    fail(DOS_EINVFUNC);
    return 0;
  }
  if (drop_buffer(f) != 0) return 0;
  // Done before each write, so an earlier dos_fseek doesn't change where appended data goes.
  if (f->append && dos_seek(f->h, 0, DOS_SEEK_END) < 0) return 0;
  const char* p = static_cast<const char*>(buf);
  size_t n = size * count;
  std::string out;
  if (f->text) {
    out.reserve(n + n / 8);
    for (size_t i = 0; i < n; ++i) {
      if (p[i] == '\n') out += '\r';
      out += p[i];
    }
  } else {
    out.assign(p, n);
  }
  int32_t w = dos_write(f->h, out.data(), uint32_t(out.size()));
  if (w < 0) return 0;
  if (size_t(w) == out.size()) return count;
  // Short write: count the caller's bytes that reached the file whole.
  size_t raw = 0, done = 0;
  // Text "a\nb" is stored as 4 bytes; if 2 were written, only the 'a' counts, since the newline
  // got no further than its CR.
  while (done < n && raw + ((f->text && p[done] == '\n') ? 2 : 1) <= size_t(w)) {
    raw += (f->text && p[done] == '\n') ? 2 : 1;
    ++done;
  }
  return done / size;
}

int dos_fputs(const char* s, DosFile* f) {
  if (s == nullptr) {
    fail(DOS_EINVFUNC);
    return EOF;
  }
  size_t n = strlen(s);
  // dos_fwrite returns 0 for an empty string, which equals n, so a null stream has to be caught
  // here.
  if (n == 0) return f ? 0 : EOF;
  return dos_fwrite(s, 1, n, f) == n ? 0 : EOF;
}

int dos_fprintf(DosFile* f, const char* fmt, ...) {
  if (fmt == nullptr) return fail(DOS_EINVFUNC);
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  // The measuring vsnprintf uses up ap, so the second pass needs its own copy.
  va_copy(ap2, ap);
  int n = vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  if (n < 0) {
    va_end(ap2);
    return fail(DOS_EINVFUNC);
  }
  std::string s(size_t(n) + 1, '\0');
  vsnprintf(s.data(), s.size(), fmt, ap2);
  va_end(ap2);
  s.resize(size_t(n));
  if (n == 0) return f ? 0 : fail(DOS_EINVFUNC);
  return dos_fwrite(s.data(), 1, s.size(), f) == s.size() ? n : -1;
}

char* dos_fgets(char* buf, int n, DosFile* f) {
  if (!readable(f)) return nullptr;
  if (buf == nullptr || n <= 0) {
    fail(DOS_EINVFUNC);
    return nullptr;
  }
  int i = 0;
  while (i < n - 1) {
    int c = stream_getc(f);
    if (c < 0) break;
    buf[i++] = char(c);
    if (c == '\n') break;
  }
  buf[i] = '\0';
  // With n of 1 there is room just for the NUL, so an empty string is returned without reading;
  // otherwise nothing read means end or error.
  if (i == 0 && n > 1) return nullptr;
  return buf;
}

int dos_fgetc(DosFile* f) {
  if (!readable(f)) return EOF;
  int c = stream_getc(f);
  return c < 0 ? EOF : c;
}

long dos_ftell(DosFile* f) {
  if (f == nullptr) return fail(DOS_EINVFUNC);
  int32_t p = dos_seek(f->h, 0, DOS_SEEK_CUR);
  if (p < 0) return -1;
  // After one 4096-byte read from the start with 10 bytes delivered this gives 4096 - 4086 = 10.
  // Text mode counts stored bytes, CRs included.
  return long(p) - long(f->len - f->pos);
}

int dos_fseek(DosFile* f, long offset, int whence) {
  if (f == nullptr) return fail(DOS_EINVFUNC);
  long base = 0;
  // A relative seek becomes absolute, because the handle is ahead of the stream by the unread
  // bytes.
  if (whence == DOS_SEEK_CUR) {
    base = dos_ftell(f);
    if (base < 0) return -1;
    whence = DOS_SEEK_SET;
  }
  long target = base + offset;
  if (target < INT32_MIN || target > INT32_MAX) return fail(DOS_EINVFUNC);
  if (drop_buffer(f) != 0 || dos_seek(f->h, int32_t(target), whence) < 0) return -1;
  f->eof = false;
  return 0;
}

int dos_feof(DosFile* f) {
  return f != nullptr && f->eof ? 1 : 0;
}

int dos_fflush(DosFile* f) {
  if (f == nullptr) return fail(DOS_EINVFUNC);
  return ok();  // writes are never held back
}
