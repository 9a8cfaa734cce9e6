// One writer thread per process owns every queued append, so the journal sees
// the events in the order they were queued and no caller waits on the disk.

#include "mux/journal/journal.h"

#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <variant>

#include "base/digest/sha256.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "journal/event_store/append.h"
#include "mux/agents/agents.h"
#include "os/env/env.h"

namespace jiv::mux_journal {
namespace fs = std::filesystem;

// The first variable that is set and not empty wins; with neither, the path is relative to the
// working directory.
fs::path pane_send_audit_events_path() {
  if (auto home = env::nonempty("JIV_AGENTS_HOME")) return fs::path(*home) / "events.jsonl";
  if (auto home = env::nonempty("HOME")) return fs::path(*home) / ".jiv" / "agents" / "events.jsonl";
  return fs::path(".jiv") / "agents" / "events.jsonl";
}

// Appends on the calling thread and returns the error as text. The writer thread and
// PaneSendAudit::emit both end here.
Result<void, std::string> append_agents_event(const fs::path& journal, const Json& envelope) {
  auto r = event_store::append_envelope(journal, json_text::compact_dumps(envelope, false));
  if (!r) return Err(r.error().message());
  return {};
}

namespace {

// Falls back to "journal" for an envelope that is no object or has no string type, so a warning
// can still be worded.
std::string type_of(const Json& envelope) {
  if (envelope.is_object())
    if (auto it = envelope.find("type"); it != envelope.end() && it->is_string()) return it->get<std::string>();
  return "journal";
}

void warn_lost(const Json& envelope, const FailureCounter& failures) {
  const std::string type = type_of(envelope);
  if (failures) {
    // fetch_add returns the value before the addition, so the first loss is reported as 1.
    const uint64_t n = failures->fetch_add(1) + 1;
    std::fprintf(stderr, "jiv mux: %s emit failed (%llu this session)\n", type.c_str(),
                 static_cast<unsigned long long>(n));
  } else {
    std::fprintf(stderr, "jiv mux: %s emit failed\n", type.c_str());
  }
}

struct AppendJob {
  fs::path journal;
  Json envelope;
  FailureCounter failures;
};
// A marker in the same first-in, first-out queue: when the writer reaches it, every job queued
// before it has been attempted.
struct FlushJob {
  std::shared_ptr<std::promise<void>> done;
};
using Job = std::variant<AppendJob, FlushJob>;

// The queue lives for the process: its thread is never joined, so it is never
// destroyed either (a static destructor would race the thread at exit).
class Writer {
 public:
  static Writer* get() {
    static Writer* const writer = [] {
      auto* w = new Writer();
      // Set inside the static's initialiser, before another thread can obtain the pointer, and not
      // changed later; that is why absent() can read it without the lock. A failed start is not
      // tried again.
      if (!w->start()) w->absent_ = true;
      return w;
    }();
    return writer;
  }
  bool absent() const { return absent_; }

  // Full may pass once the writer catches up, Gone is permanent.
  enum class Placed { Yes, Full, Gone };
  // Does not wait for room. The limit check and the push share one lock, so concurrent callers
  // cannot overshoot it; flush markers count toward the limit too.
  Placed try_place(Job job) {
    std::lock_guard lock(mu_);
    if (absent_) return Placed::Gone;
    if (jobs_.size() >= kJournalQueueLimit) return Placed::Full;
    jobs_.push_back(std::move(job));
    cv_.notify_one();
    return Placed::Yes;
  }

  // Holds the writer before its next job while placing still works, so the queue can be filled on
  // purpose. A job already taken out is finished.
  void stall(bool on) {
    std::lock_guard lock(mu_);
    stalled_ = on;
    cv_.notify_all();
  }

 private:
  bool start() {
    try {
      std::thread t([this] { run(); });
      // Named before detach, after which the handle no longer refers to the thread.
      pthread_setname_np(t.native_handle(), "jiv-mux-journal");
      t.detach();
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }

  void run() {
    for (;;) {
      Job job;
      {
        // This scope ends before the append, so callers can go on queueing during a slow disk
        // write.
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !stalled_ && !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      if (auto* flush = std::get_if<FlushJob>(&job)) {
        flush->done->set_value();
        continue;
      }
      auto& append = std::get<AppendJob>(job);
      // A failed append is reported and dropped, and the writer moves on to the next job.
      if (!append_agents_event(append.journal, append.envelope)) warn_lost(append.envelope, append.failures);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  bool stalled_ = false;
  bool absent_ = false;
};

}  // namespace

// Never blocks on the disk: an event that finds no writer or a full queue is lost, with a warning
// and a count.
void queue_agents_event(fs::path journal, Json envelope, FailureCounter failures) {
  Writer* w = Writer::get();
  if (w->absent()) {
    warn_lost(envelope, failures);
    return;
  }
  Json kept = envelope;  // the warning names the type of what was lost
  if (w->try_place(AppendJob{std::move(journal), std::move(envelope), failures}) != Writer::Placed::Yes)
    warn_lost(kept, failures);
}

// True means that everything queued earlier was attempted, not that it was written, and is also
// the answer when there is no writer. One deadline covers both waiting for a place and waiting for
// the marker.
bool flush_agents_journal(std::chrono::milliseconds timeout) {
  Writer* w = Writer::get();
  if (w->absent()) return true;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Shared, because after a timeout the writer may still hold the marker and complete it when this
  // call has returned.
  auto done = std::make_shared<std::promise<void>>();
  auto acknowledged = done->get_future();
  for (;;) {
    const auto placed = w->try_place(FlushJob{done});
    if (placed == Writer::Placed::Yes) break;
    // Checked after an attempt, so even a zero timeout tries once to place the marker.
    if (placed == Writer::Placed::Gone || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return acknowledged.wait_until(deadline) == std::future_status::ready;
}

namespace testing_writer {
void stall() { Writer::get()->stall(true); }
void release() { Writer::get()->stall(false); }
}  // namespace testing_writer

// Two forms count: nothing but control bytes, or an ESC followed by at most three letters, digits
// or '['. "\x1b[A" passes, while "\x1b[1;5C" fails at six bytes, and empty input is not control.
bool pane_send_is_control_only(std::string_view bytes) {
  if (bytes.empty()) return false;
  bool all_controls = true;
  // Unsigned, because as a signed char a byte from 0x80 up would be negative and pass for a
  // control.
  for (unsigned char c : bytes)
    if (c > 0x1F && c != 0x7F) all_controls = false;
  if (all_controls) return true;
  if (bytes.size() > 4 || bytes[0] != 0x1B) return false;
  for (char c : bytes.substr(1)) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !(c >= '0' && c <= '9') && c != '[') return false;
  }
  return true;
}

namespace {
constexpr size_t kPreviewChars = 512;

// The first `n` characters of well-formed UTF-8.
std::string first_chars(const std::string& utf8, size_t n) {
  size_t at = 0, count = 0;
  // Each round takes a lead byte and its continuation bytes (10xxxxxx), so the cut never splits a
  // character: one character of "é" is two bytes.
  while (at < utf8.size() && count < n) {
    ++at;
    while (at < utf8.size() && (static_cast<unsigned char>(utf8[at]) & 0xC0) == 0x80) ++at;
    ++count;
  }
  return utf8.substr(0, at);
}
}  // namespace

// Digest and byte count cover the whole raw payload, while the preview is decoded leniently and
// cut to kPreviewChars.
PaneSendAudit PaneSendAudit::make(uint64_t pane, std::optional<std::string> expected_identity,
                                  std::string_view payload, bool submit, std::optional<std::string> source_label,
                                  SendForm form) {
  PaneSendAudit a;
  a.digest = digest::hex(digest::sha256(payload));
  // Any other form leaves the preview empty, and the envelope's verb is then null as well.
  if (form == SendForm::Enveloped) a.preview = first_chars(text::utf8_lossy(payload), kPreviewChars);
  a.expected_identity = std::move(expected_identity);
  // A blank label counts as none, so the envelope names the sender by its pid.
  if (source_label && !text::trim(*source_label).empty()) a.source_label = std::move(source_label);
  a.pane = pane;
  a.bytes = payload.size();
  a.submit = submit;
  return a;
}

// Only status 0 depends on `submit`; a status without a case of its own reads as "refused".
std::string_view send_outcome(int exit_status, bool submit) {
  switch (exit_status) {
    case 0: return submit ? "submitted" : "delivered";
    case 20: return "unanswered";
    case 22: return "unconfirmed";
    case 23: return "identity-mismatch";
    case 25: return "dnd";
    default: return "refused";
  }
}

namespace {
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The first word after a leading slash: "/ compact now" gives "compact", while "/" alone or a
// space before the slash gives null.
Json verb_of(const std::string& preview) {
  if (preview.empty() || preview[0] != '/') return nullptr;
  const std::string_view rest = std::string_view(preview).substr(1);
  size_t start = 0;
  while (start < rest.size() && blank(rest[start])) ++start;
  size_t end = start;
  while (end < rest.size() && !blank(rest[end])) ++end;
  if (end == start) return nullptr;
  return std::string(rest.substr(start, end - start));
}
}  // namespace

Json PaneSendAudit::envelope(std::string_view session, int exit_status, const std::optional<PaneHost>& host,
                             int64_t pid, const std::optional<std::string>& caller_session, std::string_view ts) const {
  Json data = Json::object();
  data["lane"] = "pane-send";
  data["target_session"] = std::string(session);
  data["target_pane"] = pane;
  // The identity the sender expected wins over the one found on the host; with neither, the key is
  // left out.
  if (expected_identity)
    data["target_jiv_id"] = *expected_identity;
  else if (host && host->identity)
    data["target_jiv_id"] = *host->identity;
  if (host && host->name) data["target_name"] = *host->name;
  data["harness"] = host && host->harness ? *host->harness : std::string("unknown");
  data["payload"] = preview;
  data["payload_sha256"] = digest;
  data["payload_bytes"] = bytes;
  data["source"] = source_label ? *source_label : "unattributed:" + std::to_string(pid);
  if (caller_session) data["caller_session"] = *caller_session;
  data["caller_pid"] = pid;
  data["submit"] = submit;
  data["confirmed"] = exit_status == 0;
  data["outcome"] = std::string(send_outcome(exit_status, submit));
  data["exit_code"] = exit_status;
  data["verb"] = verb_of(preview);
  Json env = Json::object();
  env["ts"] = std::string(ts);
  env["type"] = "agent_raw_inject";
  env["source"] = "daemon";
  env["data"] = std::move(data);
  return env;
}

// Appends directly instead of queueing, so the record is attempted before this returns; a failure
// is ignored.
void PaneSendAudit::emit(std::string_view session, int exit_status) const {
  const fs::path journal = pane_send_audit_events_path();
  const int64_t pid = static_cast<int64_t>(::getpid());
  std::optional<PaneHost> host;
  // If the agents cannot be read or no row hosts the pane, `host` stays empty and the harness
  // becomes "unknown". A row without a jiv id is identified by its harness session id.
  if (auto rows = mux_agents::read_guard_agents(mux_agents::now_secs()))
    if (const auto* row = mux_agents::hosting_row(*rows, session, pane))
      host = PaneHost{row->jiv_id ? row->jiv_id : row->harness_session_id, row->name, row->harness};
  std::optional<std::string> caller;
  // A value that is not valid UTF-8 is left out, since JSON text cannot carry it.
  if (auto s = env::nonempty("JIV_SESSION"); s && text::valid_utf8(*s)) caller = std::move(s);
  (void)append_agents_event(journal,
                            envelope(session, exit_status, host, pid, caller, time_text::now_rfc3339_like()));
}

}  // namespace jiv::mux_journal
