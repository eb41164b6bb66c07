// Reading every record a record file still holds: by record number through
// the engine, then page by page.
#include "recover.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "db_file.h"
#include "recfile/damage.h"
#include "record_json.h"

namespace {

// What the reading of the pages found.
struct Scan {
  // Record entries: fragment number to data, by record number; the number
  // of each record's last fragment, once seen.
  std::map<int32_t, std::map<int, std::vector<uint8_t>>> fragments;
  std::map<int32_t, int> lastFragment;
  // The lowest key entry (index, key characters) naming each record number.
  std::map<int32_t, std::pair<int, std::string>> keys;
  // The key characters of every key entry, by record number and index.
  std::map<std::pair<int32_t, int>, std::set<std::string>> keyEntries;
  std::set<int32_t> freeNumbers;
  long badPages = 0;  // missing, unreadable or damaged
};

void on_scan_item(void* context, const RecScanItem* item) {
  Scan& s = *static_cast<Scan*>(context);
  if (item->code != REC_OK) {
    ++s.badPages;
    return;
  }
  if (item->keyNo >= 1 && item->keyNo <= 15) {
    auto it = s.keys.find(item->recNo);
    std::pair<int, std::string> k(item->keyNo, item->key);
    if (it == s.keys.end() || k < it->second) s.keys[item->recNo] = k;
    s.keyEntries[{item->recNo, item->keyNo}].insert(item->key);
  } else if (item->keyNo == 18) {
    s.freeNumbers.insert(item->recNo);
  } else if (item->keyNo == 19) {
    int number = item->fragment & 0x7F;
    auto& frags = s.fragments[item->recNo];
    // A second copy of a fragment (a page a split left behind) is not taken.
    if (frags.count(number) == 0) frags[number].assign(item->data, item->data + item->dataLen);
    if ((item->fragment & 0x80) != 0 && s.lastFragment.count(item->recNo) == 0)
      s.lastFragment[item->recNo] = number;
  }
}

// The packed record that the fragments of recNo make up: 0 with it in *rec,
// or -12 when a fragment is missing.
int16_t join_fragments(const Scan& s, int32_t recNo, std::vector<uint8_t>* rec) {
  auto last = s.lastFragment.find(recNo);
  if (last == s.lastFragment.end()) return REC_EFRAGMENTS;
  const auto& frags = s.fragments.at(recNo);
  rec->clear();
  for (int i = 0; i <= last->second; ++i) {
    auto f = frags.find(i);
    if (f == frags.end()) return REC_EFRAGMENTS;
    rec->insert(rec->end(), f->second.begin(), f->second.end());
  }
  return REC_OK;
}

std::string code_text(int16_t code) {
  return "code " + std::to_string(code) + ": " +
         (code == REC_NOT_FOUND ? "not found" : rec_code_text(code));
}

// Every record number the header hands out could hold a record; a sound file
// holds no more records than its pages hold entries (150 a page), which
// bounds the reading of a header whose next record number is damaged.
int32_t numbers_to_read(const RecFile& f) {
  int32_t top = f.nextRecNo - 1;
  int32_t cap = static_cast<int32_t>(f.nextFreePage > 0 ? f.nextFreePage : 1) * 150;
  return top < cap ? top : cap;
}

// A record read whose text key field disagrees with the key entries that
// its index holds for it: one line naming both, or "". The record's
// checksum cannot tell, since it covers only the last bytes of a record
// well. An index that holds no entry for the record (a page of it lost) is
// no disagreement.
std::string key_doubt(const Scan& s, const RecordBuffer& r, int32_t recNo) {
  const RecordTable& t = *r.table;
  for (int i = 0; i < t.count; ++i) {
    const TableField& f = t.fields[i];
    if (f.keyType == 'N' || f.type != 'S') continue;
    auto entries = s.keyEntries.find({recNo, f.keyNo});
    if (entries == s.keyEntries.end()) continue;
    const char* p = r.record.data() + f.offset;
    std::string value(p, strnlen(p, std::min<size_t>(static_cast<size_t>(f.length), 99)));
    if (entries->second.count(value) != 0) continue;
    return "record " + std::to_string(recNo) + ": its field " + f.name + " holds " +
           Json(latin1_to_utf8(value)).dump() + ", its key " + std::to_string(f.keyNo) + " entry " +
           Json(latin1_to_utf8(*entries->second.begin())).dump() +
           ": the record or the index is damaged";
  }
  return "";
}

}  // namespace

bool recover_records(const std::string& file, const RecordTable& t, Recovery* out, std::string* why,
                     RecoverProgress progress, void* ctx) {
  *out = Recovery{};
  DbFile db;
  bool engine = db_open(file, t.workSize, &db, why);
  if (!engine) {
    // A damaged header or root page leaves the pages to be read.
    if (!db_damaged_at_open(db)) return false;
    out->unopened = "the file cannot be opened (" + code_text(db.code) +
                    "); its records were read from its pages, without the header";
  }
  // One state of the file for the pages and the records: no other
  // program's write comes in between.
  if (engine && rec_view_begin(&db.f) != REC_OK) {
    *why = file + ": cannot be read (" + code_text(db.f.status) + ")";
    return false;
  }
  if (engine) out->pending = db_pending_words(db, file);
  Scan s;
  if (rec_scan(db.path.c_str(), on_scan_item, &s) < 0) {
    *why = file + ": cannot be read";
    return false;
  }
  RecordBuffer r(t);
  std::map<int32_t, std::string> doubts;
  auto take = [&](int32_t n) {
    out->records[n] = record_to_json(r, n).dump();
    std::string doubt = key_doubt(s, r, n);
    if (!doubt.empty()) doubts[n] = doubt;
  };
  // Engine reads that failed: the engine's code by record number.
  std::map<int32_t, int16_t> codes;
  auto read_by_number = [&](int32_t n) {
    if (out->records.count(n) != 0 || codes.count(n) != 0) return;
    r.clear();
    db.f.curRecord = n;
    int16_t rr = rec_read(&db.f, r.desc.data());
    if (rr == REC_OK) {
      take(n);
    } else {
      codes[n] = rr;
    }
  };
  int32_t handedOut = 0;
  if (engine) {
    handedOut = numbers_to_read(db.f);
    for (int32_t n = 1; n <= handedOut; ++n) {
      if (progress != nullptr && n % 1024 == 0) progress(ctx, n, handedOut);
      read_by_number(n);
    }
  }
  // Numbers that only the pages name, read through the engine as well.
  if (engine) {
    for (const auto& [n, k] : s.keys) read_by_number(n);
    for (const auto& [n, f] : s.fragments) read_by_number(n);
  }
  if (engine) rec_view_end(&db.f);
  std::string closeWhy;
  if (!db_close(&db, &closeWhy)) {
    *why = file + ": " + closeWhy;
    return false;
  }

  size_t byEngine = out->records.size();
  // Records that only the pages give.
  std::map<int32_t, int16_t> scanCodes;
  std::vector<uint8_t> packed;
  for (const auto& [n, frags] : s.fragments) {
    if (out->records.count(n) != 0 || s.freeNumbers.count(n) != 0) continue;
    int16_t rr = join_fragments(s, n, &packed);
    if (rr == REC_OK) {
      r.clear();
      rr = rec_unpack(r.desc.data(), packed.data(), static_cast<int32_t>(packed.size()));
    }
    if (rr == REC_OK) {
      take(n);
    } else {
      scanCodes[n] = rr;
    }
  }
  long fromPages = static_cast<long>(out->records.size() - byEngine);

  // A record of another table is no damage.
  auto damage_code = [](int16_t c) { return c < REC_NOT_FOUND && c != REC_ETABLE; };
  for (const auto& [n, line] : doubts) out->doubtful.push_back(line);
  bool damage = !engine || s.badPages > 0 || fromPages > 0 || !doubts.empty();
  for (const auto& [n, c] : codes) damage = damage || damage_code(c);
  for (const auto& [n, c] : scanCodes) damage = damage || damage_code(c);

  // Everything that names a record which no reading gave.
  std::set<int32_t> named;
  for (const auto& [n, k] : s.keys) named.insert(n);
  for (const auto& [n, c] : scanCodes) named.insert(n);
  for (const auto& [n, c] : codes)
    if (c < REC_NOT_FOUND) named.insert(n);
  // In a damaged file a number handed out that is neither a record nor free
  // may have been a record on a page that is lost.
  std::set<int32_t> unaccounted;
  if (damage)
    for (int32_t n = 1; n <= handedOut; ++n)
      if (named.count(n) == 0) unaccounted.insert(n);

  auto left_out = [&](int32_t n) {
    return out->records.count(n) == 0 && s.freeNumbers.count(n) == 0;
  };
  auto code_of = [&](int32_t n) {
    auto c = codes.find(n);
    if (c != codes.end() && c->second < REC_NOT_FOUND) return c->second;
    auto sc = scanCodes.find(n);
    if (sc != scanCodes.end()) return sc->second;
    return REC_NOT_FOUND;
  };
  std::map<int32_t, std::string> lines;
  for (int32_t n : named) {
    if (!left_out(n)) continue;
    std::string line = "record " + std::to_string(n);
    auto k = s.keys.find(n);
    if (k != s.keys.end())
      line += " (key " + std::to_string(k->second.first) + " " +
              Json(latin1_to_utf8(k->second.second)).dump() + ")";
    lines[n] = line + " cannot be read (" + code_text(code_of(n)) + ")";
  }
  for (int32_t n : unaccounted) {
    if (!left_out(n)) continue;
    lines[n] = "record number " + std::to_string(n) +
               " was handed out, but neither its record nor its free entry can be read (" +
               code_text(code_of(n)) + ")";
  }
  for (const auto& [n, line] : lines) out->lost.push_back(line);

  if (damage) {
    out->note =
        "the file is damaged (tavdb verify lists the damage); pages missing, "
        "unreadable or damaged: " +
        std::to_string(s.badPages) +
        "; records read from their pages only, past the damage: " + std::to_string(fromPages);
  }
  return true;
}
