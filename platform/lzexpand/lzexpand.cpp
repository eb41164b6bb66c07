// LZ expansion over platform/dos handles, with libmspack's SZDD decompressor.
#include "platform/lzexpand/lzexpand.h"

#include <mspack.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/dos/dos.h"

namespace {

// libmspack opens its files by name; this layer's two names stand for the
// source and the target handle of the one call in progress.
const char kSourceName[] = "<source>";
const char kTargetName[] = "<target>";

struct LzFile {
  int handle = -1;
  bool failed = false;  // a read or write of the handle failed (not the end of the data)
  int64_t written = 0;  // bytes written to the handle
};

// The mspack_system first, so that libmspack's self pointer is this struct.
struct LzSystem {
  mspack_system sys;
  LzFile source;
  LzFile target;
};

mspack_file* sys_open(mspack_system* self, const char* name, int mode) {
  LzSystem* s = reinterpret_cast<LzSystem*>(self);
  if (mode == MSPACK_SYS_OPEN_READ && strcmp(name, kSourceName) == 0)
    return reinterpret_cast<mspack_file*>(&s->source);
  if (mode == MSPACK_SYS_OPEN_WRITE && strcmp(name, kTargetName) == 0)
    return reinterpret_cast<mspack_file*>(&s->target);
  return nullptr;
}

void sys_close(mspack_file*) {}  // the handles stay the caller's

int sys_read(mspack_file* file, void* buffer, int bytes) {
  LzFile* f = reinterpret_cast<LzFile*>(file);
  if (bytes < 0) return -1;
  int32_t n = dos_read(f->handle, buffer, static_cast<uint32_t>(bytes));
  if (n < 0) f->failed = true;
  return n < 0 ? -1 : static_cast<int>(n);
}

int sys_write(mspack_file* file, void* buffer, int bytes) {
  LzFile* f = reinterpret_cast<LzFile*>(file);
  if (bytes < 0) return -1;
  if (bytes == 0) return 0;  // a write of nothing would cut the file under DOS
  int32_t n = dos_write(f->handle, buffer, static_cast<uint32_t>(bytes));
  if (n != bytes) f->failed = true;
  if (n > 0) f->written += n;
  return n < 0 ? -1 : static_cast<int>(n);
}

int sys_seek(mspack_file* file, off_t offset, int mode) {
  LzFile* f = reinterpret_cast<LzFile*>(file);
  if (offset < INT32_MIN || offset > INT32_MAX) return -1;
  int whence = mode == MSPACK_SYS_SEEK_START ? DOS_SEEK_SET
               : mode == MSPACK_SYS_SEEK_CUR ? DOS_SEEK_CUR
                                             : DOS_SEEK_END;
  return dos_seek(f->handle, static_cast<int32_t>(offset), whence) < 0 ? -1 : 0;
}

off_t sys_tell(mspack_file* file) {
  return dos_seek(reinterpret_cast<LzFile*>(file)->handle, 0, DOS_SEEK_CUR);
}

void sys_message(mspack_file*, const char*, ...) {}

void* sys_alloc(mspack_system*, size_t bytes) {
  return malloc(bytes);
}

void sys_free(void* p) {
  free(p);
}

void sys_copy(void* src, void* dest, size_t bytes) {
  memcpy(dest, src, bytes);
}

bool handle_open(int h) {
  return h >= 0 && dos_seek(h, 0, DOS_SEEK_CUR) >= 0;
}

// One expansion's decompressor, with the source (and target) handles.
struct Szdd {
  LzSystem s{};
  msszdd_decompressor* d = nullptr;
  msszddd_header* header = nullptr;
  int openError = MSPACK_ERR_OK;  // of the header's reading

  Szdd(int source, int target) {
    s.sys = mspack_system{sys_open,    sys_close, sys_read, sys_write, sys_seek, sys_tell,
                          sys_message, sys_alloc, sys_free, sys_copy,  nullptr};
    s.source.handle = source;
    s.target.handle = target;
    d = mspack_create_szdd_decompressor(&s.sys);
    if (d == nullptr) return;
    header = d->open(d, kSourceName);
    if (header == nullptr) openError = d->last_error(d);
  }
  ~Szdd() {
    if (header != nullptr) d->close(d, header);
    if (d != nullptr) mspack_destroy_szdd_decompressor(d);
  }
  Szdd(const Szdd&) = delete;
  Szdd& operator=(const Szdd&) = delete;
};

// The first bytes of a compressed file of the normal kind, and the only
// algorithm it names that the decompressor knows.
const uint8_t kSignature[8] = {'S', 'Z', 'D', 'D', 0x88, 0xF0, 0x27, 0x33};
constexpr uint8_t kAlgorithmLzss = 'A';

// The algorithm byte of a source that begins with the signature, or 0 (also
// for a file too short to hold the signature and that byte).
uint8_t algorithm_of(int source) {
  uint8_t head[9];
  if (dos_seek(source, 0, DOS_SEEK_SET) != 0) return 0;
  if (dos_read(source, head, sizeof head) != static_cast<int32_t>(sizeof head)) return 0;
  return memcmp(head, kSignature, sizeof kSignature) == 0 ? head[8] : 0;
}

int32_t plain_copy(int source, int target) {
  std::vector<uint8_t> buf(32768);
  int32_t total = 0;
  for (;;) {
    int32_t n = dos_read(source, buf.data(), static_cast<uint32_t>(buf.size()));
    if (n < 0) return LZERROR_READ;
    if (n == 0) return total;
    if (dos_write(target, buf.data(), static_cast<uint32_t>(n)) != n) return LZERROR_WRITE;
    total = total > INT32_MAX - n ? INT32_MAX : total + n;
  }
}

int error_code(int mspackError, const Szdd& z) {
  if (z.s.target.failed) return LZERROR_WRITE;
  if (z.s.source.failed) return LZERROR_READ;
  switch (mspackError) {
    case MSPACK_ERR_NOMEMORY:
      return LZERROR_GLOBALLOC;
    case MSPACK_ERR_WRITE:
      return LZERROR_WRITE;
    case MSPACK_ERR_ARGS:
      return LZERROR_BADVALUE;
    default:  // read, seek, damaged data or header
      return LZERROR_READ;
  }
}

}  // namespace

int lz_open_file(const char* path, unsigned style) {
  if (path == nullptr) return LZERROR_BADVALUE;
  int h;
  if (style == LZ_OF_READ)
    h = dos_open(path, DOS_O_READ | DOS_SH_DENYWR);
  else if (style == (LZ_OF_CREATE | LZ_OF_WRITE) || style == LZ_OF_CREATE)
    h = dos_create(path);
  else
    return LZERROR_BADVALUE;
  return h < 0 ? LZERROR_BADINHANDLE : h;
}

void lz_close(int handle) {
  if (handle >= 0) dos_close(handle);
}

int32_t lz_copy(int source, int target) {
  if (!handle_open(source)) return LZERROR_BADINHANDLE;
  if (!handle_open(target)) return LZERROR_BADOUTHANDLE;
  // Only a file that begins with the signature is compressed; any other,
  // however short, is copied as it is.
  uint8_t algorithm = algorithm_of(source);
  if (dos_seek(source, 0, DOS_SEEK_SET) != 0) return LZERROR_READ;
  if (algorithm == 0) return plain_copy(source, target);
  if (algorithm != kAlgorithmLzss) return LZERROR_UNKNOWNALG;
  Szdd z(source, target);
  if (z.d == nullptr) return LZERROR_GLOBALLOC;
  if (z.header == nullptr) return error_code(z.openError, z);
  int r = z.d->extract(z.d, z.header, kTargetName);
  if (r != MSPACK_ERR_OK) return error_code(r, z);
  // The decompressor stops quietly where the data ends; data that ends
  // before the length its header gives is damaged.
  if (z.s.target.written != z.header->length) return LZERROR_READ;
  return z.header->length > INT32_MAX ? INT32_MAX : static_cast<int32_t>(z.header->length);
}

int lz_get_expanded_name(const char* source, char* buffer, int size) {
  if (source == nullptr || buffer == nullptr || size < 1) return LZERROR_BADVALUE;
  if (strlen(source) + 1 > static_cast<size_t>(size)) return LZERROR_BADVALUE;
  int h = lz_open_file(source, LZ_OF_READ);
  if (h < 0) return LZERROR_BADINHANDLE;
  int result = lz_get_expanded_name_of(h, source, buffer, size);
  lz_close(h);
  return result;
}

int lz_get_expanded_name_of(int h, const char* source, char* buffer, int size) {
  if (source == nullptr || buffer == nullptr || size < 1) return LZERROR_BADVALUE;
  std::string name = source;
  if (name.size() + 1 > static_cast<size_t>(size)) return LZERROR_BADVALUE;
  if (dos_seek(h, 0, DOS_SEEK_SET) != 0) return LZERROR_BADINHANDLE;
  int result = 1;
  if (algorithm_of(h) == 0) {
    // Not compressed: the name stays.
  } else if (dos_seek(h, 0, DOS_SEEK_SET) != 0) {
    result = LZERROR_READ;
  } else {
    Szdd z(h, -1);
    if (z.d == nullptr) {
      result = LZERROR_GLOBALLOC;
    } else if (z.header != nullptr && !name.empty() && name.back() == '_') {
      size_t base = name.find_last_of("\\:");
      base = base == std::string::npos ? 0 : base + 1;
      bool lower = false, upper = false;
      for (size_t i = base; i + 1 < name.size(); ++i) {
        lower = lower || islower(static_cast<unsigned char>(name[i]));
        upper = upper || isupper(static_cast<unsigned char>(name[i]));
      }
      char c = z.header->missing_char;
      if (c == 0)
        name.pop_back();
      else
        name.back() =
            lower && !upper ? static_cast<char>(tolower(static_cast<unsigned char>(c))) : c;
    } else if (z.header == nullptr) {
      result = LZERROR_READ;
    }
  }
  if (dos_seek(h, 0, DOS_SEEK_SET) != 0 && result == 1) result = LZERROR_READ;
  if (result == 1) snprintf(buffer, static_cast<size_t>(size), "%s", name.c_str());
  return result;
}
