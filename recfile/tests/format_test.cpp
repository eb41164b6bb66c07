// Tests of the stored layout: checksums, the order of entries, descriptor
// checks, and reading the worked example laid down byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fixture.h"
#include "recfile_internal.h"

namespace {

TEST(RecFormat, DescriptorChecksumOfWorkedExample) {
  FieldDesc t[] = {
      {'S', 'S', 'U', 20, 1, nullptr}, {'S', 'N', 'N', 20, 0, nullptr}, {'E', 0, 0, 0, 0, nullptr}};
  EXPECT_EQ(desc_checksum(t), 0x9AB8);
  // Length and buffer do not count; order and declarations do.
  t[0].length = 5;
  EXPECT_EQ(desc_checksum(t), 0x9AB8);
  t[1].keyKind = 'D';
  EXPECT_NE(desc_checksum(t), 0x9AB8);
}

TEST(RecFormat, DataChecksumTakesBytesAsSigned) {
  const uint8_t e9[] = {0xE9};
  EXPECT_EQ(data_checksum(e9, 1), static_cast<uint16_t>(-23 * 2));
  const uint8_t two[] = {0x01, 0xE9};  // ((0 + 1) << 1 - 23) << 1
  EXPECT_EQ(data_checksum(two, 2), static_cast<uint16_t>((2 - 23) * 2));
}

// The sums as the format states them, step by step over every byte and
// every descriptor, against the engine's, which takes only the steps that
// can still count.
TEST(RecFormat, ChecksumsOfLongInputAreThoseOfEveryStep) {
  auto step = [](uint16_t h, int v) { return static_cast<uint16_t>((h + v) << 1); };
  std::vector<uint8_t> data(300);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 151 + 7);
  for (int n : {0, 1, 14, 15, 16, 17, 40, 300}) {
    uint16_t h = 0;
    for (int i = 0; i < n; i++) h = step(h, static_cast<int8_t>(data[i]));
    EXPECT_EQ(data_checksum(data.data(), n), h) << n;
  }
  const char types[] = "SBDFHIL";
  for (int n : {1, 3, 4, 5, 75}) {
    std::vector<FieldDesc> t(static_cast<size_t>(n) + 1, FieldDesc{'E', 0, 0, 0, 0, nullptr});
    uint16_t h = 0;
    for (int i = 0; i < n; i++) {
      t[i] = {types[i % 7],
              i % 3 ? 'N' : types[(i + 1) % 7],
              i % 2 ? 'N' : 'D',
              8,
              static_cast<uint8_t>(i % 16),
              nullptr};
      for (int v : {static_cast<int>(t[i].type), static_cast<int>(t[i].keyType),
                    static_cast<int>(t[i].keyKind), static_cast<int>(t[i].keyNo)}) {
        h = step(h, static_cast<int8_t>(v));
      }
    }
    EXPECT_EQ(desc_checksum(t.data()), h) << n;
  }
}

TEST(RecFormat, EntryOrder) {
  // Entries laid out in a page, compared with search keys.
  struct Case {
    FxEntry entry;
    int index;
    const char* key;
    int32_t recNo;
    uint8_t frag;
    int want;
  } cases[] = {
      {fx_key(1, "ab", 5), 1, "ab", 5, 0, 0},
      {fx_key(1, "ab", 5), 1, "abc", 0, 0, -1},  // prefix sorts first
      {fx_key(1, "\xE9", 5), 1, "z", 5, 0, 1},   // unsigned bytes
      {fx_key(1, "ab", -1), 1, "ab", 0, 0, -1},  // signed record numbers
      {fx_key(1, "ab", 0), 1, "ab", 1, 0, -1},
      {fx_key(2, "", 0), 1, "zz", 9, 0, 1},       // index byte first
      {fx_key(1, "", 0), 1, "", 0, 0, 0},         // empty key text of an index
      {fx_key(1, "ab", 5), 1, "ab", 5, 2, 1},     // last fragment after fragment 2
      {fx_key(1, "ab", 5), 1, "ab", 5, 0x80, 0},  // fragment number 0: any fragment equal
  };
  for (const Case& c : cases) {
    Bytes b(PG_HDR_SIZE, 0);
    Bytes e = fx_entry_bytes(c.entry, false);
    b.insert(b.end(), e.begin(), e.end());
    EntryRef ref;
    ASSERT_TRUE(ent_parse(b.data(), PG_HDR_SIZE, static_cast<int>(b.size()), false, &ref));
    SearchKey s;
    ASSERT_TRUE(key_build(&s, c.index, c.key, c.recNo, c.frag));
    int got = ent_compare(ref, s);
    EXPECT_EQ((got > 0) - (got < 0), c.want) << c.entry.key << " vs " << c.key;
  }
}

TEST(RecFormat, KeyOf99CharactersAndNoMore) {
  SearchKey s;
  EXPECT_TRUE(key_build(&s, 1, std::string(99, 'k').c_str(), 0, 0));
  EXPECT_FALSE(key_build(&s, 1, std::string(100, 'k').c_str(), 0, 0));
}

TEST(RecFormat, DescriptorChecksFirstFailureInOrder) {
  char text[8] = "abc";
  struct Case {
    FieldDesc d;
    bool withLength;
    int16_t want;
  } cases[] = {
      {{'S', 'S', 'U', 8, 1, text}, true, REC_OK},
      {{'X', 'Q', 'Q', -1, 99, text}, true, REC_EDESCTYPE},
      {{'S', 'Q', 'Q', -1, 99, text}, true, REC_EDESCKEYTYPE},
      {{'S', 'E', 'Q', -1, 99, text}, true, REC_EDESCKEYKIND},
      {{'L', 'N', 'N', -1, 99, nullptr}, true, REC_EDESCLENGTH},
      {{'L', 'N', 'N', 10241, 0, nullptr}, true, REC_EDESCLENGTH},
      {{'L', 'N', 'N', -1, 0, nullptr}, false, REC_OK},  // reads skip the length check
      {{'S', 'N', 'N', 3, 0, text}, false, REC_EDESCTEXT},
      {{'S', 'N', 'N', 4, 16, text}, false, REC_EDESCKEYNO},
      {{'B', 'N', 'N', 10240, 15, nullptr}, true, REC_OK},
  };
  for (const Case& c : cases) {
    FieldDesc t[] = {c.d, {'E', 0, 0, 0, 0, nullptr}};
    EXPECT_EQ(desc_check(t, c.withLength), c.want) << c.d.type << c.d.keyType << c.d.keyKind;
  }
}

// The worked example exactly as another program stores it.
TEST(RecFormat, ReadsWorkedExampleBytes) {
  const Bytes packed = {0xB8, 0x9A, 0xEA, 0x6D, 0x00, 0x00, 0x00, 0x37, 0x20, 0x30, 0x00,
                        0x01, 0x00, 0x48, 0x65, 0x6C, 0x6C, 0x6F, 0x00, 0xFF, 0xFF};
  Bytes data19 = {0x1C, 0x13, 0x00, 0x01, 0x00, 0x00, 0x00, 0x80};
  data19.insert(data19.end(), packed.begin(), packed.end());
  const Bytes key1 = {0x0A, 0x01, 0x37, 0x20, 0x30, 0x00, 0x01, 0x00, 0x00, 0x00, 0x80};
  ASSERT_EQ(data19.size(), 29u);
  // The fixture lays the same bytes.
  std::vector<FxEntry> rec;
  fx_add_record(rec, 1, fx_pack(0x9AB8, 0, {{0, fx_text("7 0")}, {1, fx_text("Hello")}}));
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(fx_entry_bytes(rec[0], false), data19);
  EXPECT_EQ(fx_entry_bytes(fx_key(1, "7 0", 1), false), key1);

  FxDir dir;
  FxFile f;
  f.nextRecNo = 2;
  f.pages.push_back(FxPage{});
  Bytes img = fx_image(f);
  Bytes& pg = img;  // page 0 is block 1
  size_t off = PAGE_SIZE + PG_HDR_SIZE;
  memcpy(&pg[off], key1.data(), key1.size());
  memcpy(&pg[off + key1.size()], data19.data(), data19.size());
  put16(&pg[PAGE_SIZE + PG_COUNT], 2);
  put16(&pg[PAGE_SIZE + PG_FREE], PG_AREA - 40);
  fx_write("C:\\EX.TAV", img);

  RecFile rf;
  uint8_t work[200];
  ASSERT_EQ(rec_open(&rf, "C:\\EX.TAV", work, sizeof work), REC_OK);
  char k[20] = "", v[20] = "x";
  FieldDesc t[] = {
      {'S', 'S', 'U', 20, 1, k}, {'S', 'N', 'N', 20, 0, v}, {'E', 0, 0, 0, 0, nullptr}};
  EXPECT_EQ(rec_find(&rf, 1, "7 0", 'S', REC_FIND_EQ), REC_OK);
  EXPECT_EQ(rf.curRecord, 1);
  EXPECT_STREQ(rf.key, "7 0");
  EXPECT_EQ(rec_read(&rf, t), REC_OK);
  EXPECT_STREQ(k, "7 0");
  EXPECT_STREQ(v, "Hello");
  EXPECT_EQ(rf.totalLen, 21);
  EXPECT_EQ(rec_close(&rf), REC_OK);
}

}  // namespace
