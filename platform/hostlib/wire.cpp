// The host library's calls as channel calls: both ends.
#include "platform/hostlib/wire.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Numbers travel as 32 bits but the operations take 16, so only the low half is kept: 70000
// arrives as 4464. The index is not checked; shape has to pass first.
int16_t i16(const ChanArgs& a, size_t i) {
  return static_cast<int16_t>(a.ints[i]);
}

// A text argument as the host keeps it: cut at HOST_TEXT_SIZE - 1 bytes and at
// a zero byte, as it would be in a caller's buffer.
std::string text_arg(const ChanArgs& a, size_t i) {
  // The length is cut before the zero byte is looked for, so the result is at most HOST_TEXT_SIZE
  // - 1 bytes and has no embedded zero.
  std::string t = a.texts[i].substr(0, HOST_TEXT_SIZE - 1);
  size_t z = t.find('\0');
  if (z != std::string::npos) t.resize(z);
  return t;
}

// Demands the exact counts, since the cases below index ints and texts without further checks.
bool shape(const ChanArgs& a, size_t ints, size_t texts) {
  return a.ints.size() == ints && a.texts.size() == texts;
}

// A buffer size the host may be asked to fill.
bool size_ok(int32_t n, int32_t lo) {
  // The upper bound is the size of the local buffers a and b in host_wire_serve; a larger n would
  // let the library write past them.
  return n >= lo && n <= HOST_TEXT_SIZE;
}

// Finds the operation by comparing names, so both ends depend on host_op_name alone. It gives 0
// for a null or unknown name, which works as long as 0 is no case in the caller's switch. The loop
// ends at HOST_OP_TASK_FACTS, so an operation numbered above that would not be found.
int op_of(const char* name) {
  for (int op = 0; op <= HOST_OP_TASK_FACTS; op++) {
    const char* n = host_op_name(op);
    if (n && name && !strcmp(n, name)) return op;
  }
  return 0;
}

}  // namespace

bool host_wire_serve(const HostLibrary& lib, void* self, const char* name, const ChanArgs& args,
                     ChanReply* reply) {
  *reply = ChanReply();
  char a[HOST_TEXT_SIZE];
  char b[HOST_TEXT_SIZE];
  // Both start empty, so a library function that writes nothing still yields an empty text in the
  // reply.
  a[0] = b[0] = 0;
  switch (op_of(name)) {
    case HOST_OP_QUERY_PATH: {
      if (!shape(args, 6, 0)) return false;
      int16_t s[6];
      for (size_t i = 0; i < 6; i++) s[i] = i16(args, i);
      // The caller's buffer size is not sent for this operation, nor for the node key and root
      // directory. The host fills up to a fixed size, which must not exceed HOST_TEXT_SIZE, and
      // the task's side cuts the text again to its own buffer.
      reply->value = lib.query_path(self, s, a, HOST_PATH_SIZE);
      reply->texts = {a};
      return true;
    }
    case HOST_OP_FILE_NOTICE:
      if (!shape(args, 1, 1)) return false;
      lib.file_notice(self, text_arg(args, 0).c_str(), i16(args, 0));
      return true;
    case HOST_OP_GET_NODE_KEY:
      if (!shape(args, 1, 0)) return false;
      reply->value = lib.get_node_key(self, i16(args, 0), a, HOST_NODE_KEY_SIZE);
      reply->texts = {a};
      return true;
    case HOST_OP_MESSAGE_NOTICE:
      if (!shape(args, 3, 0)) return false;
      lib.message_notice(self, i16(args, 0), i16(args, 1), i16(args, 2));
      return true;
    case HOST_OP_QUERY_VALUE:
      if (!shape(args, 4, 0)) return false;
      reply->value = lib.query_value(self, i16(args, 0), i16(args, 1), i16(args, 2), i16(args, 3));
      return true;
    case HOST_OP_GET_ROOT_DIR:
      if (!shape(args, 0, 0)) return false;
      reply->value = lib.get_root_dir(self, a, HOST_PATH_SIZE);
      reply->texts = {a};
      return true;
    case HOST_OP_SHOW_MESSAGE: {
      // ints: number, kind, location, style, the eight context values,
      // lastStatus, locationCode; texts: text1, text2, title, programName,
      // sessionText.
      if (!shape(args, 14, 5)) return false;
      // Index 3 is the style, so the context starts at 4 and ends at 11, with lastStatus and
      // locationCode behind it. The order has to match show_message on the task's side.
      HostContextBlock c;
      c.unattended = i16(args, 4);
      c.auditOn = i16(args, 5);
      c.hostParam2 = i16(args, 6);
      c.taskListNumber = i16(args, 7);
      c.hostParam6 = i16(args, 8);
      c.pidNumber = i16(args, 9);
      c.taskId = i16(args, 10);
      c.hostWindow = i16(args, 11);
      // These strings are named locals because c and the call below hold plain pointers into them;
      // they have to live until show_message returns.
      std::string t1 = text_arg(args, 0), t2 = text_arg(args, 1), title = text_arg(args, 2);
      std::string program = text_arg(args, 3), session = text_arg(args, 4);
      c.programName = program.c_str();
      c.sessionText = session.c_str();
      reply->value =
          lib.show_message(self, i16(args, 0), i16(args, 1), i16(args, 2), t1.c_str(), t2.c_str(),
                           i16(args, 3), title.c_str(), c, i16(args, 12), i16(args, 13));
      return true;
    }
    case HOST_OP_GET_PRODUCT_NAME:
      // The counts are tested first, as size_ok reads the arguments. The name needs at least one
      // byte, while the second text may have size 0 when the caller does not want it.
      if (!shape(args, 2, 0) || !size_ok(args.ints[0], 1) || !size_ok(args.ints[1], 0))
        return false;
      reply->value = lib.get_product_name(self, a, args.ints[0], b, args.ints[1]);
      reply->texts = {a, b};
      return true;
    case HOST_OP_GET_KEY_PREFIX:
      if (!shape(args, 1, 0) || !size_ok(args.ints[0], 1)) return false;
      reply->value = lib.get_key_prefix(self, a, args.ints[0]);
      reply->texts = {a};
      return true;
    case HOST_OP_TASK_FACTS:
      if (!shape(args, 1, 1)) return false;
      // This entry of a library may be null; the call then still counts as answered. The other
      // entries are called without a check.
      if (lib.task_facts) lib.task_facts(self, i16(args, 0), text_arg(args, 0).c_str());
      return true;
  }
  return false;
}

// ---- The task's side ----------------------------------------------------------

namespace {

// One request with its reply. Each operation below fills args, passes the object to send and then
// reads its result from reply.
struct Call {
  ChanArgs args;
  ChanReply reply;
  bool answered = false;
};

// Without a transport, or when it returns false, the reply is reset, so anything it had partly
// filled in is dropped. The operations can then read value and texts without asking whether the
// call succeeded: they get 0 and no texts.
bool send(void* self, int op, Call& c) {
  auto transport = reinterpret_cast<HostWireCall>(self);
  c.answered = transport && transport(host_op_name(op), c.args, &c.reply);
  if (!c.answered) c.reply = ChanReply();
  return c.answered;
}

// Reply text i into the caller's buffer; empty when there is none.
void take_text(const Call& c, size_t i, char* buffer, int size) {
  // The index check covers a failed call, whose reply has no texts, and a host that sent fewer
  // than expected.
  host_copy_text(buffer, size, i < c.reply.texts.size() ? c.reply.texts[i].c_str() : "");
}

int16_t query_path(void* self, const int16_t s[6], char* buffer, int size) {
  Call c;
  // Copies the six selectors in order; the host refuses the call for any other count.
  c.args.ints.assign(s, s + 6);
  send(self, HOST_OP_QUERY_PATH, c);
  take_text(c, 0, buffer, size);
  return static_cast<int16_t>(c.reply.value);
}

void file_notice(void* self, const char* path, int16_t mode) {
  Call c;
  c.args.ints = {mode};
  // The path becomes a std::string, so it must not be null.
  c.args.texts = {path};
  send(self, HOST_OP_FILE_NOTICE, c);
}

int16_t get_node_key(void* self, int16_t taskId, char* buffer, int size) {
  Call c;
  c.args.ints = {taskId};
  send(self, HOST_OP_GET_NODE_KEY, c);
  take_text(c, 0, buffer, size);
  return static_cast<int16_t>(c.reply.value);
}

void message_notice(void* self, int16_t taskId, int16_t kind, int16_t number) {
  Call c;
  c.args.ints = {taskId, kind, number};
  send(self, HOST_OP_MESSAGE_NOTICE, c);
}

int32_t query_value(void* self, int16_t a, int16_t index, int16_t v3, int16_t v4) {
  Call c;
  c.args.ints = {a, index, v3, v4};
  send(self, HOST_OP_QUERY_VALUE, c);
  return c.reply.value;
}

int16_t get_root_dir(void* self, char* buffer, int size) {
  Call c;
  // Takes no arguments, so args stays empty, and that is what the host's side checks for.
  send(self, HOST_OP_GET_ROOT_DIR, c);
  take_text(c, 0, buffer, size);
  return static_cast<int16_t>(c.reply.value);
}

int16_t show_message(void* self, int16_t number, int16_t kind, int16_t location, const char* text1,
                     const char* text2, int16_t style, const char* title,
                     const HostContextBlock& ctx, int16_t lastStatus, int16_t locationCode) {
  Call c;
  // The host reads these 14 numbers by position, so a new or moved one needs the same change in
  // host_wire_serve, including its count.
  c.args.ints = {number,      kind,           location,           style,          ctx.unattended,
                 ctx.auditOn, ctx.hostParam2, ctx.taskListNumber, ctx.hostParam6, ctx.pidNumber,
                 ctx.taskId,  ctx.hostWindow, lastStatus,         locationCode};
  c.args.texts = {text1, text2, title, ctx.programName, ctx.sessionText};
  if (send(self, HOST_OP_SHOW_MESSAGE, c)) return static_cast<int16_t>(c.reply.value);
  // No host to show it: the report must not be lost.
  fprintf(stderr, "%s: report %d (kind %d, location %d) with no host to show it: %s %s\n",
          ctx.programName, number, kind, location, text1, text2);
  // The same answer a report without a box gets from the test host, so the caller carries on as if
  // it had been acknowledged.
  return 1;
}

int16_t get_product_name(void* self, char* name, int nameSize, char* second, int secondSize) {
  Call c;
  // Both sizes are sent, so the host cuts the texts to fit. A size outside its limits makes it
  // refuse the call, and the buffers are then given empty texts.
  c.args.ints = {nameSize, secondSize};
  send(self, HOST_OP_GET_PRODUCT_NAME, c);
  take_text(c, 0, name, nameSize);
  take_text(c, 1, second, secondSize);
  return static_cast<int16_t>(c.reply.value);
}

int16_t get_key_prefix(void* self, char* buffer, int size) {
  Call c;
  c.args.ints = {size};
  send(self, HOST_OP_GET_KEY_PREFIX, c);
  take_text(c, 0, buffer, size);
  return static_cast<int16_t>(c.reply.value);
}

void task_facts(void* self, int16_t taskId, const char* facts) {
  Call c;
  c.args.ints = {taskId};
  // Goes as a single text, and the host keeps at most HOST_TEXT_SIZE - 1 bytes of it.
  c.args.texts = {facts};
  send(self, HOST_OP_TASK_FACTS, c);
}

}  // namespace

// The entries are matched by position with the members of HostLibrary. get_root_dir and
// get_key_prefix have the same signature, so the compiler would accept them swapped.
const HostLibrary host_wire_library = {query_path,     file_notice,  get_node_key, message_notice,
                                       query_value,    get_root_dir, show_message, get_product_name,
                                       get_key_prefix, task_facts};
