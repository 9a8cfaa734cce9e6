/*
 * Turns heavy load from programs outside jiv into a question, and the answer into signals, a quit
 * request or a lower priority. outside_question builds option texts that apply_answer later parses
 * back, so the two must change together. A filed question is stored as the pending record, and
 * pids paused by an answer join that record with their start times. apply_answer changes the
 * record in memory without writing it, so it has to be stored before resume_paused, which reads
 * the stored one, can continue those processes.
 */
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <cmath>

#include "daemon/machine_watch/ask.h"
#include "daemon/machine_watch/internal/ask_common.h"
#include "fleet/census/census_verb.h"
#include "home/paths/paths.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/process_proof/process_proof.h"
#include "session/session_cost/roots.h"

namespace jiv::machine_load::ask {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kToolSecs = 30;

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string applescript_literal(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    // Without the escape a quote in a group name would end the literal early, and the rest of the
    // name would be read as script.
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Signals the process as it is now: the start time read here pins it, and this
// process and its ancestors are never signalled. Failures are ignored.
void signal_now(std::uint32_t pid, std::optional<std::uint64_t> start, int sig) {
  // Without a start time the pid alone is used, so 0, which kill takes as the caller's whole
  // process group, and 1 are refused, along with this process and its ancestors.
  if (start) {
    (void)process_proof::signal_proven(pid, *start, sig);
  } else if (pid > 1 && !process_proof::is_self_or_ancestor(pid)) {
    (void)::kill(static_cast<pid_t>(pid), sig);
  }
}

// Background priority: taskpolicy where the platform has it, else a nice value
// of at least 10.
void lower_priority(std::uint32_t pid) {
  const fs::path taskpolicy = "/usr/sbin/taskpolicy";
  std::error_code ec;
  if (fs::exists(taskpolicy, ec)) {
    (void)bounded_cmd::output_with_timeout_result(
        bounded_cmd::Command(taskpolicy.string(), {"-b", "-p", std::to_string(pid)}), kToolSecs);
    return;
  }
  // -1 is a legal nice value as well as getpriority's error return, so errno, cleared first, is
  // what tells them apart.
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, static_cast<id_t>(pid));
  if (errno != 0) return;
  if (now < 10) (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), 10);
}

}  // namespace

question_intake::IntakeRequest outside_question(const std::vector<StoredGroup>& groups) {
  std::string lines;
  for (const auto& g : groups) {
    // A NaN or negative share counts as 0 and fractions are cut, so 250.9 reads 250. The cap of
    // 1.8e19 below keeps the cast within 64 bits, and dividing kilobytes by 1048576 gives whole
    // gigabytes, rounded down.
    const double cpu = std::isnan(g.cpu_pct) || g.cpu_pct < 0 ? 0 : std::trunc(g.cpu_pct);
    if (!lines.empty()) lines += "; ";
    lines += g.name + ": " + std::to_string(static_cast<std::uint64_t>(std::min(cpu, 1.8e19))) + "% CPU, " +
             std::to_string(g.rss_kb / 1048576) + " GB memory";
  }
  question_intake::IntakeRequest r;
  r.question =
      "The machine is loaded but jiv holds only a small share of the CPU, so jiv will not brake itself. Top outside "
      "load: " +
      lines + ". Recommendation: leave it alone unless jiv is slow. What should jiv do?";
  // Three options for each of the first two groups. The verbs, trailing space included, are the
  // prefixes apply_answer looks for.
  for (std::size_t i = 0; i < groups.size() && i < 2; ++i)
    for (const char* verb : {"quit ", "pause ", "lower priority of "}) r.options.push_back(verb + groups[i].name);
  r.options.push_back("leave everything alone");
  r.subject = "machine-load";
  r.session_id = "machine_watch";
  r.asker = "machine_watch";
  r.storage_root = ".";
  return r;
}

bool file_outside_question(const paths::AgentsHome& home, const fs::path& cwd, std::vector<StoredGroup> groups) {
  const auto qid = internal::file_question(outside_question(groups), home, cwd);
  if (!qid) return false;
  PendingAsk next;
  // Pids paused under an earlier outside-load question move to the new record; otherwise replacing
  // it would lose what resume_paused needs to continue them.
  if (auto old = pending_ask(); old && old->kind == "outside-load") next.paused_pids = std::move(old->paused_pids);
  next.qid = *qid;
  next.kind = "outside-load";
  next.groups = std::move(groups);
  next.asked_at = internal::epoch_now();
  write_pending(next);
  return true;
}

std::vector<std::uint32_t> pids_for_group(const std::vector<census::ProcRow>& rows, const std::string& name,
                                          const std::vector<std::pair<std::uint32_t, std::uint64_t>>& paused) {
  std::vector<std::uint32_t> out;
  for (const auto& r : rows) {
    if (app_group_name(r.command) != name) continue;
    bool same = true;
    for (const auto& [pid, start] : paused) {
      if (pid != r.pid) continue;
      // A pid from an earlier pause is kept only if its live start time still matches; a reused
      // pid, or one whose start time cannot be read, is dropped.
      auto live = process_proof::process_start_time(r.pid);
      if (!live || !process_proof::same_start_time(start, *live)) same = false;
    }
    if (same) out.push_back(r.pid);
  }
  return out;
}

std::string apply_answer(const std::string& answer, PendingAsk& record, const paths::AgentsHome& home) {
  const std::string a(internal::trim_blank(answer));
  // Case is ignored for this one answer; the verbs below must match exactly. Trimming turns "quit
  // " into "quit", which no longer matches a prefix.
  if (a.empty() || (a.size() == 22 && ascii_lower(a) == "leave everything alone")) return "left alone";
  enum class Act { quit, pause, lower };
  Act act;
  std::string group;
  if (a.rfind("quit ", 0) == 0) {
    act = Act::quit;
    group = a.substr(5);
  } else if (a.rfind("pause ", 0) == 0) {
    act = Act::pause;
    group = a.substr(6);
  } else if (a.rfind("lower priority of ", 0) == 0) {
    act = Act::lower;
    group = a.substr(18);
  } else {
    return "unrecognized answer: " + a;
  }
  // The group must be one stored with the question, so a free-text answer cannot name a program
  // that was not listed there.
  const StoredGroup* offered = nullptr;
  for (const auto& g : record.groups)
    if (g.name == group) {
      offered = &g;
      break;
    }
  if (!offered) return "group gone from the ask: " + group;
  const bool bundle = offered->bundle;

  // Pids are looked up afresh, since those stored with the question may have ended or been reused
  // by now.
  const auto table = census::components::process_table_ps();
  const auto paused_before = record.paused_pids;
  // The question left out the fleet and this system's programs; a group named
  // like one of their programs (python3, node) must not reach them now either.
  const auto roots = session_cost::session_roots(home, table.rows);
  const auto excluded = excluded_pids(table.rows, session_cost::owned_pids(table.rows, roots));
  std::vector<std::uint32_t> pids;
  for (auto pid : pids_for_group(table.rows, group, paused_before))
    if (!excluded.count(pid)) pids.push_back(pid);

  switch (act) {
    case Act::quit:
      if (bundle) {
        // One argument after -e, never through a shell; outcome ignored.
        (void)bounded_cmd::output_with_timeout_result(
            bounded_cmd::Command("osascript", {"-e", "tell application " + applescript_literal(group) + " to quit"}),
            kToolSecs);
      } else {
        for (auto pid : pids) signal_now(pid, process_proof::process_start_time(pid), SIGTERM);
      }
      return "quit " + group;
    case Act::pause:
      for (auto pid : pids) {
        const auto start = process_proof::process_start_time(pid);
        signal_now(pid, start, SIGSTOP);
        record.paused_pids.emplace_back(pid, start.value_or(0));
      }
      return "paused " + group;
    case Act::lower:
      for (auto pid : pids) lower_priority(pid);
      return "lowered priority of " + group;
  }
  return "left alone";
}

std::optional<std::string> resume_paused() {
  auto record = pending_ask();
  if (!record || record->paused_pids.empty()) return std::nullopt;
  std::uint64_t resumed = 0;
  for (const auto& [pid, start] : record->paused_pids) {
    // A start time of 0 was never read, so nothing proves the process is the one paused.
    if (start == 0) continue;
    if (process_proof::signal_proven(pid, start, SIGCONT) == process_proof::SignalOutcome::sent) ++resumed;
  }
  // Emptied whatever the outcomes, so a second call sends nothing. The count above is of pairs, so
  // a process listed twice counts twice.
  record->paused_pids.clear();
  write_pending(*record);
  if (resumed == 0) return std::nullopt;
  return "resumed " + std::to_string(resumed) + " paused pid(s)";
}

}  // namespace jiv::machine_load::ask
