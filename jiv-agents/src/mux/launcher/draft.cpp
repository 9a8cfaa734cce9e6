/*
 * Edits the launch draft of the composer and turns it into a launch request. A flag is added first
 * and its value is finalized later: effort, model and harness values go into draft fields, other
 * flags stay as pills that become harness arguments. Edits bump the draft's revision, which the
 * request carries along. When the catalog slot is at hand, pins the chosen harness does not offer
 * are cleared.
 */
#include "mux/launcher/draft.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "base/text/text.h"

namespace jiv::client::agent_launcher {

namespace {

bool is_pill_field(std::string_view flag) { return flag == "--effort" || flag == "--model" || flag == "--harness"; }

std::optional<std::string> nonempty_trimmed(const std::string& s) {
  auto t = text::trim(s, text::Blanks::Unicode);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// A missing list contains nothing, so the result is false.
bool in_list(const std::optional<std::vector<std::string>>& list, const std::string& value) {
  return list && std::find(list->begin(), list->end(), value) != list->end();
}

// A missing list means the harness offers no such setting, so any value is cleared; an empty list
// accepts any value; a filled one must contain it. `value` is a field of `d`, which is why the
// draft is bumped.
void clear_unlisted(std::string& value, const std::optional<std::vector<std::string>>& list, LaunchDraft& d) {
  if (value.empty()) return;
  if (!list || (!list->empty() && !in_list(list, value))) {
    value.clear();
    d.bump();
  }
}

}  // namespace

void add_pill(Launcher& l, std::string flag, bool takes_value) {
  auto& d = l.draft;
  // These flags never become pills. The flag is held here until `finalize_pill_value` stores the
  // typed value in its draft field.
  if (is_pill_field(flag)) l.pending_flag = std::move(flag);
  else d.pills.push_back(Pill{std::move(flag), std::nullopt});
  d.pill_value_pending = takes_value;
  d.pill_input.clear();
  d.bump();
}

void commit_verbatim_pill(Launcher& l) {
  const auto word = trailing_word(l.draft.prompt());
  // A bare "--" is not enough: at least one character must follow the dashes.
  if (!word || word->size() <= 2 || word->substr(0, 2) != "--") return;
  // Copied before the cut, because `word` is a view into the prompt text that is about to change.
  std::string flag(*word);
  const uint64_t rev = l.draft.revision();
  cut_trailing_word(l.draft.text);
  // Puts the revision back after the cut, so removing the word and adding the pill count as the
  // single bump in `add_pill`.
  l.draft.text.revision = rev;
  add_pill(l, std::move(flag), true);
}

void finalize_pill_value(Launcher& l) {
  auto& d = l.draft;
  std::string typed = std::move(d.pill_input);
  // Input and pending state are cleared before any early return, so a second call finds nothing
  // left to do.
  d.pill_input.clear();
  const bool was = d.pill_value_pending;
  d.pill_value_pending = false;
  if (!was) return;
  if (l.pending_flag) {
    const std::string flag = std::move(*l.pending_flag);
    l.pending_flag.reset();
    if (typed.empty()) return;
    if (flag == "--effort") {
      d.effort = typed;
    } else if (flag == "--model") {
      d.model = typed;
      // A typed model replaces a picked one. The old route must go too, because `request_of`
      // leaves the model out for most harnesses while a route is set.
      d.picked_model.reset();
      d.route.clear();
    } else {
      // An unknown name matches nothing and leaves the current harness selected.
      for (size_t i = 0; i < d.harnesses.size(); ++i)
        if (d.harnesses[i] == typed) d.harness = i;
    }
    d.bump();
    return;
  }
  // With nothing typed, the pill stays as a flag without a value.
  if (typed.empty() || d.pills.empty()) return;
  d.pills.back().value = std::move(typed);
  d.bump();
}

bool has_force_pill(const std::vector<Pill>& pills) {
  return std::any_of(pills.begin(), pills.end(), [](const Pill& p) { return p.flag == "--force"; });
}

std::vector<std::string> pill_argv(const std::vector<Pill>& pills) {
  std::vector<std::string> out;
  for (const auto& p : pills) {
    // Forcing is the request's own flag, not a harness argument.
    if (p.flag == "--force") continue;
    // Flag and value are separate arguments, so a value with spaces needs no quoting.
    out.push_back(p.flag);
    if (p.value) out.push_back(*p.value);
  }
  return out;
}

// "--name <value>" gives "--name" and true; text without " <" comes back whole with false.
std::pair<std::string, bool> split_flag_entry(std::string_view text) {
  const auto at = text.find(" <");
  if (at == std::string_view::npos) return {std::string(text), false};
  return {std::string(text.substr(0, at)), true};
}

void cycle_effort(Launcher& l, int32_t step, const CatalogSlot& slot) {
  auto& d = l.draft;
  const auto* h = slot.find(d.harness_name());
  if (!h || !h->efforts || h->efforts->empty()) return;
  // The leading empty entry stands for no chosen effort, so cycling can also return to that.
  std::vector<std::string> options{""};
  options.insert(options.end(), h->efforts->begin(), h->efforts->end());
  const auto n = static_cast<int64_t>(options.size());
  // An effort missing from the list counts as the empty entry.
  int64_t pos = 0;
  for (int64_t i = 0; i < n; ++i)
    if (options[static_cast<size_t>(i)] == d.effort) {
      pos = i;
      break;
    }
  // Adding `n` before the second remainder handles negative steps: with 3 options at position 0,
  // step -1 gives (-1 + 3) % 3 = 2, the last one.
  const int64_t next = ((pos + step) % n + n) % n;
  d.effort = options[static_cast<size_t>(next)];
  d.bump();
}

void toggle_worktree(Launcher& l, const CatalogSlot& slot) {
  auto& d = l.draft;
  if (d.policy_never(slot)) return;
  // An undecided answer counts as no worktree, so the first toggle turns it on.
  d.worktree = d.wants_worktree(slot).value_or(false) ? Box::Off : Box::On;
  d.bump();
}

// Picks the lowest free number: seats 0, 1 and 3 give 2. When all 256 are taken the answer is 0.
uint8_t next_free_portal(const std::vector<std::optional<uint8_t>>& seats) {
  std::array<bool, 256> taken{};
  for (const auto& s : seats)
    if (s) taken[*s] = true;
  for (size_t i = 0; i < taken.size(); ++i)
    if (!taken[i]) return static_cast<uint8_t>(i);
  return 0;
}

void clear_unoffered_pins(LaunchDraft& d, const CatalogSlot& slot) {
  const auto* h = slot.find(d.harness_name());
  // Without a catalog row there is nothing to judge by, so the pins stay.
  if (!h) return;
  if (d.picked_model) {
    bool kept = false;
    // A model from the harness's own list must match in provider as well as id, while a routed one
    // needs its id and a ready state. This reads `d.provider`, so it has to run before the
    // provider check below may clear it.
    for (const auto& m : h->models) kept = kept || (m.id == *d.picked_model && m.provider.value_or("") == d.provider);
    for (const auto& m : h->routed_models)
      kept = kept || (m.id == *d.picked_model && m.state.ready());
    if (!kept) {
      d.model.clear();
      d.route.clear();
      d.picked_model.reset();
      d.bump();
    }
  }
  if (!d.provider.empty()) {
    bool offered = false;
    for (const auto& m : h->models) offered = offered || m.provider == d.provider;
    if (!offered) {
      d.provider.clear();
      d.bump();
    }
  }
  clear_unlisted(d.effort, h->efforts, d);
  clear_unlisted(d.permission_mode, h->permission_modes, d);
}

proto::AgentLaunchRequest request_of(const LaunchDraft& d, uint64_t request_id) {
  proto::AgentLaunchRequest r;
  r.request_id = request_id;
  r.revision = d.revision();
  r.cwd = d.cwd();
  r.harness = d.harness_name();
  // Codex and OpenCode name their models themselves; the others take a route when one is set.
  const bool own_models = r.harness == "codex" || r.harness == "opencode";
  // Model and route exclude each other: codex and opencode send the model and never the route,
  // while the others send the model only when no route is set.
  if (d.route.empty() || own_models) r.model = nonempty_trimmed(d.model);
  if (!own_models) r.route = nonempty_trimmed(d.route);
  r.effort = nonempty_trimmed(d.effort);
  r.permission_mode = nonempty_trimmed(d.permission_mode);
  // `Thread` sets nothing, which leaves the request's placement fields at their defaults.
  switch (d.placement) {
    case Placement::Thread: break;
    case Placement::ThreadSplit:
      r.substrate = "thread";
      r.portal = d.portal;
      r.split = "right";
      break;
    case Placement::ThreadNewTab:
      r.substrate = "thread";
      r.placement = "new";
      r.portal = d.portal;
      break;
    case Placement::PaneActiveTab:
      r.substrate = "pane";
      r.placement = "active";
      break;
  }
  if (d.node) {
    // The prompt the backlog board prepares reads "/jiv:target NODE"; once the
    // operator rewrites it, the launch is no longer for that node.
    std::vector<std::string_view> words;
    std::string_view rest = d.prompt();
    size_t i = 0;
    while (i < rest.size() && words.size() < 2) {
      while (i < rest.size() && std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
      const size_t start = i;
      while (i < rest.size() && !std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
      if (i > start) words.push_back(rest.substr(start, i - start));
    }
    if (words.size() == 2) {
      // Trailing punctuation is ignored, so "N7," still matches node "N7".
      auto w = words[1];
      while (!w.empty() && std::string_view(",.!:;?").find(w.back()) != std::string_view::npos) w.remove_suffix(1);
      if (w == *d.node) r.node = d.node;
    }
  }
  r.message = d.prompt();
  return r;
}

}  // namespace jiv::client::agent_launcher
