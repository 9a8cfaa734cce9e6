/*
 * Works out which team owned each feed row at the time of the row, and fills in harnesses that
 * rows lack. Team journal text goes through read_lines and team_events into a time-ordered list,
 * which append_team_rows turns into rows and assign_owners replays beside the existing rows. Both
 * assign_owners and backfill_harness also draw on graph rows and on sessions taken from spawn
 * lines. Each has a FeedRow overload that wraps its rows as pointers for the shared template.
 */
#include "feed/activity/owners.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <set>
#include <tuple>
#include <unordered_map>

#include "base/text/lines.h"
#include "base/text/text.h"
#include "feed/activity/lines.h"
#include "home/paths/paths.h"
#include "teams/names/team_binding.h"
#include "teams/names/team_store.h"
#include "teams/territory/territory.h"

namespace jiv::feed {

using json_text::Json;

// Blank lines are skipped without being counted; a line that fails to parse adds one to unparsable
// when the caller gave a counter, and reading goes on.
std::vector<Envelope> read_lines(std::string_view text, std::uint64_t* unparsable) {
  std::vector<Envelope> out;
  for (std::string_view raw : text::lines_dropping_cr(text)) {
    const std::string_view line = text::trim(raw);
    if (line.empty()) continue;
    auto e = read_line(line);
    if (!e) {
      if (unparsable) ++*unparsable;
      continue;
    }
    out.push_back(std::move(*e));
  }
  return out;
}

// A null pointer, a value that is no object, a missing key and a member that is not a string all
// give none, so callers need no checks of their own first.
std::optional<std::string> text_of(const Json* object, std::string_view key) {
  if (!object || !object->is_object()) return std::nullopt;
  auto it = object->find(key);
  if (it == object->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Each source is optional: without a home both maps stay empty, and a store that cannot be read
// leaves only its own map empty.
TeamNames TeamNames::of_environment() {
  TeamNames names;
  const auto home = paths::AgentsHome::from_env_opt();
  if (!home) return names;
  const auto store = home->path() / "team_names.json";
  if (auto read = team_names::read(store)) names.themes = team_names::theme_map(std::move(*read));
  if (auto live = team_names::live_names(store, home->path() / "registry.json")) names.live = std::move(*live);
  return names;
}

// The theme is looked up under the canonical form of the scope, while the title is built from the
// scope as given.
std::string TeamNames::title(std::int64_t level, const std::string& scope) const {
  std::optional<std::string> theme;
  if (auto it = themes.find(territory::canonical_scope(scope)); it != themes.end()) theme = it->second;
  return team_names::title(static_cast<std::uint32_t>(static_cast<std::uint64_t>(level)), scope, theme);
}

// Keeps the grant and vacate events that have a holder, a scope and an integer level, and returns
// them in time order.
std::vector<TeamEvent> team_events(std::string_view teams) {
  std::vector<TeamEvent> events;
  for (const Envelope& e : read_lines(teams)) {
    if (!e.ts || !e.type || !e.data || !e.data->is_object()) continue;
    TeamEvent ev;
    // The member that names the holder differs by event: "name" in a grant, "holder" in a vacate.
    std::string_view holder_key;
    if (*e.type == "agent_teamed") {
      ev.kind = TeamEvent::Kind::grant;
      holder_key = "name";
    } else if (*e.type == "agent_team_vacated" || *e.type == "agent_role_vacated") {
      ev.kind = TeamEvent::Kind::vacate;
      holder_key = "holder";
    } else {
      continue;
    }
    auto holder = text_of(e.data, holder_key);
    auto scope = text_of(e.data, "scope");
    auto level = e.data->find("level");
    if (!holder || !scope || level == e.data->end() || !level->is_number_integer()) continue;
    // The level is stored signed, so an unsigned value from 9223372036854775808 up cannot be
    // represented and the event is left out.
    if (level->is_number_unsigned() &&
        level->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      continue;
    ev.ts = std::string(*e.ts);
    ev.holder = std::move(*holder);
    ev.scope = std::move(*scope);
    ev.level = level->get<std::int64_t>();
    if (ev.kind == TeamEvent::Kind::grant) {
      ev.grantor = text_of(e.data, "grantor");
      ev.vacated_scope = text_of(e.data, "vacated_scope");
    } else {
      ev.cause = text_of(e.data, "cause");
      ev.successor = text_of(e.data, "successor");
    }
    events.push_back(std::move(ev));
  }
  // Sorting pairs of key and index computes each time key once rather than at every comparison,
  // and moves no event until the order is settled.
  std::vector<std::pair<TimeKey, std::size_t>> keyed;
  keyed.reserve(events.size());
  for (std::size_t i = 0; i < events.size(); ++i) keyed.emplace_back(time_key(events[i].ts), i);
  // Only the keys are compared, so events of equal time keep the order they had in the journal.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<TeamEvent> sorted;
  sorted.reserve(events.size());
  for (const auto& [_, i] : keyed) sorted.push_back(std::move(events[i]));
  return sorted;
}

void append_team_rows(const std::vector<TeamEvent>& events, const TeamNames& names, std::vector<FeedRow>& rows) {
  // The tuples hold views into the events, which are const here and outlive the set.
  std::set<std::tuple<std::string_view, std::string_view, std::string_view, std::string_view>> seen;
  for (const TeamEvent& ev : events) {
    // A missing cause is keyed as empty text. Of events that share time, scope, holder and cause,
    // the first makes a row and later ones are skipped.
    const std::string_view cause = ev.cause ? std::string_view(*ev.cause) : std::string_view();
    if (!seen.emplace(ev.ts, ev.scope, ev.holder, cause).second) continue;
    FeedRow row;
    row.ts = ev.ts;
    row.team = names.title(ev.level, ev.scope);
    row.holder = ev.holder;
    if (ev.kind == TeamEvent::Kind::grant) {
      row.kind = "team_granted";
      row.title = ev.holder + " teamed L" + std::to_string(ev.level) + " " + ev.scope;
      if (ev.vacated_scope) row.title += " (moved from " + *ev.vacated_scope + ")";
      row.actor = ev.grantor;
    } else {
      row.kind = "team_vacated";
      row.title =
          ev.holder + " left L" + std::to_string(ev.level) + " " + ev.scope + ": " + ev.cause.value_or("unknown");
      if (ev.successor) row.title += " -> " + *ev.successor;
    }
    rows.push_back(std::move(row));
  }
}

namespace {

// The pointers hold only while the vector is neither resized nor reallocated.
std::vector<FeedRow*> places_of(std::vector<FeedRow>& rows) {
  std::vector<FeedRow*> out;
  out.reserve(rows.size());
  for (FeedRow& row : rows) out.push_back(&row);
  return out;
}

bool has_ascii_digit(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::vector<SpawnedSession> spawned_sessions(const std::vector<Envelope>& spawns) {
  std::vector<SpawnedSession> out;
  for (const Envelope& e : spawns)
    if (auto s = spawned_session(TreeLine(e))) out.push_back(std::move(*s));
  return out;
}

void backfill_harness(std::vector<FeedRow>& rows, const std::vector<Json>& graph_rows,
                      const std::vector<Envelope>& spawns) {
  // The row type is spelled out because the compiler cannot deduce Row from a vector passed for a
  // span. The temporary vector lives until the call returns.
  backfill_harness<FeedRow>(places_of(rows), graph_rows, spawned_sessions(spawns));
}

// Graph sessions are entered first and spawns fill the gaps, so the graph wins where both name a
// session.
template <class Row>
void backfill_harness(std::span<Row* const> rows, const std::vector<Json>& graph_rows,
                      const std::vector<SpawnedSession>& spawned) {
  std::unordered_map<std::string, std::string> harness_of;
  for (const Json& node : graph_rows) {
    if (!node.is_object()) continue;
    auto sessions = node.find("sessions");
    if (sessions == node.end() || !sessions->is_array()) continue;
    for (const Json& s : *sessions) {
      auto sid = text_of(&s, "session_id");
      auto harness = text_of(&s, "harness");
      // Assignment lets a later graph entry for the same session replace an earlier one.
      if (sid && harness) harness_of[std::move(*sid)] = std::move(*harness);
    }
  }
  // try_emplace leaves an existing entry alone, so among spawns of one handle the first with a
  // harness counts.
  for (const SpawnedSession& s : spawned)
    if (s.harness) harness_of.try_emplace(s.handle, *s.harness);
  if (harness_of.empty()) return;
  for (Row* place : rows) {
    Row& row = *place;
    // A harness the row already has is kept, and a row without a session has nothing to look up.
    if (row.harness || !row.session_id) continue;
    if (auto it = harness_of.find(*row.session_id); it != harness_of.end()) row.harness = it->second;
  }
}

void assign_owners(std::vector<FeedRow>& rows, const std::vector<TimeKey>& times, const std::vector<TeamEvent>& events,
                   const std::vector<Json>& graph_rows, const std::vector<Envelope>& spawns, const TeamNames& names) {
  assign_owners<FeedRow>(places_of(rows), times, events, graph_rows, spawned_sessions(spawns), names);
}

// Replays the ownership timeline alongside the rows in one forward walk. times[i] must be the time
// of *order[i], and the rows must come in ascending time: entries once applied are never undone,
// so an earlier row placed after a later one would see owners from its future.
template <class Row>
void assign_owners(std::span<Row* const> order, const std::vector<TimeKey>& times,
                   const std::vector<TeamEvent>& events, const std::vector<Json>& graph_rows,
                   const std::vector<SpawnedSession>& spawned, const TeamNames& names) {
  // Assignment makes the last named spawn of a handle decide, unlike the harness above, where the
  // first does.
  std::unordered_map<std::string, std::string> name_of_session;
  for (const SpawnedSession& s : spawned)
    if (s.name) name_of_session[s.handle] = *s.name;
  // Each node's parent and the owner its epic gives, read once per node rather
  // than once per row (the last row of an id deciding).
  struct NodeFacts {
    std::optional<std::string> parent;
    std::shared_ptr<const std::string> epic;
    // The owner places naming the node and its parent, as last looked up, and
    // the count of named pieces then: a lookup holds until a new piece is named.
    std::deque<std::size_t>*own = nullptr, *parents = nullptr;
    // Starts at a value the map's size will not reach, which forces a lookup the first time the
    // node is met.
    std::size_t pieces_seen = std::numeric_limits<std::size_t>::max();
  };
  std::unordered_map<std::string, const Json*> node_of;
  for (const Json& node : graph_rows)
    if (auto id = text_of(&node, "id")) node_of[std::move(*id)] = &node;
  // The keys are views of the ids in node_of, so that map must stay unchanged while this one is in
  // use.
  std::unordered_map<std::string_view, NodeFacts> facts_of;
  facts_of.reserve(node_of.size());
  for (const auto& [id, node] : node_of) {
    NodeFacts facts;
    facts.parent = text_of(node, "parent");
    if (facts.parent) {
      // With parent "e1" titled "Search" the text is "epic e1 Search"; when the title is missing
      // or empty, or the parent has no graph row, it is "epic e1".
      std::optional<std::string> title;
      if (auto it = node_of.find(*facts.parent); it != node_of.end()) title = text_of(it->second, "title");
      facts.epic = std::make_shared<const std::string>(
          title && !title->empty() ? "epic " + *facts.parent + " " + *title : "epic " + *facts.parent);
    }
    facts_of.emplace(id, std::move(facts));
  }

  // The ownership timeline: every team event adds, a reaped row with a lead's
  // team ("L<anything> <scope>") drops that scope; sorted by time alone, so at
  // equal times the adds come first.
  struct Entry {
    TimeKey time;
    bool add = true;
    std::string scope, holder;
    std::int64_t level = 0;
  };
  std::vector<Entry> timeline;
  timeline.reserve(events.size());
  for (const TeamEvent& ev : events) timeline.push_back(Entry{time_key(ev.ts), true, ev.scope, ev.holder, ev.level});
  // Takes the drops from the rows themselves, before any owner is written to them.
  for (std::size_t i = 0; i < order.size(); ++i) {
    const Row& row = *order[i];
    if (row.kind != "session_reaped" || !row.team || !row.team->starts_with('L')) continue;
    // For the team "L2 a,b" the space is at index 2 and the scope is "a,b". A team with no space
    // has no scope to drop and is passed over.
    const auto space = row.team->find(' ', 1);
    if (space == std::string::npos) continue;
    timeline.push_back(Entry{times[i], false, row.team->substr(space + 1), {}, 0});
  }
  // Later steps keep pointers to entries and views of their scopes and holders, so the timeline
  // must not grow or be reordered after this sort.
  std::stable_sort(timeline.begin(), timeline.end(), [](const Entry& a, const Entry& b) { return a.time < b.time; });

  // The owner list in order of addition. Every lookup asks for its first live
  // entry that names an id (or holder), so each id and holder keeps the
  // ascending places of the entries naming it and drops dead ones from its
  // front as it is asked: one walk, each entry added and removed once.
  struct Owner {
    const Entry* entry;
    bool live = true;
    std::shared_ptr<const std::string> owner, lead;  // worked out on first use
    bool lead_current = false;
  };
  // The vector reallocates as it grows, so the indexes below store positions in it rather than
  // pointers. Entries are marked dead but not erased, which keeps those positions valid.
  std::vector<Owner> owners;
  std::unordered_map<std::string_view, std::deque<std::size_t>> by_piece, by_holder, by_scope;
  // Dropping a dead place for good is sound because live is never set back to true; a scope
  // granted again gets a new place at the end.
  const auto first_live_of = [&](std::deque<std::size_t>* places) -> std::optional<std::size_t> {
    if (!places) return std::nullopt;
    while (!places->empty() && !owners[places->front()].live) places->pop_front();
    if (places->empty()) return std::nullopt;
    return places->front();
  };
  const auto places_in = [](std::unordered_map<std::string_view, std::deque<std::size_t>>& index,
                            std::string_view key) -> std::deque<std::size_t>* {
    auto it = index.find(key);
    return it == index.end() ? nullptr : &it->second;
  };
  const auto first_live = [&](std::unordered_map<std::string_view, std::deque<std::size_t>>& index,
                              std::string_view key) { return first_live_of(places_in(index, key)); };
  const auto set_from = [&](Row& row, Owner& o) {
    // The texts are built once per owner and reused for later rows. They depend only on the entry
    // and on names, neither of which changes during the walk.
    if (!o.owner) {
      const std::string& holder = o.entry->holder;
      const std::string title = names.title(o.entry->level, o.entry->scope);
      // A holder with a digit in its name is left out of the text: "w12" gives the bare title,
      // while "ada" gives the title followed by " (ada)".
      const bool digit = has_ascii_digit(holder);
      o.owner = std::make_shared<const std::string>(digit ? title : title + " (" + holder + ")");
      // A live name for the scope comes before the recorded holder and marks the lead as current.
      // Without one, the holder becomes the lead only if its name has no digit.
      auto live = names.live.find(territory::canonical_scope(o.entry->scope));
      if (live != names.live.end() && !live->second.empty()) {
        o.lead = std::make_shared<const std::string>(live->second);
        o.lead_current = true;
      } else if (!digit) {
        o.lead = std::make_shared<const std::string>(holder);
      }
    }
    give_text(row.owner, o.owner);
    give_text(row.lead, o.lead);
    row.lead_current = o.lead_current;
  };
  const auto add = [&](const Entry& e) {
    const std::size_t place = owners.size();
    owners.push_back(Owner{&e, true, nullptr, nullptr, false});
    // Each trimmed piece once: a scope naming an id twice still holds it once.
    std::vector<std::string_view> seen;
    // With place 3 and scope "a, b,a", the place is listed once under "a" and once under "b".
    for (std::string_view raw : comma_pieces(e.scope)) {
      const std::string_view piece = text::trim(raw);
      if (std::find(seen.begin(), seen.end(), piece) != seen.end()) continue;
      seen.push_back(piece);
      by_piece[piece].push_back(place);
    }
    by_holder[e.holder].push_back(place);
    by_scope[e.scope].push_back(place);
  };
  // Kills every owner entry whose scope text is exactly this one. Their places stay in by_piece
  // and by_holder until a lookup meets them at the front.
  const auto drop = [&](const std::string& scope) {
    auto it = by_scope.find(scope);
    if (it == by_scope.end()) return;
    for (std::size_t place : it->second) owners[place].live = false;
    // Erasing the key means a later grant of the scope starts a fresh list, and a later drop does
    // not go over the dead places again.
    by_scope.erase(it);
  };

  std::size_t next = 0;
  for (std::size_t i = 0; i < order.size(); ++i) {
    Row& row = *order[i];
    // Applies every entry whose time is not after the row's, so an entry at the same time counts
    // for the row. With entries at times 1 and 3, a row at 2 sees the first and a row at 3 sees
    // both.
    for (; next < timeline.size() && !(times[i] < timeline[next].time); ++next) {
      const Entry& e = timeline[next];
      if (e.add)
        add(e);
      else
        drop(e.scope);
    }
    // These rows tell of the team change itself and get no owner here. The test comes after the
    // loop above, so the timeline still advances past them.
    if (row.kind == "team_granted" || row.kind == "team_vacated" || (row.kind == "session_reaped" && row.team))
      continue;
    if (row.node) {
      const auto facts = facts_of.find(*row.node);
      const std::optional<std::string>* parent = facts == facts_of.end() ? nullptr : &facts->second.parent;
      std::deque<std::size_t>*own = nullptr, *parents = nullptr;
      if (facts == facts_of.end()) {
        own = places_in(by_piece, *row.node);
      } else {
        NodeFacts& f = facts->second;
        // by_piece never loses a key, so an unchanged size means no new one, and a piece not found
        // before is still absent. Pointers already found stay valid, since an unordered_map does
        // not move its values on a rehash, and they see places added to the same piece later.
        if (f.pieces_seen != by_piece.size()) {
          f.own = places_in(by_piece, *row.node);
          f.parents = f.parent ? places_in(by_piece, *f.parent) : nullptr;
          f.pieces_seen = by_piece.size();
        }
        own = f.own;
        parents = f.parents;
      }
      auto held = first_live_of(own);
      // The lower place was added first and wins, whichever id it came through: a node held at
      // place 5 with its parent at place 2 goes to the owner at 2.
      if (auto via_parent = first_live_of(parents); via_parent && (!held || *via_parent < *held)) held = via_parent;
      // With no live owner for the node or its parent, the row gets the epic text as owner and no
      // lead is written.
      if (held)
        set_from(row, owners[*held]);
      else if (parent && *parent)
        give_text(row.owner, facts->second.epic);
      // A row that names a node ends here even when nothing was found; the session route below is
      // only for rows without one.
      continue;
    }
    // The parent of a row is a session handle here, not a node id. It leads to the spawned name,
    // and from that to the first live entry with exactly that holder.
    if (!row.parent) continue;
    auto name = name_of_session.find(*row.parent);
    if (name == name_of_session.end()) continue;
    if (auto held = first_live(by_holder, name->second)) set_from(row, owners[*held]);
  }
}

// The template bodies are in this source file, so another row type needs its own instantiation
// here, or calls to it from elsewhere will not link.
template void backfill_harness<FeedRow>(std::span<FeedRow* const>, const std::vector<Json>&,
                                        const std::vector<SpawnedSession>&);
template void backfill_harness<LeanRow>(std::span<LeanRow* const>, const std::vector<Json>&,
                                        const std::vector<SpawnedSession>&);
template void assign_owners<FeedRow>(std::span<FeedRow* const>, const std::vector<TimeKey>&,
                                     const std::vector<TeamEvent>&, const std::vector<Json>&,
                                     const std::vector<SpawnedSession>&, const TeamNames&);
template void assign_owners<LeanRow>(std::span<LeanRow* const>, const std::vector<TimeKey>&,
                                     const std::vector<TeamEvent>&, const std::vector<Json>&,
                                     const std::vector<SpawnedSession>&, const TeamNames&);

}  // namespace jiv::feed
