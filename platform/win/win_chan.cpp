// Peer channels: the wire between a parent and the children it starts,
// routing of window messages by handle, named library calls, and starting
// programs as children with their own block of window handles.
//
// A channel is one end of a sequenced-packet socket pair; every packet is one
// frame: a type byte and its fields (little-endian integers, texts as a
// 32-bit length and the bytes).
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "platform/win/win_internal.h"

// Carries window messages and named calls between processes joined as parent and children, and
// starts the children. A message for a window elsewhere becomes a frame on the channel that
// chan_route picks; the process at the other end serves it in handle_frame or passes it one step
// further. A request blocks in request(), which keeps running chan_wait, so a process waiting for
// a reply still serves incoming frames, and requests can nest. Frames are read through chan_wait
// alone, so a process must come back to it for its peers to be answered. The tables of channels,
// handlers and handle blocks are shared without locks and rely on a single thread.
extern char** environ;

struct Channel {
  int fd = -1;
  bool alive = false;
  // Set once report_closed has dealt with the end of the channel, so that the close callback is
  // not run a second time.
  bool close_reported = false;
  bool to_parent = false;
  // Stays 0 on the channel to the parent, which keeps reap from waiting for a process that is not
  // a child.
  pid_t pid = 0;
  Hinstance instance = 0;
  Hwnd lo = 0, hi = 0;  // the child's handle block
  // Index into g_slots; -1 on the parent channel and once the block has been given back, and
  // chan_route then skips the channel.
  int slot = -1;
  bool exited = false;
  int status = 0;
  // Reply frames that have arrived but are not yet taken, by request number. With nested requests
  // a reply can come in while an inner request() is waiting, and it stays here until the outer one
  // looks again.
  std::map<uint32_t, std::vector<uint8_t>> replies;
  ChanCloseFn on_close = nullptr;
  void* on_close_user = nullptr;
};

namespace {

enum : uint8_t {
  F_POST = 1,
  F_SEND = 2,
  F_SEND_REPLY = 3,
  F_CALL = 4,
  F_CALL_REPLY = 5,
};

// Upper limit for one frame, kept by send_frame on the way out; read_frames sizes its buffer from
// it. Parent and child must agree on it, or a longer packet would be cut off on receipt.
constexpr size_t MAX_FRAME = 192 * 1024;

struct Handler {
  ChanHandler fn = nullptr;
  void* user = nullptr;
};

// Entries are added but not removed, and each Channel lives on the heap, so a Channel pointer
// stays valid after the channel has closed and while the vector grows.
std::vector<std::unique_ptr<Channel>> g_chans;
Channel* g_parent = nullptr;
std::map<std::string, Handler> g_handlers;
// Numbers this process's own requests. The peer counts separately; equal numbers on both sides do
// not clash, because a reply carries the asker's number and is stored only at the asker.
uint32_t g_seq = 0;
std::vector<bool> g_slots;  // child blocks in use
unsigned g_next_slot = 0;   // blocks are handed out round, so values come back late

// ---- Frames ---------------------------------------------------------------------

struct Writer {
  std::vector<uint8_t> b;
  void u8(uint8_t v) { b.push_back(v); }
  void u16(uint16_t v) {
    u8(static_cast<uint8_t>(v));
    u8(static_cast<uint8_t>(v >> 8));
  }
  void u32(uint32_t v) {
    u16(static_cast<uint16_t>(v));
    u16(static_cast<uint16_t>(v >> 16));
  }
  void str(const std::string& s) {
    u32(static_cast<uint32_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
  }
  void ints(const std::vector<int32_t>& v) {
    u32(static_cast<uint32_t>(v.size()));
    for (int32_t x : v) u32(static_cast<uint32_t>(x));
  }
  void texts(const std::vector<std::string>& v) {
    u32(static_cast<uint32_t>(v.size()));
    for (const auto& s : v) str(s);
  }
};

// Reads fields in the order Writer wrote them. A read past the end clears ok and yields zeros or
// empty values, so callers may read a whole frame first and test ok once before using anything.
struct Reader {
  const std::vector<uint8_t>& b;
  size_t pos = 0;
  bool ok = true;
  explicit Reader(const std::vector<uint8_t>& v) : b(v) {}
  uint8_t u8() {
    if (pos + 1 > b.size()) return ok = false, 0;
    return b[pos++];
  }
  uint16_t u16() {
    // The low byte is read in its own statement because the order in which the operands of | are
    // evaluated is not fixed. Bytes 34 12 (hex) give 0x1234.
    uint16_t lo = u8();
    return static_cast<uint16_t>(lo | (u8() << 8));
  }
  uint32_t u32() {
    uint32_t lo = u16();
    return lo | (static_cast<uint32_t>(u16()) << 16);
  }
  std::string str() {
    uint32_t n = u32();
    // Compares with the bytes left instead of adding n to pos, so a huge length cannot wrap around
    // and pass.
    if (!ok || n > b.size() - pos) return ok = false, std::string();
    std::string s(reinterpret_cast<const char*>(b.data() + pos), n);
    pos += n;
    return s;
  }
  std::vector<int32_t> ints() {
    uint32_t n = u32();
    std::vector<int32_t> v;
    if (!ok || n > (b.size() - pos) / 4) return ok = false, v;
    for (uint32_t i = 0; i < n; i++) v.push_back(static_cast<int32_t>(u32()));
    return v;
  }
  std::vector<std::string> texts() {
    uint32_t n = u32();
    std::vector<std::string> v;
    // Each text takes at least the 4 bytes of its length, so a count above a quarter of the bytes
    // left cannot be right; it is refused before the loop starts.
    if (!ok || n > (b.size() - pos) / 4) return ok = false, v;
    for (uint32_t i = 0; i < n && ok; i++) v.push_back(str());
    return v;
  }
};

// Closes the socket but runs no callback: it can be called deep inside a send, and report_closed
// tells the owner at the next chan_wait.
void mark_dead(Channel* ch) {
  if (!ch->alive) return;
  ch->alive = false;
  if (ch->fd >= 0) close(ch->fd);
  ch->fd = -1;
}

// Returns false in two different cases: the channel is dead, or the frame is too long and the
// channel lives on. A caller that must tell them apart looks at alive afterwards. The packet
// socket takes a frame whole, so there is no partial send to continue, and MSG_NOSIGNAL turns a
// vanished peer into an error instead of a SIGPIPE that would end this process.
bool send_frame(Channel* ch, const Writer& w) {
  if (!ch || !ch->alive) return false;
  if (w.b.size() > MAX_FRAME) {
    fprintf(stderr, "window layer: a message of %zu bytes is too long for a channel\n", w.b.size());
    return false;
  }
  for (;;) {
    ssize_t n = send(ch->fd, w.b.data(), w.b.size(), MSG_NOSIGNAL);
    if (n >= 0) return true;
    if (errno == EINTR) continue;
    mark_dead(ch);
    return false;
  }
}

void reap(Channel* ch) {
  if (ch->pid > 0 && !ch->exited) {
    int st = 0;
    if (waitpid(ch->pid, &st, WNOHANG) == ch->pid) {
      ch->exited = true;
      // An exit code is kept as it is and a signal is moved above 128: _exit(5) gives 5, death by
      // signal 9 gives 137.
      ch->status = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : st;
    }
  }
  // The handle block becomes free only when the process has ended and its channel is closed too.
  // Either can be noticed first, which is why chan_wait calls reap for every channel on each pass.
  if (ch->exited && !ch->alive && ch->slot >= 0) {
    g_slots[static_cast<size_t>(ch->slot)] = false;
    ch->slot = -1;
  }
}

void report_closed() {
  // Walks by index because a callback may start a program, which appends to g_chans and would
  // invalidate iterators.
  for (size_t i = 0; i < g_chans.size(); i++) {
    Channel* ch = g_chans[i].get();
    if (ch->alive || ch->close_reported) continue;
    // Set before the callback runs, since the callback may itself wait on channels and come back
    // here.
    ch->close_reported = true;
    reap(ch);
    if (ch->on_close) ch->on_close(ch, ch->on_close_user);
  }
}

void handle_frame(Channel* from, const std::vector<uint8_t>& data) {
  Reader r(data);
  uint8_t type = r.u8();
  switch (type) {
    case F_POST: {
      Hwnd h = r.u16();
      uint16_t msg = r.u16();
      WParam wp = r.u16();
      LParam lp = static_cast<LParam>(r.u32());
      if (!r.ok) return;
      if (chan_is_local(h)) {
        // A post for a window that has gone is dropped without an answer, and message numbers from
        // WIN_IMSG_FIRST up are not accepted as posts.
        if (win_find(h) && msg < WIN_IMSG_FIRST) win_queue_post(h, msg, wp, lp);
      } else {
        Channel* to = chan_route(h);
        // Sending a frame back where it came from would let two processes pass it to and fro, so
        // such a message is dropped.
        if (to && to != from) chan_post_remote(to, h, msg, wp, lp);
      }
      return;
    }
    case F_SEND: {
      uint32_t seq = r.u32();
      Hwnd h = r.u16();
      uint16_t msg = r.u16();
      WParam wp = r.u16();
      LParam lp = static_cast<LParam>(r.u32());
      if (!r.ok) return;
      bool ok = false;
      LResult res = 0;
      if (chan_is_local(h)) {
        res = win_serve_send(h, msg, wp, lp, &ok);
      } else {
        Channel* to = chan_route(h);
        if (to && to != from) res = chan_send_remote(to, h, msg, wp, lp, &ok);
      }
      // Once the request has been read whole, a reply goes out even when no window or route was
      // found, with the flag 0: the sender waits without a time limit. For a forwarded message,
      // chan_send_remote above has already waited for the real answer, so the flag and result
      // travel back hop by hop.
      Writer w;
      w.u8(F_SEND_REPLY);
      w.u32(seq);
      w.u8(ok ? 1 : 0);
      w.u32(static_cast<uint32_t>(res));
      send_frame(from, w);
      return;
    }
    case F_CALL: {
      uint32_t seq = r.u32();
      std::string name = r.str();
      ChanArgs args;
      args.ints = r.ints();
      args.texts = r.texts();
      if (!r.ok) return;
      ChanReply reply;
      int ok = 0;
      auto it = g_handlers.find(name);
      if (it != g_handlers.end() && it->second.fn)
        ok = it->second.fn(from, name.c_str(), args, &reply, it->second.user);
      Writer w;
      w.u8(F_CALL_REPLY);
      w.u32(seq);
      w.u8(ok ? 1 : 0);
      w.u32(static_cast<uint32_t>(reply.value));
      w.ints(reply.ints);
      w.texts(reply.texts);
      if (!send_frame(from, w) && from->alive) {
        // Too long: answer with a failure rather than leave the caller waiting.
        Writer f;
        f.u8(F_CALL_REPLY);
        f.u32(seq);
        f.u8(0);
        f.u32(0);
        f.ints({});
        f.texts({});
        send_frame(from, f);
      }
      return;
    }
    case F_SEND_REPLY:
    case F_CALL_REPLY: {
      uint32_t seq = r.u32();
      // Keeps the frame unparsed; request() takes it out by number, skips the header again and
      // leaves the reader at the result.
      if (r.ok) from->replies[seq] = data;
      return;
    }
    default:
      fprintf(stderr, "window layer: unknown frame %u on a channel; channel closed\n", type);
      mark_dead(from);
      return;
  }
}

// Reads every frame waiting on one channel. Returns true when anything happened.
bool read_frames(Channel* ch) {
  bool any = false;
  static std::vector<uint8_t> buf(MAX_FRAME + 1);  // each frame is copied out before it is served
  while (ch->alive) {
    ssize_t n = recv(ch->fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    any = true;
    if (n <= 0) {
      mark_dead(ch);
      break;
    }
    // Serving a frame can lead back into this function through a handler that makes a request, and
    // the inner call reuses the static buffer. The packet socket keeps frame boundaries, so one
    // recv is one frame, and a result of 0 means the other end is closed.
    std::vector<uint8_t> frame(buf.begin(), buf.begin() + n);
    handle_frame(ch, frame);
  }
  return any;
}

// The reply to a request: its frame, read on past the kind, the number and
// the success flag.
struct Reply {
  std::vector<uint8_t> frame;
  // Bound by reference to the frame member, so it sees the bytes that request() moves in later. A
  // copy of a Reply would still read the original's frame, so pass it by pointer.
  Reader r{frame};
  bool good = false;
};

// Sends the request w, numbered seq, and waits for its reply: false when the
// channel fails first.
bool request(Channel* ch, uint32_t seq, const Writer& w, Reply* out) {
  if (!send_frame(ch, w)) return false;
  for (;;) {
    // The stored reply is looked for before alive is tested, so a peer that answered and then
    // ended still counts as having answered.
    auto it = ch->replies.find(seq);
    if (it != ch->replies.end()) {
      out->frame = std::move(it->second);
      ch->replies.erase(it);
      out->r.u8();
      out->r.u32();
      out->good = out->r.u8() != 0;
      return true;
    }
    if (!ch->alive) return false;
    chan_wait(-1);
  }
}

int64_t mono_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Size of the blocks handed to children, and how many fit.
unsigned block_size() {
  const WinHandleBlock& b = win_handle_block();
  if (b.lo == 0x0020 && b.hi == 0xFFF0) return 1024;
  unsigned s = (b.hi - b.lo) / 16u;
  return s < 4 ? 4 : s;
}

// Picks the first free block at or after g_next_slot, going round. With 3 blocks, block 2 just
// handed out and block 0 free, the start value 3 wraps to 0. When no block fits, count is 0, the
// loop does not run and the result is -1.
int alloc_slot(Hwnd* lo, Hwnd* hi) {
  const WinHandleBlock& b = win_handle_block();
  unsigned size = block_size();
  unsigned count = (b.hi - b.own_hi) / size;
  if (g_slots.size() < count) g_slots.resize(count, false);
  for (unsigned k = 0; k < count; k++) {
    unsigned i = (g_next_slot + k) % count;
    if (g_slots[i]) continue;
    g_slots[i] = true;
    g_next_slot = i + 1;
    *lo = static_cast<Hwnd>(b.own_hi + i * size);
    *hi = static_cast<Hwnd>(b.own_hi + (i + 1) * size);
    return static_cast<int>(i);
  }
  return -1;
}

// Splits an argument text at blanks, tabs, CR and LF; double quotes group.
std::vector<std::string> split_args(const char* text) {
  std::vector<std::string> out;
  std::string cur;
  bool in_word = false, quoted = false;
  for (const char* p = text ? text : ""; *p; p++) {
    char c = *p;
    if (c == '"') {
      quoted = !quoted;
      // A quote alone starts a word, so "" gives an empty argument. Quotes inside a word join
      // instead of splitting: x"y z" becomes the one argument xy z.
      in_word = true;
      continue;
    }
    if (!quoted && (c == ' ' || c == '\t' || c == '\r' || c == '\n')) {
      if (in_word) out.push_back(cur);
      cur.clear();
      in_word = false;
      continue;
    }
    cur += c;
    in_word = true;
  }
  if (in_word) out.push_back(cur);
  return out;
}

#ifndef TAV_INSTALL_BINDIR
#define TAV_INSTALL_BINDIR "bin"
#endif
#ifndef TAV_INSTALL_TASKDIR
#define TAV_INSTALL_TASKDIR "libexec/tav2"
#endif

// Installed, the host and the tools lie in PREFIX/bin and the task programs
// in PREFIX/libexec/tav2 (as the build's install rules set them): a program
// in one of the two folders also looks in the other. Adds that folder to dirs.
void add_install_sibling(const std::string& self_dir, std::vector<std::string>& dirs) {
  const char* const folders[2] = {TAV_INSTALL_BINDIR, TAV_INSTALL_TASKDIR};
  for (int i = 0; i < 2; i++) {
    std::string tail = std::string("/") + folders[i];
    // Needs something in front of the folder name: /usr/bin leads to /usr/libexec/tav2, while
    // plain /bin adds nothing.
    if (self_dir.size() > tail.size() &&
        self_dir.compare(self_dir.size() - tail.size(), tail.size(), tail) == 0) {
      dirs.push_back(self_dir.substr(0, self_dir.size() - tail.size()) + "/" + folders[1 - i]);
      return;
    }
  }
}

// The Linux program for a DOS program name: its base name without ".exe" or
// ".com", in lower case, beside this executable, in the other install folder
// (add_install_sibling), and unless own_only in TAV_BIN_DIR or on PATH.
std::string find_program(const char* name, bool own_only = false) {
  std::string n = win_program_name(name);
  if (n.empty()) return "";
  std::vector<std::string> dirs;
  char self[4096];
  ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  if (len > 0) {
    self[len] = 0;
    std::string s = self;
    size_t p = s.find_last_of('/');
    if (p != std::string::npos) {
      std::string self_dir = s.substr(0, p);
      dirs.push_back(self_dir);
      add_install_sibling(self_dir, dirs);
    }
  }
  const char* bin = own_only ? nullptr : getenv("TAV_BIN_DIR");
  if (bin && *bin) dirs.push_back(bin);
  const char* path = own_only ? nullptr : getenv("PATH");
  std::string ps = path ? path : "";
  size_t i = 0;
  while (i <= ps.size() && !ps.empty()) {
    size_t j = ps.find(':', i);
    if (j == std::string::npos) j = ps.size();
    if (j > i) dirs.push_back(ps.substr(i, j - i));
    i = j + 1;
  }
  for (const auto& d : dirs) {
    std::string full = d + "/" + n;
    struct stat st;
    if (stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(full.c_str(), X_OK) == 0)
      return full;
  }
  return "";
}

// The newest child with that instance: blocks, and so instance values, are
// used again once their child has ended.
Channel* find_child(Hinstance inst) {
  for (auto it = g_chans.rbegin(); it != g_chans.rend(); ++it)
    if (!(*it)->to_parent && (*it)->instance == inst && inst != 0) return it->get();
  return nullptr;
}

}  // namespace

std::string win_program_name(const char* name) {
  std::string n = name ? name : "";
  // Cutting at the last backslash, slash or colon leaves a bare name, so find_program cannot be
  // led out of its folders. Only one ending is removed below: a.exe.com gives a.exe.
  size_t cut = n.find_last_of("\\/:");
  if (cut != std::string::npos) n = n.substr(cut + 1);
  n = win_lower(n.c_str());
  if (n.size() > 4 &&
      (n.compare(n.size() - 4, 4, ".exe") == 0 || n.compare(n.size() - 4, 4, ".com") == 0))
    n.resize(n.size() - 4);
  if (n == "." || n == "..") n.clear();
  return n;
}

// ---- Set-up and routing ----------------------------------------------------------

void chan_setup_from_env() {
  const char* fdtext = getenv("TAV_CHAN_FD");
  if (!fdtext) return;
  int fd = atoi(fdtext);
  unsetenv("TAV_CHAN_FD");
  // atoi gives 0 for text that is no number, so the test below 3 covers that as well as the
  // standard streams; F_GETFD fails when the descriptor is not open.
  if (fd < 3 || fcntl(fd, F_GETFD) < 0) return;
  // The flag was cleared so that the socket would survive this program's own start. It is set
  // again so that programs started from here do not inherit the socket and hold the channel open.
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  auto ch = std::make_unique<Channel>();
  ch->fd = fd;
  ch->alive = true;
  ch->to_parent = true;
  g_parent = ch.get();
  g_chans.push_back(std::move(ch));
}

bool chan_is_local(Hwnd hwnd) {
  const WinHandleBlock& b = win_handle_block();
  return hwnd >= b.lo && hwnd < b.own_hi;
}

Channel* chan_route(Hwnd hwnd) {
  const WinHandleBlock& b = win_handle_block();
  if (hwnd == 0 || chan_is_local(hwnd)) return nullptr;
  for (auto& c : g_chans)
    if (!c->to_parent && c->slot >= 0 && hwnd >= c->lo && hwnd < c->hi) return c.get();
  // Without this, a handle from this process's unused range would go up to the parent, whose
  // routing would point straight back here.
  if (hwnd >= b.lo && hwnd < b.hi) return nullptr;  // a block no child holds
  return g_parent;
}

bool chan_any_alive() {
  for (auto& c : g_chans)
    if (c->alive) return true;
  return false;
}

// Waits up to real_ms for frames (negative: without limit, 0: only a look) and serves them. With
// no live channel it returns at once, so a caller that wants to pass time must sleep by itself.
// Returns true when a frame was read or a channel was found closed.
bool chan_wait(int64_t real_ms) {
  std::vector<pollfd> fds;
  std::vector<Channel*> chans;
  for (auto& c : g_chans) {
    if (!c->alive) continue;
    fds.push_back({c->fd, POLLIN, 0});
    chans.push_back(c.get());
  }
  bool any = false;
  if (!fds.empty()) {
    int timeout = real_ms < 0 ? -1 : real_ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(real_ms);
    int n = poll(fds.data(), fds.size(), timeout);
    if (n > 0) {
      for (size_t i = 0; i < fds.size(); i++)
        if (fds[i].revents) any |= read_frames(chans[i]);
    }
  }
  report_closed();
  for (auto& c : g_chans) reap(c.get());
  return any;
}

void chan_pump() {
  win_ensure_init();
  chan_wait(0);
}

// A result of 1 says only that the frame went into the socket; whether the window exists is
// decided at the other end.
int chan_post_remote(Channel* ch, Hwnd hwnd, uint16_t msg, WParam wparam, LParam lparam) {
  Writer w;
  w.u8(F_POST);
  w.u16(hwnd);
  w.u16(msg);
  w.u16(wparam);
  w.u32(static_cast<uint32_t>(lparam));
  return send_frame(ch, w) ? 1 : 0;
}

// The flag ok separates a window procedure that returned 0 from a message that was not delivered;
// the result is 0 in both cases.
LResult chan_send_remote(Channel* ch, Hwnd hwnd, uint16_t msg, WParam wparam, LParam lparam,
                         bool* ok) {
  *ok = false;
  uint32_t seq = ++g_seq;
  Writer w;
  w.u8(F_SEND);
  w.u32(seq);
  w.u16(hwnd);
  w.u16(msg);
  w.u16(wparam);
  w.u32(static_cast<uint32_t>(lparam));
  Reply rep;
  if (!request(ch, seq, w, &rep)) return 0;
  LResult res = static_cast<LResult>(rep.r.u32());
  if (!rep.r.ok) return 0;
  *ok = rep.good;
  return rep.good ? res : 0;
}

// ---- Named calls -------------------------------------------------------------------

void chan_register(const char* name, ChanHandler handler, void* user) {
  if (!name) return;
  if (handler)
    g_handlers[name] = {handler, user};
  else
    g_handlers.erase(name);
}

int chan_call(Channel* ch, const char* name, const ChanArgs& args, ChanReply* reply) {
  win_ensure_init();
  ChanReply local;
  if (!reply) reply = &local;
  *reply = ChanReply();
  if (!ch || !name) return 0;
  uint32_t seq = ++g_seq;
  Writer w;
  w.u8(F_CALL);
  w.u32(seq);
  w.str(name);
  w.ints(args.ints);
  w.texts(args.texts);
  Reply rep;
  if (!request(ch, seq, w, &rep)) return 0;
  // Collected in a local first, so that after a refused, broken or lost call the caller's reply is
  // empty rather than half filled.
  ChanReply got;
  got.value = static_cast<int32_t>(rep.r.u32());
  got.ints = rep.r.ints();
  got.texts = rep.r.texts();
  if (!rep.r.ok || !rep.good) return 0;
  *reply = std::move(got);
  return 1;
}

Channel* chan_parent() {
  win_ensure_init();
  return g_parent;
}

bool chan_alive(const Channel* ch) {
  return ch && ch->alive;
}

uint16_t chan_instance(const Channel* ch) {
  return ch && !ch->to_parent ? ch->instance : 0;
}

void chan_on_close(Channel* ch, ChanCloseFn fn, void* user) {
  if (!ch) return;
  ch->on_close = fn;
  ch->on_close_user = user;
  // Covers a callback set after the close was already reported, for example when a child ends
  // right after its start. If the channel is dead but not yet reported, report_closed makes the
  // call instead.
  if (!ch->alive && ch->close_reported && fn) fn(ch, user);
}

// ---- Programs ------------------------------------------------------------------------

namespace {

int g_death_signal = 0;  // what the children get when this process ends

Hinstance load_program(const std::string& path, const char* args, uint16_t show) {
  if (path.empty()) return 2;
  Hwnd lo = 0, hi = 0;
  int slot = alloc_slot(&lo, &hi);
  if (slot < 0) return 8;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
    g_slots[static_cast<size_t>(slot)] = false;
    return 11;
  }
  std::vector<std::string> argv_s = split_args(args);
  argv_s.insert(argv_s.begin(), path);
  std::vector<std::string> env_s;
  for (char** e = environ; e && *e; e++) {
    if (!strncmp(*e, "TAV_CHAN_FD=", 12) || !strncmp(*e, "TAV_HWND_BLOCK=", 15) ||
        !strncmp(*e, "TAV_CMDLINE=", 12) || !strncmp(*e, "TAV_SHOW=", 9))
      continue;
    env_s.push_back(*e);
  }
  env_s.push_back("TAV_CHAN_FD=" + std::to_string(sv[1]));
  env_s.push_back("TAV_HWND_BLOCK=" + std::to_string(lo) + ":" + std::to_string(hi));
  env_s.push_back(std::string("TAV_CMDLINE=") + (args ? args : ""));
  env_s.push_back("TAV_SHOW=" + std::to_string(show));
  std::vector<char*> argv, envp;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);
  fflush(nullptr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    close(sv[0]);
    close(sv[1]);
    g_slots[static_cast<size_t>(slot)] = false;
    return 11;
  }
  if (pid == 0) {
    // Set before the exec, and kept by it; a parent already gone by then
    // would never send it.
    if (g_death_signal && (prctl(PR_SET_PDEATHSIG, g_death_signal) != 0 || getppid() != parent))
      _exit(127);
    fcntl(sv[1], F_SETFD, 0);
    execve(path.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(sv[1]);
  auto ch = std::make_unique<Channel>();
  ch->fd = sv[0];
  ch->alive = true;
  ch->pid = pid;
  ch->instance = lo;
  ch->lo = lo;
  ch->hi = hi;
  ch->slot = slot;
  g_chans.push_back(std::move(ch));
  return lo;
}

}  // namespace

Hinstance win_load_module(const char* name, const char* args, uint16_t show) {
  win_ensure_init();
  return load_program(find_program(name), args, show);
}

Hinstance win_load_own_program(const char* name, const char* args, uint16_t show) {
  win_ensure_init();
  return load_program(find_program(name, true), args, show);
}

std::string win_own_program_path(const char* name) {
  return find_program(name, true);
}

void win_set_program_death_signal(int sig) {
  g_death_signal = sig;
}

// Cuts off the first word and hands on the rest with its quotes for split_args to handle: "my
// prog" a "b c" starts my prog with the text a "b c".
Hinstance win_exec(const char* command_line, uint16_t show) {
  const char* p = command_line ? command_line : "";
  while (*p == ' ' || *p == '\t') p++;
  std::string name;
  bool quoted = false;
  for (; *p; p++) {
    if (*p == '"') {
      quoted = !quoted;
      continue;
    }
    if (!quoted && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')) break;
    name += *p;
  }
  while (*p == ' ' || *p == '\t') p++;
  return win_load_module(name.c_str(), p, show);
}

Channel* win_program_channel(Hinstance instance) {
  win_ensure_init();
  return find_child(instance);
}

bool win_program_running(Hinstance instance) {
  Channel* ch = find_child(instance);
  if (!ch) return false;
  reap(ch);
  return !ch->exited;
}

int win_wait_program(Hinstance instance, int timeout_ms, int* status) {
  Channel* ch = find_child(instance);
  if (!ch) return -1;
  // A negative timeout counts as 0: one look at the child, then the answer.
  int64_t end = mono_ms() + (timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    reap(ch);
    if (ch->exited) {
      chan_wait(0);  // its end of the channel is closed: notice it now
      if (status) *status = ch->status;
      return 1;
    }
    int64_t left = end - mono_ms();
    if (left <= 0) return 0;
    // Short steps, because the end of a process does not by itself wake poll. The child's exit is
    // thus noticed within about 10 ms, while frames from all live channels are served in between.
    int64_t step = left < 10 ? left : 10;
    if (chan_any_alive()) {
      chan_wait(step);
    } else {
      timespec ts{0, static_cast<long>(step) * 1000000};
      nanosleep(&ts, nullptr);
    }
  }
}
