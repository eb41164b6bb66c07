// Record file engine: the shared access mode — the file lock on byte 1, the
// user slots, the commit marker, the commit by closing and reopening the
// file on a platform without a file commit, and the record locks kept as
// entries of index 17.
//
// Invariants, mode 'S': between operations this user holds one byte-range
// lock on the file, its slot byte 512 + slot; from the start to the end of
// an outermost operation (and during open and close) it holds byte 1 as
// well (fileLock 'L'), so that the operations of shared users never
// overlap. A record lock is an entry of index 17 whose key characters are
// the locked entry's index number (one byte) and its key characters, whose
// record number is the locked entry's and whose 2-byte data is the owner's
// slot; an entry whose owner's slot byte nobody holds is stale, and anybody
// may remove it. The commit marker at offset 1020 is 0x33BD only while a
// user closes and reopens the file to commit it.
#include <cstring>

#include "dos.h"
#include "recfile_internal.h"

namespace {

constexpr int kFileLockByte = HDR_ROOT;  // byte 1
// The queue for it and the mark of an engine user holding it (the system's
// locks only, beyond the file's end).
constexpr int32_t kGateByte = OP_LOCK_BYTE + 1;
constexpr int32_t kHolderByte = OP_LOCK_BYTE + 2;
constexpr int kSlots = 128;
constexpr int kMarkerReads = 5000;

// The parameter members and the entry reached, kept across a lock entry's
// own finds and inserts.
struct ParamSave {
  int16_t keyNo;
  const char* key;
  int32_t recNo;
  void* data;
  int16_t dataLen;
  int16_t fragment;
  int16_t totalLen;
  int16_t compound;
  uint8_t entry[REC_ENTRY_SIZE];
};

void params_save(RecFile* f, ParamSave* p) {
  p->keyNo = f->keyNo;
  p->key = f->key;
  p->recNo = f->recNo;
  p->data = f->data;
  p->dataLen = f->dataLen;
  p->fragment = f->fragment;
  p->totalLen = f->totalLen;
  p->compound = f->compound;
  memcpy(p->entry, f->entry, sizeof p->entry);
}

void params_restore(RecFile* f, const ParamSave& p) {
  f->keyNo = p.keyNo;
  f->key = p.key;
  f->recNo = p.recNo;
  f->data = p.data;
  f->dataLen = p.dataLen;
  f->fragment = p.fragment;
  f->totalLen = p.totalLen;
  f->compound = p.compound;
  memcpy(f->entry, p.entry, sizeof p.entry);
}

// The key characters of the lock entry of (k, chars): k as one byte, then
// the characters. false when they would exceed a key's 99 characters.
bool lock_key(int k, const char* chars, char* out) {
  size_t n = strnlen(chars, KEY_MAX_CHARS + 1);
  if (n + 1 > static_cast<size_t>(KEY_MAX_CHARS)) return false;
  out[0] = static_cast<char>(k);
  memcpy(out + 1, chars, n);
  out[n + 1] = 0;
  return true;
}

// Finds the lock entry (lk, recNo) of index 17: 1 with its owner in *owner,
// 0 when there is none, or a failure.
int16_t lock_find(RecFile* f, const char* lk, int32_t recNo, int16_t* owner) {
  uint8_t d[2] = {0xFF, 0xFF};
  f->keyNo = IX_LOCKS;
  f->key = lk;
  f->recNo = recNo;
  f->data = d;
  f->dataLen = sizeof d;
  int16_t r = ix_find(f);
  if (r < REC_NOT_FOUND) return r;
  if (r != REC_OK) return 0;
  *owner = get16(d);
  return 1;
}

int16_t lock_delete(RecFile* f, const char* lk, int32_t recNo) {
  f->keyNo = IX_LOCKS;
  f->key = lk;
  f->recNo = recNo;
  f->data = nullptr;
  f->dataLen = 0;
  return ix_delete(f);
}

// Whether some user holds slot `owner`: this user's own slot, or a slot byte
// that cannot be locked. A number no slot has is nobody's.
bool slot_in_use(RecFile* f, int16_t owner) {
  if (owner == f->slot) return true;
  if (owner < 0 || owner >= kSlots) return false;
  if (dos_try_lock(f->fd, HDR_SLOTS + owner) != 0) return true;
  dos_unlock(f->fd, HDR_SLOTS + owner);
  return false;
}

enum class LockOp { kAdd, kRemove, kTest };

// One lock entry operation in a write bracket of its own, the parameters
// kept and `compound` set.
int16_t lock_entry_op(RecFile* f, LockOp op, int k, const char* chars, int32_t recNo) {
  char lk[KEY_MAX_CHARS + 2];
  if (!lock_key(k, chars, lk)) return REC_EPARAM;
  if (int16_t b = op_begin_write(f); b != REC_OK) return b;
  ParamSave p;
  params_save(f, &p);
  f->compound = 1;
  int16_t owner = -1;
  int16_t r = lock_find(f, lk, recNo, &owner);
  if (r >= 0) {
    bool found = r == 1;
    bool stale = found && !slot_in_use(f, owner);
    if (stale) {
      r = lock_delete(f, lk, recNo);
      found = false;
    }
    if (r >= 0) {
      switch (op) {
        case LockOp::kAdd:
          if (!found) {
            uint8_t d[2];
            put16(d, f->slot);
            f->keyNo = IX_LOCKS;
            f->key = lk;
            f->recNo = recNo;
            f->data = d;
            f->dataLen = sizeof d;
            r = ix_insert(f, REC_INS_NEW);
            if (r == REC_NOT_FOUND) r = REC_LOCKED_OTHER;
          } else {
            r = owner == f->slot ? REC_LOCKED_SELF : REC_LOCKED_OTHER;
          }
          break;
        case LockOp::kRemove:
          r = !found ? REC_OK : owner == f->slot ? lock_delete(f, lk, recNo) : REC_LOCKED_OTHER;
          break;
        case LockOp::kTest:
          r = !found ? REC_NOT_LOCKED : owner == f->slot ? REC_LOCKED_SELF : REC_LOCKED_OTHER;
          break;
      }
    }
  }
  params_restore(f, p);
  int16_t b = op_end_write(f);
  return b != REC_OK ? b : r;
}

}  // namespace

int16_t file_lock_take(RecFile* f) {
  if (f->mode != 'S' || f->fileLock == 'L') return REC_OK;
  // Users of the engine queue for the file lock at the gate, a byte beyond
  // the file's end held by the one user that waits for the file lock; a
  // user of the engine holding the file lock holds the holder byte as well
  // (shared). A user that just released the file lock and wants it again
  // waits at the gate behind the one that waits for it, which sleeps in the
  // system until the holder lets go and then takes the file lock: beside
  // one busy writer a user waits for one operation of it at most. A file
  // lock held the platform's way only (another program) is waited for the
  // platform's way: ten seconds, then a deadlock report; the wait goes on
  // for as long as that is the report.
  bool gate = dos_os_lock(f->fd, kGateByte, true) == 0;
  int16_t r = REC_OK;
  for (;;) {
    if (dos_try_lock(f->fd, kFileLockByte) == 0) break;
    if (dos_last_error() != DOS_ELOCK) {
      r = REC_NOT_FOUND;
      break;
    }
    if (dos_os_try_lock(f->fd, kHolderByte, true) != 0) {
      // A user of the engine holds it: asleep until it lets go.
      if (dos_os_lock(f->fd, kHolderByte, true) == 0) dos_os_unlock(f->fd, kHolderByte);
      continue;
    }
    dos_os_unlock(f->fd, kHolderByte);
    if (dos_lock(f->fd, kFileLockByte) == 0) break;
    if (dos_last_error() != DOS_EDEADLOCK) {
      r = REC_NOT_FOUND;
      break;
    }
  }
  // The holder byte before the gate opens: the next user at the gate then
  // finds it with the file lock.
  if (r == REC_OK) dos_os_lock(f->fd, kHolderByte, false);
  if (gate) dos_os_unlock(f->fd, kGateByte);
  if (r != REC_OK) return r;
  f->fileLock = 'L';
  return REC_OK;
}

void file_lock_release(RecFile* f) {
  if (f->fileLock != 'L') return;
  if (dos_unlock(f->fd, kFileLockByte) == 0) f->fileLock = 'U';
  dos_os_unlock(f->fd, kHolderByte);
}

int16_t slot_take(RecFile* f) {
  for (int i = 0; i < kSlots; i++) {
    if (dos_try_lock(f->fd, HDR_SLOTS + i) == 0) {
      f->slot = static_cast<int16_t>(i);
      return REC_OK;
    }
  }
  f->slot = -1;
  return REC_NOT_FOUND;
}

int16_t slot_release(RecFile* f) {
  if (f->slot < 0) return REC_OK;
  if (dos_unlock(f->fd, HDR_SLOTS + f->slot) != 0) return REC_NOT_FOUND;
  f->slot = -1;
  return REC_OK;
}

int16_t commit_marker_wait(RecFile* f) {
  uint8_t m[2];
  for (int i = 0; i < kMarkerReads; i++) {
    int32_t n = dos_pread(f->fd, m, sizeof m, HDR_COMMIT);
    if (n < 0) return REC_EWRITE;
    // A file too short to hold the marker holds none; the header read
    // that follows tells what it is.
    if (n < 2 || getu16(m) != COMMIT_MARKER) return REC_OK;
  }
  // Left by a user that ended while it committed.
  put16(m, 0);
  return dos_pwrite(f->fd, m, sizeof m, HDR_COMMIT) == 2 ? REC_OK : REC_EWRITE;
}

int16_t commit_by_reopen(RecFile* f) {
  bool shared = f->mode == 'S';
  uint8_t m[2];
  if (shared) {
    put16(m, COMMIT_MARKER);
    if (dos_pwrite(f->fd, m, sizeof m, HDR_COMMIT) != 2) return REC_EWRITE;
  }
  int16_t r = cache_drop(f);
  if (r == REC_OK && dos_version() < DOS_VERSION_LOCKS) {
    // Closing a duplicate brings the directory entry up to date.
    int d = dos_dup(f->fd);
    if (d < 0 || dos_close(d) != 0) r = REC_EWRITE;
  } else if (r == REC_OK) {
    int h = dos_open(f->path, DOS_O_RDWR | (shared ? DOS_SH_DENYNONE : DOS_SH_COMPAT));
    if (h < 0 || h > INT16_MAX) {
      if (h >= 0) dos_close(h);
      r = REC_NOT_FOUND;
    } else {
      // The old handle goes, and with it this user's slot byte.
      jrn_rekey(f->fd, h);
      dos_close(f->fd);
      f->fd = static_cast<int16_t>(h);
    }
  }
  // The marker is cleared also after a failure: others would wait for it.
  if (shared) {
    put16(m, 0);
    if (dos_pwrite(f->fd, m, sizeof m, HDR_COMMIT) != 2 && r == REC_OK) r = REC_EWRITE;
  }
  if (shared && r == REC_OK && f->slot >= 0 && dos_try_lock(f->fd, HDR_SLOTS + f->slot) != 0) {
    r = REC_ESLOT;
  }
  return r;
}

int16_t stale_locks_remove(RecFile* f) {
  if (int16_t b = op_begin_write(f); b != REC_OK) return b;
  ParamSave p;
  params_save(f, &p);
  f->compound = 1;
  uint8_t d[2];
  f->keyNo = IX_LOCKS;
  f->data = d;
  f->dataLen = sizeof d;
  int16_t r = ix_first(f);
  while (r == REC_OK) {
    if (f->totalLen == 2 && get16(d) == f->slot) {
      f->keyNo = IX_LOCKS;
      r = ix_delete_current(f);
      if (r != REC_OK) break;
    }
    f->keyNo = IX_LOCKS;
    f->data = d;
    f->dataLen = sizeof d;
    r = ix_next(f);
  }
  if (r == REC_NOT_FOUND) r = REC_OK;
  params_restore(f, p);
  int16_t b = op_end_write(f);
  return b != REC_OK ? b : r;
}

int16_t lock_entry_add(RecFile* f, int k, const char* chars, int32_t recNo) {
  if (f->mode != 'S') return REC_OK;
  return lock_entry_op(f, LockOp::kAdd, k, chars, recNo);
}

int16_t lock_entry_remove(RecFile* f, int k, const char* chars, int32_t recNo) {
  if (f->mode != 'S') return REC_OK;
  return lock_entry_op(f, LockOp::kRemove, k, chars, recNo);
}

int16_t lock_entry_test(RecFile* f, int k, const char* chars, int32_t recNo) {
  if (f->mode != 'S') return REC_LOCKED_SELF;
  return lock_entry_op(f, LockOp::kTest, k, chars, recNo);
}

void shared_page_check(RecFile* f) {
  if (f->mode != 'S' || f->fileLock == 'L' || f->state != 'O') return;
  uint8_t h[HDR_SIZE];
  if (dos_pread(f->fd, h, HDR_SIZE, 0) != HDR_SIZE) return;
  serial_follow(f, h);
}
