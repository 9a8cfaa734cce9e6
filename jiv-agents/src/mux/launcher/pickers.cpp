/*
 * Builds the composer's pop-up pickers and applies the row chosen in them. Rows come from the
 * draft and the catalog slot as two parallel lists, what to show and what choosing it does, and
 * filtering turns them into a popup with an equally aligned action list. A choice is read back by
 * selected_action and written into the draft by commit_picker_action, which closes the picker,
 * leaves it open or swaps in a deeper level. The model picker has such levels: Top, then More,
 * then Connect. Code that changes a picker's rows, query or level must call rebuild_picker
 * afterwards, or the popup and its actions stay as they were.
 */
#include "mux/launcher/pickers.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text/text.h"
#include "harness/capabilities/harness_capabilities.h"
#include "mux/launcher/draft.h"
#include "mux/settings/config_lookup.h"

namespace jiv::client::agent_launcher {

namespace {

using popup::Header;
using popup::Item;
using Kind = PickerAction::Kind;

// The glyphs carry state that the enabled flag does not: a model waiting for a key or without a
// route is still an enabled row, because choosing it opens an explanation.
constexpr const char* kCurrent = "✓";
constexpr const char* kOther = "•";
constexpr const char* kLaunchable = "●";
constexpr const char* kNeedsKey = "○";
constexpr const char* kBlocked = "–";
// Limits both the recent rows shown for one harness and the whole remembered list across
// harnesses.
constexpr size_t kRecentCap = 5;

// Pushes an empty action beside the header, since rows and actions are matched by index. Adding to
// one list alone would shift the action of every later row.
void header(PickerRows& out, std::string text) {
  out.rows.emplace_back(Header{std::move(text)});
  out.actions.emplace_back(std::nullopt);
}

// An enabled row may still have no action; choosing it then commits nothing.
void entry(PickerRows& out, const char* glyph, std::string label, std::string hint, bool enabled,
           std::optional<PickerAction> action) {
  out.rows.emplace_back(Item{enabled, glyph, std::move(label), std::move(hint)});
  out.actions.push_back(std::move(action));
}

PickerAction act(Kind k, std::string text = {}) {
  PickerAction a;
  a.kind = k;
  a.text = std::move(text);
  return a;
}

// The text holds the harness, so that the commit can switch to it together with the model. The
// model's state is not copied.
PickerAction model_action(const std::string& harness, const ModelChoice& m) {
  PickerAction a = act(Kind::Model, harness);
  a.model.id = m.id;
  a.model.model = m.model;
  a.model.route = m.route;
  a.model.provider = m.provider;
  return a;
}

PickerAction connect_action(std::string title, std::vector<std::string> lines) {
  PickerAction a = act(Kind::Connect, std::move(title));
  a.lines = std::move(lines);
  return a;
}

const char* mark(bool current) { return current ? kCurrent : kOther; }

// Empty parts are skipped, so "/work/w/" gives "w". A path without a named part, such as "/", is
// returned whole.
std::string last_component(std::string_view path) {
  std::string_view last;
  size_t at = 0;
  while (at <= path.size()) {
    const size_t slash = path.find('/', at);
    const std::string_view part = path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (!part.empty()) last = part;
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return std::string(last.empty() ? path : last);
}

std::string decides(const LaunchDraft& d) {
  const std::string h = d.harness_name();
  return h.empty() ? std::string("harness decides") : h + " decides";
}

// The hint of a model row: its route, else its model, when either says more than the id.
std::string model_hint(const ModelChoice& m) {
  if (!m.route.empty()) return m.route != m.model ? m.route : std::string();
  if (m.model != m.id) return m.model;
  return {};
}

// An empty model stands for the harness default, so no model row is marked then, whatever
// picked_model holds.
bool model_current(const LaunchDraft& d, const ModelChoice& m) {
  return d.picked_model == m.id && !d.model.empty();
}

// Row order is recent choices, the harness default, the flagship, any note on an unavailable list,
// the provider groups and last the "more…" row. Until the catalog is loaded a single disabled row
// takes the place of all of them.
void model_top(PickerRows& out, const Launcher& l, const CatalogSlot& slot) {
  const auto& d = l.draft;
  if (slot.state == CatalogSlot::State::NotLoaded) return entry(out, kOther, "reading models...", {}, false, {});
  if (slot.state == CatalogSlot::State::Failed)
    return entry(out, kOther, "model list unavailable", slot.failure, false, {});
  const std::string h = d.harness_name();
  const HarnessChoice* c = slot.find(h);
  // Looks a remembered choice up by id and model and returns the catalog's own entry. The provider
  // test below therefore uses current data, and a recent model that the harness no longer lists is
  // dropped.
  const auto in_models = [&](const ModelChoice& m) -> const ModelChoice* {
    if (!c) return nullptr;
    for (const auto& x : c->models)
      if (x.id == m.id && x.model == m.model) return &x;
    return nullptr;
  };
  std::vector<const RecentModelChoice*> recent;
  for (const auto& r : l.recent_models) {
    // The cap counts rows that passed the filters, so entries for other harnesses do not use up
    // places.
    if (r.harness != h || recent.size() >= kRecentCap) continue;
    const ModelChoice* m = in_models(r.choice);
    if (!m) continue;
    // With a provider pinned in the draft, recent models of other providers are hidden. A model
    // without a provider compares as an empty string and is hidden too.
    if (!d.provider.empty() && m->provider.value_or("") != d.provider) continue;
    recent.push_back(&r);
  }
  if (!recent.empty()) {
    header(out, "recent");
    for (const auto* r : recent)
      entry(out, kOther, r->choice.id, r->choice.route, true, model_action(r->harness, r->choice));
  }
  entry(out, mark(d.model.empty()), "harness default", {}, true, act(Kind::HarnessDefault));
  // Needs a listed model without a provider whose model equals the harness's slug. If there is
  // none, no flagship row appears.
  const ModelChoice* flagship = nullptr;
  if (c)
    if (auto it = flagship_slugs().find(h); it != flagship_slugs().end())
      for (const auto& m : c->models)
        if (!m.provider && m.model == it->second) {
          flagship = &m;
          break;
        }
  if (flagship)
    entry(out, model_current(d, *flagship) ? kCurrent : kLaunchable, flagship->id, "flagship", true,
          model_action(h, *flagship));
  const auto* ready = slot.loaded();
  // The harness's own note wins over the accounts note, so at most one of the two is shown. For
  // opencode the accounts note is left out.
  if (c && c->models_note)
    entry(out, kOther, "model list unavailable", *c->models_note, false, {});
  else if (h != "opencode" && ready && ready->accounts_note)
    entry(out, kOther, "model list unavailable", *ready->accounts_note, false, {});
  // A harness the catalog does not know gets no groups and no "more…" row, but keeps the default
  // row above.
  if (!c) return;
  for (const auto& [key, choices] : model_catalog::picker_groups(c->models, h)) {
    header(out, key);
    for (const auto& m : choices) {
      if (flagship && m == *flagship) continue;  // shown above as the flagship
      // A model that is not ready is listed disabled and without an action, unlike in the More
      // level, where it can be chosen to see why.
      const bool launchable = m.state.ready();
      entry(out, model_current(d, m) ? kCurrent : kLaunchable, m.id, model_hint(m), launchable,
            launchable ? std::optional(model_action(h, m)) : std::nullopt);
    }
  }
  if (c->catalog_note) {
    entry(out, kOther, "more…", *c->catalog_note, false, {});
  } else {
    // Counts the routed models, which the More level lists, not those grouped above. With none the
    // row reads "0 models" and is disabled.
    const size_t n = c->routed_models.size();
    entry(out, kOther, "more…", fmt::format("{} models, type to search", n), n != 0,
          n != 0 ? std::optional(act(Kind::More)) : std::nullopt);
  }
}

}  // namespace

// Takes the first model of each harness in the packaged contract. The table is built on the first
// call and kept, so a contract that fails to load leaves it empty for the rest of the process.
const std::map<std::string, std::string>& flagship_slugs() {
  static const std::map<std::string, std::string> table = [] {
    std::map<std::string, std::string> out;
    auto contract = harness_capabilities::HarnessContract::packaged();
    if (!contract) return out;
    for (const auto& [name, caps] : contract->harness)
      if (caps.models && !caps.models->empty()) out.emplace(name, caps.models->front());
    return out;
  }();
  return table;
}

// Builds the top level of one chip's picker without changing the launcher, so refresh_stale_picker
// can call it just to compare.
PickerRows picker_rows(const Launcher& l, const CatalogSlot& slot, Focus kind,
                       const std::vector<proto::BacklogCard>& cards) {
  PickerRows out;
  const auto& d = l.draft;
  // Null until the catalog is loaded or when it lacks the harness; the cases below test it before
  // use.
  const HarnessChoice* h = slot.loaded() ? slot.find(d.harness_name()) : nullptr;
  switch (kind) {
    case Focus::Placement: {
      header(out, "Run on");
      // The one place to run on, shown as current. It has no action, so choosing it changes
      // nothing.
      entry(out, kCurrent, "Local", {}, true, {});
      header(out, "Open as");
      for (Placement p : {Placement::Thread, Placement::ThreadSplit, Placement::ThreadNewTab, Placement::PaneActiveTab}) {
        PickerAction a = act(Kind::Placement);
        a.placement = p;
        entry(out, mark(d.placement == p), std::string(placement_label(p)), {}, true, a);
      }
      break;
    }
    case Focus::Project:
      for (size_t i = 0; i < d.projects.size(); ++i) {
        // The action carries the index, because labels can repeat: "/a/x" and "/b/x" both show as
        // "x" and differ in the hint.
        PickerAction a = act(Kind::Project);
        a.index = i;
        entry(out, mark(d.project == i), last_component(d.projects[i]), d.projects[i], true, a);
      }
      if (d.projects.empty()) entry(out, kOther, "no project candidates", {}, false, {});
      break;
    case Focus::Branch: {
      // Offered even without project facts, and marked when no branch is set. The loop below skips
      // "main" so that it is not listed twice.
      entry(out, mark(!d.branch || *d.branch == "main"), "main", "fresh branch off origin/main", true,
            act(Kind::Branch, "main"));
      if (const ProjectFacts* f = d.facts(slot))
        for (const auto& b : f->branches) {
          if (b == "main") continue;
          entry(out, mark(d.branch == b), b, f->branch == b ? "current" : "", true, act(Kind::Branch, b));
        }
      break;
    }
    // The worktree box is flipped in place and has no rows to offer.
    case Focus::Worktree: break;
    case Focus::Prompt:
      for (const auto& c : cards)
        entry(out, kOther, c.id + " " + c.slug, c.priority, true, act(Kind::Card, c.id));
      if (cards.empty()) entry(out, kOther, "no backlog cards", {}, false, {});
      break;
    case Focus::Flags: {
      header(out, "jiv spawn options");
      entry(out, mark(has_force_pill(d.pills)), "--force", "past the admission brake and the spawn gate; journaled", true,
            act(Kind::Force));
      // These two wait for a value, which takes_value passes on to add_pill at the commit.
      PickerAction name = act(Kind::Flag, "--name"), account = act(Kind::Flag, "--account");
      name.takes_value = account.takes_value = true;
      entry(out, kOther, "--name <name>", "name the worker", true, name);
      entry(out, kOther, "--account <account>", "pick the provider account", true, account);
      if (!slot.loaded()) {
        entry(out, kOther, "reading harnesses...", {}, false, {});
        break;
      }
      // Splits a listed entry into the bare flag and whether it takes a value, so the label can
      // show the whole entry while the pill starts from the flag.
      auto flag_action = [](const std::string& text) {
        auto [flag, takes] = split_flag_entry(text);
        PickerAction a = act(Kind::Flag, std::move(flag));
        a.takes_value = takes;
        return a;
      };
      // Captured flags are used just when they were captured for the harness now in the draft;
      // after a harness change the catalog's own flags take over.
      if (l.captured_for == d.harness_name() && !l.captured_flags.empty()) {
        for (const auto& [flag, description] : l.captured_flags)
          entry(out, kOther, flag, description, true, flag_action(flag));
      } else if (h && h->launch_flags && !h->launch_flags->empty()) {
        for (const auto& flag : *h->launch_flags) entry(out, kOther, flag, {}, true, flag_action(flag));
      } else {
        entry(out, kOther, "no captured flags; type --flag value and Space", {}, true, {});
      }
      break;
    }
    case Focus::Mode:
      entry(out, kOther, decides(d), {}, true, act(Kind::HarnessDecides));
      // A missing list and an empty one differ: missing adds no rows, while empty means that the
      // mode is typed by hand and adds the row for it.
      if (h && h->permission_modes) {
        for (const auto& m : *h->permission_modes) entry(out, kOther, m, {}, true, act(Kind::Value, m));
        if (h->permission_modes->empty()) entry(out, kOther, "type a permission...", {}, true, act(Kind::TypePermission));
      }
      break;
    case Focus::Harness:
      if (slot.state == CatalogSlot::State::NotLoaded) {
        entry(out, kOther, "reading harnesses...", {}, false, {});
        break;
      }
      if (slot.state == CatalogSlot::State::Failed) {
        entry(out, kOther, "harness list unavailable", slot.failure, false, {});
        break;
      }
      for (const auto& c : slot.catalog.harnesses)
        if (c.installed) entry(out, mark(c.name == d.harness_name()), c.name, {}, true, act(Kind::Harness, c.name));
      // No header was added in this case, so empty rows mean that no harness is installed.
      if (out.rows.empty()) entry(out, kOther, "no harness installed", "install a harness, then reopen", false, {});
      break;
    case Focus::Model: model_top(out, l, slot); break;
    case Focus::Effort:
      entry(out, mark(d.effort.empty()), decides(d), {}, true, act(Kind::HarnessDecides));
      if (h && h->efforts)
        for (const auto& e : *h->efforts) entry(out, mark(d.effort == e), e, {}, true, act(Kind::Value, e));
      break;
  }
  return out;
}

// Lists every routed model of the harness by provider, the ones that cannot launch yet included.
// Without a loaded catalog or a known harness the result is empty.
PickerRows more_rows(const Launcher& l, const CatalogSlot& slot) {
  PickerRows out;
  const auto& d = l.draft;
  const std::string h = d.harness_name();
  const HarnessChoice* c = slot.loaded() ? slot.find(h) : nullptr;
  if (!c) return out;
  for (const auto& [key, choices] : group_by_provider(c->routed_models, h)) {
    header(out, key);
    for (const auto& m : choices) {
      switch (m.state.kind) {
        case model_catalog::ModelState::Kind::Ready: {
          // The provider must match as well, so that an id offered by two providers is marked
          // under the pinned one and not under both.
          const bool current = model_current(d, m) && m.provider && *m.provider == d.provider;
          entry(out, current ? kCurrent : kLaunchable, m.id, model_hint(m), true, model_action(h, m));
          break;
        }
        case model_catalog::ModelState::Kind::NeedsKey:
          // The row names the key it waits for; the connect level says how to give it.
          entry(out, kNeedsKey, m.id, m.state.env, true, connect_action("connect " + key, m.state.hints));
          break;
        // Enabled although it cannot launch, so that choosing it opens a level with the reason in
        // full.
        case model_catalog::ModelState::Kind::Unroutable:
          entry(out, kBlocked, m.id, m.state.reason, true, connect_action(key + " on " + h, {m.state.reason}));
          break;
      }
    }
  }
  return out;
}

// Text to read: the rows are disabled and have no actions.
PickerRows connect_rows(const std::string& title, const std::vector<std::string>& lines) {
  PickerRows out;
  header(out, title);
  for (const auto& line : lines) entry(out, kOther, line, {}, false, {});
  return out;
}

// Keeps the rows whose label contains the query, ignoring ASCII case; hints are not searched. A
// header is held back until an item under it is kept, so from the rows A, x, B, y the query "y"
// leaves B, y. The actions are filtered in step with the rows and keep the same indexes as the
// popup.
std::pair<popup::Popup, std::vector<std::optional<PickerAction>>> filtered_popup(Focus kind, const PickerRows& rows,
                                                                                 std::string_view query,
                                                                                 const popup::PopupAnchor& anchor) {
  const std::string q = mux_config::ascii_lower(query);
  std::vector<popup::PopupRow> kept;
  std::vector<std::optional<PickerAction>> actions;
  std::optional<size_t> pending;
  for (size_t i = 0; i < rows.rows.size(); ++i) {
    const auto& row = rows.rows[i];
    if (std::holds_alternative<Header>(row)) {
      pending = i;
      continue;
    }
    if (const auto* item = std::get_if<Item>(&row)) {
      if (!q.empty() && mux_config::ascii_lower(item->label).find(q) == std::string::npos) continue;
      if (pending) {
        kept.push_back(rows.rows[*pending]);
        actions.push_back(rows.actions[*pending]);
        pending.reset();
      }
    }
    kept.push_back(row);
    actions.push_back(i < rows.actions.size() ? rows.actions[i] : std::nullopt);
  }
  const bool model = kind == Focus::Model;
  popup::Popup p = popup::Popup(std::move(kept), anchor)
                       .footer(model ? "up/down move · left/right effort · type to filter · enter pick · esc back"
                                     : "up/down move · type to filter · enter pick · esc close");
  if (model || kind == Focus::Branch) p.max_h_pct = 50;
  const std::string title(title_for(kind));
  p.chrome.title = query.empty() ? title : fmt::format("{} · filter: {}", title, query);
  p.chrome.close_hint = false;
  return {std::move(p), std::move(actions)};
}

// Starts with an empty query. The fields are set before the rebuild, which reads kind, level, rows
// and anchor.
Picker make_picker(Focus kind, PickerLevel level, PickerRows rows, const popup::PopupAnchor& anchor, std::string title) {
  Picker p;
  p.kind = kind;
  p.level = level;
  p.all = std::move(rows);
  p.anchor = anchor;
  p.title = std::move(title);
  rebuild_picker(p);
  return p;
}

// Filters p.all again, so widening a query brings rows back. Popup and actions are replaced
// together and the selection returns to the first target, since an old position could point at
// another row or past the end.
void rebuild_picker(Picker& p) {
  auto [popup, actions] = filtered_popup(p.kind, p.all, p.query, p.anchor);
  p.popup = std::move(popup);
  // These levels have no row to pick, so the usual key hints would not apply.
  if (p.level == PickerLevel::Connect || p.level == PickerLevel::Help) p.popup.chrome.footer = "esc back";
  p.actions = std::move(actions);
  p.popup.selection = 0;
  p.popup.scroll = 0;
}

// Goes back one level, from Connect to More or from More to Top, with rows built from the catalog
// as it is now. At Top and Help it does nothing, and closing is left to the caller.
void picker_step_down(const Launcher& l, const CatalogSlot& slot, const std::vector<proto::BacklogCard>& cards,
                      Picker& p) {
  if (p.level == PickerLevel::Connect) {
    p.all = more_rows(l, slot);
    p.level = PickerLevel::More;
  } else if (p.level == PickerLevel::More) {
    p.all = picker_rows(l, slot, p.kind, cards);
    p.level = PickerLevel::Top;
  } else {
    return;
  }
  // The filter typed in the deeper level would otherwise hide rows of the one returned to.
  p.title.clear();
  p.query.clear();
  rebuild_picker(p);
}

// Brings an open picker up to date, for example when the catalog finishes loading behind a
// "reading models..." row. The query is kept, but the selection goes back to the start, so equal
// rows return early and leave it alone.
void refresh_stale_picker(Launcher& l, const CatalogSlot& slot, const std::vector<proto::BacklogCard>& cards) {
  if (!l.picker) return;
  Picker& p = *l.picker;
  // The card picker keeps the rows it was opened with, and the Connect and Help rows are not built
  // from the catalog.
  if (p.kind == Focus::Prompt || (p.level != PickerLevel::Top && p.level != PickerLevel::More)) return;
  PickerRows fresh = p.level == PickerLevel::More ? more_rows(l, slot) : picker_rows(l, slot, p.kind, cards);
  if (fresh.rows == p.all.rows) return;
  p.all = std::move(fresh);
  rebuild_picker(p);
}

// Without an anchor it returns false and leaves the present picker as it was; otherwise it
// replaces it.
bool open_picker_at(Launcher& l, const CatalogSlot& slot, const std::vector<proto::BacklogCard>& cards,
                    std::optional<popup::PopupAnchor> anchor, Focus kind) {
  if (!anchor) return false;
  l.picker = make_picker(kind, PickerLevel::Top, picker_rows(l, slot, kind, cards), *anchor);
  return true;
}

void open_help(Launcher& l, std::optional<popup::PopupAnchor> anchor) {
  static constexpr const char* kLines[] = {
      "enter: launch · ctrl+j: launch from any chip · shift+enter: force launch",
      "--: flag picker · type --flag value + space: free-hand pill",
      "--force: force past admission and the spawn gate (journaled)",
      "@: pick a backlog node into the prompt",
      "!: run a shell line in a pane",
      "ctrl+u or cmd+backspace: clear left of the cursor",
      "option+backspace: delete the word left of the cursor",
      "option+left / option+right: move by word",
      "cmd+left / cmd+right: jump to the line start / end",
      "ctrl+o: show a refusal's raw text",
      "tab: next chip · esc: close",
  };
  PickerRows rows;
  header(rows, "composer help");
  for (const char* line : kLines) entry(rows, kOther, line, {}, false, {});
  // The Model kind is borrowed for its half-height limit, and the Help level replaces that kind's
  // footer.
  l.picker = make_picker(Focus::Model, PickerLevel::Help, std::move(rows), anchor.value_or(popup::PopupAnchor{}));
}

// Applies the action to the draft. Breaking out of the switch closes the picker, while returning
// keeps it or the one just opened. The kind matters for Value, HarnessDecides and TypePermission,
// which do not say themselves which field they mean.
void commit_picker_action(Launcher& l, const CatalogSlot& slot, const PickerAction& a, uint8_t free_portal, Focus kind,
                          const popup::PopupAnchor& anchor) {
  auto& d = l.draft;
  switch (a.kind) {
    case Kind::Value:
      if (kind == Focus::Mode) d.permission_mode = a.text;
      if (kind == Focus::Effort) d.effort = a.text;
      if (kind == Focus::Mode || kind == Focus::Effort) d.bump();
      break;
    case Kind::Branch: {
      d.branch = a.text;
      const ProjectFacts* f = d.facts(slot);
      // A branch other than the one checked out turns the worktree on: with "main" current,
      // picking "dev" sets the box and picking "main" leaves it. Unknown facts count as different.
      if (!f || !f->branch || *f->branch != a.text) d.worktree = Box::On;
      d.bump();
      break;
    }
    case Kind::Flag: {
      // Drops the half-typed flag that led to the choice: with the prompt "fix --na", picking
      // --name cuts "--na". The revision is put back so that the cut does not count as an edit of
      // its own.
      if (const auto word = trailing_word(d.prompt()); word && word->size() >= 2 && word->substr(0, 2) == "--") {
        const uint64_t rev = d.revision();
        cut_trailing_word(d.text);
        d.text.revision = rev;
      }
      add_pill(l, a.text, a.takes_value);
      break;
    }
    case Kind::Force:
      // A second choice adds no second pill.
      if (!has_force_pill(d.pills)) {
        d.pills.push_back(Pill{"--force", std::nullopt});
        d.bump();
      }
      return;  // the flag picker stays as it is
    case Kind::HarnessDecides:
      if (kind == Focus::Mode) d.permission_mode.clear();
      if (kind == Focus::Effort) d.effort.clear();
      if (kind == Focus::Mode || kind == Focus::Effort) d.bump();
      break;
    case Kind::HarnessDefault:
      d.model.clear();
      d.route.clear();
      d.provider.clear();
      d.picked_model.reset();
      d.bump();
      break;
    case Kind::Model: {
      // A harness missing from the draft's list leaves the harness unchanged, but the model is
      // still set.
      if (auto it = std::find(d.harnesses.begin(), d.harnesses.end(), a.text); it != d.harnesses.end())
        d.harness = static_cast<size_t>(it - d.harnesses.begin());
      d.model = a.model.model;
      // The id is kept beside the model because rows are marked by id, and the two can differ.
      d.picked_model = a.model.id;
      d.route = a.model.route;
      d.provider = a.model.provider.value_or("");
      RecentModelChoice recent{a.text, {}};
      recent.choice.id = a.model.id;
      recent.choice.model = a.model.model;
      recent.choice.route = a.model.route;
      if (a.model.provider)
        if (auto p = std::string(text::trim(*a.model.provider)); !p.empty()) recent.choice.provider = p;
      // Removes an earlier entry for the same harness and id before inserting at the front.
      // Picking the third of five moves it up and keeps five; picking a new one drops the oldest.
      std::erase_if(l.recent_models, [&](const RecentModelChoice& r) {
        return r.harness == recent.harness && r.choice.id == recent.choice.id;
      });
      l.recent_models.insert(l.recent_models.begin(), std::move(recent));
      if (l.recent_models.size() > kRecentCap) l.recent_models.resize(kRecentCap);
      // Called once the draft holds the new harness and model, because it works from the draft.
      clear_unoffered_pins(d, slot);
      d.bump();
      break;
    }
    case Kind::Harness: {
      auto it = std::find(d.harnesses.begin(), d.harnesses.end(), a.text);
      // An unknown name closes the picker and leaves the draft untouched.
      if (it == d.harnesses.end()) break;
      d.harness = static_cast<size_t>(it - d.harnesses.begin());
      // The model and route were chosen for the previous harness, so the new one starts from its
      // default.
      d.model.clear();
      d.route.clear();
      d.picked_model.reset();
      clear_unoffered_pins(d, slot);
      d.bump();
      break;
    }
    case Kind::Project:
      // The check guards against an index from rows built before the project list became shorter.
      if (a.index < d.projects.size()) {
        d.project = a.index;
        d.bump();
      }
      break;
    case Kind::TypePermission:
      if (kind == Focus::Mode) {
        d.permission_mode.clear();
        d.bump();
      }
      break;
    case Kind::Card:
      for (char32_t c : to_chars(a.text)) insert_char(d.text, c);
      // Separates the card id from whatever is typed next.
      insert_char(d.text, U' ');
      break;
    case Kind::Placement:
      d.placement = a.placement;
      // The caller's free portal is stored whichever placement was chosen.
      d.portal = free_portal;
      d.bump();
      break;
    case Kind::More:
      // Returns at once, since the reset at the end would discard the picker just made.
      l.picker = make_picker(Focus::Model, PickerLevel::More, more_rows(l, slot), anchor);
      return;
    case Kind::Connect:
      l.picker = make_picker(Focus::Model, PickerLevel::Connect, connect_rows(a.text, a.lines), anchor, a.text);
      return;
  }
  l.picker.reset();
}

// The selection counts targets, not rows. With targets at rows 1 and 3, selection 1 reads the
// action of row 3, and a selection past the end is clamped to that last target.
std::optional<PickerAction> selected_action(const Picker& p) {
  const auto targets = p.popup.targets();
  if (targets.empty()) return std::nullopt;
  const size_t at = std::min(p.popup.selection, targets.size() - 1);
  const size_t row = targets[at].first;
  return row < p.actions.size() ? p.actions[row] : std::nullopt;
}

}  // namespace jiv::client::agent_launcher
