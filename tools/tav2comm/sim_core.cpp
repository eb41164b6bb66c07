// The simulator's state machine: commands, line events, transfers and the
// network's answers (see sim_core.h).
#include "sim_core.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "dos.h"
#include "sim_digest.h"
#include "sim_mailbox.h"

namespace fs = std::filesystem;

namespace {

// Stands for a time that never comes. next_event takes an offer only when it is strictly earlier
// than the best so far, so an event offered at NEVER is not chosen.
constexpr int64_t NEVER = INT64_MAX;

bool is(const std::string& a, const char* b) {
  return strcasecmp(a.c_str(), b) == 0;
}

std::string upper(std::string s) {
  for (char& c : s) c = char(std::toupper((unsigned char)c));
  return s;
}

// ---- Trace ----------------------------------------------------------------

std::string time_text(int64_t ms) {
  // `ms` counts from the epoch with the caller's clock offset already added. Whole seconds go
  // through the local time zone and the rest is printed as milliseconds, so a time ending in 1500
  // ms advances one second and shows ".500".
  time_t t = time_t(ms / 1000);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, int(ms % 1000));
  return buf;
}

// Must run before another line is appended, or the count would land after events that followed the
// polls. The line carries the time of the last repeated poll, not of the first.
void flush_repeats(SimEngine* e) {
  if (e->repeats == 0) return;
  e->trace += time_text(e->repeat_ms + e->clock_offset_ms) + "   ... " +
              std::to_string(e->repeats) + " more status polls with the same replies\n";
  e->repeats = 0;
}

// Forgetting the two remembered polls makes the next status poll appear in full even if its reply
// is unchanged, so a reader sees the state after each event.
void trace_line(SimEngine* e, int64_t ms, const std::string& text) {
  flush_repeats(e);
  e->recent[0].clear();
  e->recent[1].clear();
  e->trace += time_text(ms + e->clock_offset_ms) + " " + text + "\n";
}

void trace_event(SimEngine* e, int64_t ms, const std::string& text) {
  trace_line(e, ms, "* " + text);
}

// A status poll that repeats one of the two before it is counted, not written.
void trace_call(SimEngine* e, const char* const argv[8], const std::string& reply) {
  // Trailing empty arguments are dropped, while an empty one between filled ones stays as "". All
  // eight pointers must be valid strings, since each may be read.
  int last = 7;
  while (last > 0 && !*argv[last]) last--;
  std::string text = upper(argv[0]);
  for (int i = 1; i <= last; i++) text += " \"" + std::string(argv[i]) + "\"";
  text += " -> \"" + reply + "\"";
  if (is(argv[0], "status")) {
    // The reply is part of the compared text, so a changed answer is written at once. Remembering
    // two texts lets a caller that alternates between two status queries, such as connect and
    // send, collapse into one count.
    if (text == e->recent[0] || text == e->recent[1]) {
      e->repeats++;
      e->repeat_ms = e->now_ms;
      return;
    }
    // Appends directly instead of through trace_line, which would clear the remembered polls and
    // so defeat the counting.
    flush_repeats(e);
    e->trace += time_text(e->now_ms + e->clock_offset_ms) + " " + text + "\n";
    e->recent[1] = e->recent[0];
    e->recent[0] = text;
    return;
  }
  trace_line(e, e->now_ms, text);
}

// ---- Dial count --------------------------------------------------------------

std::string dial_count_path(const SimEngine* e) {
  return (fs::path(e->sc->mailboxes) / "dial.count").string();
}

// Written in place, never through a link planted in its place.
void save_dial_count(SimEngine* e) {
  std::string text = std::to_string(e->dials) + "\n";
  int fd = dos_open_safe_fd(dial_count_path(e).c_str(), O_WRONLY | O_CREAT | O_TRUNC);
  int err = fd < 0 ? errno : 0;
  if (fd >= 0 && write(fd, text.data(), text.size()) != ssize_t(text.size()))
    err = errno ? errno : EIO;
  if (fd >= 0 && close(fd) != 0 && err == 0) err = errno;
  if (err != 0)
    trace_event(e, e->now_ms, "cannot write " + dial_count_path(e) + ": " + dos_refusal_text(err));
}

// ---- Transfers -----------------------------------------------------------------

int64_t duration_ms(int64_t bytes, int64_t rate) {
  // `rate` is in bytes per second and the result is rounded up: 10 bytes at 300 give (10000 + 299)
  // / 300 = 34 ms. A rate of zero or less makes the transfer take no time.
  if (rate <= 0) return 0;
  return (bytes * 1000 + rate - 1) / rate;
}

// A simulated line time or rate: none over a real network, where the
// server's own speed counts.
int64_t line_value(const SimEngine* e, int64_t simulated) {
  return e->real_network ? 0 : simulated;
}

// The time at which `p` strikes the transfer `t` of `side`, or NEVER.
int64_t point_time(const SimPoint& p, SimSide side, const SimTransfer& t, int64_t rate) {
  if (p.side != side || p.index != t.index || p.bytes > t.bytes) return NEVER;
  return t.start_ms + duration_ms(p.bytes, rate);
}

// The files of the open transmission go, wiped: a sign-on's password is in
// one of them.
void drop_transmission(SimEngine* e) {
  for (std::string& f : e->transmission) dos_wipe(&f);
  e->transmission.clear();
}

// A send transfer is replaced: the file it read goes, wiped.
void replace_send(SimEngine* e, SimTransfer&& s) {
  dos_wipe(&e->send.data);
  e->send = std::move(s);
}

void cut_transfers(SimEngine* e, int64_t ms, const char* why) {
  if (e->send.state == SIM_X_ACTIVE) {
    e->send.state = SIM_X_ABORT;
    drop_transmission(e);
    trace_event(e, ms, std::string("send of ") + e->send.name + " cut: " + why);
  }
  if (e->receive.state == SIM_X_WAITING || e->receive.state == SIM_X_ACTIVE) {
    e->receive.state = SIM_X_ABORT;
    trace_event(e, ms, std::string("delivery cut: ") + why + "; the mail stays waiting");
  }
}

// The store of mailbox `id`, or of the unaddressed data when `id` is unusable.
std::string mailbox_of(SimEngine* e, const std::string& id) {
  return e->store.ops->mailbox(&e->store, sim_mailbox_id_ok(id) ? id : ".unaddressed");
}

// The line is gone: so is the store's connection.
void line_gone(SimEngine* e) {
  if (e->store.ops) e->store.ops->disconnect(&e->store);
}

// The line drops (as the scenario says, or the store's connection was lost).
void drop_line(SimEngine* e, int64_t ms) {
  if (e->line != SIM_LINE_ONLINE) return;
  cut_transfers(e, ms, "line dropped");
  e->cause = "the line dropped during the session";
  e->cause_hopeless = false;
  e->line = SIM_LINE_DROPPED;
  e->line_ms = ms;
  drop_transmission(e);
  line_gone(e);
  trace_event(e, ms, "line dropped");
}

void drop_line_if_lost(SimEngine* e, int64_t ms) {
  if (!e->store.ops->connected(&e->store)) drop_line(e, ms);
}

void sync_dir(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

void hang_up(SimEngine* e, const char* why) {
  cut_transfers(e, e->now_ms, why);
  line_gone(e);
  if (e->line != SIM_LINE_IDLE) trace_event(e, e->now_ms, std::string("line down: ") + why);
  e->line = SIM_LINE_IDLE;
  e->line_ms = e->now_ms;
  drop_transmission(e);
}

void schedule_delivery(SimEngine* e, int64_t ms, const std::string& mailbox) {
  if (e->receive.state == SIM_X_WAITING || e->receive.state == SIM_X_ACTIVE) {
    trace_event(e, ms, "a delivery is under way; the new request is not answered");
    return;
  }
  if (e->recvfile.empty()) {
    trace_event(e, ms, "no receive file named; nothing is delivered");
    return;
  }
  SimTransfer r;
  r.state = SIM_X_WAITING;
  r.index = e->receive.index + 1;
  r.start_ms = ms + line_value(e, e->sc->turnaround_ms);
  r.mailbox = mailbox;
  e->receive = r;
}

// The store's real time for its last transfer, for the trace.
std::string transfer_time(const SimEngine* e) {
  int64_t ms = e->store.transfer_ms;
  if (ms < 0) return "";
  char text[48];
  std::snprintf(text, sizeof text, " in %lld.%03lld s", (long long)(ms / 1000),
                (long long)(ms % 1000));
  return text;
}

// The node's file that asks for the next transmission to be filed even when
// the mailbox holds the same bytes; the engine removes it once it has done so.
const char kResendFile[] = "RESEND.OK";

// Files `data` in the mailbox `dir` once: a transmission whose bytes the
// mailbox filed before (sim_digest.h) is answered as filed, not filed again.
// False when the data could not be filed: the node must not take it as sent.
bool file_once(SimEngine* e, int64_t ms, const std::string& dir, const std::string& data) {
  std::string err;
  auto cannot = [&](const std::string& why) {
    trace_event(e, ms,
                "cannot file the data: " + (why.empty() ? "the mailboxes cannot be read" : why) +
                    "; the transmission is lost");
    return false;
  };
  if (dir.empty()) return cannot("");
  std::string resend;
  bool again = e->resolve && e->resolve(e->resolve_ctx, kResendFile, false, &resend) &&
               access(resend.c_str(), F_OK) == 0;
  std::string digest = sim_digest_of(data);
  int64_t now = (ms + e->clock_offset_ms) / 1000;
  std::vector<SimFiledEntry> index;
  if (!sim_filed_index(&e->store, dir, &index, &err)) return cannot(err);
  const SimFiledEntry* known = sim_filed_find(index, digest, int64_t(data.size()), now);
  if (known && !again) {
    trace_event(e, ms,
                "already filed as " + known->name + " at " + time_text(known->filed_at * 1000) +
                    " (the same " + std::to_string(data.size()) + " bytes from this node, digest " +
                    digest.substr(0, 16) + "); answered as filed, not filed again");
    return true;
  }
  if (known)
    trace_event(e, ms,
                std::string(kResendFile) + " at the node: filed again though " + known->name +
                    " holds the same bytes");
  e->store.transfer_ms = -1;
  std::string path = e->store.ops->file_data(&e->store, dir, data, &err);
  if (path.empty()) return cannot(err);
  trace_event(e, ms, "filed as " + path + transfer_time(e));
  SimFiledEntry mine{digest, int64_t(data.size()), now, path.substr(path.find_last_of('/') + 1)};
  if (!sim_filed_remember(&e->store, dir, mine, &err))
    trace_event(e, ms, "its digest is not kept (" + err + "); the next filing finds it in filed/");
  if (again && unlink(resend.c_str()) == 0)
    trace_event(e, ms, std::string(kResendFile) + " removed");
  return true;
}

// The transmission is complete: file its data and answer it. Returns false
// when data the network took could not be filed: the node must not take it
// as sent.
bool end_transmission(SimEngine* e, int64_t ms) {
  SimTransmission t = sim_read_transmission(e->transmission, e->net->openings);
  // The sign-on is checked below and then forgotten, whatever the outcome.
  struct Forget {
    SimTransmission* t;
    ~Forget() {
      dos_wipe(&t->signon_id);
      dos_wipe(&t->signon_password);
    }
  } forget{&t};
  drop_transmission(e);
  if (e->net->blank_ends_data && t.command == SIM_CMD_NONE && t.data.empty()) {
    trace_event(e, ms, "transmission received: a blank record alone; nothing to file or answer");
    return true;
  }
  if (e->net->blank_ends_data && !t.data.empty() && !t.closed_by_blank) {
    trace_event(e, ms,
                "transmission received: " + std::to_string(t.data.size()) +
                    " bytes of data without the blank record that ends it; not filed");
    return true;
  }
  std::string mailbox = t.mailbox;
  bool named = t.command == SIM_CMD_REQUEST || t.command == SIM_CMD_ADD ||
               t.command == SIM_CMD_SIGNON || t.command == SIM_CMD_HEADER;
  if (named && !sim_mailbox_id_ok(mailbox)) {
    trace_event(e, ms, t.verb + " names no usable mailbox (\"" + mailbox + "\")");
    mailbox.clear();
  }
  std::string refused;
  if (t.command == SIM_CMD_SIGNON && e->net->checks_signon &&
      (mailbox.empty() ||
       !e->store.ops->signon_accepted(&e->store, mailbox_of(e, mailbox), t.signon_id,
                                      t.signon_password, &refused))) {
    // The network refuses the sign-on and drops the call.
    e->cause = "sign-on refused by the network for mailbox " +
               (mailbox.empty() ? std::string("?") : mailbox) +
               (refused.empty() ? "" : ": " + refused);
    e->cause_hopeless = true;
    trace_event(e, ms,
                "sign-on to mailbox " + (mailbox.empty() ? std::string("?") : mailbox) +
                    " refused" + (refused.empty() ? "" : ": " + refused) + "; line dropped");
    cut_transfers(e, ms, "sign-on refused");
    e->line = SIM_LINE_DROPPED;
    e->line_ms = ms;
    drop_transmission(e);
    line_gone(e);
    return true;
  }
  if (named && !mailbox.empty()) e->session_mailbox = mailbox;
  if (!named) mailbox = !e->session_mailbox.empty() ? e->session_mailbox : e->sc->mailbox;

  std::string what =
      named ? t.verb + " mailbox " + (mailbox.empty() ? "?" : mailbox)
            : (t.command == SIM_CMD_UNKNOWN ? "unknown command " + t.verb : std::string("data"));
  if (t.command == SIM_CMD_SIGNON) what += ", signed on as " + t.signon_id;
  trace_event(
      e, ms,
      "transmission received: " + what + ", " + std::to_string(t.data.size()) + " bytes of data");
  if (!t.data.empty() && !file_once(e, ms, mailbox_of(e, mailbox), t.data)) return false;
  // A request is always answered, an empty mailbox with the end of data at once;
  // plain data only when the network knows whose it is.
  bool answer = t.command == SIM_CMD_REQUEST || t.command == SIM_CMD_SIGNON ||
                t.command == SIM_CMD_HEADER ||
                (t.command == SIM_CMD_NONE && e->sc->deliver_after_data && !mailbox.empty());
  if (answer) schedule_delivery(e, ms, mailbox);
  return true;
}

// ---- Events ----------------------------------------------------------------------

enum Event {
  EV_NONE,
  EV_DIALED,
  EV_ANSWERED,
  EV_ONLINE_DROP,
  EV_SEND_DROP,
  EV_SEND_ABORT,
  EV_SEND_ERROR,
  EV_SEND_END,
  EV_RECV_BEGIN,
  EV_RECV_DROP,
  EV_RECV_ABORT,
  EV_RECV_END,
};

// The earliest pending event; on equal times the one listed first wins.
Event next_event(const SimEngine* e, int64_t* when) {
  Event best = EV_NONE;
  int64_t t_best = NEVER;
  auto offer = [&](Event ev, int64_t t) {
    if (t < t_best) best = ev, t_best = t;
  };
  const SimAttempt& a = e->attempt;
  const SimScenario& sc = *e->sc;
  int64_t send_rate = line_value(e, sc.send_rate), receive_rate = line_value(e, sc.receive_rate);
  if (e->line == SIM_LINE_DIALING) offer(EV_DIALED, e->line_ms + line_value(e, sc.dial_ms));
  if (e->line == SIM_LINE_RINGING && a.result == SIM_ANSWER)
    offer(EV_ANSWERED, e->line_ms + line_value(e, a.answer_after_ms));
  if (e->line == SIM_LINE_ONLINE && a.drop.side == SIM_AT_ONLINE)
    offer(EV_ONLINE_DROP, e->line_ms + a.drop.ms);
  if (e->send.state == SIM_X_ACTIVE) {
    offer(EV_SEND_DROP, point_time(a.drop, SIM_AT_SEND, e->send, send_rate));
    offer(EV_SEND_ABORT, point_time(a.abort, SIM_AT_SEND, e->send, send_rate));
    offer(EV_SEND_ERROR, point_time(a.error, SIM_AT_SEND, e->send, send_rate));
    offer(EV_SEND_END, e->send.start_ms + duration_ms(e->send.bytes, send_rate));
  }
  if (e->receive.state == SIM_X_WAITING) offer(EV_RECV_BEGIN, e->receive.start_ms);
  if (e->receive.state == SIM_X_ACTIVE) {
    offer(EV_RECV_DROP, point_time(a.drop, SIM_AT_RECEIVE, e->receive, receive_rate));
    offer(EV_RECV_ABORT, point_time(a.abort, SIM_AT_RECEIVE, e->receive, receive_rate));
    offer(EV_RECV_END, e->receive.start_ms + duration_ms(e->receive.bytes, receive_rate));
  }
  *when = t_best;
  return best;
}

std::string journal_path(const SimEngine* e) {
  return (fs::path(e->sc->mailboxes) / "receive.journal").string();
}

// The waiting files of a delivery the node already has go to delivered/
// before anything is collected, so that they are not delivered again.
void settle_received(SimEngine* e, int64_t ms, const std::string& mailbox_dir) {
  SimReceiveJournal j;
  if (!e->received_unsettled) return;
  if (!sim_journal_read(journal_path(e), &j)) {
    e->received_unsettled = false;
    return;
  }
  if (j.mailbox != mailbox_dir) return;
  int moved = 0;
  std::string err, last;
  for (const std::string& name : j.names) {
    if (e->store.ops->mark_delivered(&e->store, mailbox_dir, {name}, &err))
      moved++;
    else
      last = err;
  }
  // A name that no longer waits was moved before; with the store gone, the
  // journal stays for the next call.
  if (!e->store.ops->connected(&e->store)) {
    trace_event(e, ms, "the mail received before cannot be moved to delivered/: " + last);
    return;
  }
  unlink(journal_path(e).c_str());
  e->received_unsettled = false;
  trace_event(e, ms,
              std::to_string(moved) +
                  " waiting file(s) the node received before moved to delivered/; not delivered "
                  "again");
}

void begin_delivery(SimEngine* e, int64_t ms) {
  SimTransfer& r = e->receive;
  SimWaiting w;
  std::string err;
  if (!r.mailbox.empty()) {
    r.mailbox_dir = mailbox_of(e, r.mailbox);
    if (!r.mailbox_dir.empty()) settle_received(e, ms, r.mailbox_dir);
    if (r.mailbox_dir.empty() ||
        !e->store.ops->collect_waiting(&e->store, r.mailbox_dir, &w, &err)) {
      r.state = SIM_X_ABORT;
      trace_event(e, ms,
                  "delivery failed: " + (err.empty() ? "the mailboxes cannot be read" : err) +
                      "; the mail stays waiting");
      drop_line_if_lost(e, ms);
      return;
    }
  }
  for (const std::string& why : w.left) trace_event(e, ms, why);
  r.bytes = w.bytes;
  r.waiting = std::move(w);
  r.start_ms = ms;
  if (r.waiting.names.empty()) {
    r.state = SIM_X_EOF;
    trace_event(e, ms, "nothing waits in the mailbox; end of data");
    return;
  }
  r.state = SIM_X_ACTIVE;
  trace_event(e, ms,
              "delivering " + std::to_string(r.waiting.names.size()) + " file(s), " +
                  std::to_string(r.bytes) + " bytes, into " + e->recvfile);
}

// Streams the delivery into "<receive file>.part" beside the receive file
// and flushes it, then puts it in place: renamed to the receive file when
// there is none, else appended to it and flushed (a failure cuts the
// receive file back to its old end, so that the next delivery of the same
// mail does not follow a part of it). The .part is never taken as received:
// a new delivery replaces a leftover one. The receive journal *j
// (sim_digest.h) is written "appending" once the .part is on the disk and
// before the receive file changes. Returns an empty text or what failed;
// *store_failed says whether the store failed (else the node's disk).
std::string deliver_into(SimEngine* e, const std::string& path, bool* store_failed,
                         SimReceiveJournal* j) {
  SimTransfer& r = e->receive;
  std::string part = path + ".part";
  unlink(part.c_str());  // a leftover, or a link planted in its place: never followed
  int fd = open(part.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return "cannot create " + part + ": " + strerror(errno);
  std::string err;
  int rc = e->store.ops->fetch_waiting(&e->store, r.mailbox_dir, r.waiting, fd, &err);
  if (rc != 0) {
    close(fd);
    unlink(part.c_str());
    *store_failed = rc < 0;
    return rc < 0 ? err : "cannot write " + part + ": " + err;
  }
  if (fsync(fd) != 0) {
    err = "cannot write " + part + ": " + strerror(errno);
    close(fd);
    unlink(part.c_str());
    return err;
  }
  // The journal knows what the receive file will hold once the .part is in
  // place: its bytes, by their digest.
  SimDigest d;
  sim_digest_begin(&d);
  std::vector<char> buf(1 << 20);
  off_t at = 0;
  for (ssize_t n; (n = pread(fd, buf.data(), buf.size(), at)) != 0; at += n) {
    if (n < 0 && errno == EINTR) {
      n = 0;
      continue;
    }
    if (n < 0) break;
    sim_digest_add(&d, buf.data(), size_t(n));
  }
  struct stat st;
  j->file = fs::absolute(path).string();
  j->before = lstat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : 0;
  j->after = j->before + int64_t(at);
  j->digest = sim_digest_end(&d);
  j->mailbox = r.mailbox_dir;
  j->names = r.waiting.names;
  if (int rc = sim_journal_write(journal_path(e), *j)) {
    close(fd);
    unlink(part.c_str());
    return "cannot write " + journal_path(e) + ": " + strerror(rc);
  }
  std::string dir = path.substr(0, path.find_last_of('/') + 1);
  if (renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
    close(fd);
    sync_dir(dir.empty() ? "." : dir);
    return "";
  }
  // A receive file is there already: the delivery goes after its end.
  // Never through a link in the receive file's place.
  int out = dos_open_safe_fd(path.c_str(), O_WRONLY | O_APPEND);
  off_t end = out < 0 ? -1 : lseek(out, 0, SEEK_END);
  bool ok = end >= 0 && lseek(fd, 0, SEEK_SET) == 0;
  while (ok) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    ok = sim_write_all(out, buf.data(), size_t(n)) == 0;
  }
  ok = ok && fsync(out) == 0;
  if (!ok) err = "cannot write " + path + ": " + dos_refusal_text(errno);
  if (!ok && end >= 0 && ftruncate(out, end) == 0) fsync(out);
  if (out >= 0 && close(out) != 0 && ok) {
    ok = false;
    err = "cannot write " + path + ": " + strerror(errno);
  }
  close(fd);
  unlink(part.c_str());
  return err;
}

void end_delivery(SimEngine* e, int64_t ms) {
  SimTransfer& r = e->receive;
  std::string path;
  e->store.transfer_ms = -1;
  bool store_failed = false;
  // The journal before the receive file changes, so that a kill at any
  // point leaves either the mail waiting or the node knowing it has it.
  SimReceiveJournal j;
  std::string err = e->resolve && e->resolve(e->resolve_ctx, e->recvfile, true, &path)
                        ? deliver_into(e, path, &store_failed, &j)
                        : "it cannot be found";
  if (!err.empty()) {
    unlink(journal_path(e).c_str());
    r.state = SIM_X_ABORT;
    trace_event(e, ms,
                (store_failed ? "delivery failed: "
                              : "cannot write the receive file " + e->recvfile + ": ") +
                    err + "; the mail stays waiting");
    drop_line_if_lost(e, ms);
    return;
  }
  r.state = SIM_X_EOF;
  std::string took = transfer_time(e);
  j.appended = true;
  if (sim_journal_write(journal_path(e), j) != 0)
    trace_event(e, ms, "cannot note the delivery in " + journal_path(e));
  // Only now, with the bytes on the node's disk, does the mail leave waiting/.
  if (e->store.ops->mark_delivered(&e->store, r.mailbox_dir, r.waiting.names, &err)) {
    unlink(journal_path(e).c_str());
  } else {
    e->received_unsettled = true;
    trace_event(e, ms, err + "; it moves to delivered/ at the next delivery, not delivered again");
  }
  trace_event(e, ms, "delivered " + std::to_string(r.bytes) + " bytes" + took + "; end of data");
  drop_line_if_lost(e, ms);
}

// At the start of a run: what the last run's journal says of its delivery.
void recover_received(SimEngine* e) {
  unlink((journal_path(e) + ".new").c_str());
  SimReceiveJournal j;
  if (!sim_journal_read(journal_path(e), &j)) {
    unlink(journal_path(e).c_str());
    return;
  }
  bool cut = false;
  if (j.appended || sim_journal_appended(j, &cut)) {
    e->received_unsettled = true;
    trace_event(e, e->now_ms,
                "the last run put " + std::to_string(j.after - j.before) + " bytes of " +
                    std::to_string(j.names.size()) +
                    " waiting file(s) into the receive file; they move to delivered/ at the "
                    "next delivery");
    return;
  }
  if (cut && truncate(j.file.c_str(), off_t(j.before)) == 0)
    trace_event(e, e->now_ms,
                "the last run's delivery into " + j.file + " was cut short: cut back to " +
                    std::to_string(j.before) + " bytes; the mail is delivered again");
  unlink(journal_path(e).c_str());
}

void apply_event(SimEngine* e, Event ev, int64_t t) {
  const SimAttempt& a = e->attempt;
  switch (ev) {
    case EV_DIALED:
      e->line_ms = t;
      switch (a.result) {
        case SIM_ANSWER:
        case SIM_NOANSWER:
          e->line = SIM_LINE_RINGING;
          trace_event(e, t, "the far end rings");
          return;
        case SIM_BUSY:
          e->line_word = "BUSY";
          break;
        case SIM_NOTONE:
          e->line_word = "NOTONE";
          break;
        case SIM_ERROR:
          e->line_word = "ERROR";
          break;
        case SIM_INVALID:
          e->line_word = "INVALID";
          break;
      }
      e->line = SIM_LINE_FAILED;
      if (e->cause.empty()) {
        e->cause = a.result == SIM_BUSY     ? "the network's number was busy"
                   : a.result == SIM_NOTONE ? "the line had no dial tone"
                                            : "the dial failed (" + e->line_word + ")";
      }
      trace_event(e, t, "dial failed: " + e->line_word);
      return;
    case EV_ANSWERED:
      e->line = SIM_LINE_ONLINE;
      e->line_ms = t;
      trace_event(e, t, "answered; line up");
      return;
    case EV_ONLINE_DROP:
    case EV_SEND_DROP:
    case EV_RECV_DROP:
      drop_line(e, t);
      return;
    case EV_SEND_ABORT:
      e->send.state = SIM_X_ABORT;
      drop_transmission(e);
      trace_event(e, t, "send of " + e->send.name + " aborted; the transmission is lost");
      return;
    case EV_SEND_ERROR:
      e->send.state = SIM_X_ERROR;
      trace_event(e, t, "send of " + e->send.name + " failed; it must be sent again");
      return;
    case EV_SEND_END:
      e->transmission.push_back(std::move(e->send.data));
      e->send.state = e->send.eof ? SIM_X_EOF : SIM_X_DONE;
      trace_event(e, t,
                  "sent " + e->send.name + ", " + std::to_string(e->send.bytes) + " bytes" +
                      (e->send.eof ? ", end of transmission" : ""));
      if (e->send.eof) {
        bool filed = end_transmission(e, t);
        // A sign-on was read and checked in the calls it made: what they
        // left on the stack goes too.
        dos_wipe_stack();
        if (filed) return;
        // Not filed: the node hears of an aborted send and keeps its mail.
        e->send.state = SIM_X_ABORT;
        drop_line_if_lost(e, t);
      }
      return;
    case EV_RECV_BEGIN:
      begin_delivery(e, t);
      return;
    case EV_RECV_ABORT:
      e->receive.state = SIM_X_ABORT;
      trace_event(e, t, "delivery aborted; the mail stays waiting");
      return;
    case EV_RECV_END:
      end_delivery(e, t);
      return;
    case EV_NONE:
      return;
  }
}

// ---- Commands ----------------------------------------------------------------------

const char* const known_modes[] = {"baseaddr", "intlevel", "trace",    "recvspan",
                                   "recvirs",  "altirs",   "sendwrap", "sendlen",
                                   "stermval", "addsterm", "compress"};

std::string do_dial(SimEngine* e, const std::string& number) {
  hang_up(e, "new dial");
  e->dials++;
  save_dial_count(e);
  e->attempt = sim_attempt(*e->sc, e->dials);
  replace_send(e, SimTransfer());
  e->receive = SimTransfer();
  e->session_mailbox.clear();
  e->cause.clear();
  e->cause_hopeless = false;
  e->line_ms = e->now_ms;
  trace_event(e, e->now_ms, "dial attempt " + std::to_string(e->dials) + " to " + number);
  if (!e->activated || number.empty()) {
    e->line = SIM_LINE_FAILED;
    e->line_word = e->activated ? "INVALID" : "ERROR";
    trace_event(e, e->now_ms, e->activated ? "no number to dial" : "the adapter is not activated");
    return "ERROR";
  }
  e->line = SIM_LINE_DIALING;
  if (e->attempt.result == SIM_ANSWER) {
    // The store's end of the dial: with SFTP, the connect, the server's key
    // and the sign-on. What fails turns into the line's answer.
    std::string why;
    SimStoreDial d = e->store.ops->connect(&e->store, &why);
    if (!why.empty()) trace_event(e, e->now_ms, why);
    if (d == SIM_STORE_NO_ANSWER) e->attempt.result = SIM_NOANSWER;
    if (d == SIM_STORE_ERROR) e->attempt.result = SIM_ERROR;
    if (d != SIM_STORE_UP) {
      e->cause = why;
      e->cause_hopeless = d == SIM_STORE_ERROR;
      // A server that let the connect time run out, in the operator's words.
      if (d == SIM_STORE_NO_ANSWER && strcasestr(why.c_str(), "timeout")) {
        char secs[32];
        snprintf(secs, sizeof secs, "%g", double(e->store.sftp.connect_timeout_ms) / 1000);
        e->cause = "the server " + e->store.sftp.server + " port " +
                   std::to_string(e->store.sftp.port) + " did not answer within " + secs + " s (" +
                   why + ")";
      }
    }
  }
  if (e->attempt.result == SIM_NOANSWER && e->cause.empty())
    e->cause = "the network did not answer the call";
  return "OK";
}

// The rest of the open file fd into *out; false on a read error. Room for
// the whole file is made first, so that no copy of what it holds (a
// sign-on) is left behind in freed memory; the buffer is wiped.
bool read_all(int fd, std::string* out) {
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_size > 0) out->reserve(size_t(st.st_size));
  char buf[65536];
  bool ok = true;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    out->append(buf, size_t(n));
  }
  explicit_bzero(buf, sizeof buf);
  return ok;
}

std::string do_sendfile(SimEngine* e, const std::string& name, const std::string& option) {
  if (e->send.state == SIM_X_ACTIVE) {
    trace_event(e, e->now_ms, "still sending " + e->send.name + "; " + name + " refused");
    return "BUSY";
  }
  SimTransfer s;
  s.index = e->send.index + 1;
  s.name = name;
  s.eof = !is(option, "noeof");
  s.start_ms = e->now_ms;
  std::string path;
  if (e->line != SIM_LINE_ONLINE) {
    s.state = SIM_X_ABORT;
    replace_send(e, std::move(s));
    trace_event(e, e->now_ms, "no line; " + name + " not sent");
    return "ERROR";
  }
  // What goes to the network is the node's own file: never what a link in
  // its place points at.
  int fd = e->resolve && e->resolve(e->resolve_ctx, name, false, &path)
               ? dos_open_safe_fd(path.c_str(), O_RDONLY)
               : -1;
  int why = fd < 0 ? errno : 0;
  if (fd < 0 || !read_all(fd, &s.data)) {
    if (fd >= 0) close(fd);
    s.state = SIM_X_ABORT;
    replace_send(e, std::move(s));
    drop_transmission(e);
    trace_event(e, e->now_ms,
                "cannot read " + name + (dos_refused(why) ? ": " + dos_refusal_text(why) : "") +
                    "; the transmission is lost");
    return "ERROR";
  }
  close(fd);
  s.bytes = int64_t(s.data.size());
  s.state = SIM_X_ACTIVE;
  replace_send(e, std::move(s));
  return "OK";
}

std::string status_reply(const SimEngine* e, const std::string& what) {
  if (is(what, "connect")) {
    switch (e->line) {
      case SIM_LINE_IDLE:
      // A line that dropped and one that was hung up look the same to the caller; only the trace
      // tells them apart.
      case SIM_LINE_DROPPED:
        return "OFFLINE";
      case SIM_LINE_DIALING:
        return "DIALING";
      case SIM_LINE_RINGING:
        return "RINGING";
      case SIM_LINE_ONLINE:
        return "ONLINE";
      case SIM_LINE_FAILED:
        return e->line_word;
    }
  }
  if (is(what, "send")) {
    switch (e->send.state) {
      case SIM_X_ACTIVE:
        return "ACTIVE";
      case SIM_X_DONE:
        return "DONE";
      case SIM_X_EOF:
        return "EOF";
      case SIM_X_ABORT:
        return "ABORT";
      case SIM_X_ERROR:
        return "ERROR";
      default:
        return "INACTIVE";
    }
  }
  // Both spellings are accepted.
  if (is(what, "recieve") || is(what, "receive")) {
    if (!e->activated || e->recvfile.empty()) return "INVALID";
    switch (e->receive.state) {
      case SIM_X_ACTIVE:
        return "ACTIVE";
      case SIM_X_EOF:
        return "EOF";
      case SIM_X_ABORT:
        return "ABORT";
      // A delivery still in its turnaround time also reads as inactive, so a caller may see this
      // reply for a while after its request.
      default:
        return "INACTIVE";
    }
  }
  return "INVALID";
}

std::string answer(SimEngine* e, const char* const argv[8]) {
  std::string cmd = argv[0];
  std::string a1 = argv[1], a2 = argv[2];
  if (is(cmd, "status")) return status_reply(e, a1);
  if (is(cmd, "setmode")) {
    for (const char* m : known_modes) {
      if (is(a1, m)) {
        // The upper-case key gives all spellings of a mode one entry. The value is stored without
        // a check.
        e->modes[upper(a1)] = a2;
        return "OK";
      }
    }
    return "INVALID";
  }
  if (is(cmd, "activate")) {
    e->activated = true;
    return "OK";
  }
  if (is(cmd, "hangup")) {
    hang_up(e, "hangup");
    return "OK";
  }
  if (is(cmd, "deactivate")) {
    hang_up(e, "deactivate");
    e->activated = false;
    return "OK";
  }
  if (is(cmd, "stopcomm")) {
    hang_up(e, "stopcomm");
    e->stopped = true;
    return "OK";
  }
  if (is(cmd, "recvfile")) {
    if (a1.empty()) return "INVALID";
    // end_delivery uses the name set at that moment, so changing it during a delivery redirects
    // the data under way.
    e->recvfile = a1;
    return "OK";
  }
  if (is(cmd, "dial")) return do_dial(e, a1);
  if (is(cmd, "sendfile")) return a1.empty() ? "INVALID" : do_sendfile(e, a1, a2);
  return "INVALID";
}

}  // namespace

void sim_start(SimEngine* e, const SimScenario* sc, SimResolveFn resolve, void* ctx,
               int64_t now_ms) {
  int64_t offset = e->clock_offset_ms;
  line_gone(e);
  *e = SimEngine();
  e->clock_offset_ms = offset;
  e->sc = sc;
  e->net = sim_network_named(sc->network);
  if (!e->net) e->net = sim_network_named("any");
  e->store.ops = sc->sftp.server.empty() ? &sim_store_local : &sim_store_sftp;
  e->real_network = e->store.ops == &sim_store_sftp;
  e->store.root = sc->mailboxes;
  e->store.sftp = sc->sftp;
  e->resolve = resolve;
  e->resolve_ctx = ctx;
  e->now_ms = now_ms;
  e->line_ms = now_ms;
  std::error_code ec;
  fs::create_directories(sc->mailboxes, ec);
  std::ifstream in(dial_count_path(e));
  if (!(in >> e->dials) || e->dials < 0) e->dials = 0;
  trace_event(e, now_ms,
              "engine started; network " + std::string(e->net->name) + ", " +
                  (e->store.ops == &sim_store_sftp ? "mailboxes on " + sc->sftp.server + " port " +
                                                         std::to_string(sc->sftp.port) + ", "
                                                   : std::string()) +
                  std::to_string(e->dials) + " dial attempts made before");
  recover_received(e);
}

void sim_advance(SimEngine* e, int64_t now_ms) {
  // Time does not run backwards: an earlier value is raised to the engine's current time.
  if (now_ms < e->now_ms) now_ms = e->now_ms;
  // Loops because one event can create the next. With 2000 ms to dial and 3000 ms to answer, a
  // jump from 0 to 10000 rings at 2000 and answers at 5000, each traced with its own time.
  for (;;) {
    int64_t t = 0;
    Event ev = next_event(e, &t);
    if (ev == EV_NONE || t > now_ms) break;
    e->now_ms = t > e->now_ms ? t : e->now_ms;
    apply_event(e, ev, e->now_ms);
  }
  e->now_ms = now_ms;
}

void sim_command(SimEngine* e, const char* const argv[8], int64_t now_ms, std::string& reply) {
  // Due events are applied first so the reply reflects the state at `now_ms`. The call is traced
  // last, as its line needs the reply, so events the command causes appear above it.
  sim_advance(e, now_ms);
  reply = answer(e, argv);
  trace_call(e, argv, reply);
}

void sim_finish(SimEngine* e, int64_t now_ms) {
  sim_advance(e, now_ms);
  // Cuts whatever is still running, so an unfinished delivery leaves its mail waiting for the next
  // run.
  hang_up(e, "engine ends");
  trace_event(e, e->now_ms, "engine ended");
}

void sim_note(SimEngine* e, int64_t now_ms, const std::string& text) {
  // Advancing first puts events that were due earlier above the note, keeping the trace in time
  // order.
  sim_advance(e, now_ms);
  trace_line(e, e->now_ms, text);
}

// Polls counted but not yet flushed are left out and appear with a later take. sim_finish flushes
// them, so a take after it gets everything.
std::string sim_take_trace(SimEngine* e) {
  std::string out;
  out.swap(e->trace);
  return out;
}
