/*
 * Opens pseudo-terminals while bounding how long a caller can be held up, and words the errors the
 * pane code returns. Each open runs on a detached thread; the caller and that thread share a
 * mutex-guarded slot, and the caller waits there until an answer or the time limit. Timeouts are
 * remembered per calling thread, so later calls are refused early instead of stacking up more
 * stuck threads. A pair that arrives after its caller gave up is closed by the thread that opened
 * it.
 */
#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <system_error>
#include <thread>

#include "base/text/text.h"
#include "mux/pty/pty.h"
#include "os/env/env.h"

namespace jiv::mux_pty {

namespace {

constexpr const char* kCeilingTail =
    " is at its open-file ceiling ({} of {} fds in use). Raise it with setrlimit(RLIMIT_NOFILE) at server start, or "
    "restart the server to reclaim descriptors (this kills live panes). `jiv agents spawn --substrate bg` needs no "
    "pane. Underlying: ";

std::string ceiling(const char* what, const PtyError& e) {
  // Both placeholders are filled in order: replacing the first `{}` lets the next search find the
  // second. With fewer than two in the text, the search gives npos and replace throws.
  std::string tail = kCeilingTail;
  tail.replace(tail.find("{}"), 2, std::to_string(e.in_use));
  tail.replace(tail.find("{}"), 2, std::to_string(e.limit));
  return std::string(what) + ": this mux server" + tail + e.message;
}

}  // namespace

// Picks the largest unit that leaves a whole part of at least 1 and drops trailing zeros: 1500000
// ns gives "1.5ms", 5000 ms gives "5s". A negative duration counts as zero.
std::string format_duration(std::chrono::nanoseconds d) {
  const uint64_t ns = static_cast<uint64_t>(d.count() < 0 ? 0 : d.count());
  uint64_t unit;
  const char* suffix;
  if (ns >= 1000000000ull) {
    unit = 1000000000ull;
    suffix = "s";
  } else if (ns >= 1000000ull) {
    unit = 1000000ull;
    suffix = "ms";
  } else if (ns >= 1000ull) {
    unit = 1000ull;
    suffix = "µs";
  } else {
    return std::to_string(ns) + "ns";
  }
  std::string out = std::to_string(ns / unit);
  uint64_t frac = ns % unit;
  if (frac != 0) {
    std::string digits = std::to_string(frac);
    const std::size_t width = unit == 1000000000ull ? 9 : unit == 1000000ull ? 6 : 3;
    // The remainder loses its leading zeros as a number, so they are put back: 1050000000 ns
    // leaves 50000000, padded to "050000000" and trimmed to "05", for "1.05s" rather than "1.5s".
    digits.insert(0, width - digits.size(), '0');
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + suffix;
}

std::string PtyError::text() const {
  switch (kind) {
    case OpenFailed:
      return "failed to open pty: " + message;
    case OpenFdCeiling:
      return ceiling("failed to open pty", *this);
    case SpawnFdCeiling:
      return ceiling("failed to spawn pty child", *this);
    case OpenTimedOut:
      return "openpty did not return within " + format_duration(duration) +
             "; the host pty layer may be wedged (check: ls /dev). This pane was refused, the mux server is still "
             "serving";
    case OpenBackoff:
      return "openpty skipped: it timed out " + format_duration(duration) +
             " ago and the host pty layer is still suspect (check: ls /dev). Retry once ls /dev returns";
    case OpenGaveUp:
      return "openpty skipped: " + std::to_string(count) +
             " of this thread's openpty calls have already timed out (check: ls /dev). This pty layer is not "
             "recovering; no further probes will be spawned";
    case NoShell:
      return "no spawnable shell: " + message;
    case WriterUnavailable:
      return "failed to obtain pty writer: " + message;
    case ReaderUnavailable:
      return "failed to obtain pty reader: " + message;
    case WriteFailed:
      return "pty write failed: " + message;
    case ResizeFailed:
      return "pty resize failed: " + message;
  }
  return message;
}

// Unset, unparsable or zero settings fall back to five seconds. The value serves both as the wait
// for one open and as the backoff after a timeout.
std::chrono::milliseconds openpty_timeout() {
  if (auto raw = env::var("JIV_MUX_OPENPTY_TIMEOUT_MS")) {
    auto n = text::parse_decimal<uint64_t>(*raw);
    if (n && *n > 0) return std::chrono::milliseconds(*n);
  }
  return std::chrono::milliseconds(5000);
}

// Linux refuses a thread name over 15 bytes outright, so a longer one is cut: "jiv-mux-pty-reader"
// becomes "jiv-mux-pty-rea".
void name_thread(const char* name) {
  ::pthread_setname_np(::pthread_self(), std::string(name).substr(0, 15).c_str());
}

bool e2e_on() { return env::operator_switch("JIV_E2E").has_value(); }

namespace {

struct OpenState {
  std::optional<std::chrono::steady_clock::time_point> last_timeout;
  // Timeouts since the last successful open; an open that fails with an error leaves the count
  // alone.
  uint64_t total_timeouts = 0;
  std::optional<std::chrono::milliseconds> hang;
};

thread_local OpenState t_open;

// The one-slot rendezvous between the caller and its openpty thread; whichever
// side is left holding it last frees it, and a pair nobody waits for is closed.
struct Rendezvous {
  std::mutex mu;
  std::condition_variable cv;
  // Both are set under `mu` and at most one becomes true, which decides who owns the pair.
  bool answered = false, abandoned = false;
  std::optional<pty_child::Pair> pair;
  std::string error;
  int error_code = 0;
};

// One open on its own thread: the caller waits for the answer only so long.
struct OpenJob {
  std::shared_ptr<Rendezvous> rv;
  std::chrono::milliseconds hang;
  uint16_t rows, cols;

  void run() {
    name_thread("jiv-mux-openpty");
    // The delay counts against the caller's wait, so a hang of 6000 ms under a 5000 ms limit
    // forces a timeout.
    if (hang.count() > 0) std::this_thread::sleep_for(hang);
    auto pair = pty_child::open_pair(rows, cols);
    // Taken after the open returns: held across it, the lock would keep the caller from waking at
    // its limit.
    std::lock_guard lock(rv->mu);
    if (rv->abandoned) {
      if (pair) {
        ::close(pair->master);
        ::close(pair->slave);
      }
      return;
    }
    if (pair)
      rv->pair = *pair;
    else {
      rv->error = pair.error().text;
      rv->error_code = pair.error().code;
    }
    rv->answered = true;
    rv->cv.notify_one();
  }
};

// The open thread's stack is small, and so never the one a pane's reader is
// given: a finished thread's stack is kept for the next thread of about its
// size, with the pages it wrote still resident, and opening a terminal writes
// a path buffer a page deep, which would stay resident under every reader.
constexpr std::size_t kOpenStack = 256 * 1024;

// Starts `job` on a detached thread of its own; 0, or the error of the start.
int start_open_thread(std::unique_ptr<OpenJob> job) {
  pthread_attr_t attr;
  if (const int err = ::pthread_attr_init(&attr); err != 0) return err;
  int err = ::pthread_attr_setstacksize(&attr, kOpenStack);
  if (err == 0) err = ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  if (err == 0)
    err = ::pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
          std::unique_ptr<OpenJob>(static_cast<OpenJob*>(arg))->run();
          return nullptr;
        },
        job.get());
  ::pthread_attr_destroy(&attr);
  // The thread may have run and freed the job already; release just forgets the pointer without
  // touching the object. After a failed start the job is still owned here and freed on return.
  if (err == 0) (void)job.release();  // the thread's own now
  return err;
}

}  // namespace

Result<pty_child::Pair, PtyError> open_pty(uint16_t rows, uint16_t cols) {
  const auto limit = openpty_timeout();
  const auto now = std::chrono::steady_clock::now();
  // Under a 5000 ms limit, a call 3 s after a timeout is refused at once and reports "3s"; from 5
  // s on, a new open is tried.
  if (t_open.last_timeout && now - *t_open.last_timeout < limit) {
    PtyError e{PtyError::OpenBackoff};
    e.duration = std::chrono::duration_cast<std::chrono::nanoseconds>(now - *t_open.last_timeout);
    return Err(e);
  }
  // Lasting for this thread: the count resets on a successful open, and none is started past this
  // point.
  if (t_open.total_timeouts >= 200) {
    PtyError e{PtyError::OpenGaveUp};
    e.count = t_open.total_timeouts;
    return Err(e);
  }
  if (!t_open.hang) {
    auto raw = env::operator_switch("JIV_MUX_OPENPTY_HANG_MS");
    auto n = raw ? text::parse_decimal<uint64_t>(*raw) : std::nullopt;
    t_open.hang = std::chrono::milliseconds(n.value_or(0));
  }
  const auto hang = *t_open.hang;
  rows = rows == 0 ? 1 : rows;
  cols = cols == 0 ? 1 : cols;
  auto rv = std::make_shared<Rendezvous>();
  if (const int err = start_open_thread(std::make_unique<OpenJob>(OpenJob{rv, hang, rows, cols})); err != 0) {
    PtyError e{PtyError::OpenFailed};
    e.message = "could not start the openpty thread: " + std::generic_category().message(err);
    return Err(e);
  }
  std::unique_lock lock(rv->mu);
  // The predicate covers an answer that came before the wait began, as well as spurious wake-ups.
  if (!rv->cv.wait_for(lock, limit, [&] { return rv->answered; })) {
    rv->abandoned = true;
    ++t_open.total_timeouts;
    // Read afresh, since `now` is already a whole limit old and would end the backoff as it
    // starts.
    t_open.last_timeout = std::chrono::steady_clock::now();
    PtyError e{PtyError::OpenTimedOut};
    e.duration = limit;
    return Err(e);
  }
  if (rv->pair) {
    t_open.total_timeouts = 0;
    // Both descriptors pass to the caller, who must close them.
    return *rv->pair;
  }
  if (rv->error_code == EMFILE || rv->error.find("Too many open files") != std::string::npos) {
    // If the descriptor count cannot be read, the plain open failure below is reported instead.
    if (auto state = fd_ceiling_state()) {
      PtyError e{PtyError::OpenFdCeiling};
      e.in_use = state->first;
      e.limit = state->second;
      e.message = rv->error;
      return Err(e);
    }
  }
  PtyError e{PtyError::OpenFailed};
  e.message = rv->error;
  return Err(e);
}

}  // namespace jiv::mux_pty
