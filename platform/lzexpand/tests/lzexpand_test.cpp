// LZ expansion over DOS handles, on files made by the real compressor
// (tests/fixtures/make-fixtures.sh) and on damaged copies of them.
#include "platform/lzexpand/lzexpand.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>

#include "platform/dos/tests/dos_temp.h"

namespace {

std::string read_all(const std::string& linuxPath) {
  std::ifstream in(linuxPath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string fixture(const std::string& name) {
  return read_all(std::string(LZ_FIXTURES) + "/" + name);
}

struct LzExpand : DosTemp {
  // Copies source into target through the layer; result and target's text.
  int32_t copy(const char* source, const char* target, std::string* out) {
    int s = lz_open_file(source, LZ_OF_READ);
    if (s < 0) return s;
    int t = lz_open_file(target, LZ_OF_CREATE | LZ_OF_WRITE);
    if (t < 0) {
      lz_close(s);
      return t;
    }
    int32_t r = lz_copy(s, t);
    lz_close(s);
    lz_close(t);
    *out = read_all(c + "/OUT");
    return r;
  }
};

TEST_F(LzExpand, CompressedFilesExpandAndOthersCopyUnchanged) {
  struct Case {
    const char* name;      // fixture, put under C:\ as stored
    const char* expected;  // fixture holding the content the copy must give
    const char* expanded;  // lz_get_expanded_name of C:\<name>
  };
  const Case cases[] = {
      {"FOO.EX_", "FOO.EXE", "C:\\FOO.EXE"},         // stored last character
      {"FOO.EXE_", "FOO.EXE", "C:\\FOO.EXE"},        // none stored: the "_" goes
      {"LINES.TXT_", "LINES.TXT", "C:\\LINES.TXT"},  // past the window's wrap
      {"PLAIN.TX_", "PLAIN.TX_", "C:\\PLAIN.TX_"},   // named so, not compressed
      {"TINY.TX_", "TINY.TX_", "C:\\TINY.TX_"},      // shorter than a header
      {"EMPTY.TX_", "EMPTY.TX_", "C:\\EMPTY.TX_"},  {"FOO.EXE", "FOO.EXE", "C:\\FOO.EXE"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    put(k.name, fixture(k.name));
    std::string src = std::string("C:\\") + k.name, out;
    std::string want = fixture(k.expected);
    EXPECT_EQ(copy(src.c_str(), "C:\\OUT", &out), static_cast<int32_t>(want.size()));
    EXPECT_EQ(out, want);
    char name[80];
    EXPECT_EQ(lz_get_expanded_name(src.c_str(), name, sizeof name), 1);
    EXPECT_STREQ(name, k.expanded);
  }
  // The stored character follows a lower-case name.
  put("sub/foo.ex_", fixture("FOO.EX_"));
  char name[80];
  EXPECT_EQ(lz_get_expanded_name("C:\\SUB\\foo.ex_", name, sizeof name), 1);
  EXPECT_STREQ(name, "C:\\SUB\\foo.exe");
  EXPECT_EQ(lz_get_expanded_name("C:\\SUB\\foo.ex_", name, 14), LZERROR_BADVALUE);
  EXPECT_EQ(lz_get_expanded_name("C:\\NONE.EX_", name, sizeof name), LZERROR_BADINHANDLE);

  // From an open handle, which is left at its start for the copy.
  int h = lz_open_file("C:\\SUB\\foo.ex_", LZ_OF_READ);
  ASSERT_GE(h, 0);
  ASSERT_EQ(dos_seek(h, 5, DOS_SEEK_SET), 5);
  EXPECT_EQ(lz_get_expanded_name_of(h, "C:\\SUB\\foo.ex_", name, sizeof name), 1);
  EXPECT_STREQ(name, "C:\\SUB\\foo.exe");
  int t = lz_open_file("C:\\OUT", LZ_OF_CREATE | LZ_OF_WRITE);
  ASSERT_GE(t, 0);
  EXPECT_EQ(lz_copy(h, t), static_cast<int32_t>(fixture("FOO.EXE").size()));
  lz_close(h);
  lz_close(t);
  EXPECT_EQ(read_all(c + "/OUT"), fixture("FOO.EXE"));
}

TEST_F(LzExpand, DamagedCompressedFilesGiveANegativeCode) {
  const std::string good = fixture("LINES.TXT_");
  ASSERT_GT(good.size(), 100u);
  struct Case {
    const char* what;
    std::string bytes;
    int32_t code;
  };
  std::string otherAlg = good, hugeLength = good;
  otherAlg[8] = 'B';
  hugeLength[10] = hugeLength[11] = hugeLength[12] = '\xff';
  hugeLength[13] = '\x7f';
  const Case cases[] = {
      {"header cut short", good.substr(0, 11), LZERROR_READ},
      {"header only", good.substr(0, 14), LZERROR_READ},
      {"data cut in half", good.substr(0, good.size() / 2), LZERROR_READ},
      {"unknown algorithm", otherAlg, LZERROR_UNKNOWNALG},
      {"length beyond the data", hugeLength, LZERROR_READ},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    put("BAD.TX_", k.bytes);
    std::string out;
    EXPECT_EQ(copy("C:\\BAD.TX_", "C:\\OUT", &out), k.code);
    // Whatever was written stays within what the data can expand to.
    EXPECT_LE(out.size(), k.bytes.size() * 144);
  }
}

TEST_F(LzExpand, HandlesAndWritesThatFail) {
  put("FOO.EX_", fixture("FOO.EX_"));
  put("FOO.EXE", fixture("FOO.EXE"));
  EXPECT_EQ(lz_open_file("C:\\NONE", LZ_OF_READ), LZERROR_BADINHANDLE);
  EXPECT_EQ(lz_open_file("C:\\FOO.EXE", 0x40), LZERROR_BADVALUE);
  // A read-only target cannot be created over.
  put("RO.EXE", "old");
  ASSERT_EQ(chmod((c + "/RO.EXE").c_str(), 0444), 0);
  EXPECT_EQ(lz_open_file("C:\\RO.EXE", LZ_OF_CREATE | LZ_OF_WRITE), LZERROR_BADINHANDLE);
  EXPECT_EQ(lz_open_file("C:\\NODIR\\X.EXE", LZ_OF_CREATE | LZ_OF_WRITE), LZERROR_BADINHANDLE);

  int s = lz_open_file("C:\\FOO.EX_", LZ_OF_READ);
  ASSERT_GE(s, 0);
  int t = lz_open_file("C:\\OUT", LZ_OF_CREATE | LZ_OF_WRITE);
  ASSERT_GE(t, 0);
  EXPECT_EQ(lz_copy(s, 999), LZERROR_BADOUTHANDLE);
  EXPECT_EQ(lz_copy(999, t), LZERROR_BADINHANDLE);
  EXPECT_EQ(lz_copy(-1, t), LZERROR_BADINHANDLE);
  // A full disk while expanding, and while copying a plain file.
  for (const char* source : {"C:\\FOO.EX_", "C:\\FOO.EXE"}) {
    SCOPED_TRACE(source);
    int in = lz_open_file(source, LZ_OF_READ);
    ASSERT_GE(in, 0);
    dos_fault_set(DosFault{0, DOS_EDISKFULL, false, false});
    EXPECT_EQ(lz_copy(in, t), LZERROR_WRITE);
    dos_fault_clear();
    lz_close(in);
  }
  lz_close(s);
  lz_close(t);
  lz_close(-1);
}

}  // namespace
