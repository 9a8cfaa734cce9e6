/*
 * Turns one hook event of a harness into a session state and passes it on in two ways: as marker
 * bytes to the terminal and as a report to the daemon. `run` normalises the payload and lets
 * `decide` map the event through the harness's contract. Markers go out only for the session that
 * hosts the pane, and a report only when the state is new or its last report is old enough. Each
 * hook call is a process of its own, so what they share lives in files of the pin directory.
 * Failures are silent, and `run` returns 0 on every path.
 */
#include "hooks/session_state/session_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "client/rpc/client.h"
#include "client/verbs/report_params.h"
#include "harness/capabilities/harness_capabilities.h"
#include "home/paths/paths.h"
#include "home/state_layout/state_path.h"
#include "hooks/core/adapter.h"
#include "hooks/core/payload.h"
#include "os/atomic_file/atomic_file.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

namespace jiv::session_state {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using hook::adapter::HookEvent;

namespace {

// Each wait of the hook is bounded, so a stuck terminal or daemon costs a turn
// at most this much.
constexpr auto kWait = std::chrono::seconds(2);
// An unchanged state is told again only after this many seconds.
constexpr uint64_t kRepeatSecs = 120;

// Terminal shell integration sequences (OSC 133): C marks the start of a command's output, and D;0
// its end with status 0. A turn thus looks to the terminal like one command that succeeded.
constexpr std::string_view kCommandStart = "\x1b]133;C\x07";
constexpr std::string_view kCommandEnd = "\x1b]133;D;0\x07";

std::string env_nonempty(const char* name) {
  auto v = env::var(name);
  return v ? *v : std::string();
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// "." and "/" cannot appear in a file name of the pin directory.
std::string file_key(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c == '.' || c == '/') c = '_';
  return out;
}

// Part of the pin's file name, so equal pane numbers on different servers do not share a pin. The
// "_" keeps the name's three-part form when neither variable is set.
std::string server_key() {
  if (auto s = env_nonempty("JIV_SERVER"); !s.empty()) return file_key(s);
  if (auto s = env_nonempty("JIV_SESSION"); !s.empty()) return file_key(s);
  return "_";
}

// Reads at most 64 KiB of a regular file. Callers take a failed read as having no record.
std::optional<std::string> read_small(const fs::path& p) {
  auto r = safe_read::read_regular(p, 1 << 16);
  if (!r) return std::nullopt;
  return std::move(*r);
}

bool target_active() {
  auto place = state_path::resolve("target-state", repo_root());
  if (!place) return false;
  std::error_code ec;
  return fs::is_regular_file(*place, ec);
}

}  // namespace

// Returns the state to tell, or none when the harness does not support the job or the event means
// nothing to it.
std::optional<Decision> decide(const harness_capabilities::HookJob* job, std::string_view event, const HookEvent& e) {
  if (!job || job->state != "supported" || !job->wiring) return std::nullopt;
  const auto& wiring = *job->wiring;
  Decision d;
  d.posture = e.posture;
  // Tested before the event map, so the blocked event wins even if the map lists it too.
  if (event == wiring.blocked) {
    d.state = "blocked";
    d.detail = e.message;
    return d;
  }
  auto it = wiring.events.find(std::string(event));
  if (it == wiring.events.end()) return std::nullopt;
  const std::string& word = it->second;
  if (word == "done") {
    d.state = "done";
    return d;
  }
  if (word == "model") {
    // A model event that names neither model nor effort has nothing to tell.
    if (e.model.empty() && e.effort.empty()) return std::nullopt;
    d.state = "model";
    return d;
  }
  if (word != "working") return std::nullopt;
  // These two tools wait for the user, so their call means that the session is blocked although
  // the event itself maps to "working".
  if (e.tool_name == "ExitPlanMode") {
    d.state = "blocked";
    d.detail = "plan approval requested";
  } else if (e.tool_name == "AskUserQuestion") {
    d.state = "blocked";
    d.detail = e.message.empty() ? std::string("asking the user") : e.message;
  } else {
    d.state = "working";
  }
  return d;
}

int run(std::span<const std::string> words) {
  auto w = client_verbs::expand_eq(std::vector<std::string>(words.begin(), words.end()));
  size_t at = 0;
  while (at < w.size() && w[at] != "--harness") ++at;
  // Two words must follow the flag. The test also covers a missing flag, where `at` equals the
  // size. With "--harness claude Stop" the size is 3 and `at` is 0, so 2 >= 3 is false and the run
  // goes on.
  if (at + 2 >= w.size()) return 0;
  const std::string& harness = w[at + 1];
  const std::string& event = w[at + 2];
  if (harness.empty() || event.empty()) return 0;

  auto in = hook::read_stdin_payload();
  if (!in.fault.empty()) return 0;
  Json payload = hook::parse_payload(in.text);
  HookEvent e = hook::adapter::normalize(harness, event, payload);

  auto contract = harness_capabilities::HarnessContract::packaged();
  if (!contract) return 0;
  auto d = decide(contract->hook_job(harness, "session_state"), event, e);
  if (!d) return 0;

  // `is_pane_host` may claim the pane by creating its pin, so it is asked only when there is a
  // pane.
  if (!env_nonempty("JIV_PANE").empty() && is_pane_host(e.session_id))
    emit_markers(marker_bytes(d->state, event, target_active()));

  if (!e.session_id.empty() && should_report(e.session_id, *d)) {
    // The record is written only after a send that counts as settled; otherwise the next event
    // with this state sends it again.
    if (send_report(e, *d, time_text::MonotonicTimestamp::now())) mark_reported(e.session_id, *d);
  }
  return 0;
}

// "blocked" and "model" give no markers. PreToolUse falls inside a turn already opened, so its
// "working" must not open another.
std::vector<std::string> marker_bytes(std::string_view state, std::string_view event, bool active) {
  std::vector<std::string> out;
  if (state == "done") {
    out.emplace_back(kCommandEnd);
    // A target that goes on gets its next turn opened at once.
    if (active) out.emplace_back(kCommandStart);
  } else if (state == "working" && event != "PreToolUse") {
    out.emplace_back(kCommandStart);
  }
  return out;
}

void emit_markers(const std::vector<std::string>& markers) {
  if (markers.empty()) return;
  std::string device = env_nonempty("JIV_TURN_MARKER_TTY");
  if (device.empty()) device = "/dev/tty";
  std::string bytes;
  for (const auto& m : markers) bytes += m;
  // Shared with the thread, because the thread may outlive this call when the wait runs out. For
  // the same reason it owns its device name and bytes.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  try {
    // A terminal nobody reads can block the open or the write; the thread is left
    // behind then and ends with the process.
    std::thread([done, device = std::move(device), bytes = std::move(bytes)] {
      // O_NOCTTY keeps the opened terminal from becoming the controlling one. O_CREAT and O_APPEND
      // allow the device to be a plain file that collects the markers.
      int fd = ::open(device.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
      if (fd >= 0) {
        (void)atomic_file::write_all(fd, bytes);
        ::close(fd);
      }
      // Reached after a failed open too, so the caller does not sit out its wait for nothing.
      done->set_value();
    }).detach();
  } catch (const std::system_error&) {
    return;  // no thread, no markers: the report does not depend on them
  }
  (void)finished.wait_for(kWait);
}

std::optional<fs::path> runtime_pin_dir() {
  std::string base = env_nonempty("XDG_RUNTIME_DIR");
  if (base.empty()) base = env_nonempty("TMPDIR");
  if (base.empty()) base = "/tmp";
  const uid_t uid = ::geteuid();
  fs::path dir = fs::path(base) / ("jiv-turn-pins-" + std::to_string(uid));
  if (::mkdir(dir.c_str(), 0700) == 0) return dir;
  // The name already exists. `lstat` does not follow a symbolic link, so only a real directory
  // owned by this user is accepted, and its mode is then set back to 0700.
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid) return std::nullopt;
  (void)::chmod(dir.c_str(), 0700);
  return dir;
}

std::optional<fs::path> state_record_path(std::string_view session_id) {
  auto dir = runtime_pin_dir();
  if (!dir) return std::nullopt;
  return *dir / ("state-" + file_key(session_id));
}

// The first session to ask in a pane's epoch writes its id into the pin and is the host; later
// ones are hosts only if their id matches. Wherever this cannot be settled, for lack of an epoch,
// a directory or numeric ids, the answer is true, so markers are sent rather than lost.
bool is_pane_host(std::string_view session_id) {
  const std::string epoch = env_nonempty("JIV_PANE_EPOCH");
  if (epoch.empty() || session_id.empty()) return true;
  auto dir = runtime_pin_dir();
  if (!dir) return true;
  const std::string pane = env_nonempty("JIV_PANE");
  if (!all_digits(pane) || !all_digits(epoch)) return true;
  fs::path pin = *dir / (server_key() + "-" + pane + "-" + epoch);
  // O_EXCL lets exactly one of several simultaneous hooks create the pin.
  int fd = ::open(pin.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd >= 0) {
    std::string line = std::string(session_id) + "\n";
    (void)atomic_file::write_all(fd, line);
    ::close(fd);
    return true;
  }
  struct stat st{};
  // A pin its creator has not written yet makes the reader a host too.
  if (::stat(pin.c_str(), &st) != 0 || st.st_size == 0) return true;
  std::string text = read_small(pin).value_or(std::string());
  std::string_view first(text);
  if (auto nl = first.find('\n'); nl != std::string_view::npos) first = first.substr(0, nl);
  // Drops a carriage return only if a newline followed it, which the longer `text` shows.
  if (!first.empty() && first.back() == '\r' && text.size() > first.size()) first.remove_suffix(1);
  return first == session_id;
}

uint64_t now_secs() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

// The record reads "state seconds detail". Only the first two blanks split it, so the detail may
// contain blanks itself. A missing or malformed record means that the state is to be told.
bool should_report(std::string_view session_id, const Decision& d) {
  auto path = state_record_path(session_id);
  if (!path) return true;
  auto text = read_small(*path);
  if (!text) return true;
  std::string_view rec(*text);
  std::string_view state = rec, secs, detail;
  if (auto sp = rec.find(' '); sp != std::string_view::npos) {
    state = rec.substr(0, sp);
    std::string_view rest = rec.substr(sp + 1);
    secs = rest;
    if (auto sp2 = rest.find(' '); sp2 != std::string_view::npos) {
      secs = rest.substr(0, sp2);
      detail = rest.substr(sp2 + 1);
    }
  }
  if (state != d.state || detail != d.detail || !all_digits(secs)) return true;
  // Digits that do not parse leave 0, which looks long past and leads to a new report.
  uint64_t then = 0;
  if (auto v = text::parse_decimal<uint64_t>(secs)) then = *v;
  const uint64_t now = now_secs();
  // The first test catches a clock that was set back, where the unsigned difference would wrap.
  // After a report at 1000, an unchanged state is held back at 1119 and told again at 1120.
  return now < then || now - then >= kRepeatSecs;
}

void mark_reported(std::string_view session_id, const Decision& d) {
  auto path = state_record_path(session_id);
  if (!path) return;
  // The states contain no blanks, which the splitting in `should_report` relies on. An empty
  // detail leaves a trailing blank and reads back as empty.
  std::string rec = d.state + " " + std::to_string(now_secs()) + " " + d.detail;
  int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)atomic_file::write_all(fd, rec);
  ::close(fd);
}

// The result says whether the state may be recorded as told, not whether the daemon took it.
bool send_report(const HookEvent& e, const Decision& d, uint64_t seq) {
  Json params = Json::object();
  params["session_id"] = e.session_id;
  params["seq"] = seq;
  params["state"] = d.state;
  if (!d.detail.empty()) params["reason"] = d.detail;
  if (!e.model.empty()) params["model"] = e.model;
  if (!e.effort.empty()) params["effort"] = e.effort;
  if (d.posture) params["posture"] = *d.posture;
  protocol::Request req;
  req.id = 1;
  req.method = "agent.report";
  req.params = std::move(params);
  auto outcome = client::call_running_within(paths::AgentsHome::from_env(), req, kWait);
  // Without an outcome inside the wait nothing is recorded, so the next event tries again.
  if (!outcome) return false;
  if (*outcome) return true;
  const auto kind = outcome->error().kind;
  // An absent daemon, or one that took too long by its own clock, is not the
  // hook's to retry: the next turn tells it again.
  return kind == client::ClientError::Kind::not_running || kind == client::ClientError::Kind::no_response;
}

// Walks up from the working directory to the first one holding `.git`, which may be a file as well
// as a directory. If none does, the starting directory is returned.
fs::path repo_root() {
  std::error_code ec;
  fs::path start = fs::current_path(ec);
  if (ec) start = ".";
  for (fs::path dir = start;; dir = dir.parent_path()) {
    if (fs::exists(dir / ".git", ec)) return dir;
    // At the root the parent is the directory itself; a relative start ends at the empty path.
    // Without this test the loop would not end.
    if (dir == dir.parent_path() || dir.empty()) break;
  }
  return start;
}

}  // namespace jiv::session_state
