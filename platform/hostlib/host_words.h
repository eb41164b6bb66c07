// The host's command line: which word of a task's command line carries what.
//
// The host (tavhost) builds the words with host_words_make; a task reads them
// with host_words_read (task_attach, and the update utility for its own
// words). Word 0 is the program; words 1 to 10 are every task's, and the
// update utility gets three more and its kit directory as the last word.
// Numbers are decimal text; the reading of a number follows host_word_int16
// and host_word_int32 below.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Positions of the words, word 0 being the program.
enum : int {
  HOST_WORD_MARKER = 1,           // HOST_MARKER (hostlib.h), compared without regard to case
  HOST_WORD_PARAM2 = 2,           // passed back to the host only
  HOST_WORD_TASK_LIST = 3,        // above 0 inside a task list
  HOST_WORD_UNATTENDED = 4,       // non-zero: unattended run
  HOST_WORD_SESSION = 5,          // text, not converted
  HOST_WORD_PARAM6 = 6,           // passed back to the host only
  HOST_WORD_PID = 7,              // process-id file number
  HOST_WORD_TASK_ID = 8,          // the task's identifier at the host
  HOST_WORD_HOST_WINDOW = 9,      // the host's window
  HOST_WORD_AUDIT = 10,           // non-zero: attended runs write the audit log too
  HOST_WORDS_TASK = 11,           // fewest words (word 0 included) a task accepts
  HOST_WORD_UPDATE_11 = 11,       // update only: given as 0, read by no task
  HOST_WORD_UPDATE_12 = 12,       // update only: given as 0, read by no task
  HOST_WORD_PARTNER_RECORD = 13,  // update only: record number of the trading partner's node
  HOST_WORDS_UPDATE = 15,         // words of the update's line: 13 numbered, the kit directory
};

// The words' values. Text members are copies; nothing points into argv.
struct HostWords {
  std::string marker;  // word 1
  int16_t param2 = 0;
  int16_t taskList = 0;
  int16_t unattended = 0;
  std::string session;
  int16_t param6 = 0;
  int16_t pid = 0;
  int16_t taskId = 0;
  int16_t hostWindow = 0;
  int16_t audit = 0;
  bool update = false;        // the update utility's line: words 11 to 13 and the kit directory
  int32_t partnerRecord = 0;  // word 13
  std::string kitDir;         // the last word
};

// Words 1 to 10 of w in order, followed for an update line by "0", "0",
// word 13 and the kit directory. Word 0 (the program) is not included.
std::vector<std::string> host_words_make(const HostWords& w);

// Reads argv[1] ... argv[argc - 1] into *w: the marker and words 2 to 10 as
// far as they are there, word 13 when there is one, and the last word (any
// line of two words or more) as the kit directory; update is set when word
// 13 is there. Absent words leave *w's defaults. Null entries of argv count
// as empty words. Returns the number of words, word 0 included.
int host_words_read(int argc, char** argv, HostWords* w);

// A word as a 16-bit number: leading blanks and tabs skipped, an optional
// sign, then digits up to the first other character; no digits give 0. The
// value wraps around in 16 bits as the digits accumulate. nullptr gives 0.
int16_t host_word_int16(const char* word);

// The same in 32 bits.
int32_t host_word_int32(const char* word);
