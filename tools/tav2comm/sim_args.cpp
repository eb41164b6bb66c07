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
  std::string* texts[] = {&a.engine_params, &a.int_level, &a.base_addr};
  size_t n = words.size() - first - 1;
  if (n > 3) {
    if (error) *error = "too many start arguments in \"" + text + "\"";
    return false;
  }
  for (size_t i = 0; i < n; i++) *texts[i] = words[first + 1 + i];
  *out = a;
  return true;
}
