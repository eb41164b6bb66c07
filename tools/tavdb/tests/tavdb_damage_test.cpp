// tavdb on damaged record files: dump, verify, load and salvage on copies of
// one file of 400 system records, each damaged in one way, with the records
// that dump and salvage give back held against those written and each one
// left out or in doubt named; two records holding one unique key; a split
// with no page number left.
#include <cstdint>
#include <cstring>
#include <set>

#include "framework/system_record.h"
#include "tavdb_fixture.h"

namespace {

using namespace tavdb_test;

constexpr int kPage = 1024;

// ---- The file's bytes as the tests see them -------------------------------------------

int get16(const std::string& img, size_t at) {
  return static_cast<int16_t>(static_cast<uint8_t>(img[at]) |
                              (static_cast<uint8_t>(img[at + 1]) << 8));
}
void put16(std::string& img, size_t at, int v) {
  img[at] = static_cast<char>(v & 0xFF);
  img[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}
size_t page_at(int page) {
  return static_cast<size_t>(page + 1) * kPage;
}
int pages(const std::string& img) {
  return static_cast<int>(img.size() / kPage) - 1;
}

struct Entry {
  int index;
  int32_t recNo;
  uint8_t frag;
  size_t off;  // of its length byte, in the file
  size_t size;
};

// The entries of a page, read as a leaf's: from the first up to the zero
// byte that ends them.
std::vector<Entry> entries(const std::string& img, int page) {
  std::vector<Entry> v;
  size_t base = page_at(page);
  size_t off = base + 12;
  while (off < base + kPage && img[off] != 0) {
    size_t len = static_cast<uint8_t>(img[off]);
    size_t nul = img.find('\0', off + 1);
    Entry e;
    e.index = static_cast<uint8_t>(img[off + 1]);
    int32_t recNo;
    memcpy(&recNo, img.data() + nul + 1, 4);
    e.recNo = recNo;
    e.frag = static_cast<uint8_t>(img[nul + 5]);
    e.off = off;
    e.size = len + 1;
    v.push_back(e);
    off += len + 1;
  }
  return v;
}

// The leaves holding entries of an index, in page-number order.
std::vector<int> leaves_of(const std::string& img, int index) {
  std::vector<int> v;
  for (int p = 0; p < pages(img); ++p) {
    if (get16(img, page_at(p)) != 0) continue;
    for (const Entry& e : entries(img, p))
      if (e.index == index) {
        v.push_back(p);
        break;
      }
  }
  return v;
}

// The records with a fragment on the page at or behind file offset `from`.
std::set<int32_t> records_from(const std::string& img, int page, size_t from = 0) {
  std::set<int32_t> v;
  for (const Entry& e : entries(img, page))
    if (e.index == 19 && e.off + e.size > from) v.insert(e.recNo);
  return v;
}

// ---- Kinds of damage ------------------------------------------------------------------

// What a damage did: the records whose data it destroyed, and those it
// changed so that they still read (their checksum covers only the last
// bytes of a record), but disagree with their key entries.
struct Harm {
  std::set<int32_t> lost;
  std::set<int32_t> changed;
};
// Each damages the image and returns what it did.
using DamageFn = Harm (*)(std::string& img);

Harm no_damage(std::string&) {
  return {};
}

Harm record_bit(std::string& img) {
  // A byte of a record stored in one fragment, just before its terminator.
  for (const Entry& e : entries(img, leaves_of(img, 19)[5])) {
    if (e.index != 19 || e.frag != 0x80) continue;
    img[e.off + e.size - 4] ^= 0x01;
    return {{e.recNo}, {}};
  }
  ADD_FAILURE() << "no record of one fragment";
  return {};
}

Harm key_field_bit(std::string& img) {
  // A digit of a record's key field S00, far from the record's end.
  for (const Entry& e : entries(img, leaves_of(img, 19)[5])) {
    if (e.index != 19 || (e.frag & 0x7F) != 0) continue;
    size_t at = img.find("NODE", e.off);
    if (at >= e.off + e.size) continue;
    img[at + 8] ^= 0x01;
    return {{}, {e.recNo}};
  }
  ADD_FAILURE() << "no record with its key in its first fragment";
  return {};
}

Harm count_lowered(std::string& img) {
  size_t p = page_at(leaves_of(img, 19)[10]);
  put16(img, p + 2, get16(img, p + 2) - 2);
  return {};
}

Harm next_link_cut(std::string& img) {
  put16(img, page_at(leaves_of(img, 19)[10]) + 8, -1);
  return {};
}

Harm root_count(std::string& img) {
  put16(img, page_at(get16(img, 1)) + 2, 200);
  return {};
}

Harm records_leaf_zeroed(std::string& img) {
  int p = leaves_of(img, 19)[3];
  std::set<int32_t> lost = records_from(img, p);
  img.replace(page_at(p), kPage, kPage, '\0');
  return {lost, {}};
}

Harm key_leaf_zeroed(std::string& img) {
  img.replace(page_at(leaves_of(img, 1)[2]), kPage, kPage, '\0');
  return {};
}

Harm leaf_level(std::string& img) {
  put16(img, page_at(leaves_of(img, 19)[7]), 1);
  return {};
}

Harm cut_mid_page(std::string& img) {
  size_t cut = img.size() - 4 * kPage - 300;
  std::set<int32_t> lost;
  for (int p = 0; p < pages(img); ++p) {
    if (page_at(p) + kPage <= cut || get16(img, page_at(p)) != 0) continue;
    for (int32_t n : records_from(img, p, cut)) lost.insert(n);
  }
  img.resize(cut);
  return {lost, {}};
}

Harm header_mark(std::string& img) {
  img[9] = 'X';
  return {};
}

struct DamageCase {
  const char* what;
  DamageFn damage;
  int dump, verify, load, salvage;  // exit statuses
  bool seen;                        // dump tells that the file is damaged
};

const DamageCase kDamage[] = {
    {"a sound file", no_damage, 0, 0, 0, 0, false},
    {"a flipped bit at the end of a record", record_bit, 1, 1, 2, 1, true},
    {"a flipped bit in a record's key field", key_field_bit, 1, 1, 2, 1, true},
    {"a leaf's entry count lowered", count_lowered, 0, 1, 2, 0, true},
    // Every record is still reached by its number.
    {"a leaf's link to the next leaf cut", next_link_cut, 0, 1, 2, 0, false},
    {"the root's entry count damaged", root_count, 0, 1, 2, 0, true},
    {"a leaf of the records zeroed", records_leaf_zeroed, 1, 1, 2, 1, true},
    {"a leaf of index 1 zeroed", key_leaf_zeroed, 0, 1, 2, 0, true},
    {"a leaf's level damaged", leaf_level, 0, 1, 2, 0, true},
    {"the file cut in the middle of a page", cut_mid_page, 1, 1, 2, 1, true},
    {"a mark of the header damaged", header_mark, 1, 1, 2, 1, true},
};

// Record i of sample_nodes as dump shows it under record number recNo.
Json dumped(const Json& node, int recNo) {
  Json want;
  want["_recno"] = recNo;
  const Json empty = empty_system_record();
  for (auto& [k, v] : empty.items()) want[k] = v;
  for (auto& [k, v] : node.items()) want[k] = v;
  return want;
}

TEST_F(Tavdb, DamagedFilesAreDumpedAsFarAsTheyCanBeReadAndSalvaged) {
  const int n = 400;
  const std::vector<Json> nodes = sample_nodes(n);
  create("sound.tav");
  ASSERT_EQ(tavdb({"load", file("sound.tav")}, as_lines(nodes)).status, 0);
  const std::string sound = slurp(file("sound.tav"));
  ASSERT_GT(leaves_of(sound, 19).size(), 10u);
  ASSERT_GT(leaves_of(sound, 1).size(), 2u);

  for (const DamageCase& c : kDamage) {
    SCOPED_TRACE(c.what);
    std::string img = sound;
    const Harm harm = c.damage(img);
    const std::set<int32_t>& lost = harm.lost;
    for (const char* name : {"bad.tav", "load.tav", "new.tav"}) std::filesystem::remove(file(name));
    std::ofstream(file("bad.tav"), std::ios::binary) << img;
    std::ofstream(file("load.tav"), std::ios::binary) << img;
    std::vector<Json> kept;  // the records that can be read, in record-number order
    for (int i = 0; i < n; ++i)
      if (lost.count(i + 1) == 0) kept.push_back(dumped(nodes[i], i + 1));
    auto as_written = [&](size_t i) { return harm.changed.count(kept[i]["_recno"]) == 0; };

    // dump: every record that can be read; each one left out named with its
    // number and the engine's code.
    Result dump = tavdb({"dump", file("bad.tav")});
    EXPECT_EQ(dump.status, c.dump) << dump.err;
    std::vector<std::string> out = lines(dump.out);
    ASSERT_EQ(out.size(), kept.size()) << dump.err;
    for (size_t i = 0; i < out.size(); ++i) {
      if (as_written(i)) {
        EXPECT_EQ(Json::parse(out[i]), kept[i]) << i;
      }
    }
    size_t named = 0;
    for (const std::string& line : lines(dump.err))
      if (line.find(": record ") != std::string::npos) ++named;
    EXPECT_EQ(named, lost.size() + harm.changed.size()) << dump.err;
    for (int32_t recNo : harm.changed) {
      std::string want = "record " + std::to_string(recNo) + ": its field S00 holds ";
      EXPECT_NE(dump.err.find(want), std::string::npos) << want << "\n" << dump.err;
    }
    for (int32_t recNo : lost) {
      std::string want = "record " + std::to_string(recNo) + " ";
      size_t at = dump.err.find(want);
      ASSERT_NE(at, std::string::npos) << want << "\n" << dump.err;
      EXPECT_NE(dump.err.find("(code -", at), std::string::npos) << dump.err;
    }
    EXPECT_EQ(dump.err.find("the file is damaged") != std::string::npos, c.seen) << dump.err;

    Result verify = tavdb({"verify", file("bad.tav")});
    EXPECT_EQ(verify.status, c.verify) << verify.out;

    // load and put: a damaged file is left as it is, wherever the damage
    // lies, and the message names the salvage.
    for (const char* command : {"load", "put"}) {
      Result load = tavdb({command, file("load.tav")}, "{\"S00\":\"NEW\"}\n");
      EXPECT_EQ(load.status, c.load) << command << ": " << load.err;
      if (c.load == 2) {
        EXPECT_NE(load.err.find("tavdb salvage " + file("load.tav") + " NEWFILE"),
                  std::string::npos)
            << load.err;
        EXPECT_EQ(slurp(file("load.tav")), img) << command;
      }
    }

    // salvage: a new, sound file of the same records, numbered anew; the
    // damaged file is only read.
    Result salvage = tavdb({"salvage", file("bad.tav"), file("new.tav")});
    EXPECT_EQ(salvage.status, c.salvage) << salvage.out << salvage.err;
    EXPECT_NE(salvage.out.find(std::to_string(kept.size()) + " records saved"), std::string::npos)
        << salvage.out;
    for (int32_t recNo : lost)
      EXPECT_NE(salvage.out.find("record " + std::to_string(recNo) + " "), std::string::npos)
          << salvage.out;
    EXPECT_EQ(slurp(file("bad.tav")), img);
    EXPECT_FALSE(std::filesystem::exists(file("new.tav.tmp")));
    EXPECT_EQ(tavdb({"verify", file("new.tav")}).status, 0);
    Result copy = tavdb({"dump", file("new.tav")});
    EXPECT_EQ(copy.status, 0) << copy.err;
    std::vector<std::string> saved = lines(copy.out);
    ASSERT_EQ(saved.size(), kept.size());
    for (size_t i = 0; i < saved.size(); ++i) {
      Json want = kept[i];
      want["_recno"] = static_cast<int>(i + 1);
      if (as_written(i)) {
        EXPECT_EQ(Json::parse(saved[i]), want) << i;
      }
    }
    for (int32_t recNo : harm.changed)
      EXPECT_NE(salvage.out.find("record " + std::to_string(recNo) + ": its field"),
                std::string::npos)
          << salvage.out;
  }
}

// Updates a packed record's data checksum after its bytes were changed, as
// a writer that stores wrong values consistently would leave it.
void rechecksum(std::string& img, const Entry& e) {
  size_t nul = img.find('\0', e.off + 1);
  size_t rec = nul + 6;  // behind record number and fragment byte
  size_t end = e.off + e.size;
  uint16_t h = 0;
  for (size_t i = rec + 4; i < end; ++i)
    h = static_cast<uint16_t>((h + static_cast<int8_t>(img[i])) << 1);
  put16(img, rec + 2, h);
}

TEST_F(Tavdb, SalvageSavesOneOfTwoRecordsHoldingOneUniqueKey) {
  create("s.tav");
  ASSERT_EQ(tavdb({"load", file("s.tav")}, "{\"S00\":\"DUPA\"}\n{\"S00\":\"DUPB\"}\n").status, 0);
  std::string img = slurp(file("s.tav"));
  // Record 2's key field made "DUPA" too; its key entry stays "DUPB".
  bool changed = false;
  for (const Entry& e : entries(img, leaves_of(img, 19)[0])) {
    if (e.index != 19 || e.recNo != 2) continue;
    size_t at = img.find("DUPB", e.off);
    ASSERT_LT(at, e.off + e.size);
    img[at + 3] = 'A';
    rechecksum(img, e);
    changed = true;
  }
  ASSERT_TRUE(changed);
  std::ofstream(file("bad.tav"), std::ios::binary) << img;
  // Both records read; the changed one disagrees with its key entry.
  Result dump = tavdb({"dump", file("bad.tav")});
  EXPECT_EQ(dump.status, 1);
  EXPECT_EQ(lines(dump.out).size(), 2u);
  EXPECT_NE(dump.err.find("record 2: its field S00 holds \"DUPA\", its key 1 entry \"DUPB\""),
            std::string::npos)
      << dump.err;

  Result r = tavdb({"salvage", file("bad.tav"), file("new.tav")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("record 2 (S00 \"DUPA\") not saved (code -1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("1 records saved"), std::string::npos) << r.out;
  std::vector<std::string> saved = lines(tavdb({"dump", file("new.tav")}).out);
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(Json::parse(saved[0])["S00"], "DUPA");
  EXPECT_EQ(tavdb({"verify", file("new.tav")}).status, 0);
  // Beside NEWFILE the salvage left nothing of its own.
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.rfind("new.tav", 0) == 0) names.insert(name);
  }
  EXPECT_EQ(names, std::set<std::string>{"new.tav"});
}

// A system record with every text field full: about 1.6 KiB packed.
Json full_node(int i) {
  Json j;
  for (int f = 0; f < system_table.count; ++f) {
    const TableField& fd = system_table.fields[f];
    if (fd.type != 'S') continue;
    std::string text = std::to_string(i) + std::string(static_cast<size_t>(fd.length), 'x');
    j[fd.name] = text.substr(0, static_cast<size_t>(fd.length - 1));
  }
  return j;
}

TEST_F(Tavdb, ASplitWithoutAPageNumberLeftSaysSo) {
  create("s.tav");
  // Some 14,000 such records fill the 32767 pages a record file can hold:
  // the split that finds no page number left comes inside a batch.
  std::vector<Json> big;
  for (int i = 0; i < 20000; ++i) big.push_back(full_node(i));
  Result r = tavdb({"load", file("s.tav"), "--batch", "5000"}, as_lines(big));
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("file full (32767 pages, 32 MiB)"), std::string::npos) << r.err;
  // Every line before the one that did not fit is kept (the batch in
  // flight ends before it), and the message says so.
  Result dump = tavdb({"dump", file("s.tav")});
  size_t held = lines(dump.out).size();
  EXPECT_GT(held, 5000u);
  EXPECT_NE(held % 5000, 0u) << "the line that did not fit begins a batch";
  EXPECT_LT(held, big.size());
  EXPECT_NE(r.err.find("line " + std::to_string(held + 1) + ": writing failed"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("holds the records of lines 1 to " + std::to_string(held) + "\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(tavdb({"verify", file("s.tav")}).status, 0);
}

// How many lines of text contain what.
size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (const std::string& l : lines(text))
    if (l.find(what) != std::string::npos) ++n;
  return n;
}

TEST_F(Tavdb, LongListsShowTheFirstHundredAndCountTheRest) {
  // A file of 3000 records cut in the middle: some 1500 records left out.
  create("s.tav");
  ASSERT_EQ(tavdb({"load", file("s.tav")}, as_lines(sample_nodes(3000))).status, 0);
  std::string img = slurp(file("s.tav"));
  img.resize(img.size() / 2 + 300);
  std::ofstream(file("cut.tav"), std::ios::binary) << img;
  std::string bad;
  for (int i = 0; i < 250; ++i) bad += "{\"S00\":\n";

  struct Case {
    std::vector<std::string> words;
    std::string input;
    bool toStdout;        // the list goes to standard output
    std::string item;     // in every line of the list
    std::string andMore;  // the line that counts the rest, after "and N more"
  };
  const std::string cut = file("cut.tav");
  const Case cases[] = {
      {{"load", file("s.tav")}, bad, false, ": refused: ", "tavdb: and %ld more lines refused"},
      {{"put", file("s.tav")}, bad, false, ": refused: ", "tavdb: and %ld more lines refused"},
      {{"dump", cut},
       "",
       false,
       "tavdb: " + cut + ": record ",
       "tavdb: " + cut + ": and %ld more records left out or in doubt"},
      {{"salvage", cut, file("new.tav")},
       "",
       true,
       cut + ": record ",
       cut + ": and %ld more records left out or in doubt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words[0]);
    std::filesystem::remove(file("new.tav"));
    std::vector<std::string> all = c.words;
    all.push_back("--all");
    Result whole = tavdb(all, c.input);
    const std::string& wholeList = c.toStdout ? whole.out : whole.err;
    size_t total = count_of(wholeList, c.item);
    ASSERT_GT(total, 150u) << wholeList.substr(0, 2000);
    EXPECT_EQ(count_of(wholeList, " more "), 0u);

    std::filesystem::remove(file("new.tav"));
    Result r = tavdb(c.words, c.input);
    EXPECT_EQ(r.status, whole.status);
    const std::string& list = c.toStdout ? r.out : r.err;
    EXPECT_EQ(count_of(list, c.item), 100u);
    char more[512];
    snprintf(more, sizeof more, c.andMore.c_str(), static_cast<long>(total - 100));
    EXPECT_NE(list.find(std::string(more) + " (--all lists every one)\n"), std::string::npos)
        << more << "\n"
        << list.substr(list.size() > 3000 ? list.size() - 3000 : 0);
    // The list shown is the start of the whole one.
    std::vector<std::string> shown = lines(list), every = lines(wholeList);
    ASSERT_GE(every.size(), 100u);
    for (size_t i = 0; i < 100; ++i) EXPECT_EQ(shown[i], every[i]) << i;
  }
}

}  // namespace
