// The kit's script update.inf: its sections read line by line, and the
// steps of [delete] and [unlink] and the search of [keychange].
//
// The file is read in text mode. A section opens at the first line that
// begins with its header (case ignored) and ends before the next line that
// begins with "[" or at the end of the file; a last line without a line
// feed does not count. Lines longer than a section's limit come in parts.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "framework/message.h"
#include "framework/sysdb.h"
#include "framework/task.h"
#include "update/update.h"

namespace {

// End of the delete phase: the merge follows.
void end_delete_phase() {
  UpdateRun& r = update_run;
  script_close(&r.script);
  r.phase = PHASE_MERGE;
  r.stepCount = 1;
}

void end_unlink_phase() {
  UpdateRun& r = update_run;
  script_close(&r.script);
  r.phase = r.displayState = PHASE_FINISHED;
}

// Reports a refused [unlink] name to the host's log, without a box; the
// line is passed over, so the kit ends installed only in part.
void report_refused_name(const std::string& name) {
  std::string text2 = "[unlink] name refused: " + name;
  show_message(365, MSG_WARNING, 9, "Update Module", text2.c_str(), -1);
  update_pass_over(update_run.installDir + SCRIPT_FILE + " [unlink] " + name, "not a plain name",
                   false);
}

}  // namespace

bool update_plain_name(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F || strchr("\\/:*?\"<>|", c) != nullptr) return false;
  return true;
}

int script_open_section(ScriptReader* r, const char* header, int headerLength, int lineSize) {
  script_close(r);
  std::string path = update_run.installDir + SCRIPT_FILE;
  int h = open_kit_file(path);
  r->file = h >= 0 ? dos_fdopen(h, "rt") : nullptr;
  if (r->file == nullptr) {
    if (h >= 0) dos_close(h);
    return SCRIPT_MISSING;
  }
  r->lineSize = lineSize;
  r->ended = false;
  std::string line;
  while (script_read_line(r, &line)) {
    if (line.size() >= static_cast<size_t>(headerLength) &&
        strncasecmp(line.c_str(), header, static_cast<size_t>(headerLength)) == 0)
      return SCRIPT_OPEN;
  }
  script_close(r);
  return SCRIPT_NO_SECTION;
}

bool script_read_line(ScriptReader* r, std::string* line) {
  line->clear();
  if (r->file == nullptr || r->lineSize < 2) return false;
  std::vector<char> buf(static_cast<size_t>(r->lineSize));
  if (dos_fgets(buf.data(), r->lineSize, r->file) == nullptr) {
    r->ended = true;
    return false;
  }
  line->assign(buf.data());
  r->ended = dos_feof(r->file) != 0;
  return true;
}

bool script_body_line(ScriptReader* r, std::string* line) {
  if (!script_read_line(r, line) || r->ended || (*line)[0] == '[') return false;
  if (line->size() > 1) line->pop_back();
  return true;
}

void script_close(ScriptReader* r) {
  if (r->file != nullptr) dos_fclose(r->file);
  r->file = nullptr;
  r->ended = false;
}

void delete_step() {
  UpdateRun& r = update_run;
  if (r.stepCount == 0) {
    int opened = script_open_section(&r.script, "[delete]", 8, SCRIPT_LINE_SIZE);
    if (opened != SCRIPT_OPEN) {
      // Without the file, or without the section, the merge follows at once;
      // only a missing file leaves stepCount 0.
      end_delete_phase();
      if (opened == SCRIPT_MISSING) r.stepCount = 0;
      return;
    }
  }
  std::string key;
  if (!script_body_line(&r.script, &key)) {
    end_delete_phase();
    return;
  }
  r.stepCount++;
  if (!delete_node(key)) end_delete_phase();
}

void unlink_step() {
  UpdateRun& r = update_run;
  if (r.stepCount == 0 &&
      script_open_section(&r.script, "[unlink]", 8, UNLINK_LINE_SIZE) != SCRIPT_OPEN) {
    end_unlink_phase();
    return;
  }
  std::string name;
  if (!script_body_line(&r.script, &name)) {
    end_unlink_phase();
    return;
  }
  r.stepCount++;
  // An empty line names nothing. A name must stand for a file directly in
  // the tasks directory: a drive, a directory or ".." would reach elsewhere.
  if (name == "\n") return;
  if (!update_plain_name(name)) {
    report_refused_name(name);
    return;
  }
  r.currentFile = r.tasksDir + name;
  dos_delete(r.currentFile.c_str());
}

int16_t find_key_change() {
  UpdateRun& r = update_run;
  r.keyChangeTried = true;
  ScriptReader script;
  int16_t result = 0;
  if (script_open_section(&script, "[keychange]", 11, SCRIPT_LINE_SIZE) == SCRIPT_OPEN) {
    std::string line;
    while (result == 0 && script_body_line(&script, &line)) {
      size_t at = line.find('@');
      if (at == std::string::npos) continue;
      std::string text = line.substr(0, at);
      long pos = strtol(line.c_str() + at + 1, nullptr, 10);
      size_t keyLength = strlen(system_record.S00);
      // Position 0 would change the key's first character; a negative one
      // would write before the key.
      if (pos <= 0 || static_cast<size_t>(pos) + text.size() > keyLength) continue;
      memcpy(system_record.S00 + pos, text.data(), text.size());
      if (node_installed(system_record.S00)) {
        r.keyChangeText = text;
        r.keyChangePos = static_cast<int16_t>(pos);
        result = 1;
      } else {
        memcpy(system_record.S00, r.savedKit.S00, sizeof system_record.S00);
      }
    }
    script_close(&script);
  }
  r.keyChangeFound = result == 1;
  return result;
}
