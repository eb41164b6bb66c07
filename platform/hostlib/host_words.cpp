// The host's command-line words: building them (the host) and reading them
// (the tasks).
#include "platform/hostlib/host_words.h"

#include <string>

namespace {

// Digits of word after blanks and a sign, accumulated with wrap-around in
// the unsigned type U.
template <typename U>
U word_value(const char* word) {
  if (word == nullptr) return 0;
  const char* p = word;
  while (*p == ' ' || *p == '\t') p++;
  bool negative = false;
  // The sign is stepped over once, so "-5" gives -5, while "--5" stops at the second sign and
  // gives 0.
  if (*p == '-' || *p == '+') negative = *p++ == '-';
  U v = 0;
  // The cast back to U after each digit does the wrapping. In 16 bits "65537" reaches 6553, then
  // 65537, which is kept as 1.
  for (; *p >= '0' && *p <= '9'; p++) v = static_cast<U>(v * 10u + static_cast<U>(*p - '0'));
  // Negation stays unsigned to avoid signed overflow: "-32768" gives 32768 here, which the
  // caller's cast turns into -32768.
  if (negative) v = static_cast<U>(U{0} - v);
  return v;
}

std::string word_at(int argc, char** argv, int n) {
  return n < argc && argv[n] != nullptr ? argv[n] : "";
}

}  // namespace

int16_t host_word_int16(const char* word) {
  return static_cast<int16_t>(word_value<uint16_t>(word));
}

int32_t host_word_int32(const char* word) {
  return static_cast<int32_t>(word_value<uint32_t>(word));
}

std::vector<std::string> host_words_make(const HostWords& w) {
  std::vector<std::string> v = {
      w.marker,
      std::to_string(w.param2),
      std::to_string(w.taskList),
      std::to_string(w.unattended),
      w.session,
      std::to_string(w.param6),
      std::to_string(w.pid),
      std::to_string(w.taskId),
      std::to_string(w.hostWindow),
      std::to_string(w.audit),
  };
  if (w.update) {
    // The two zeros hold positions 11 and 12, so that the partner record lands on word 13, where
    // host_words_read looks for it.
    v.push_back("0");
    v.push_back("0");
    v.push_back(std::to_string(w.partnerRecord));
    v.push_back(w.kitDir);
  }
  return v;
}

int host_words_read(int argc, char** argv, HostWords* w) {
  if (argv == nullptr || argc < 1) return 0;
  auto number = [&](int n, int16_t* to) {
    // A word beyond argc leaves the target alone, but a null entry within argc overwrites it with
    // 0.
    if (n < argc) *to = host_word_int16(argv[n]);
  };
  if (HOST_WORD_MARKER < argc) w->marker = word_at(argc, argv, HOST_WORD_MARKER);
  number(HOST_WORD_PARAM2, &w->param2);
  number(HOST_WORD_TASK_LIST, &w->taskList);
  number(HOST_WORD_UNATTENDED, &w->unattended);
  if (HOST_WORD_SESSION < argc) w->session = word_at(argc, argv, HOST_WORD_SESSION);
  number(HOST_WORD_PARAM6, &w->param6);
  number(HOST_WORD_PID, &w->pid);
  number(HOST_WORD_TASK_ID, &w->taskId);
  number(HOST_WORD_HOST_WINDOW, &w->hostWindow);
  number(HOST_WORD_AUDIT, &w->audit);
  if (HOST_WORD_PARTNER_RECORD < argc) {
    w->update = true;
    w->partnerRecord = host_word_int32(argv[HOST_WORD_PARTNER_RECORD]);
  }
  // This is the last word whatever it means: on a plain task line of 11 words, kitDir receives the
  // text of the audit word.
  if (argc >= 2) w->kitDir = word_at(argc, argv, argc - 1);
  return argc;
}
