// The host_ calls: argument clean-up and dispatch to the backend in use.
#include "platform/hostlib/hostlib.h"

#include <cstring>

#include "platform/hostlib/channel.h"
#include "platform/hostlib/wire.h"
#include "platform/win/chan.h"

namespace {

// Null selects the channel backend, host_wire_library.
const HostLibrary* current = nullptr;
// Must hold the value channel_self gives, so that calls made before any host_use reach the default
// backend with its own self pointer.
void* current_self = reinterpret_cast<void*>(&host_channel_call);  // the default backend

// Chosen anew on each call, so a host_use takes effect from the next host_ call on.
const HostLibrary& lib() {
  return current ? *current : host_wire_library;
}

const char* text_or_empty(const char* t) {
  return t ? t : "";
}

void* channel_self() {
  return reinterpret_cast<void*>(&host_channel_call);
}

}  // namespace

// Backend and self pointer change as a pair, since each table entry is handed current_self. With a
// null l the given self is dropped for the channel's own.
void host_use(const HostLibrary* l, void* self) {
  current = l;
  current_self = l ? self : channel_self();
}

bool host_present() {
  return current != nullptr || chan_parent() != nullptr;
}

// host_channel_serve registers its handlers under these names and takes nullptr as a gap in the
// numbering, so a new operation needs its case here.
const char* host_op_name(int op) {
  switch (op) {
    case HOST_OP_QUERY_PATH:
      return "host_query_path";
    case HOST_OP_FILE_NOTICE:
      return "host_file_notice";
    case HOST_OP_GET_NODE_KEY:
      return "host_get_node_key";
    case HOST_OP_MESSAGE_NOTICE:
      return "host_message_notice";
    case HOST_OP_QUERY_VALUE:
      return "host_query_value";
    case HOST_OP_GET_ROOT_DIR:
      return "host_get_root_dir";
    case HOST_OP_SHOW_MESSAGE:
      return "host_show_message";
    case HOST_OP_GET_PRODUCT_NAME:
      return "host_get_product_name";
    case HOST_OP_GET_KEY_PREFIX:
      return "host_get_key_prefix";
    case HOST_OP_TASK_FACTS:
      return "host_task_facts";
  }
  return nullptr;
}

// The result may outlive the caller's texts, as each is copied into a string. The answer stays 0
// for the host to fill in.
HostMessage host_message_copy(int16_t number, int16_t kind, int16_t location, const char* text1,
                              const char* text2, int16_t style, const char* title,
                              const HostContextBlock& context, int16_t lastStatus,
                              int16_t locationCode) {
  HostMessage m;
  m.number = number;
  m.kind = kind;
  m.location = location;
  m.text1 = text_or_empty(text1);
  m.text2 = text_or_empty(text2);
  m.style = style;
  m.title = text_or_empty(title);
  m.context = context;
  m.programName = text_or_empty(context.programName);
  m.sessionText = text_or_empty(context.sessionText);
  // The block copied above still points at the caller's texts; clearing both pointers keeps a
  // stored message from reading them after they are gone.
  m.context.programName = nullptr;
  m.context.sessionText = nullptr;
  m.lastStatus = lastStatus;
  m.locationCode = locationCode;
  return m;
}

void host_copy_text(char* buffer, int size, const char* text) {
  if (!buffer || size < 1) return;
  text = text_or_empty(text);
  // One byte is kept for the terminator: with size 8, "ABCDEFGHIJ" is cut to "ABCDEFG" and the
  // zero goes to buffer[7]. No more than size - 1 bytes of text are examined.
  size_t n = strnlen(text, static_cast<size_t>(size - 1));
  memcpy(buffer, text, n);
  buffer[n] = 0;
}

// The buffer is emptied before the call, so a backend that returns without writing leaves an empty
// text. The caller must provide HOST_PATH_SIZE bytes, as no size is passed in.
int16_t host_query_path(int16_t s1, int16_t s2, int16_t s3, int16_t s4, int16_t s5, int16_t s6,
                        char* buffer) {
  const int16_t sel[6] = {s1, s2, s3, s4, s5, s6};
  if (!buffer) return 0;
  buffer[0] = 0;
  return lib().query_path(current_self, sel, buffer, HOST_PATH_SIZE);
}

void host_file_notice(const char* path, int16_t mode) {
  lib().file_notice(current_self, text_or_empty(path), mode);
}

int16_t host_get_node_key(int16_t taskId, char* buffer) {
  if (!buffer) return 0;
  buffer[0] = 0;
  return lib().get_node_key(current_self, taskId, buffer, HOST_NODE_KEY_SIZE);
}

void host_message_notice(int16_t taskId, int16_t kind, int16_t number) {
  lib().message_notice(current_self, taskId, kind, number);
}

int32_t host_query_value(int16_t a, int16_t index, int16_t c, int16_t d) {
  return lib().query_value(current_self, a, index, c, d);
}

int16_t host_get_root_dir(char* buffer) {
  if (!buffer) return 0;
  buffer[0] = 0;
  return lib().get_root_dir(current_self, buffer, HOST_PATH_SIZE);
}

int16_t host_show_message(int16_t number, int16_t kind, int16_t location, const char* text1,
                          const char* text2, int16_t style, const char* title,
                          const HostContextBlock* context, int16_t lastStatus,
                          int16_t locationCode) {
  // Works on a local copy, so null texts can be replaced without touching the caller's block; a
  // null context gives zeros and empty texts. The copy ends with this call, so a backend that
  // keeps the report must copy it, as host_message_copy does.
  HostContextBlock ctx;
  if (context) ctx = *context;
  ctx.programName = text_or_empty(ctx.programName);
  ctx.sessionText = text_or_empty(ctx.sessionText);
  return lib().show_message(current_self, number, kind, location, text_or_empty(text1),
                            text_or_empty(text2), style, text_or_empty(title), ctx, lastStatus,
                            locationCode);
}

int16_t host_get_product_name(char* name, int16_t nameSize, char* second, int16_t secondSize) {
  if (!name || nameSize < 1) return 0;
  name[0] = 0;
  // The second text is optional: without a buffer the backend gets size 0 and must not write
  // there.
  if (!second) secondSize = 0;
  if (secondSize > 0) second[0] = 0;
  return lib().get_product_name(current_self, name, nameSize, second, secondSize);
}

int16_t host_get_key_prefix(char* buffer, int16_t size) {
  if (!buffer || size < 1) return 0;
  buffer[0] = 0;
  return lib().get_key_prefix(current_self, buffer, size);
}

void host_task_facts(int16_t taskId, const char* facts) {
  // The one table entry that may be null; the other calls use theirs unchecked, so a backend must
  // fill them in.
  if (lib().task_facts) lib().task_facts(current_self, taskId, text_or_empty(facts));
}
