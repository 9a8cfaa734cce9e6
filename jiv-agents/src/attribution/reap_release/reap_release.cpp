/*
 * Finds the hold a handle stands for, checks whether it may be released, and runs the real sweep
 * only after that. run binds the live sweeps and settings into a Sweeps and hands over to
 * run_with, which makes the decisions and works with any callbacks. The order there is dry run,
 * escalation marking, hold lookup, age check and, for conflicting sources, a check of node states.
 * A handle without a hold leads to a second dry run, which serves only to name the bucket in the
 * refusal.
 */
#include "attribution/reap_release/reap_release.h"

#include <ostream>

#include <fmt/format.h>

#include "attribution/reap_render/reap_render.h"
#include "attribution/reap_text/reap_text.h"
#include "base/text/text.h"
#include "config/agents_config/agents_guard_settings.h"
#include "gc/sweep/entry.h"
#include "home/paths/paths.h"
#include "journal/events/events.h"
#include "registry/state/decode.h"

namespace jiv::reap_release {
namespace {

using gc_sweep::GcSummary;
using gc_sweep::Hold;
using NodeStates = std::optional<std::unordered_map<std::string, gc_sweep::NodeState>>;

// Folds A to Z only, independent of the locale; any other byte has to match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

const Hold* hold_of(const GcSummary& s, std::string_view id) {
  // The pointer leads into s.holds, so the summary must outlive it and the list must not change
  // while it is in use.
  for (const auto& h : s.holds)
    if (h.id == id) return &h;
  return nullptr;
}

// The last whitespace-separated word of `text`, if any.
std::optional<std::string> last_word(std::string_view text) {
  const auto trimmed = text::trim(text);
  if (trimmed.empty()) return std::nullopt;
  const auto blank = trimmed.find_last_of(" \t\n\r\f\v");
  return std::string(blank == std::string_view::npos ? trimmed : trimmed.substr(blank + 1));
}

// A state that is no open work: the node finished, was put off, or is only an idea.
bool settled_state(std::string_view state) { return state == "idea" || state == "done" || state == "deferred"; }

template <class T>
bool names(const std::vector<T>& list, std::string_view handle) {
  // The outcome lists differ in element type, and the branch is chosen at compile time: strings
  // are compared whole, unresolved holds by id, and the remaining types by the first member of a
  // pair.
  for (const auto& e : list) {
    if constexpr (std::is_same_v<T, std::string>) {
      if (e == handle) return true;
    } else if constexpr (std::is_same_v<T, gc_sweep::UnresolvedHold>) {
      if (e.id == handle) return true;
    } else {
      if (e.first == handle) return true;
    }
  }
  return false;
}

bool names_triple(const std::vector<gc_sweep::Text3>& list, std::string_view handle) {
  for (const auto& e : list)
    if (e.a == handle) return true;
  return false;
}

// The bucket text of the first outcome list naming the handle as given.
std::optional<std::string> bucket_of(const GcSummary& s, std::string_view h) {
  // The order of these tests decides when a handle is in several lists. Aliases are not resolved
  // here: a session id whose row is listed under its short id matches nothing.
  if (names(s.kept_operator, h) || names(s.kept_promoted, h) || names(s.kept_no_provenance, h) ||
      names(s.kept_graph_unreadable, h))
    return "a keep bucket this report names";
  if (names(s.retired, h)) return "retired";
  if (names(s.kept_active, h)) return "kept active";
  if (names(s.kept_transcript_unresolved, h)) return "kept transcript unresolved";
  if (names_triple(s.kept_node_conflict, h)) return "kept node conflict";
  if (names(s.kept_open_do_row, h)) return "kept open do row";
  if (names(s.needs_live_stop, h)) return "needs live stop";
  if (names(s.stop_refused, h)) return "stop refused";
  if (names(s.dry_run_unverified, h)) return "dry-run-unverified (a retirement gate was not evaluated)";
  return std::nullopt;
}

}  // namespace

std::optional<state::RegistryEntry> load_registry_row(const paths::AgentsHome& home, const std::string& handle) {
  auto decoded = state::read_decoded(home.registry_json());
  if (!decoded) return std::nullopt;
  for (const auto& row : decoded->registry.agents) {
    // All four fields of a row are tried before the next row, so an earlier row's session id wins
    // over a later row's name.
    if (ascii_iequal(row.name, handle) || row.short_id == handle || row.session_id == handle ||
        row.harness_session_id == handle)
      return row;
  }
  return std::nullopt;
}

int run_with(const paths::AgentsHome& home, const Sweeps& sweeps, std::uint64_t threshold, const std::string& handle,
             std::ostream& out, std::ostream& err) {
  GcSummary dry = sweeps.dry_run();
  // Has to come before the age check below, which relies on the escalated mark this sets from the
  // threshold.
  dry.mark_escalated(threshold);
  const Hold* hold = hold_of(dry, handle);
  if (!hold) {
    // Holds go by the row's short id, or by its name when the short id is empty, so the handle is
    // translated the same way. The result points into dry, not into the row, and stays valid after
    // the row is gone.
    if (auto row = load_registry_row(home, handle)) hold = hold_of(dry, row->short_id.empty() ? row->name : row->short_id);
  }
  if (hold) {
    if (!hold->escalated) {
      // A hold without an age is printed as zero; the refusal itself rests on the escalated mark.
      err << fmt::format("{} held {} under {}, below agents.hold_escalate_after_s {}; a fresh hold is not released\n",
                         hold->id, reap_render::human_duration(hold->age_s.value_or(0)), hold->reason, threshold);
      return 2;
    }
    // The first " vs " splits the detail, and adding 4 skips its four characters: "sessions a1 vs
    // name b2" yields "sessions a1" and "name b2", hence the nodes a1 and b2.
    const auto vs = hold->detail.find(" vs ");
    if (hold->reason == "sources disagree" && vs != std::string::npos) {
      // Read once for both sides, and only for a conflict of sources. When the graph cannot be
      // read or lacks a node, that node reads "unknown", which is not a settled state and so
      // refuses the release.
      const NodeStates states = sweeps.node_states();
      // Each side of the conflict names its node last; an open one is never retired.
      for (const std::string_view side :
           {std::string_view(hold->detail).substr(0, vs), std::string_view(hold->detail).substr(vs + 4)}) {
        const auto node = last_word(side);
        if (!node) break;
        std::string state = "unknown";
        if (states) {
          auto it = states->find(*node);
          if (it != states->end()) state = it->second.status;
        }
        if (!settled_state(state)) {
          err << fmt::format("{}: {} reads {}; a release never retires open work\n", hold->id, *node, state);
          return 2;
        }
      }
    }
    // Reason and detail go along with the id, so the sweep is told which hold was checked and not
    // merely which row.
    GcSummary released = sweeps.release(gc_sweep::Release{hold->id, hold->reason, hold->detail});
    // This is a new summary, so the marks set on the dry run do not carry over to its holds.
    released.mark_escalated(threshold);
    out << reap_render::render_reap(released, false, false);
    return 0;
  }
  const GcSummary again = sweeps.dry_run();
  std::string bucket;
  // A row that exists but matches no list, for instance because it was given by session id, is
  // told apart from a handle that names no row at all.
  if (auto b = bucket_of(again, handle))
    bucket = *b;
  else
    bucket = load_registry_row(home, handle) ? "a keep bucket this report does not name"
                                             : "no registry row names this handle";
  err << fmt::format("{} is not held under a releasable reason; it sits in {}\n", handle, bucket);
  return 2;
}

int run(const paths::AgentsHome& home, const std::filesystem::path& cwd, const std::string& handle, std::ostream& out,
        std::ostream& err) {
  const std::uint64_t grace = agents_config::retire_grace_secs(cwd);
  const std::uint64_t threshold = agents_config::hold_escalate_after(cwd);
  Sweeps sweeps;
  // These callbacks capture locals and parameters by reference, which holds because run_with
  // finishes before this function returns.
  sweeps.dry_run = [&] { return gc::gc_sweep_dry_run(home, grace); };
  sweeps.release = [&](const gc_sweep::Release& release) {
    // Built inside the callback, so a refused release never creates an emitter.
    const events::EventEmitter emitter(home.events_jsonl(), "reap --release");
    return gc::gc_sweep_release(home, emitter, grace, agents_config::reap_receipt_retain_days(cwd), release);
  };
  sweeps.node_states = [&] { return gc_sweep::read_graph_node_states(home); };
  return run_with(home, sweeps, threshold, handle, out, err);
}

}  // namespace jiv::reap_release
