// The in-process test host: answers from a TestHost, every call recorded.
#include "platform/hostlib/test_host.h"

#include <cstdio>

namespace {

// self must be the TestHost installed together with test_host_library; the cast cannot check that,
// and a null pointer would be dereferenced.
TestHost& host_of(void* self) {
  return *static_cast<TestHost*>(self);
}

// Stores the call with result 0 and returns a reference to it, so the operation can fill in its
// answer afterwards. The reference points into calls and is good only until the next push_back, so
// result is set at once.
TestHostCall& record(TestHost& h, int op, std::vector<int32_t> numbers,
                     std::vector<std::string> texts) {
  h.calls.push_back(TestHostCall{op, std::move(numbers), std::move(texts), 0});
  return h.calls.back();
}

int16_t query_path(void* self, const int16_t s[6], char* buffer, int size) {
  TestHost& h = host_of(self);
  // Selectors 1, -1, 7, 0, 1, 0 become the key "1,-1,7,0,1,0", with no spaces. Six int16_t values
  // take at most 6 characters each, so 36 plus 5 commas and the final zero fit in 64.
  char key[64];
  snprintf(key, sizeof key, "%d,%d,%d,%d,%d,%d", s[0], s[1], s[2], s[3], s[4], s[5]);
  auto it = h.paths.find(key);
  const std::string& path = it != h.paths.end() ? it->second : h.defaultPath;
  host_copy_text(buffer, size, path.c_str());
  // Recorded after the copy, so the call shows the text as cut to the caller's size, while the
  // result depends on the full path.
  TestHostCall& c = record(h, HOST_OP_QUERY_PATH, {s[0], s[1], s[2], s[3], s[4], s[5]}, {buffer});
  c.result = path.empty() ? 0 : 1;
  return static_cast<int16_t>(c.result);
}

void file_notice(void* self, const char* path, int16_t mode) {
  record(host_of(self), HOST_OP_FILE_NOTICE, {mode}, {path});
}

int16_t get_node_key(void* self, int16_t taskId, char* buffer, int size) {
  TestHost& h = host_of(self);
  host_copy_text(buffer, size, h.nodeKey.c_str());
  TestHostCall& c = record(h, HOST_OP_GET_NODE_KEY, {taskId}, {buffer});
  c.result = h.nodeKey.empty() ? 0 : 1;
  return static_cast<int16_t>(c.result);
}

void message_notice(void* self, int16_t taskId, int16_t kind, int16_t number) {
  record(host_of(self), HOST_OP_MESSAGE_NOTICE, {taskId, kind, number}, {});
}

int32_t query_value(void* self, int16_t a, int16_t index, int16_t c, int16_t d) {
  TestHost& h = host_of(self);
  // Only index picks the answer; a, c and d are just recorded. find leaves the map as it is, where
  // [] would add an entry for an unknown index.
  auto it = h.values.find(index);
  TestHostCall& call = record(h, HOST_OP_QUERY_VALUE, {a, index, c, d}, {});
  call.result = it != h.values.end() ? it->second : 0;
  return call.result;
}

int16_t get_root_dir(void* self, char* buffer, int size) {
  TestHost& h = host_of(self);
  host_copy_text(buffer, size, h.rootDir.c_str());
  TestHostCall& c = record(h, HOST_OP_GET_ROOT_DIR, {}, {buffer});
  c.result = 1;
  return 1;
}

int16_t show_message(void* self, int16_t number, int16_t kind, int16_t location, const char* text1,
                     const char* text2, int16_t style, const char* title,
                     const HostContextBlock& ctx, int16_t lastStatus, int16_t locationCode) {
  TestHost& h = host_of(self);
  int16_t answer = 1;
  // A negative style leaves the queue untouched: with answers {4, 2}, styles 5, -1 and 0 get 4, 1
  // and 2.
  if (style >= 0 && !h.answers.empty()) {
    answer = h.answers.front();
    h.answers.pop_front();
  }
  TestHostMessage m = host_message_copy(number, kind, location, text1, text2, style, title, ctx,
                                        lastStatus, locationCode);
  m.answer = answer;
  h.messages.push_back(std::move(m));
  // The numbers stand in the order in which the wire library sends them, so a direct call and one
  // over the channel leave the same record.
  TestHostCall& c = record(h, HOST_OP_SHOW_MESSAGE,
                           {number, kind, location, style, ctx.unattended, ctx.auditOn,
                            ctx.hostParam2, ctx.taskListNumber, ctx.hostParam6, ctx.pidNumber,
                            ctx.taskId, ctx.hostWindow, lastStatus, locationCode},
                           {text1, text2, title, ctx.programName, ctx.sessionText});
  c.result = answer;
  return answer;
}

int16_t get_product_name(void* self, char* name, int nameSize, char* second, int secondSize) {
  TestHost& h = host_of(self);
  host_copy_text(name, nameSize, h.productName.c_str());
  host_copy_text(second, secondSize, h.productSecond.c_str());
  // With secondSize 0 there is no room even for a terminator, so second is not read and an empty
  // text is recorded.
  TestHostCall& c =
      record(h, HOST_OP_GET_PRODUCT_NAME, {nameSize, secondSize}, {name, secondSize ? second : ""});
  c.result = 1;
  return 1;
}

int16_t get_key_prefix(void* self, char* buffer, int size) {
  TestHost& h = host_of(self);
  host_copy_text(buffer, size, h.keyPrefix.c_str());
  TestHostCall& c = record(h, HOST_OP_GET_KEY_PREFIX, {size}, {buffer});
  c.result = 1;
  return 1;
}

void task_facts(void* self, int16_t taskId, const char* facts) {
  TestHost& h = host_of(self);
  // Texts are joined with nothing between them; fact finds the first line of the next text only if
  // this one ends in a newline.
  h.facts += facts;
  record(h, HOST_OP_TASK_FACTS, {taskId}, {facts});
}

}  // namespace

const HostLibrary test_host_library = {query_path,     file_notice,  get_node_key, message_notice,
                                       query_value,    get_root_dir, show_message, get_product_name,
                                       get_key_prefix, task_facts};

int TestHost::count(int op) const {
  int n = 0;
  for (const TestHostCall& c : calls) n += c.op == op;
  return n;
}

// Searches backwards from the newest call. The pointer leads into calls, so a further recorded
// call or clear_record can leave it dangling.
const TestHostCall* TestHost::last(int op) const {
  for (auto it = calls.rbegin(); it != calls.rend(); ++it)
    if (it->op == op) return &*it;
  return nullptr;
}

std::vector<int> TestHost::message_numbers() const {
  std::vector<int> v;
  for (const TestHostMessage& m : messages) v.push_back(m.number);
  return v;
}

// Only the record goes: the configured answers stay, and box answers already taken are not put
// back.
void TestHost::clear_record() {
  calls.clear();
  messages.clear();
  facts.clear();
}

std::string TestHost::fact(const std::string& name) const {
  std::string all;
  size_t pos = 0;
  while (pos < facts.size()) {
    size_t nl = facts.find('\n', pos);
    // A last line without a newline is taken to the end of the text, as npos is then passed on as
    // the length.
    std::string line = facts.substr(pos, nl == std::string::npos ? nl : nl - pos);
    pos = nl == std::string::npos ? facts.size() : nl + 1;
    // The "=" is part of the comparison, so the name "sent" does not match a line "sender=x".
    if (line.compare(0, name.size() + 1, name + "=") == 0)
      all += (all.empty() ? "" : "\n") + line.substr(name.size() + 1);
  }
  return all;
}
