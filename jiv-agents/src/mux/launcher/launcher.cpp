/*
 * Answers questions about the composer's draft by looking up its chosen harness and directory in
 * the catalog slot, and picks the initial harness. The draft stores indexes into its own name
 * lists, so a lookup goes from index to name and then to the catalog entry with that name. Without
 * a loaded catalog these lookups give null, and each caller decides what unknown means. The last
 * launched harness passes between composers through a small file that `remember_harness` writes
 * and `sync_harness_names` reads.
 */
#include "mux/launcher/launcher.h"

#include <fstream>
#include <system_error>

#include "base/text/text.h"
#include "os/safe_read/safe_read.h"

namespace jiv::client::agent_launcher {

namespace fs = std::filesystem;

std::string_view placement_label(Placement p) {
  switch (p) {
    case Placement::Thread: return "thread";
    case Placement::ThreadSplit: return "thread split beside";
    case Placement::ThreadNewTab: return "thread new tab";
    case Placement::PaneActiveTab: return "pane: active tab";
  }
  // Reached only by a value outside the enum; without a `default` case, compilers can warn when a
  // new placement has no label.
  return "thread";
}

std::string HarnessChoice::reason() const { return installed ? name : name + ": not installed"; }

// The pointer refers into the slot's own catalog, so do not keep it across a `set`.
const HarnessChoice* CatalogSlot::find(std::string_view harness) const {
  if (state != State::Loaded) return nullptr;
  for (const auto& h : catalog.harnesses)
    if (h.name == harness) return &h;
  return nullptr;
}

// Replaces the whole state. A failed load also discards an earlier good catalog, so lookups return
// null until the next successful one.
void CatalogSlot::set(CatalogOutcome outcome) {
  if (outcome.ready) {
    state = State::Loaded;
    catalog = std::move(*outcome.ready);
    failure.clear();
  } else {
    state = State::Failed;
    catalog = {};
    failure = std::move(outcome.failure);
  }
}

// The bounds check matters for a new draft, whose index is 0 while the list is still empty.
std::string LaunchDraft::harness_name() const { return harness < harnesses.size() ? harnesses[harness] : std::string(); }
std::string LaunchDraft::cwd() const { return project < projects.size() ? projects[project] : std::string(); }

const ProjectFacts* LaunchDraft::facts(const CatalogSlot& slot) const {
  const auto* cat = slot.loaded();
  if (!cat) return nullptr;
  const std::string dir = cwd();
  // Paths are compared as plain text: "/p/" would not find the facts of "/p".
  for (const auto& f : cat->projects)
    if (f.path == dir) return &f;
  return nullptr;
}

bool LaunchDraft::policy_never(const CatalogSlot& slot) const {
  const auto* f = facts(slot);
  // `ok` is tested first because `text` holds the reason for the failure when the policy was not
  // read.
  return f && f->policy.ok && f->policy.text == "never";
}

std::optional<bool> LaunchDraft::wants_worktree(const CatalogSlot& slot) const {
  // Comes before the box, so the policy "never" gives false even with the box On.
  if (policy_never(slot)) return false;
  if (worktree != Box::Unset) return worktree == Box::On;
  const auto* f = facts(slot);
  if (f && f->policy.ok) return true;
  return std::nullopt;
}

bool LaunchDraft::offers_effort(const CatalogSlot& slot) const {
  const auto* h = slot.find(harness_name());
  // Tests that a list is present, not that it has entries; an empty list still counts as offering
  // efforts.
  return h && h->efforts;
}

bool LaunchDraft::shows_branch(const CatalogSlot& slot) const {
  const auto* f = facts(slot);
  // Unknown facts count as true, so the chips stay visible until a catalog shows there are no
  // branches.
  return !(f && !f->branch && f->branches.empty());
}

// The working directory keeps first place: "/a" with {"/b", "/a", "/b"} gives "/a", "/b".
std::vector<std::string> candidate_projects(const std::string& cwd, const std::vector<std::string>& workspace_dirs) {
  std::vector<std::string> out;
  if (!cwd.empty()) out.push_back(cwd);
  for (const auto& d : workspace_dirs) {
    bool seen = false;
    for (const auto& have : out) seen = seen || have == d;
    if (!seen) out.push_back(d);
  }
  return out;
}

fs::path last_harness_path(const fs::path& mux_dir) { return mux_dir / "composer-last-harness"; }

void sync_harness_names(Launcher& launcher, const CatalogSlot& slot, const fs::path& mux_dir) {
  auto& d = launcher.draft;
  const auto* cat = slot.loaded();
  // Names are filled once per draft. A later catalog neither reorders them nor moves the index,
  // which keeps the chosen harness stable.
  if (!d.harnesses.empty() || !cat) return;
  for (const auto& h : cat->harnesses) d.harnesses.push_back(h.name);
  // An index set before the names arrived is kept as the choice.
  if (d.harness != 0) return;
  auto index_of = [&](std::string_view name) -> std::optional<size_t> {
    for (size_t i = 0; i < d.harnesses.size(); ++i)
      if (d.harnesses[i] == name) return i;
    return std::nullopt;
  };
  // Read on every open, so without a stream object; a missing or odd file falls back.
  if (auto text = safe_read::read_regular(last_harness_path(mux_dir), safe_read::kSmallRecordCap)) {
    // Trimming removes the newline that `remember_harness` writes; otherwise no name would match.
    const auto name = text::trim(*text, text::Blanks::Unicode);
    if (!name.empty())
      if (auto i = index_of(name)) {
        d.harness = *i;
        return;
      }
  }
  // The order is the preference. If neither is listed the index stays 0, the first harness.
  for (const char* fallback : {"claude", "codex"})
    if (auto i = index_of(fallback)) {
      d.harness = *i;
      return;
    }
}

void remember_harness(const fs::path& mux_dir, std::string_view name) {
  // Remembering is a convenience for the next composer: a failure changes nothing else.
  std::error_code ec;
  // The error code overload does not throw for file system errors, and a stream that failed to
  // open ignores the write below.
  fs::create_directories(mux_dir, ec);
  std::ofstream out(last_harness_path(mux_dir), std::ios::binary | std::ios::trunc);
  out << name << '\n';
}

std::vector<std::pair<std::string, std::vector<ModelChoice>>> group_by_provider(const std::vector<ModelChoice>& choices,
                                                                                 std::string_view fallback) {
  std::vector<std::pair<std::string, std::vector<ModelChoice>>> groups;
  for (const auto& c : choices) {
    // A choice without a provider joins the group of a real provider with the fallback's name:
    // with fallback "b", providers a, none, b give a with one choice and b with two.
    const std::string key = c.provider.value_or(std::string(fallback));
    auto it = groups.begin();
    while (it != groups.end() && it->first != key) ++it;
    if (it == groups.end()) groups.emplace_back(key, std::vector<ModelChoice>{c});
    else it->second.push_back(c);
  }
  return groups;
}

std::string_view title_for(Focus focus) {
  switch (focus) {
    case Focus::Placement: return "where";
    case Focus::Project: return "directory";
    case Focus::Branch: return "branch";
    case Focus::Flags: return "flags";
    case Focus::Mode: return "mode";
    case Focus::Harness: return "harness";
    case Focus::Model: return "model";
    case Focus::Effort: return "effort";
    case Focus::Worktree:
    case Focus::Prompt: return "";
  }
  return "";
}

}  // namespace jiv::client::agent_launcher
