/*
 * Relates two spellings of a backlog verb through constant tables: a group word with an action
 * word, and one flat legacy word. The per-group arrays are gathered in one group table, and
 * `resolve` scans it from group and action to legacy word while `action_for_legacy` scans it the
 * other way. Both return the first match, so they rely on the compile-time checks that refuse
 * repeated words. The views they hand out point at string literals and stay valid for the life of
 * the program.
 */
#include "backlog/catalog/catalog.h"

namespace jiv::backlog::commands {

namespace {

// In each row the action word comes first and the legacy word second, so `add scoped` stands for
// `new`. Swapping the columns would still compile, because both are string views.
constexpr Action kAdd[] = {{"node", "add"}, {"idea", "idea"}, {"scoped", "new"}, {"plan", "intake"}};
constexpr Action kGet[] = {{"node", "get"},
                           {"status", "status"},
                           {"provenance", "provenance"},
                           {"project-root", "project-root"},
                           {"version", "version"}};
constexpr Action kFind[] = {{"text", "find"}};
constexpr Action kList[] = {{"next", "next"},
                            {"ready", "ready"},
                            {"queued", "queued"},
                            {"worked", "worked"},
                            {"lanes", "lanes"},
                            {"undispatched", "undispatched"},
                            {"stuck-epics", "stuck-epics"}};
constexpr Action kUpdate[] = {{"node", "update"}, {"rank", "rank"}, {"priority", "reprioritize"}};
constexpr Action kNote[] = {{"comment", "comment"}, {"state", "note"}};
constexpr Action kMove[] = {{"done", "done"},       {"reopen", "reopen"},   {"defer", "defer"},
                            {"undefer", "undefer"}, {"queue", "queue"},     {"unqueue", "unqueue"},
                            {"requeue", "requeue"}, {"unclaim", "unclaim"}, {"retract", "retract"}};
constexpr Action kLink[] = {{"contain", "contain"},         {"decompose", "decompose"},
                            {"relatedness", "relatedness"}, {"collisions", "collisions"},
                            {"supersede", "supersede"},     {"unsupersede", "unsupersede"},
                            {"carveout", "carveout"},       {"epic", "epic"}};
// The legacy word `board` belongs to `summary` and `view` belongs to `open`. `board view` is
// therefore not a group and action pair, since `view` stands only in the second column.
constexpr Action kBoard[] = {{"summary", "board"}, {"open", "view"},     {"roadmap", "roadmap"}, {"album", "album"},
                             {"bases", "bases"},   {"demand", "demand"}, {"cost", "cost"}};
constexpr Action kTriage[] = {
    {"run", "triage"}, {"groom", "groom"}, {"discover", "discover"}, {"pick", "pick"}, {"encounter", "encounter"}};
constexpr Action kAdmin[] = {{"advance", "advance"},
                             {"archive", "archive"},
                             {"archive-dedupe-ids", "archive-dedupe-ids"},
                             {"backfill-deferred-kind", "backfill-deferred-kind"},
                             {"batch", "batch"},
                             {"capture", "capture"},
                             {"decide", "decide"},
                             {"decide-reindex", "decide-reindex"},
                             {"decide-retract", "decide-retract"},
                             {"decisions", "decisions"},
                             {"dispatch-lanes", "dispatch-lanes"},
                             {"join", "join"},
                             {"lane-fill", "lane-fill"},
                             {"maintain", "maintain"},
                             {"migrate-difficulty", "migrate-difficulty"},
                             {"migrate-priorities", "migrate-priorities"},
                             {"migrate-updated-at", "migrate-updated-at"},
                             {"reconcile", "reconcile"},
                             {"reconcile-findings", "reconcile-findings"},
                             {"remove", "remove"},
                             {"render-views", "render-views"},
                             {"retro", "retro"},
                             {"session", "session"},
                             {"task", "task"},
                             {"unarchive", "unarchive"}};

// The order here is the order `groups()` exposes. Each entry holds a span over one of the arrays
// above, not a copy, so those arrays must keep static storage.
constexpr Group kGroups[] = {
    {"add", "Create or import a node", kAdd},
    {"get", "Read one node and its provenance", kGet},
    {"find", "Search node text", kFind},
    {"list", "Read saved node sets; bare `list <query>` is the native grammar door", kList},
    {"update", "Change node fields", kUpdate},
    {"note", "Append a comment to the node thread (older comments stay)", kNote},
    {"move", "Change lifecycle or queue state", kMove},
    {"link", "Change node relationships", kLink},
    {"board", "Show work and demand", kBoard},
    {"triage", "Analyze and order work", kTriage},
    {"admin", "Operate storage and automation", kAdmin},
};

// Adds up the span sizes at compile time: 4+5+1+7+3+2+9+8+7+5+25 = 76.
constexpr std::size_t action_count() {
  std::size_t n = 0;
  for (const Group& g : kGroups) n += g.actions.size();
  return n;
}

// Every legacy word once in the whole table, every action once in its group,
// and every word lower-case ASCII: the two lookups are then exact inverses.
constexpr bool lower_ascii(std::string_view w) {
  // Refusing the empty word means that a lookup of "" can never match a row.
  if (w.empty()) return false;
  for (char c : w)
    if (!((c >= 'a' && c <= 'z') || c == '-')) return false;
  return true;
}

// Compares each pair of words once, by starting every inner loop just after the current entry.
constexpr bool consistent() {
  for (std::size_t gi = 0; gi < std::size(kGroups); ++gi) {
    const Group& g = kGroups[gi];
    if (!lower_ascii(g.name)) return false;
    for (std::size_t gj = gi + 1; gj < std::size(kGroups); ++gj)
      if (kGroups[gj].name == g.name) return false;
    for (std::size_t ai = 0; ai < g.actions.size(); ++ai) {
      const Action& a = g.actions[ai];
      if (!lower_ascii(a.name) || !lower_ascii(a.legacy)) return false;
      // `resolve` stops at the first equal action, so a second one in the same group could never
      // be reached.
      for (std::size_t aj = ai + 1; aj < g.actions.size(); ++aj)
        if (g.actions[aj].name == a.name) return false;
      // Legacy words must differ across groups too. In the row's own group the scan starts at the
      // next row, in later groups at row 0: for `add node` it begins at `add idea`, then takes all
      // of `get`. Earlier rows were already compared when they were the outer row.
      for (std::size_t hj = gi; hj < std::size(kGroups); ++hj)
        for (std::size_t bj = hj == gi ? ai + 1 : 0; bj < kGroups[hj].actions.size(); ++bj)
          if (kGroups[hj].actions[bj].legacy == a.legacy) return false;
    }
  }
  return true;
}

// Adding or removing a group or an action means changing these counts by hand.
static_assert(std::size(kGroups) == 11, "the catalog holds 11 groups");
static_assert(action_count() == 76, "the catalog holds 76 actions");
static_assert(consistent(), "legacy words distinct, actions distinct within a group, words lower-case");

}  // namespace

// For `reprioritize` the scan passes `add`, `get`, `find` and `list`, then matches the third row
// of `update` and gives {"update", "priority"}. A group word such as `admin`, which no row has as
// its legacy word, gives nothing.
std::optional<std::pair<std::string_view, std::string_view>> Group::action_for_legacy(std::string_view verb) {
  for (const Group& g : kGroups)
    for (const Action& a : g.actions)
      if (a.legacy == verb) return std::pair{g.name, a.name};
  return std::nullopt;
}

std::span<const Group> groups() { return kGroups; }

std::optional<std::string_view> resolve(std::string_view group, std::string_view action) {
  for (const Group& g : kGroups) {
    if (g.name != group) continue;
    for (const Action& a : g.actions)
      if (a.name == action) return a.legacy;
    // Group names are distinct, so once the group is found without the action no later group needs
    // a look.
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::pair<std::string_view, std::string_view>> from_legacy(std::string_view verb) {
  return Group::action_for_legacy(verb);
}

}  // namespace jiv::backlog::commands
