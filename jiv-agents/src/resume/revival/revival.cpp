/*
 * Runs two command verbs that each answer with one JSON line on stdout. The proof verb parses its
 * flags, polls the transcript and job state of a session through a replaceable clock, and stops
 * the session's job when the window passes without proof. The check verb looks up a registry row,
 * by name first and then by session id, and probes its messaging socket to decide whether to
 * revive. An answer of false still exits with 0, so callers must read the JSON; other exit codes
 * mean bad usage or an unreadable registry.
 */
#include "resume/revival/revival.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "client/verbs/client_verbs.h"
#include "drivers/claude/claude_home.h"
#include "drivers/claude/claude_sessions.h"
#include "drivers/claude/job_state.h"
#include "drivers/claude/messaging.h"
#include "drivers/run_frame/subprocess_ask.h"
#include "home/paths/paths.h"

extern char** environ;

namespace jiv::revive_proof {
namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

constexpr const char* kUsage = "usage: revive-proof --short-id <id> [--window-secs N] [--poll-secs N]\n";
// A window past this is a mistake, not a wish to watch for decades; the cap keeps
// the deadline's arithmetic inside the clock's range.
constexpr uint64_t kWindowCapSecs = 365ull * 24 * 3600;
constexpr double kStopBoundSecs = 30.0;

// The first file "{uuid}.jsonl" with content inside an entry of a projects directory.
std::optional<std::string> find_transcript(const claude_ask::ClaudeHome& home, const std::string& short_id) {
  // Resolved anew on each look, because the session may not be known yet when the watch begins.
  auto uuid = claude_sessions::resolve_session_uuid(home, short_id);
  if (!uuid) return std::nullopt;
  const std::string file = *uuid + ".jsonl";
  for (const auto& store : home.project_dirs()) {
    std::error_code ec;
    for (fs::directory_iterator it(store, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code ec2;
      const fs::path candidate = it->path() / file;
      // On failure file_size returns the largest value of its type, which would pass the size
      // test, so the error code has to be checked as well.
      auto size = fs::file_size(candidate, ec2);
      if (!ec2 && size > 0) return candidate.string();
    }
  }
  return std::nullopt;
}

std::optional<std::string> job_state(const claude_ask::ClaudeHome& home, const std::string& short_id) {
  auto snap = claude_ask::read_state_json(home.jobs_dir_for(short_id));
  if (!snap || snap->state.empty()) return std::nullopt;
  return snap->state;
}

}  // namespace

std::optional<ProofArgs> parse_proof_args(std::span<const std::string> words) {
  ProofArgs a;
  // Tells a missing --short-id from one given with an empty value, which is accepted here.
  bool named = false;
  for (size_t i = 0; i < words.size(); i += 2) {
    const std::string& flag = words[i];
    if (flag != "--short-id" && flag != "--window-secs" && flag != "--poll-secs") return std::nullopt;
    if (i + 1 >= words.size()) return std::nullopt;
    const std::string& value = words[i + 1];
    if (flag == "--short-id") {
      a.short_id = value;
      named = true;
    } else if (flag == "--window-secs") {
      // A number too large for 64 bits is unreadable and gives 60, not the cap; 40000000 does
      // parse and is cut to 31536000.
      uint64_t secs = text::parse_decimal<uint64_t>(value).value_or(60);
      a.window = seconds(std::min(secs, kWindowCapSecs));
    } else {
      // Milliseconds, whatever the flag's name says; 0 would spin, so it is the least pause.
      uint64_t ms = text::parse_decimal<uint64_t>(value).value_or(1000);
      a.poll = milliseconds(std::clamp<uint64_t>(ms, 1, kWindowCapSecs * 1000));
    }
  }
  if (!named) return std::nullopt;
  return a;
}

std::string Proof::to_line() const {
  nlohmann::ordered_json o;
  o["ok"] = ok;
  o["transcript"] = transcript ? nlohmann::ordered_json(*transcript) : nlohmann::ordered_json(nullptr);
  o["job_state"] = job_state ? nlohmann::ordered_json(*job_state) : nlohmann::ordered_json(nullptr);
  if (!ok) {
    o["reason"] = reason;
    o["stopped"] = stopped.value_or(false);
  }
  return json_text::compact_dumps(o, false);
}

Clock Clock::real() {
  return {[] { return steady_clock::now(); }, [](milliseconds d) { std::this_thread::sleep_for(d); }};
}

// Looks before it checks the deadline, so a window of 0 still gets one look. With a window of 1 s
// and a poll of 250 ms it looks at 0, 250, 500, 750 and 1000 ms, with four pauses.
Proof verify(const claude_ask::ClaudeHome& home, const std::string& short_id, seconds window, milliseconds poll,
             const Clock& clock) {
  const auto deadline = clock.now() + window;
  Proof p;
  for (;;) {
    // Once found, the transcript is kept and not searched for again, while the job state is read
    // afresh because it can change either way.
    if (!p.transcript) p.transcript = find_transcript(home, short_id);
    p.job_state = job_state(home, short_id);
    // An absent state compares unequal to both words, so an unknown job state does not hold back
    // the proof.
    if (p.transcript && p.job_state != "blocked" && p.job_state != "stopped") {
      p.ok = true;
      return p;
    }
    if (clock.now() >= deadline) break;
    clock.sleep(poll);
  }
  p.reason = "transcript " + std::string(p.transcript ? "present" : "absent") + ", job state " +
             p.job_state.value_or("unknown") + " after " + std::to_string(window.count()) + "s";
  return p;
}

bool stop_fork(const std::string& short_id) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child must not write to the inherited stdout, where the caller expects nothing but the
  // JSON line.
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own group, so the grace wait's signals reach whatever it started too.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  // The argument array takes pointers to mutable characters, so the words live in local strings
  // that outlast the spawn call.
  std::string program = "claude", verb = "stop", id = short_id;
  char* argv[] = {program.data(), verb.data(), id.data(), nullptr};
  pid_t pid = -1;
  // Returns the error number itself instead of setting errno; when it is not 0 there is no child
  // to wait for.
  const int rc = ::posix_spawnp(&pid, program.c_str(), &fa, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return false;
  auto end = subprocess_ask::wait_with_grace(pid, kStopBoundSecs);
  return !end.killed && end.exit_code == 0;
}

int run_revive_proof(std::span<const std::string> words) {
  auto args = parse_proof_args(words);
  if (!args) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  Proof p = verify(claude_ask::ClaudeHome::from_env(), args->short_id, args->window, args->poll);
  if (p.ok) {
    std::fprintf(stderr, "spawn: revival liveness verified for %s; transcript %s\n", args->short_id.c_str(),
                 p.transcript.value_or("unknown").c_str());
  } else {
    // Has to come before to_line, which prints both the stop's outcome and the reason extended
    // below.
    p.stopped = stop_fork(args->short_id);
    if (!*p.stopped) p.reason += "; the fork's stop failed - it still holds its slot";
  }
  std::fprintf(stdout, "%s\n", p.to_line().c_str());
  return 0;
}

}  // namespace jiv::revive_proof

namespace jiv::revival_check {

namespace {

std::string trimmed(const std::string& s) { return std::string(text::trim(s, text::Blanks::Unicode)); }

// A missing member and one that is not a string both read as absent, which equals no wanted text.
std::optional<std::string> text_at(const nlohmann::ordered_json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

int run_revival_check(std::span<const std::string> words, const paths::AgentsHome& home) {
  std::optional<std::string> name, resume;
  std::string harness = "claude";
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    const bool has_value = i + 1 < words.size();
    // Without a value the flag is skipped like an unknown word and is then reported as required. A
    // bare --harness instead becomes empty, which rules a revival out.
    if (w == "--name" && has_value) {
      name = words[++i];
    } else if (w == "--resume" && has_value) {
      resume = words[++i];
    } else if (w == "--harness") {
      harness = has_value ? words[++i] : std::string();
    }
  }
  const std::string want_resume = resume ? trimmed(*resume) : std::string();
  const std::string want_name = name ? trimmed(*name) : std::string();
  if (want_resume.empty()) {
    std::fputs("revival-check: --resume is required\n", stderr);
    return 2;
  }
  if (want_name.empty()) {
    std::fputs("revival-check: --name is required\n", stderr);
    return 2;
  }
  auto rows = client_verbs::load_registry_entries(home.path() / "registry.json");
  if (!rows) {
    std::fprintf(stderr, "revival-check: registry unreadable: %s\n", rows.error().message().c_str());
    return 13;
  }
  // Points into the loaded rows, which must stay in place until the answer is built.
  const nlohmann::ordered_json* found = nullptr;
  const char* by = nullptr;
  // The name is tried over the whole registry first, so a row with the right name wins even if an
  // earlier row has the wanted session id.
  for (const auto& row : *rows)
    if (text_at(row, "name") == want_name) {
      found = &row;
      by = "name";
      break;
    }
  if (!found)
    for (const auto& row : *rows)
      if (text_at(row, "harness_session_id") == want_resume) {
        found = &row;
        by = "session";
        break;
      }
  nlohmann::ordered_json out;
  if (!found) {
    out["revive"] = false;
    out["by"] = nullptr;
  } else {
    const auto socket = text_at(*found, "messaging_socket_path");
    // A row found by name must still hold the wanted session. The probe stands last so that the
    // socket is tried only when all else fits; a row without a socket path counts as not
    // answering.
    const bool revive = harness == "claude" && text_at(*found, "harness") == "claude" &&
                        text_at(*found, "harness_session_id") == want_resume &&
                        (!socket || !claude_ask::liveness_probe(*socket));
    out["revive"] = revive;
    out["by"] = by;
    out["name"] = text_at(*found, "name").value_or("");
  }
  std::fprintf(stdout, "%s\n", json_text::compact_dumps(out, false).c_str());
  return 0;
}

}  // namespace jiv::revival_check
