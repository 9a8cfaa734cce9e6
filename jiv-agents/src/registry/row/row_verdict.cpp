/*
 * Judges whether a row's agent lives from the row and the operating system, and weighs that
 * against the harness's status word. jiv_verdict gives the first judgement; reconcile lets the
 * word settle it only while it is unknown, and drift reports where the two contradict each other.
 * Both read the word through the same trimming and word lists, so they cannot differ on its
 * meaning. finished_json works on raw JSON and turns to jiv_verdict only for orphaned rows.
 */
#include "registry/row/row_verdict.h"

#include <signal.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "os/process_proof/process_proof.h"
#include "registry/row/registry_entry.h"

namespace jiv::row_verdict {

Verdict jiv_verdict(const state::RegistryEntry& row) {
  // The order ranks the evidence: a terminal status beats a live report, and a live report beats
  // the pid, so an exited row is dead even while its pid still runs.
  if (state::is_terminal(row.status))
    return {Kind::Dead, fmt::format("registry status {}", state::status_name(row.status))};
  if (row.inside_leg && row.inside_leg->is_live_at(time_text::now_epoch_secs())) return {Kind::Live, "inside_leg"};
  if (row.pid) {
    // Past the signed range a pid would reach kill() as a process group; 0 names our own group.
    if (*row.pid == 0 || *row.pid > 2147483647U)
      return {Kind::Unknown, fmt::format("pid {} is outside the range of process ids", *row.pid)};
    // Signal 0 delivers nothing and only asks whether the process exists. ESRCH alone proves it
    // gone; a failure such as EPERM means that it exists but may not be signalled, so it counts as
    // live.
    if (kill(static_cast<pid_t>(*row.pid), 0) != 0 && errno == ESRCH)
      return {Kind::Dead, fmt::format("pid {} is gone (ESRCH)", *row.pid)};
    return {Kind::Live, "pid"};
  }
  return {Kind::Unknown, "no terminal status, no live inside-leg report, no recorded pid"};
}

namespace {

// The result is a view into the caller's text, which must outlive it.
std::string_view trimmed(std::string_view w) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!w.empty() && blank(w.front())) w.remove_prefix(1);
  while (!w.empty() && blank(w.back())) w.remove_suffix(1);
  return w;
}

// The verdict a harness's own status word gives, when it gives one.
std::optional<Verdict> vendor_verdict(std::string_view w) {
  // Words are matched whole and by case: "Running" is in neither list and decides nothing.
  static constexpr std::array<std::string_view, 6> kFinished = {"done",   "dead",    "failed",
                                                                "exited", "stopped", "completed"};
  static constexpr std::array<std::string_view, 10> kLive = {
      "idle", "busy", "ready", "working", "running", "blocked", "needs input", "live", "restarting", "spawning"};
  for (auto f : kFinished)
    if (w == f) return Verdict{Kind::Dead, fmt::format("vendor word '{}'", w)};
  for (auto l : kLive)
    if (w == l) return Verdict{Kind::Live, "vendor"};
  return std::nullopt;
}

}  // namespace

Verdict reconcile(const Verdict& verdict, const std::optional<std::string>& vendor_word) {
  if (!vendor_word) return verdict;
  std::string_view w = trimmed(*vendor_word);
  if (w.empty()) return verdict;
  // The harness's word only settles what the system's own evidence leaves open.
  if (verdict.kind != Kind::Unknown) return verdict;
  if (auto v = vendor_verdict(w)) return *v;
  return {Kind::Unknown, fmt::format("{}; vendor word '{}' is undecided", verdict.text, w)};
}

std::string debug_form(const Verdict& verdict) {
  std::string_view name = verdict.kind == Kind::Live ? "Live" : verdict.kind == Kind::Dead ? "Finished" : "Unknown";
  return fmt::format("{}({})", name, text::debug_quoted(verdict.text));
}

bool finished_json(const nlohmann::ordered_json& row) {
  using Json = nlohmann::ordered_json;
  if (!row.is_object()) return false;
  auto status = row.find("status");
  if (status == row.end() || !status->is_string()) return false;
  const auto& word = status->get_ref<const std::string&>();
  // These words settle the matter alone, whatever pid the row carries.
  if (word == "exited" || word == "failed" || word == "permanent_dead") return true;
  if (word != "orphaned") return false;
  // An orphaned row is finished when its own evidence (pid, inside-leg report) says so.
  auto text_or_empty = [&](const char* key) {
    auto it = row.find(key);
    return it != row.end() && it->is_string() ? *it : Json("");
  };
  auto value_or_null = [&](const char* key) {
    auto it = row.find(key);
    return it != row.end() ? *it : Json(nullptr);
  };
  // Only these six fields reach the decoder, so a fault in another field cannot make the row count
  // as finished.
  Json minimal = Json::object();
  minimal["name"] = text_or_empty("name");
  minimal["cwd"] = text_or_empty("cwd");
  minimal["created_at"] = text_or_empty("created_at");
  minimal["status"] = "orphaned";
  // Unlike the texts above, a pid or report of the wrong type is passed on as it is, so that
  // decoding fails on it.
  minimal["pid"] = value_or_null("pid");
  minimal["inside_leg"] = value_or_null("inside_leg");
  auto entry = state::decode_entry(minimal);
  // What cannot be read as a row cannot show a live agent.
  if (!entry) return true;
  // An unknown verdict counts as not finished, as for an orphaned row with neither pid nor report.
  return jiv_verdict(*entry).kind == Kind::Dead;
}

std::optional<std::string> drift(const Verdict& verdict, const std::optional<std::string>& vendor_word) {
  if (!vendor_word || verdict.kind == Kind::Unknown) return std::nullopt;
  std::string_view w = trimmed(*vendor_word);
  if (w.empty()) return std::nullopt;
  auto vendor = vendor_verdict(w);
  // Both kinds are Live or Dead by now, so unequal means opposite.
  if (!vendor || vendor->kind == verdict.kind) return std::nullopt;
  return fmt::format("jiv says {}; vendor word '{}' says {}", debug_form(verdict), w, debug_form(*vendor));
}

}  // namespace jiv::row_verdict
