#include "mail/inject/mail_park.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "evidence/scrape/scrape.h"
#include "mail/header/mail_header.h"
#include "mail/inject/hold_rows.h"
#include "mail/inject/hold_store.h"
#include "os/atomic_file/atomic_file.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/census/census.h"
#include "os/env/env.h"
#include "os/file_lock/file_lock.h"
#include "os/pty_child/pty_child.h"
#include "os/safe_read/safe_read.h"

namespace jiv::mail_hold {

namespace fs = std::filesystem;

namespace {

using Json = json_text::Json;

constexpr std::chrono::seconds kPoll{5};
constexpr std::chrono::seconds kLifetime{86399};
constexpr std::chrono::seconds kBackoffCap{600};
// A parked payload is one message; a file larger than this is not one.
constexpr std::size_t kPayloadCap = 16 << 20;
// The front end's mail send is a bounded child; one that hangs fails the pass.
constexpr uint64_t kSendSecs = 120;

fs::path runner_lock_path(const fs::path& dir) { return dir / "runner.pid"; }

// A runner holds the lock on runner.pid for as long as it runs.
bool runner_alive(const fs::path& dir) {
  auto probe = file_lock::lock_exclusive(runner_lock_path(dir), std::chrono::milliseconds(0));
  return !probe && probe.error().kind == file_lock::LockError::Kind::busy;
}

std::optional<file_lock::FileLock> take_runner_lock(const fs::path& dir) {
  auto lock = file_lock::lock_exclusive(runner_lock_path(dir), std::chrono::milliseconds(0));
  if (!lock) return std::nullopt;
  const std::string pid = std::to_string(::getpid());
  if (::ftruncate(lock->fd(), 0) == 0) (void)!::pwrite(lock->fd(), pid.data(), pid.size(), 0);
  return std::move(*lock);
}

std::string runner_program() {
  if (auto bin = env::nonempty("JIV_AGENTS_RUNNER_BIN")) return *bin;
  std::error_code ec;
  auto self = census::own_executable(ec);
  if (!ec && !self.empty()) return self.string();
  return "jiv-agents";
}

Result<void, std::string> start_runner(std::string_view token) {
  pty_child::Command cmd;
  cmd.program = runner_program();
  cmd.args = {"mail-hold", "--run-parked", "--session", std::string(token)};
  std::lock_guard<std::mutex> held(pty_child::fork_lock());
  auto started = pty_child::spawn_detached(cmd, pty_child::DetachedErr::null);
  if (!started) return Err(started.error().text);
  return {};
}

// The payload files of a park directory in byte order of their paths; none
// when the directory cannot be read.
std::optional<std::vector<fs::path>> payloads_in(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    if (it->path().extension() == ".txt") out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string first_non_blank_line(std::string_view payload) {
  for (auto line : mail_header::lines_of(payload))
    if (!text::trim(line).empty()) return std::string(line);
  return {};
}

std::string parked_label(std::string_view token, const GateSeams& seams) {
  auto d = gate(token, "", time_text::now(), seams);
  constexpr std::string_view kUntil = "held until about ";
  if (!d.receipt || !d.receipt->starts_with(kUntil)) return "held";
  std::string_view rest = std::string_view(*d.receipt).substr(kUntil.size());
  const auto first = rest.find(':');
  const auto second = first == std::string_view::npos ? std::string_view::npos : rest.find(':', first + 1);
  return "held until about " + std::string(rest.substr(0, second));
}

}  // namespace

std::variant<std::string, int> park_payload_inner(std::string_view token, std::string_view payload,
                                                  const GateSeams& seams) {
  auto row = lookup_gate_row(token);
  if (!row) {
    std::fprintf(stderr, "mail-hold: no registry row carries session %s\n", std::string(token).c_str());
    return 3;
  }
  auto dir = parked_dir(identity_key(row->harness_session_id));
  std::error_code ec;
  if (!dir || (fs::create_directories(*dir, ec), ec)) {
    std::fprintf(stderr, "mail-hold: could not create the park directory under the hold store\n");
    return 1;
  }
  // Milliseconds and the pid keep parkers apart; one process parking twice in
  // one millisecond takes the next free one.
  int64_t ms = time_text::now_unix_ms();
  bool written = false;
  for (int attempt = 0; attempt < 1000 && !written; ++attempt, ++ms) {
    auto w = atomic_file::write_new_file(*dir / (std::to_string(ms) + "-" + std::to_string(::getpid()) + ".txt"),
                                         payload, 0666);
    if (w) written = true;
    else if (w.error().code != std::errc::file_exists) break;
  }
  if (!written) {
    std::fprintf(stderr, "mail-hold: could not write the parked payload\n");
    return 1;
  }
  if (!runner_alive(*dir)) {
    if (auto started = start_runner(token); !started) {
      std::fprintf(stderr, "mail-hold: parked the payload but the runner did not start: %s\n",
                   started.error().c_str());
      return 1;
    }
  }
  return parked_label(token, seams) + ": " + first_non_blank_line(payload) + " runs on " + row->name +
         " when the hold ends";
}

int park_payload(std::string_view token, std::string_view payload) {
  auto parked = park_payload_inner(token, payload);
  if (auto* code = std::get_if<int>(&parked)) return *code;
  std::fprintf(stdout, "%s\n", std::get<std::string>(parked).c_str());
  return 0;
}

std::optional<std::string> gate_parked_line(const GateDecision& d, std::string_view token, std::string_view payload,
                                            const GateSeams& seams) {
  if (d.pass == std::optional<std::string>("own")) return std::nullopt;
  const bool blank = text::trim(payload).empty();
  std::optional<Instant> until;
  if (d.deliver) {
    if (!d.pass || blank) return std::nullopt;
  } else {
    if (blank || !d.until) return std::nullopt;
    until = d.until;
  }
  auto parked = park_payload_inner(token, payload, seams);
  auto* line = std::get_if<std::string>(&parked);
  if (!line) return std::nullopt;
  Json out = Json::object();
  out["verdict"] = "parked";
  out["pass"] = nullptr;
  out["receipt"] = *line;
  out["until"] =
      until ? Json(time_text::isoformat(std::chrono::time_point_cast<std::chrono::seconds>(*until))) : Json(nullptr);
  return json_text::compact_dumps(out, false);
}

RunnerSeams runner_system_seams() {
  RunnerSeams seams;
  seams.sleep = [](std::chrono::seconds s) { std::this_thread::sleep_for(s); };
  seams.send = [](std::string_view token, std::string_view payload) -> std::optional<std::string> {
    bounded_cmd::Command cmd(scrape::jiv_py(),
                             {"agents", "mail", "send", std::string(token), std::string(payload), "--raw"});
    auto out = bounded_cmd::output_with_timeout_result(std::move(cmd), kSendSecs);
    if (!out) return out.error().message();
    if (out->success()) return std::nullopt;
    if (out->timed_out) return "no answer within " + std::to_string(kSendSecs) + " s";
    if (auto code = out->exit_code()) return "exit status " + std::to_string(*code);
    return "killed by signal " + std::to_string(out->signal().value_or(0));
  };
  return seams;
}

int run_parked(std::string_view token, const RunnerSeams& seams) {
  auto row = lookup_gate_row(token);
  if (!row) return 3;
  auto dir = parked_dir(identity_key(row->harness_session_id));
  if (!dir) return 0;
  auto lock = take_runner_lock(*dir);
  // Another runner works this directory: it sends what is parked.
  if (!lock) return 0;
  const auto started = std::chrono::steady_clock::now();
  int failures = 0;
  for (;;) {
    if (std::chrono::steady_clock::now() - started > kLifetime) break;
    auto files = payloads_in(*dir);
    if (!lookup_gate_row(token) || !files || files->empty()) {
      // A parker that saw this runner alive may have parked since the last
      // look: release, look again, and carry on only when no other runner
      // took over.
      std::error_code ec;
      fs::remove(runner_lock_path(*dir), ec);
      lock->release();
      files = payloads_in(*dir);
      if (!lookup_gate_row(token) || !files || files->empty()) return 0;
      lock = take_runner_lock(*dir);
      if (!lock) return 0;
      continue;
    }
    if (!gate(token, "", time_text::now(), seams.gate).deliver) {
      failures = 0;
      seams.sleep(kPoll);
      continue;
    }
    bool failed = false;
    for (const auto& file : *files) {
      auto text = safe_read::read_regular(file, kPayloadCap);
      if (!text) {
        std::fprintf(stderr, "mail-hold: parked payload %s unreadable; leaving it parked\n", file.c_str());
        failed = true;
        continue;
      }
      if (auto why = seams.send(token, *text)) {
        std::fprintf(stderr, "mail-hold: parked payload %s did not send (%s); it stays parked\n", file.c_str(),
                     why->c_str());
        failed = true;
        continue;
      }
      std::error_code ec;
      fs::remove(file, ec);
    }
    if (!failed) {
      failures = 0;
      continue;
    }
    ++failures;
    const auto backoff = std::chrono::seconds(5LL << std::min(failures, 8));
    seams.sleep(std::min<std::chrono::seconds>(backoff, kBackoffCap));
  }
  std::error_code ec;
  fs::remove(runner_lock_path(*dir), ec);
  return 0;
}

}  // namespace jiv::mail_hold
