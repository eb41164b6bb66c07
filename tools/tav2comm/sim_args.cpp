// Parsing of the engine's start arguments (see sim_args.h).
#include "sim_args.h"

#include <strings.h>

#include <cstdlib>
#include <sstream>
#include <vector>

bool sim_parse_start_args(const std::string& text, SimStartArgs* out, std::string* error) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  size_t first = 0;
  if (!words.empty()) {
    std::string name = words[0].substr(words[0].find_last_of("\\/:") + 1);
    if (strcasecmp(name.c_str(), "tav2comm") == 0 || strcasecmp(name.c_str(), "tav2comm.exe") == 0)
      first = 1;
  }
  SimStartArgs a;
  if (words.size() > first && strcasecmp(words.back().c_str(), "call") == 0) {
    a.call = true;
    words.pop_back();
  }
  if (words.size() <= first) {
    if (error) *error = "no task window in the start arguments \"" + text + "\"";
    return false;
  }
  char* end = nullptr;
  long w = std::strtol(words[first].c_str(), &end, 10);
  if (*end != '\0' || w < 1 || w > 65535) {
    if (error) *error = "bad task window \"" + words[first] + "\"";
    return false;
  }
  a.task_window = uint16_t(w);
  // The engine parameter text is itself several words (the line, then the
  // interrupt level and base address again), so the level and the address
  // are the last two words and everything between the window and them is the
  // parameter text. Fewer than three words fill the fields in order.
  size_t begin = first + 1, n = words.size() - begin;
  if (n >= 3) {
    for (size_t i = begin; i < words.size() - 2; i++) {
      if (!a.engine_params.empty()) a.engine_params += ' ';
      a.engine_params += words[i];
    }
    a.int_level = words[words.size() - 2];
    a.base_addr = words[words.size() - 1];
  } else {
    std::string* texts[] = {&a.engine_params, &a.int_level};
    for (size_t i = 0; i < n; i++) *texts[i] = words[begin + i];
  }
  *out = a;
  return true;
}
