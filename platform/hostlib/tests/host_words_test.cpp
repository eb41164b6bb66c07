// The host's command-line words: what the host builds is what a task reads,
// and the reading of numbers.
#include "platform/hostlib/host_words.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// argv for words: word 0 "prog", then the words.
struct Argv {
  // Owns the characters that argv points to, so an Argv has to outlive the use of its pointers.
  std::vector<std::string> words;
  std::vector<char*> argv;
  explicit Argv(std::vector<std::string> w) : words(std::move(w)) {
    // The program word goes in before the pointers are taken, because inserting at the front moves
    // the strings.
    words.insert(words.begin(), "prog");
    for (std::string& s : words) argv.push_back(s.data());
  }
  int argc() const { return static_cast<int>(argv.size()); }
};

TEST(HostWords, WhatTheHostBuildsIsWhatATaskReads) {
  HostWords out;
  // Lower case on purpose: the marker has to come back exactly as given, since neither building
  // nor reading changes its case.
  out.marker = "tv";
  out.param2 = 3;
  out.taskList = 2;
  out.unattended = 1;
  out.session = "night";
  out.pid = 9;
  out.taskId = 14;
  out.hostWindow = 300;
  out.audit = 1;
  Argv task(host_words_make(out));
  // Ten words from host_words_make plus "prog" make 11.
  ASSERT_EQ(task.argc(), HOST_WORDS_TASK);
  EXPECT_EQ(task.words[HOST_WORD_TASK_ID], "14");
  HostWords in;
  EXPECT_EQ(host_words_read(task.argc(), task.argv.data(), &in), HOST_WORDS_TASK);
  EXPECT_EQ(in.marker, "tv");
  EXPECT_EQ(in.param2, 3);
  EXPECT_EQ(in.taskList, 2);
  EXPECT_EQ(in.unattended, 1);
  EXPECT_EQ(in.session, "night");
  EXPECT_EQ(in.pid, 9);
  EXPECT_EQ(in.taskId, 14);
  EXPECT_EQ(in.hostWindow, 300);
  EXPECT_EQ(in.audit, 1);
  EXPECT_FALSE(in.update);

  // The update's line: words 11 and 12 as 0, word 13, the kit directory last.
  out.update = true;
  // Too large for 16 bits, where it would come back as 4464, so this shows that word 13 is read in
  // 32 bits.
  out.partnerRecord = 70000;
  out.kitDir = "A:\\KIT";
  Argv update(host_words_make(out));
  ASSERT_EQ(update.argc(), HOST_WORDS_UPDATE);
  EXPECT_EQ(update.words[HOST_WORD_UPDATE_11], "0");
  EXPECT_EQ(update.words[HOST_WORD_UPDATE_12], "0");
  HostWords u;
  host_words_read(update.argc(), update.argv.data(), &u);
  EXPECT_TRUE(u.update);
  EXPECT_EQ(u.partnerRecord, 70000);
  EXPECT_EQ(u.kitDir, "A:\\KIT");
  EXPECT_EQ(u.taskId, 14);
}

TEST(HostWords, ShortLinesKeepTheDefaultsOfTheMissingWords) {
  Argv a({"TV", "1", "2"});
  HostWords w;
  // A value other than the default, to tell a field left alone from one reset to 0. The line has
  // only words 0 to 3, so word 8 is absent.
  w.taskId = 5;
  EXPECT_EQ(host_words_read(a.argc(), a.argv.data(), &w), 4);
  EXPECT_EQ(w.taskList, 2);
  EXPECT_EQ(w.taskId, 5);
  EXPECT_FALSE(w.update);
  // The last word is the kit directory, whatever the line's length.
  EXPECT_EQ(w.kitDir, "2");
  HostWords none;
  // The early return covers a null argv and leaves the structure as it was.
  EXPECT_EQ(host_words_read(0, nullptr, &none), 0);
  EXPECT_EQ(none.kitDir, "");
}

TEST(HostWords, DecimalConversionWrapsInItsWidth) {
  struct Case {
    const char* word;
    int16_t v16;
    int32_t v32;
  };
  // Each word is read in both widths. "40000" is 40000 - 65536 = -25536 in 16 bits; "2147483647"
  // leaves 65535 there, which is -1; "4294967297" is one more than 2 to the 32nd and gives 1 in
  // both.
  const Case cases[] = {
      {"12", 12, 12},
      {"  12", 12, 12},
      {"\t3", 3, 3},
      {"-5", -5, -5},
      {"+7", 7, 7},
      {"12abc", 12, 12},
      {"1 2", 1, 1},
      {"abc", 0, 0},
      {"", 0, 0},
      {"-", 0, 0},
      {"0x10", 0, 0},
      {"32767", 32767, 32767},
      {"40000", -25536, 40000},
      {"65537", 1, 65537},
      {"-32768", -32768, -32768},
      {"2147483647", -1, 2147483647},
      {"2147483648", 0, INT32_MIN},
      {"4294967297", 1, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(host_word_int16(c.word), c.v16) << c.word;
    EXPECT_EQ(host_word_int32(c.word), c.v32) << c.word;
  }
  // A null word has to give the same 0 as a word without digits.
  EXPECT_EQ(host_word_int16(nullptr), 0);
  EXPECT_EQ(host_word_int32(nullptr), 0);
}

}  // namespace
