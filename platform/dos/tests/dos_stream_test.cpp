// Tests of the streams: text-mode translation both ways, binary mode, the
// open modes, positions, and injected faults on stream writes.
#include "dos_temp.h"

namespace {

using DosStream = DosTemp;

std::string read_all(const char* path, const char* mode) {
  DosFile* f = dos_fopen(path, mode);
  // EXPECT is used because ASSERT can only stand in a function returning void; the check below
  // then ends the read by hand.
  EXPECT_NE(f, nullptr) << path;
  if (f == nullptr) return "";
  std::string s;
  // ch is an int so that a byte 0xFF in the file stays distinct from EOF.
  for (int ch; (ch = dos_fgetc(f)) != EOF;) s += char(ch);
  EXPECT_TRUE(dos_feof(f));
  dos_fclose(f);
  return s;
}

TEST_F(DosStream, TextModeStoresCrLf) {
  // In text mode each LF gains a CR whatever stands before it, so "x\r\n" is stored with two CRs.
  // Binary mode stores the bytes as given.
  struct Case {
    const char* mode;
    const char* written;
    const char* stored;
  } cases[] = {
      {"w", "a\nb\n", "a\r\nb\r\n"},
      {"wt", "\n\n", "\r\n\r\n"},
      {"wb", "a\nb\r\n", "a\nb\r\n"},
      {"w", "x\r\n", "x\r\r\n"},
  };
  for (const auto& k : cases) {
    // Both "w" and "wb" empty the file, so no case sees the bytes of the one before.
    DosFile* f = dos_fopen("out.txt", k.mode);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(dos_fputs(k.written, f), 0);
    ASSERT_EQ(dos_fclose(f), 0);
    EXPECT_EQ(slurp(c + "/out.txt"), k.stored) << k.mode;
  }
}

TEST_F(DosStream, TextModeDropsCrBeforeLf) {
  // Only a CR directly before an LF is dropped: "a\rb\r\r\n" keeps its first CR and one of the
  // last two. A CR at the very end of the file has no LF to wait for and must still be delivered.
  struct Case {
    std::string stored;
    std::string text;
  } cases[] = {
      {"x\r\ny\r\n", "x\ny\n"},
      {"a\rb\r\r\n", "a\rb\r\n"},
      {"end\r", "end\r"},
      {"\n\r\n", "\n\n"},
      // a CR at the end of one read buffer, its LF at the start of the next
      {std::string(4095, 'a') + "\r\nz", std::string(4095, 'a') + "\nz"},
      {std::string(4095, 'a') + "\rz", std::string(4095, 'a') + "\rz"},
  };
  for (const auto& k : cases) {
    put("in.txt", k.stored);
    EXPECT_EQ(read_all("in.txt", "r"), k.text);
    EXPECT_EQ(read_all("IN.TXT", "rb"), k.stored);
  }
}

TEST_F(DosStream, LinesAndBlocks) {
  put("lines.txt", "first\r\nsecond line\r\nlast");
  DosFile* f = dos_fopen("lines.txt", "r");
  ASSERT_NE(f, nullptr);
  // Eight bytes hold seven characters and the terminating null, so "second line" is split after
  // "second ".
  char buf[8];
  ASSERT_NE(dos_fgets(buf, sizeof buf, f), nullptr);
  EXPECT_STREQ(buf, "first\n");
  ASSERT_NE(dos_fgets(buf, sizeof buf, f), nullptr);
  EXPECT_STREQ(buf, "second ");  // a long line comes in parts
  ASSERT_NE(dos_fgets(buf, sizeof buf, f), nullptr);
  EXPECT_STREQ(buf, "line\n");
  // The offset counts stored bytes: 7 for "first" with CR LF and 13 for the second line make 20,
  // though only 18 characters were returned.
  EXPECT_EQ(dos_ftell(f), 20);  // a byte offset in the file
  ASSERT_NE(dos_fgets(buf, sizeof buf, f), nullptr);
  EXPECT_STREQ(buf, "last");
  EXPECT_EQ(dos_fgets(buf, sizeof buf, f), nullptr);
  EXPECT_TRUE(dos_feof(f));
  // Offset 7 is the start of the second line, just past the first CR LF. Seeking also clears the
  // end-of-file state.
  ASSERT_EQ(dos_fseek(f, 7, DOS_SEEK_SET), 0);
  EXPECT_FALSE(dos_feof(f));
  char block[6] = {};
  EXPECT_EQ(dos_fread(block, 1, 6, f), 6u);
  EXPECT_EQ(std::string(block, 6), "second");
  EXPECT_EQ(dos_fwrite("x", 1, 1, f), 0u);  // opened for reading only
  EXPECT_EQ(dos_last_error(), DOS_EACCES);
  ASSERT_EQ(dos_fclose(f), 0);
}

TEST_F(DosStream, OpenModes) {
  put("log.txt", "old\r\n");
  DosFile* f = dos_fopen("LOG.TXT", "a");
  ASSERT_NE(f, nullptr);
  // The result counts the 8 characters of "entry 7\n" before translation, not the 9 bytes stored.
  EXPECT_EQ(dos_fprintf(f, "%s %d\n", "entry", 7), 8);
  ASSERT_EQ(dos_fclose(f), 0);
  EXPECT_EQ(slurp(c + "/log.txt"), "old\r\nentry 7\r\n");

  f = dos_fopen("log.txt", "a+");  // appends even after a seek
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(dos_fseek(f, 0, DOS_SEEK_SET), 0);
  EXPECT_EQ(dos_fgetc(f), 'o');
  EXPECT_EQ(dos_fputs("more", f), 0);
  ASSERT_EQ(dos_fclose(f), 0);
  EXPECT_EQ(slurp(c + "/log.txt"), "old\r\nentry 7\r\nmore");

  f = dos_fopen("log.txt", "r+");  // writes where it read
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(dos_fgetc(f), 'o');
  // The write follows the read with no seek between them, which C stdio would require, and lands
  // at offset 1: "old" becomes "oNd".
  EXPECT_EQ(dos_fputs("N", f), 0);
  ASSERT_EQ(dos_fclose(f), 0);
  EXPECT_EQ(slurp(c + "/log.txt"), "oNd\r\nentry 7\r\nmore");

  f = dos_fopen("log.txt", "w+");  // truncates
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(dos_fputs("new\n", f), 0);
  // The seek must leave the written text readable, so output still held in the stream has to
  // count.
  ASSERT_EQ(dos_fseek(f, 0, DOS_SEEK_SET), 0);
  char buf[16];
  ASSERT_NE(dos_fgets(buf, sizeof buf, f), nullptr);
  EXPECT_STREQ(buf, "new\n");
  ASSERT_EQ(dos_fclose(f), 0);

  f = dos_fopen("new\\fresh.txt", "a");
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(dos_last_error(), DOS_ENOPATH);
  EXPECT_EQ(dos_fopen("missing.txt", "r"), nullptr);
  EXPECT_EQ(dos_last_error(), DOS_ENOFILE);
  // log.txt exists, so these failures come from the mode string alone.
  for (const char* bad : {"", "x", "rw", "r++", "a+q"}) {
    EXPECT_EQ(dos_fopen("log.txt", bad), nullptr) << bad;
    EXPECT_EQ(dos_last_error(), DOS_EINVFUNC) << bad;
  }
}

TEST_F(DosStream, InjectedFaultsReachStreamWrites) {
  DosFile* f = dos_fopen("status.new", "a");
  ASSERT_NE(f, nullptr);
  DosFault fault;
  // One write passes and the later ones fail until the fault is replaced. The error must show in
  // the failing call itself, not first at dos_fclose.
  fault.after = 1;
  fault.error = DOS_EDISKFULL;
  dos_fault_set(fault);
  EXPECT_EQ(dos_fputs("one\n", f), 0);
  EXPECT_EQ(dos_fputs("two\n", f), EOF);
  EXPECT_EQ(dos_last_error(), DOS_EDISKFULL);
  EXPECT_EQ(dos_fprintf(f, "%d\n", 3), -1);
  EXPECT_EQ(dos_fwrite("four", 1, 4, f), 0u);

  // Starting from a fresh DosFault clears after and error from the first part; once limits the
  // short write to a single call.
  fault = DosFault{};
  fault.short_write = true;
  fault.once = true;
  dos_fault_set(fault);
  // "ab\ncd" is stored as 6 bytes. The cut falls between the CR and LF of the newline, so only 'a'
  // and 'b' count as written, yet the CR stays in the file.
  EXPECT_EQ(dos_fwrite("ab\ncd", 1, 5, f), 2u);  // 3 of the 6 stored bytes: "ab\r"
  EXPECT_EQ(dos_fputs("end\n", f), 0);
  ASSERT_EQ(dos_fclose(f), 0);
  // The three refused writes left nothing behind, not even for the close to flush later.
  EXPECT_EQ(slurp(c + "/status.new"), "one\r\nab\rend\r\n");
}

}  // namespace
