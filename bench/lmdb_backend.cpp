// LMDB as a benchmark backend, in two layouts, each in an environment file
// of its own (and its lock file).
//
// By number ("bench.mdb"), keeping the keys as SQLite keeps them, in five
// databases:
//   records  record number (uint32, integer key) -> the packed record: S00,
//            S01, S02 and S58 as texts with their NUL, then the blob of the
//            other fields (row_codec.h)
//   s00      S00 with its NUL -> record number (unique)
//   s01, s02, s58
//            the field with its NUL -> record numbers (sorted duplicates of
//            fixed size, one per record holding that value)
//
// Keyed by S00 ("keyed.mdb"), as a user of LMDB would lay the records out,
// so that a find is one lookup, in four databases:
//   records  S00 with its NUL -> the packed record without S00: S01, S02
//            and S58 as texts with their NUL, then the blob
//   s01, s02, s58
//            the field with its NUL -> the S00 texts (with their NUL) of the
//            records holding that value (sorted duplicates)
//
// A record's handle is what the key databases point at: its number, or its
// S00; the records database is keyed by the handle. Every key database holds
// exactly one entry per record, pointing at it. Each add, replace and delete
// is one write transaction, committed with LMDB's default sync flags, so that
// it is durable when it returns; finds and the scan run in a read
// transaction that is renewed for each.
#include "lmdb_backend.h"

#include <lmdb.h>

#include <cstring>
#include <string>

#include "row_codec.h"
#include "workload.h"

namespace {

enum { DB_RECORDS, DB_S00, DB_S01, DB_S02, DB_S58, DBS };
const char* const kDbNames[DBS] = {"records", "s00", "s01", "s02", "s58"};
constexpr int kKeys = 4;  // S00, S01, S02, S58: databases DB_S00 + k
constexpr unsigned kDupNumbers = MDB_DUPSORT | MDB_DUPFIXED | MDB_INTEGERDUP;

struct Layout {
  const char* const* files;  // the environment file first
  bool byS00;                // records keyed by S00, no s00 database
  unsigned flags[DBS];       // of each database (by S00: s00 is not made)
};

const char* const kNumberFiles[] = {"bench.mdb", "bench.mdb-lock", nullptr};
const char* const kKeyedFiles[] = {"keyed.mdb", "keyed.mdb-lock", nullptr};
const Layout kLayouts[] = {
    {kNumberFiles, false, {MDB_INTEGERKEY, 0, kDupNumbers, kDupNumbers, kDupNumbers}},
    {kKeyedFiles, true, {0, 0, MDB_DUPSORT, MDB_DUPSORT, MDB_DUPSORT}},
};

struct LmdbDb {
  const Layout* layout = nullptr;
  int firstKey = 0;  // the first key held in a key database and in the value
  MDB_env* env = nullptr;
  MDB_dbi dbi[DBS] = {};
  MDB_txn* reader = nullptr;  // reset between reads
  uint32_t nextRecno = 1;
  SystemRecord rec;
  FieldDesc table[SYSTEM_FIELDS];
  uint8_t value[4 * 100 + ROW_BLOB_MAX];
  std::string error;
};

bool fail(LmdbDb* l, const char* what, int rc) {
  l->error = std::string(what) + ": " + mdb_strerror(rc);
  return false;
}

// The key fields of rec, in the order of the key databases.
const char* key_text(const SystemRecord& rec, int k) {
  const char* const keys[kKeys] = {rec.S00, rec.S01, rec.S02, rec.S58};
  return keys[k];
}

MDB_val text_val(const char* text) {
  return MDB_val{strlen(text) + 1, const_cast<char*>(text)};
}

MDB_val recno_val(uint32_t* recno) {
  return MDB_val{sizeof *recno, recno};
}

// Packs rec into l->value; its size, or 0 when it does not fit.
size_t pack(LmdbDb* l, const SystemRecord& rec) {
  l->rec = rec;
  size_t n = 0;
  for (int k = l->firstKey; k < kKeys; k++) {
    MDB_val t = text_val(key_text(l->rec, k));
    memcpy(l->value + n, t.mv_data, t.mv_size);
    n += t.mv_size;
  }
  size_t blob = row_pack(l->table, l->value + n, sizeof l->value - n);
  return blob == 0 ? 0 : n + blob;
}

const size_t kKeyRoom[kKeys] = {sizeof(SystemRecord::S00), sizeof(SystemRecord::S01),
                                sizeof(SystemRecord::S02), sizeof(SystemRecord::S58)};

// True when v is a text of at most `room` bytes ending in its NUL.
bool is_text(const MDB_val& v, size_t room) {
  return v.mv_size >= 1 && v.mv_size <= room &&
         memchr(v.mv_data, '\0', v.mv_size) == static_cast<const char*>(v.mv_data) + v.mv_size - 1;
}

// The key texts of a record: S00 from its records key (by S00) and the others
// from the start of its packed value, each checked to end within its field's
// room; *used is the length of the texts in the value. False for a damaged
// record.
bool unpack_keys(const LmdbDb* l, const MDB_val& key, const MDB_val& v, const char* keys[kKeys],
                 size_t* used) {
  if (l->layout->byS00) {
    if (!is_text(key, kKeyRoom[0])) return false;
    keys[0] = static_cast<const char*>(key.mv_data);
  }
  const char* p = static_cast<const char*>(v.mv_data);
  size_t n = 0;
  for (int k = l->firstKey; k < kKeys; k++) {
    const void* nul = memchr(p + n, '\0', v.mv_size - n);
    if (nul == nullptr) return false;
    size_t len = static_cast<const char*>(nul) - (p + n) + 1;
    if (len > kKeyRoom[k]) return false;
    keys[k] = p + n;
    n += len;
  }
  *used = n;
  return true;
}

// Reads a record (its records key and value) into l->rec.
bool unpack(LmdbDb* l, const MDB_val& key, const MDB_val& v) {
  const char* keys[kKeys];
  size_t n;
  if (!unpack_keys(l, key, v, keys, &n) ||
      !row_unpack(static_cast<const uint8_t*>(v.mv_data) + n, v.mv_size - n, l->table)) {
    l->error = "damaged record";
    return false;
  }
  char* const fields[kKeys] = {l->rec.S00, l->rec.S01, l->rec.S02, l->rec.S58};
  for (int k = 0; k < kKeys; k++) memcpy(fields[k], keys[k], strlen(keys[k]) + 1);
  return true;
}

void close_env(LmdbDb* l) {
  if (l->reader != nullptr) mdb_txn_abort(l->reader);
  if (l->env != nullptr) mdb_env_close(l->env);
  delete l;
}

// Room for `records` records with room to spare: LMDB copies every page it
// changes, and the pages a transaction frees are reused only after it. Only
// the pages written take room on the disk.
size_t map_size(long records) {
  return (static_cast<size_t>(records) * 4096 + (64u << 20)) & ~static_cast<size_t>(4095);
}

void* open_in(const char* dir, long records, const Layout& layout, bool fresh, std::string* error) {
  LmdbDb* l = new LmdbDb();
  l->layout = &layout;
  l->firstKey = layout.byS00 ? 1 : 0;
  system_table_fill(l->table, &l->rec);
  std::string path = std::string(dir) + "/" + layout.files[0];
  int rc = mdb_env_create(&l->env);
  if (rc == 0) rc = mdb_env_set_maxdbs(l->env, DBS);
  if (rc == 0) rc = mdb_env_set_mapsize(l->env, map_size(records));
  if (rc == 0) rc = mdb_env_open(l->env, path.c_str(), MDB_NOSUBDIR, 0644);
  MDB_txn* txn = nullptr;
  if (rc == 0) rc = mdb_txn_begin(l->env, nullptr, 0, &txn);
  for (int d = 0; rc == 0 && d < DBS; d++)
    if (d == DB_RECORDS || d >= DB_S00 + l->firstKey)
      rc = mdb_dbi_open(txn, kDbNames[d], layout.flags[d] | MDB_CREATE, &l->dbi[d]);
  MDB_stat st;
  if (rc == 0) rc = mdb_stat(txn, l->dbi[DB_RECORDS], &st);
  if (rc == 0 && fresh && st.ms_entries != 0) {
    mdb_txn_abort(txn);
    *error = path + " is not empty";
    close_env(l);
    return nullptr;
  }
  if (rc == 0) {
    rc = mdb_txn_commit(txn);
    txn = nullptr;
  }
  if (rc == 0) rc = mdb_txn_begin(l->env, nullptr, MDB_RDONLY, &l->reader);
  if (rc == 0) mdb_txn_reset(l->reader);
  if (rc != 0) {
    if (txn != nullptr) mdb_txn_abort(txn);
    *error = path + ": " + mdb_strerror(rc);
    close_env(l);
    return nullptr;
  }
  return l;
}

void* lmdb_open(const char* dir, long records, std::string* error) {
  return open_in(dir, records, kLayouts[LMDB_BY_NUMBER], true, error);
}

void* lmdb_s00_open(const char* dir, long records, std::string* error) {
  return open_in(dir, records, kLayouts[LMDB_BY_S00], true, error);
}

// Commits txn, or aborts it when ok is false; ok and a committed txn.
bool finish(LmdbDb* l, MDB_txn* txn, bool ok) {
  if (!ok) {
    mdb_txn_abort(txn);
    return false;
  }
  int rc = mdb_txn_commit(txn);
  return rc == 0 || fail(l, "commit", rc);
}

bool put(LmdbDb* l, MDB_txn* txn, int d, MDB_val key, MDB_val data, unsigned flags) {
  int rc = mdb_put(txn, l->dbi[d], &key, &data, flags);
  if (rc == MDB_KEYEXIST) {
    l->error = std::string(kDbNames[d]) + ": key held already";
    return false;
  }
  return rc == 0 || fail(l, kDbNames[d], rc);
}

bool del(LmdbDb* l, MDB_txn* txn, int d, MDB_val key, MDB_val* data) {
  int rc = mdb_del(txn, l->dbi[d], &key, data);
  if (rc == MDB_NOTFOUND) {
    l->error = std::string(kDbNames[d]) + ": key entry missing";
    return false;
  }
  return rc == 0 || fail(l, kDbNames[d], rc);
}

// The handle of the record whose S00 is key in txn (by number into *recno;
// by S00 the key itself) and the record's value.
bool locate(LmdbDb* l, MDB_txn* txn, const char* key, uint32_t* recno, MDB_val* handle,
            MDB_val* value) {
  MDB_val k = text_val(key);
  if (l->layout->byS00) {
    *handle = k;
  } else {
    MDB_val v;
    int rc = mdb_get(txn, l->dbi[DB_S00], &k, &v);
    if (rc == MDB_NOTFOUND) {
      l->error = "no such record";
      return false;
    }
    if (rc != 0) return fail(l, "s00", rc);
    if (v.mv_size != sizeof *recno) {
      l->error = "damaged s00 entry";
      return false;
    }
    memcpy(recno, v.mv_data, sizeof *recno);
    *handle = recno_val(recno);
  }
  int rc = mdb_get(txn, l->dbi[DB_RECORDS], handle, value);
  if (rc == MDB_NOTFOUND) {
    l->error = l->layout->byS00 ? "no such record" : "s00 points at no record";
    return false;
  }
  return rc == 0 || fail(l, "records", rc);
}

// Begins one write transaction in *txn; with rec, first packs it into
// l->value and sets *len. False, with l->error set and no transaction
// open, when the record does not pack or the transaction cannot begin.
bool begin_write(LmdbDb* l, const SystemRecord* rec, size_t* len, MDB_txn** txn) {
  if (rec != nullptr) {
    *len = pack(l, *rec);
    if (*len == 0) {
      l->error = "record does not pack";
      return false;
    }
  }
  int rc = mdb_txn_begin(l->env, nullptr, 0, txn);
  return rc == 0 || fail(l, "begin", rc);
}

bool lmdb_add(void* p, const SystemRecord& rec) {
  LmdbDb* l = static_cast<LmdbDb*>(p);
  size_t len = 0;
  MDB_txn* txn;
  if (!begin_write(l, &rec, &len, &txn)) return false;
  uint32_t recno = l->nextRecno;
  bool byS00 = l->layout->byS00;
  MDB_val handle = byS00 ? text_val(l->rec.S00) : recno_val(&recno);
  bool ok =
      put(l, txn, DB_RECORDS, handle, MDB_val{len, l->value}, byS00 ? MDB_NOOVERWRITE : MDB_APPEND);
  for (int k = l->firstKey; ok && k < kKeys; k++)
    ok = put(l, txn, DB_S00 + k, text_val(key_text(l->rec, k)), handle,
             k == 0 ? MDB_NOOVERWRITE : MDB_NODUPDATA);
  if (!finish(l, txn, ok)) return false;
  if (!byS00) l->nextRecno++;
  return true;
}

// Runs read in the renewed read transaction, then resets it.
template <typename F>
bool in_reader(LmdbDb* l, F read) {
  int rc = mdb_txn_renew(l->reader);
  if (rc != 0) return fail(l, "renew", rc);
  bool ok = read(l->reader);
  mdb_txn_reset(l->reader);
  return ok;
}

bool lmdb_find(void* p, const char* key, SystemRecord* out) {
  LmdbDb* l = static_cast<LmdbDb*>(p);
  return in_reader(l, [&](MDB_txn* txn) {
    uint32_t recno;
    MDB_val handle, v;
    if (!locate(l, txn, key, &recno, &handle, &v) || !unpack(l, handle, v)) return false;
    *out = l->rec;
    return true;
  });
}

// By number the scan walks s00 and reads each record by its number; by S00
// it walks the records themselves.
bool lmdb_scan(void* p, bool (*visit)(const SystemRecord&, void*), void* ctx) {
  LmdbDb* l = static_cast<LmdbDb*>(p);
  bool byS00 = l->layout->byS00;
  return in_reader(l, [&](MDB_txn* txn) {
    MDB_cursor* c;
    int rc = mdb_cursor_open(txn, l->dbi[byS00 ? DB_RECORDS : DB_S00], &c);
    if (rc != 0) return fail(l, "cursor", rc);
    MDB_val k, v;
    bool ok = true;
    for (rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); ok && rc == 0;
         rc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
      if (byS00) {
        ok = unpack(l, k, v) && visit(l->rec, ctx);
        continue;
      }
      MDB_val r = v, value;
      int got = v.mv_size == sizeof(uint32_t) ? mdb_get(txn, l->dbi[DB_RECORDS], &r, &value)
                                              : MDB_CORRUPTED;
      ok = (got == 0 || fail(l, "records", got)) && unpack(l, r, value) && visit(l->rec, ctx);
    }
    mdb_cursor_close(c);
    return ok && (rc == MDB_NOTFOUND || fail(l, "scan", rc));
  });
}

// The old record's key texts and handle, copied out of the map before the
// write transaction changes anything.
struct OldKeys {
  uint32_t recno;
  char text[kKeys][sizeof(SystemRecord::S00)];
  MDB_val handle;  // points at recno or text[0]
};

bool old_keys(LmdbDb* l, MDB_txn* txn, const char* key, OldKeys* o) {
  MDB_val handle, old;
  const char* keys[kKeys];
  size_t used;
  if (!locate(l, txn, key, &o->recno, &handle, &old)) return false;
  if (!unpack_keys(l, handle, old, keys, &used)) {
    l->error = "damaged record";
    return false;
  }
  for (int k = 0; k < kKeys; k++) memcpy(o->text[k], keys[k], strlen(keys[k]) + 1);
  o->handle = l->layout->byS00 ? text_val(o->text[0]) : recno_val(&o->recno);
  return true;
}

bool lmdb_replace(void* p, const SystemRecord& rec) {
  LmdbDb* l = static_cast<LmdbDb*>(p);
  size_t len = 0;
  MDB_txn* txn;
  if (!begin_write(l, &rec, &len, &txn)) return false;
  OldKeys o;
  bool ok = old_keys(l, txn, l->rec.S00, &o);
  for (int k = 1; ok && k < kKeys; k++) {
    if (strcmp(o.text[k], key_text(l->rec, k)) == 0) continue;
    MDB_val h = o.handle;
    ok = del(l, txn, DB_S00 + k, text_val(o.text[k]), &h) &&
         put(l, txn, DB_S00 + k, text_val(key_text(l->rec, k)), o.handle, MDB_NODUPDATA);
  }
  ok = ok && put(l, txn, DB_RECORDS, o.handle, MDB_val{len, l->value}, 0);
  return finish(l, txn, ok);
}

bool lmdb_remove(void* p, const char* key) {
  LmdbDb* l = static_cast<LmdbDb*>(p);
  MDB_txn* txn;
  if (!begin_write(l, nullptr, nullptr, &txn)) return false;
  OldKeys o;
  bool ok = old_keys(l, txn, key, &o);
  for (int k = l->firstKey; ok && k < kKeys; k++) {
    MDB_val h = o.handle;
    ok = del(l, txn, DB_S00 + k, text_val(o.text[k]), k == 0 ? nullptr : &h);
  }
  ok = ok && del(l, txn, DB_RECORDS, o.handle, nullptr);
  return finish(l, txn, ok);
}

bool lmdb_close(void* p, std::string* error) {
  LmdbDb* l = static_cast<LmdbDb*>(p);
  // mdb_env_close reports nothing; a sync failure would have failed the
  // commit it belonged to.
  (void)error;
  close_env(l);
  return true;
}

const char* lmdb_error(void* p) {
  return static_cast<LmdbDb*>(p)->error.c_str();
}

// 0 when key database d holds the entry of the key text `key` for the
// record whose handle is h; else LMDB's code (MDB_NOTFOUND when it is
// missing or points elsewhere).
int key_entry(LmdbDb* l, MDB_txn* txn, int d, const char* key, const MDB_val& h) {
  MDB_val k = text_val(key), v = h;
  if (d == DB_S00) {
    int got = mdb_get(txn, l->dbi[DB_S00], &k, &v);
    if (got == 0 && (v.mv_size != h.mv_size || memcmp(v.mv_data, h.mv_data, h.mv_size) != 0))
      got = MDB_NOTFOUND;
    return got;
  }
  MDB_cursor* kc;
  int got = mdb_cursor_open(txn, l->dbi[d], &kc);
  if (got == 0) {
    got = mdb_cursor_get(kc, &k, &v, MDB_GET_BOTH);
    mdb_cursor_close(kc);
  }
  return got;
}

}  // namespace

const Backend lmdb_backend = {"LMDB",       lmdb_open,   lmdb_add,   lmdb_find,  lmdb_scan,
                              lmdb_replace, lmdb_remove, lmdb_close, lmdb_error, kNumberFiles};
const Backend lmdb_s00_backend = {"LMDB-S00",   lmdb_s00_open, lmdb_add,   lmdb_find,  lmdb_scan,
                                  lmdb_replace, lmdb_remove,   lmdb_close, lmdb_error, kKeyedFiles};

bool lmdb_keys_consistent(const char* dir, long records, LmdbLayout layout, std::string* error) {
  LmdbDb* l = static_cast<LmdbDb*>(open_in(dir, records, kLayouts[layout], false, error));
  if (l == nullptr) return false;
  MDB_txn* txn = l->reader;
  int rc = mdb_txn_renew(txn);
  MDB_cursor* c = nullptr;
  if (rc == 0) rc = mdb_cursor_open(txn, l->dbi[DB_RECORDS], &c);
  MDB_val r, v;
  bool ok = rc == 0 || fail(l, "records", rc);
  size_t held = 0;
  for (rc = ok ? mdb_cursor_get(c, &r, &v, MDB_FIRST) : MDB_NOTFOUND; ok && rc == 0;
       rc = mdb_cursor_get(c, &r, &v, MDB_NEXT), held++) {
    const char* keys[kKeys];
    size_t used;
    if (!unpack_keys(l, r, v, keys, &used)) {
      l->error = "damaged record";
      ok = false;
    }
    // Each key's entry is looked up as the pair of key and handle.
    for (int k = l->firstKey; ok && k < kKeys; k++) {
      int got = key_entry(l, txn, DB_S00 + k, keys[k], r);
      if (got != 0) ok = fail(l, (std::string(kDbNames[DB_S00 + k]) + " " + keys[k]).c_str(), got);
    }
  }
  if (c != nullptr) mdb_cursor_close(c);
  if (ok && rc != MDB_NOTFOUND) ok = fail(l, "records", rc);
  for (int k = l->firstKey; ok && k < kKeys; k++) {
    MDB_stat st;
    rc = mdb_stat(txn, l->dbi[DB_S00 + k], &st);
    if (rc != 0) {
      ok = fail(l, kDbNames[DB_S00 + k], rc);
    } else if (st.ms_entries != held) {
      l->error = std::string(kDbNames[DB_S00 + k]) + " holds " + std::to_string(st.ms_entries) +
                 " entries for " + std::to_string(held) + " records";
      ok = false;
    }
  }
  if (!ok) *error = l->error;
  mdb_txn_reset(txn);
  close_env(l);
  return ok;
}
