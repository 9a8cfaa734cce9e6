/*
 * Answers whether a live process still holds a row's harness session: Live, Gone or Unknown. The
 * harness name picks the reader. For claude, session records are asked first and the roster fills
 * in when they do not decide; for codex, lsof is asked who has the session's rollout files open. A
 * question that could not be answered ends as Unknown and never as Gone, because Gone serves as
 * proof that the session stopped.
 */
#include "resume/pane_stop/session_holder.h"

#include <fmt/format.h>

#include "base/text/text.h"
#include "claims/store/probes.h"
#include "drivers/claude/agents_listing.h"
#include "drivers/claude/claude_home.h"
#include "drivers/claude/claude_sessions.h"
#include "gc/inventory/harness_store_index.h"
#include "gc/native/gc_native.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "registry/row/registry_entry.h"
#include "registry/state/validate.h"

namespace jiv::pane_stop {

namespace fs = std::filesystem;

namespace {

// lsof walks every process's descriptors; a stuck network mount must not hold the stop.
constexpr uint64_t kLsofSecs = 15;

SessionHolder claude_session_holder(const state::RegistryEntry& row, const RosterRead& roster) {
  auto answer = claude_sessions::session_record_holder(
      claude_ask::ClaudeHome::from_env().sessions_dirs(), row.harness_session_id.value_or(""),
      [](std::int64_t pid) { return claims::process_create_time_ms(pid); });
  if (const auto* held = std::get_if<claude_sessions::HolderAnswer::Held>(&answer.v)) {
    // Several holders, or a background job that stops through claude, come without one pid.
    return {SessionHolder::Live{held->message, held->pid.has_value(), held->pid.value_or(0), held->proven}};
  }
  if (const auto* gone = std::get_if<claude_sessions::HolderAnswer::NotHeld>(&answer.v))
    return {SessionHolder::Gone{gone->message}};
  // The roster is read only here, once the session records have given neither a holder nor a clear
  // absence.
  if (auto death = gc_native::row_death_and_drift(row, roster()).evidence) return {SessionHolder::Gone{*death}};
  return {SessionHolder::Unknown{
      fmt::format("{}; claude roster shows no terminal state and no dead pid for this session", answer.message())}};
}

SessionHolder codex_session_holder(const state::RegistryEntry& row) {
  gc_inventory::HarnessStoreIndex index;
  auto rollouts = index.matches(row);
  // Without a rollout there is nothing to ask lsof about, so this is Unknown and not Gone.
  if (!rollouts || rollouts->empty())
    return {SessionHolder::Unknown{
        fmt::format("no codex rollout located for session {}", row.harness_session_id.value_or(""))}};
  // The first failure is kept while the remaining files are still asked, since a holder found
  // later outranks it. With one file failing and another unheld the answer is Unknown; Gone needs
  // an answer of no holder for every file.
  std::optional<std::string> failure;
  for (const auto& file : *rollouts) {
    auto read = lsof_holders(file);
    if (const auto* held = std::get_if<LsofRead::Holders>(&read.v)) {
      const bool one = held->pids.size() == 1;
      std::string pids;
      for (auto p : held->pids) pids += (pids.empty() ? "" : ", ") + std::to_string(p);
      std::string who = fmt::format("{} {}", one ? "pid" : "pids", pids);
      // One holder reads "pid 43 holds", two read "pids 43, 44 hold". Taking the front pid relies
      // on lsof_holders refusing an empty list. The closing false marks the holder as unproven,
      // since an open file tells nothing about when the process started.
      return {SessionHolder::Live{fmt::format("{} {} codex rollout {}", who, one ? "holds" : "hold",
                                              text::utf8_lossy(file.filename().string())),
                                  one, held->pids.front(), false}};
    }
    if (const auto* failed = std::get_if<LsofRead::Failed>(&read.v); failed && !failure) failure = failed->text;
  }
  if (failure) return {SessionHolder::Unknown{"lsof could not answer: " + *failure}};
  return {SessionHolder::Gone{
      fmt::format("no live process holds codex rollout {}", text::utf8_lossy(rollouts->front().filename().string()))}};
}

}  // namespace

LsofRead lsof_holders(const fs::path& path) {
  // The -F p form prints one field per line behind a letter, and -- keeps a path that starts with
  // a dash from being read as an option.
  bounded_cmd::Command cmd("lsof", {"-F", "p", "--", path.string()});
  auto ran = bounded_cmd::output_with_timeout_result(std::move(cmd), kLsofSecs);
  if (!ran) return {LsofRead::Failed{"lsof failed to start"}};
  const std::string err = text::utf8_lossy(text::trim(ran->err));
  if (ran->success()) {
    std::vector<uint32_t> pids;
    std::string_view out = ran->out;
    while (!out.empty()) {
      size_t nl = out.find('\n');
      std::string_view line = out.substr(0, nl);
      out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
      // Lines for other fields are passed over: "p43\nf3\n" yields just 43.
      if (line.empty() || line.front() != 'p') continue;
      if (auto pid = text::parse_decimal<uint32_t>(line.substr(1), {.plus = false})) pids.push_back(*pid);
    }
    // Success without a readable pid contradicts itself, so it is reported as a failure and not as
    // the absence of a holder.
    if (pids.empty()) return {LsofRead::Failed{"lsof answered but named no holder pid"}};
    return {LsofRead::Holders{std::move(pids)}};
  }
  // lsof says "no process has it open" by exiting 1 and saying nothing.
  if (ran->exit_code() == 1 && ran->out.empty() && err.empty()) return {LsofRead::NoHolder{}};
  // Exit 1 with any output or error text also lands here, and -1 is shown when there is no exit
  // code.
  return {LsofRead::Failed{fmt::format("lsof exited {}: {}", ran->exit_code().value_or(-1), err)}};
}

SessionHolder session_holder_live(const state::RegistryEntry& row) {
  return session_holder_live_with(row, claude_roster::read_all_agents_union);
}

SessionHolder session_holder_live_with(const state::RegistryEntry& row, const RosterRead& roster) {
  // The effective harness decides, not the row's raw field; a name without a reader gives Unknown.
  const std::string harness = state::effective_harness(row);
  if (harness == "claude") return claude_session_holder(row, roster);
  if (harness == "codex") return codex_session_holder(row);
  return {SessionHolder::Unknown{"no session-holder reader for harness " + harness}};
}

}  // namespace jiv::pane_stop
