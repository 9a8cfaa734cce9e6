#include "registry/row/row_verdict.h"

#include <signal.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "base/time_text/time_text.h"
#include "os/process_proof/process_proof.h"
#include "registry/row/registry_entry.h"

namespace jiv::row_verdict {

Verdict jiv_verdict(const state::RegistryEntry& row) {
  if (state::is_terminal(row.status))
    return {Kind::Dead, fmt::format("registry status {}", state::status_name(row.status))};
  if (row.inside_leg && row.inside_leg->is_live_at(time_text::now_epoch_secs())) return {Kind::Live, "inside_leg"};
  if (row.pid) {
    // Past the signed range a pid would reach kill() as a process group; 0 names our own group.
    if (*row.pid == 0 || *row.pid > 2147483647U)
      return {Kind::Unknown, fmt::format("pid {} is outside the range of process ids", *row.pid)};
    if (kill(static_cast<pid_t>(*row.pid), 0) != 0 && errno == ESRCH)
      return {Kind::Dead, fmt::format("pid {} is gone (ESRCH)", *row.pid)};
    return {Kind::Live, "pid"};
  }
  return {Kind::Unknown, "no terminal status, no live inside-leg report, no recorded pid"};
}

Verdict reconcile(const Verdict& verdict, const std::optional<std::string>& vendor_word) {
  if (!vendor_word) return verdict;
  std::string_view w = *vendor_word;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!w.empty() && blank(w.front())) w.remove_prefix(1);
  while (!w.empty() && blank(w.back())) w.remove_suffix(1);
  if (w.empty()) return verdict;
  // The harness's word only settles what the system's own evidence leaves open.
  if (verdict.kind != Kind::Unknown) return verdict;
  static constexpr std::array<std::string_view, 6> kFinished = {"done",   "dead",    "failed",
                                                                "exited", "stopped", "completed"};
  static constexpr std::array<std::string_view, 10> kLive = {
      "idle", "busy", "ready", "working", "running", "blocked", "needs input", "live", "restarting", "spawning"};
  for (auto f : kFinished)
    if (w == f) return {Kind::Dead, fmt::format("vendor word '{}'", w)};
  for (auto l : kLive)
    if (w == l) return {Kind::Live, "vendor"};
  return {Kind::Unknown, fmt::format("{}; vendor word '{}' is undecided", verdict.text, w)};
}

}  // namespace jiv::row_verdict
