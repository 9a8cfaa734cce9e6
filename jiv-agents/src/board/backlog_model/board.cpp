/*
 * Turns the gathered rows, agents and claims into cards, then filters, groups, orders and counts
 * them as one board. `board` indexes the rows by id, builds every card through `all_cards` and
 * `card_of`, drops those out of scope, takes facets and status counts, and only then applies the
 * query and deals the kept cards into lanes and cells. Much of the work borrows pointers into
 * `inputs.rows`, so the rows must stay in place while a board is built. Board positions and the
 * id-to-rows index are cached inside the inputs, each filled once under `std::call_once`, so the
 * rows and order list must be final before the first call.
 */
#include "board/backlog_model/board.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/text/text.h"
#include "board/backlog_model/search.h"
#include "board/backlog_model/sessions.h"
#include "board/backlog_view/node_fields.h"

namespace jiv::backlog_model {

using backlog_view::fields::member;
using backlog_view::fields::text;
using backlog_view::fields::text_at;

namespace {

// Stamps compare by their seconds-precision prefix.
std::string_view stamp_key(const std::string& s) { return std::string_view(s).substr(0, 19); }

// The members a card reads, found in one pass over the row: a row carries some
// sixty members and its object is searched member by member, so twenty separate
// lookups would cost more than building the rest of the card.
enum Key {
  kId,
  kStatus,
  kUStatus,
  kSlug,
  kTitle,
  kRank,
  kPriority,
  kSize,
  kProject,
  kParent,
  kType,
  kTags,
  kCreated,
  kCompleted,
  kTouched,
  kSessions,
  kSource,
  kSpawnedBy,
  kEncounters,
  // Stays last, as its value sizes the pointer array in `Picked`.
  kKeyCount
};

// Borrowed pointers to one row's members, null where the row lacks the member. A member holding
// JSON null still has a non-null pointer, so presence and type are separate questions. The row
// must outlive this.
struct Picked {
  const Json* at[kKeyCount] = {};
  // Null both for an absent member and for one that is not a string, so callers need only one
  // check.
  const std::string* text(Key k) const {
    return at[k] && at[k]->is_string() ? &at[k]->get_ref<const std::string&>() : nullptr;
  }
  std::optional<std::string> opt(Key k) const {
    const std::string* s = text(k);
    return s ? std::optional<std::string>(*s) : std::nullopt;
  }
};

// A new card member needs both a `Key` and an entry in this table; names not in the table are
// skipped. A row that is not an object gives all null pointers, which `card_of` then turns away
// for want of an id.
Picked pick(const Json& node) {
  static const std::unordered_map<std::string_view, Key> kNames = {{"id", kId},
                                                                   {"status", kStatus},
                                                                   {"_status", kUStatus},
                                                                   {"slug", kSlug},
                                                                   {"title", kTitle},
                                                                   {"rank", kRank},
                                                                   {"priority", kPriority},
                                                                   {"size", kSize},
                                                                   {"project", kProject},
                                                                   {"parent", kParent},
                                                                   {"type", kType},
                                                                   {"tags", kTags},
                                                                   {"created_at", kCreated},
                                                                   {"completed_at", kCompleted},
                                                                   {"touched_at", kTouched},
                                                                   {"sessions", kSessions},
                                                                   {"source_session_id", kSource},
                                                                   {"spawned_by_session", kSpawnedBy},
                                                                   {"encounters", kEncounters}};
  Picked p;
  if (!node.is_object()) return p;
  for (auto it = node.begin(); it != node.end(); ++it)
    if (auto k = kNames.find(it.key()); k != kNames.end()) p.at[k->second] = &*it;
  return p;
}

// The latest of the node's own stamps and its sessions' start and end stamps, returned as its full
// text. Only the first 19 characters compare, so "2024-01-01T00:00:00Z" and
// "2024-01-01T00:00:00.5Z" tie, and the one offered first is kept. Text order equals time order
// only for stamps written in the same layout and zone.
std::optional<std::string> updated_stamp(const Picked& node) {
  const std::string* best = nullptr;
  auto offer = [&](const std::string* s) {
    if (!s || s->empty()) return;
    if (!best || stamp_key(*s) > stamp_key(*best)) best = s;
  };
  offer(node.text(kTouched));
  offer(node.text(kCreated));
  offer(node.text(kCompleted));
  if (const Json* sessions = node.at[kSessions]; sessions && sessions->is_array())
    for (const auto& s : *sessions) {
      offer(text_at(s, "started_at"));
      offer(text_at(s, "ended_at"));
    }
  if (!best) return std::nullopt;
  return *best;
}

// Picks the agent whose comma-separated scope names this node most closely: 0 for the node itself,
// 1 for its parent, 2 for its project, 3 for no match. With parent "n-1" and project "P1", an
// agent scoped "P1, n-1" scores 1 and beats one scoped "P1", which scores 2.
std::optional<Lead> lead_of(const std::vector<proto::AgentRow>& agents, const std::string& id,
                            const std::optional<std::string>& parent, const std::optional<std::string>& project) {
  std::optional<Lead> lead;
  // Starting at the no-match score means an agent that names none of the three can't become lead.
  int best = 3;
  for (const auto& a : agents) {
    if (!a.role_scope || !a.role_level) continue;
    int score = 3;
    std::string_view rest = *a.role_scope;
    while (true) {
      auto comma = rest.find(',');
      // When no comma is left, `comma` is npos and `substr` takes the whole remainder, so the last
      // piece is scored before the loop ends.
      auto piece = text::trim(rest.substr(0, comma));
      if (piece == id)
        score = std::min(score, 0);
      else if (parent && piece == *parent)
        score = std::min(score, 1);
      else if (project && piece == *project)
        score = std::min(score, 2);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    // Strictly less, so among equally close agents the first in the list stays lead.
    if (score < best) {
      best = score;
      lead = Lead{a.name, *a.role_level};
    }
  }
  return lead;
}

// Counts distinct voters, not entries: three entries from one key add 1. A missing list leaves the
// card's counts as they were.
void count_encounters(const Json* list, Card& card) {
  if (!list || !list->is_array()) return;
  std::unordered_set<std::string> voters, operators;
  for (const auto& e : *list) {
    const std::string* key = text_at(e, "voter_key");
    // The session id stands in only when there is no voter key text; an empty voter key is not
    // replaced, and the entry is skipped.
    if (!key) key = text_at(e, "session_id");
    if (!key || key->empty()) continue;
    voters.insert(*key);
    // One operator entry is enough to count the voter as an operator, so the operator count is
    // never above the voter count.
    if (const std::string* kind = text_at(e, "voter_kind"); kind && *kind == "operator") operators.insert(*key);
  }
  card.encounters = voters.size();
  card.encounters_operator = operators.size();
}

// A node is live when one of its recorded sessions belongs to a current agent.
bool is_live(const Inputs& inputs, const std::string& id) {
  bool any_harness = std::any_of(inputs.agents.begin(), inputs.agents.end(),
                                 [](const proto::AgentRow& a) { return a.harness_session_id.has_value(); });
  // With no harness session on any agent nothing could match, so this returns before the session
  // index has to be built.
  if (!any_harness) return false;
  for (const Json* s : node_sessions(inputs, id)) {
    const std::string* sid = text_at(*s, "session_id");
    if (sid && agent_for_session(inputs.agents, *sid)) return true;
  }
  return false;
}

// An absent value matches no list, so a filter on a field drops the cards that lack it.
bool listed(const std::vector<std::string>& list, const std::optional<std::string>& v) {
  return v && std::find(list.begin(), list.end(), *v) != list.end();
}

}  // namespace

// The stored pointers lead into `inputs.rows`; adding or moving rows afterwards would leave them
// dangling.
NodeRefs board_refs(const Inputs& inputs) {
  NodeRefs refs;
  refs.reserve(inputs.rows.size());
  for (const auto& row : inputs.rows)
    if (const std::string* id = text_at(row, "id")) refs[*id] = &row;
  return refs;
}

// With order list [a, b] and further rows c (created in February) and d (created in January), the
// map is a=0, b=1, d=2, c=3.
OrderMap build_order_map(const Inputs& inputs) {
  OrderMap map;
  map.reserve(inputs.order_ids.size() + inputs.rows.size());
  for (std::size_t i = 0; i < inputs.order_ids.size(); ++i) map[inputs.order_ids[i]] = i;
  static const std::string kEmpty;
  std::vector<std::pair<const std::string*, const std::string*>> rest;  // id, created_at
  for (const auto& row : inputs.rows) {
    const std::string* id = text_at(row, "id");
    // The map holds only the order list's ids during this loop, so two unlisted rows sharing an id
    // both enter `rest`, and the later of them after sorting sets the position.
    if (!id || map.count(*id)) continue;
    const std::string* created = text_at(row, "created_at");
    rest.emplace_back(id, created ? created : &kEmpty);
  }
  // Rows without a creation text compare as empty and come first; equal texts keep row order
  // because the sort is stable.
  std::stable_sort(rest.begin(), rest.end(), [](const auto& a, const auto& b) { return *a.second < *b.second; });
  // Numbering starts at the list's length even when the list repeats an id, so no position given
  // here can collide with a listed one.
  std::uint64_t next = inputs.order_ids.size();
  for (const auto& [id, created] : rest) map[*id] = next++;
  return map;
}

// The returned reference points into the inputs' cache and is good only as long as that cache
// lives. Changes to the rows or order list after the first call are not picked up.
const OrderMap& order_of(const Inputs& inputs) {
  OrderCache& cache = *inputs.order_cache;
  std::call_once(cache.once, [&] { cache.map = build_order_map(inputs); });
  return cache.map;
}

// Unlike `board_refs`, which keeps one row per id, the index here keeps every row position for an
// id, so sessions from duplicate rows are joined in row order. An unknown id gives an empty list.
std::vector<const Json*> node_sessions(const Inputs& inputs, std::string_view id) {
  RowCache& cache = *inputs.row_cache;
  std::call_once(cache.once, [&] {
    // Row positions are cached rather than pointers; the pointers handed out below are taken
    // afresh from the rows on each call.
    for (std::size_t i = 0; i < inputs.rows.size(); ++i)
      if (const std::string* rid = text_at(inputs.rows[i], "id")) cache.by_id[*rid].push_back(i);
  });
  std::vector<const Json*> out;
  auto it = cache.by_id.find(std::string(id));
  if (it == cache.by_id.end()) return out;
  for (std::size_t i : it->second)
    if (const Json* sessions = member(inputs.rows[i], "sessions"); sessions && sessions->is_array())
      for (const auto& s : *sessions) out.push_back(&s);
  return out;
}

// Decides first whether the row gets a card at all, by id and then by column, before the costlier
// lead, session and encounter work. `order` is only looked up, never extended, and `blocked` comes
// from the caller because it depends on other rows.
std::optional<Card> card_of(const Inputs& inputs, const Json& node, const OrderMap& order, bool blocked) {
  const Picked f = pick(node);
  const std::string* id = f.text(kId);
  if (!id) return std::nullopt;
  Card card;
  // The fallback is chosen by presence, not by type: a `status` that is present but not a string
  // leaves the card without a status even if `_status` has text.
  card.status = f.at[kStatus] ? f.opt(kStatus) : f.opt(kUStatus);
  // A live claim marks the card claimed whatever its status text says. This must be settled before
  // the column is chosen, which takes it as input.
  card.claimed =
      (card.status && (*card.status == "claimed" || *card.status == "in_progress" || *card.status == "in-progress")) ||
      inputs.live_claims.count(*id) > 0;
  // The effective priority goes into the column choice only; `card.priority` below shows the
  // node's own text.
  std::optional<std::string> priority;
  if (auto it = inputs.effective_priority.find(*id); it != inputs.effective_priority.end()) priority = it->second;
  auto column = backlog_view::kanban_column(node, card.claimed, inputs.underway.count(*id) > 0, priority);
  if (!column) return std::nullopt;
  card.id = *id;
  card.column = std::move(*column);
  card.slug = f.opt(kSlug);
  // An empty title counts as missing, so the slug takes its place when it has text.
  if (const std::string* t = f.text(kTitle); t && !t->empty())
    card.title = *t;
  else if (card.slug && !card.slug->empty())
    card.title = *card.slug;
  auto pos = order.find(*id);
  card.order = pos == order.end() ? kNoPosition : pos->second;
  if (const Json* r = f.at[kRank]; r && r->is_number()) card.rank = r->get<double>();
  card.priority = f.opt(kPriority);
  card.size = f.opt(kSize);
  if (const std::string* p = f.text(kProject)) {
    auto trimmed = text::trim(*p, text::Blanks::Unicode);
    // A project of blanks alone is left unset, so such a card passes every scope and falls in the
    // "unscoped" lane.
    if (!trimmed.empty()) card.project = std::string(trimmed);
  }
  card.parent = f.opt(kParent);
  card.kind = f.opt(kType);
  if (const Json* tags = f.at[kTags]; tags && tags->is_array())
    for (const auto& t : *tags)
      if (t.is_string()) card.tags.push_back(t.get<std::string>());
  card.blocked = blocked;
  card.lead = lead_of(inputs.agents, card.id, card.parent, f.opt(kProject));
  card.live = is_live(inputs, card.id);
  card.created_at = f.opt(kCreated);
  card.completed_at = f.opt(kCompleted);
  card.updated_at = updated_stamp(f);
  card.session_ids = row_session_ids(f.at[kSessions], f.at[kSource], f.at[kSpawnedBy]);
  count_encounters(f.at[kEncounters], card);
  return card;
}

// Children are counted over all rows before any card is made, so a child that gets no card of its
// own still counts towards its parent.
std::vector<Card> all_cards(const Inputs& inputs, const NodeRefs& refs) {
  const OrderMap& order = order_of(inputs);
  std::unordered_map<std::string, std::uint64_t> children;
  for (const auto& row : inputs.rows)
    if (const std::string* p = text_at(row, "parent"); p && !p->empty()) ++children[*p];
  std::vector<Card> cards;
  cards.reserve(inputs.rows.size());
  for (const auto& row : inputs.rows) {
    auto card = card_of(inputs, row, order, backlog_view::has_open_dependency(row, refs));
    if (!card) continue;
    if (auto it = children.find(card->id); it != children.end()) card->child_count = it->second;
    if (card->parent)
      if (auto it = refs.find(*card->parent); it != refs.end()) card->parent_title = text(*it->second, "title");
    cards.push_back(std::move(*card));
  }
  return cards;
}

// A project filter in the query makes `board` skip this test, so naming a project reaches beyond
// the scope.
bool in_scope(const backlog_view::BoardScope& scope, const Card& card) {
  return scope.all || !card.project || card.project->empty() || scope.projects.count(*card.project) > 0;
}

// Values within one filter are alternatives, while the filters all have to pass: priority [p0, p1]
// with size [s] keeps cards of size s at either priority. An empty filter list keeps everything.
bool keeps_query(const Inputs& inputs, const NodeRefs& refs, const Card& card, const Json* row, const Query& query,
                 const search_query::Parsed* parsed) {
  if (!query.project.empty() && !listed(query.project, card.project)) return false;
  if (!query.status.empty() && !listed(query.status, card.status)) return false;
  if (!query.priority.empty() && !listed(query.priority, card.priority)) return false;
  if (!query.size.empty() && !listed(query.size, card.size)) return false;
  if (!query.kind.empty() && !listed(query.kind, card.kind)) return false;
  // One shared tag is enough.
  if (!query.tag.empty() &&
      std::none_of(card.tags.begin(), card.tags.end(), [&](const std::string& t) { return listed(query.tag, t); }))
    return false;
  if (!query.lead.empty() && !(card.lead && listed(query.lead, card.lead->name))) return false;
  // An epic filter keeps the epic's own card as well as its direct children, but not
  // grandchildren.
  if (!query.epic.empty() && !listed(query.epic, card.id) && !listed(query.epic, card.parent)) return false;
  if (parsed) return parsed->keeps(search_fields(inputs, refs, card, row));
  return true;
}

Facets facets_of(const Inputs& inputs, const std::vector<Card>& cards) {
  // Distinct values first, copied once each.
  std::set<std::string_view> projects, leads, priorities, sizes, statuses, kinds, tags;
  // The sets hold views into the cards' strings, so the cards must stay unchanged until `fill` has
  // copied the values out. The sets also give each list its byte order.
  for (const auto& c : cards) {
    if (c.project) projects.insert(*c.project);
    if (c.lead) leads.insert(c.lead->name);
    if (c.priority) priorities.insert(*c.priority);
    if (c.size) sizes.insert(*c.size);
    if (c.status) statuses.insert(*c.status);
    if (c.kind) kinds.insert(*c.kind);
    tags.insert(c.tags.begin(), c.tags.end());
  }
  Facets f;
  auto fill = [](std::vector<std::string>& out, const std::set<std::string_view>& in) {
    out.assign(in.begin(), in.end());
  };
  fill(f.projects, projects);
  fill(f.leads, leads);
  fill(f.priorities, priorities);
  fill(f.sizes, sizes);
  fill(f.statuses, statuses);
  fill(f.kinds, kinds);
  fill(f.tags, tags);
  // An epic is any row that another row names as parent, whatever its own type. This reads the
  // rows rather than the cards, so scope does not narrow it.
  std::unordered_set<std::string> parents;
  for (const auto& row : inputs.rows)
    if (const std::string* p = text_at(row, "parent")) parents.insert(*p);
  std::map<std::string, std::optional<std::string>> epics;
  for (const auto& row : inputs.rows) {
    const std::string* id = text_at(row, "id");
    // `emplace` keeps the first title when an id occurs in several rows, and the map returns the
    // epics sorted by id.
    if (id && parents.count(*id)) epics.emplace(*id, text(row, "title"));
  }
  for (auto& [id, title] : epics) f.epics.push_back({id, std::move(title)});
  return f;
}

std::vector<LaneHead> order_lanes(LanesBy lanes, std::vector<LaneHead> heads, const OrderMap& order) {
  if (lanes == LanesBy::none) return heads;
  if (lanes == LanesBy::project) {
    std::vector<LaneHead> keyed, unkeyed;
    // An empty key marks the unkeyed lane. It is set apart because an empty string would otherwise
    // sort first.
    for (auto& h : heads) (h.first.empty() ? unkeyed : keyed).push_back(std::move(h));
    std::stable_sort(keyed.begin(), keyed.end());
    keyed.insert(keyed.end(), std::make_move_iterator(unkeyed.begin()), std::make_move_iterator(unkeyed.end()));
    return keyed;
  }
  auto position = [&](const LaneHead& h) -> std::uint64_t {
    if (h.first.empty()) return kNoPosition;
    auto it = order.find(h.first);
    // A keyed lane without a position gets one less than `kNoPosition`, which puts it after every
    // placed lane yet before the "no epic" lane.
    return it == order.end() ? kNoPosition - 1 : it->second;
  };
  std::stable_sort(heads.begin(), heads.end(),
                   [&](const LaneHead& a, const LaneHead& b) { return position(a) < position(b); });
  return heads;
}

// Every row with an id gets an entry, so an empty text here means not completed, or completed
// without readable text.
CompletionMap completion_map(const Inputs& inputs) {
  CompletionMap map;
  for (const auto& row : inputs.rows)
    if (const std::string* id = text_at(row, "id")) {
      const std::string* done = text_at(row, "completed_at");
      map[*id] = done ? *done : std::string();
    }
  return map;
}

void order_cell(std::vector<Card>& cards, std::string_view column, const CompletionMap& completion) {
  if (column == "Done") {
    static const std::string kEmpty;
    auto done_of = [&](const Card& c) -> const std::string& {
      auto it = completion.find(c.id);
      return it == completion.end() ? kEmpty : it->second;
    };
    // Greater-than puts the newest text first and leaves cards with empty completion text at the
    // end.
    std::stable_sort(cards.begin(), cards.end(), [&](const Card& a, const Card& b) { return done_of(a) > done_of(b); });
  } else {
    std::stable_sort(cards.begin(), cards.end(), [](const Card& a, const Card& b) { return a.order < b.order; });
  }
}

// Notes without a stamp compare as empty text, so they open the discussion part but close the
// rest.
std::vector<Note> order_notes(std::vector<Note> notes) {
  static constexpr std::string_view kComment[] = {"comment", "reply", "progress", "finding", "ruling", "collision"};
  std::vector<Note> discussion, rest;
  for (auto& n : notes) {
    // A note without a kind goes with the rest. The kind is read before the note is moved on the
    // next line.
    bool comment = n.kind && std::find(std::begin(kComment), std::end(kComment), *n.kind) != std::end(kComment);
    (comment ? discussion : rest).push_back(std::move(n));
  }
  auto ts = [](const Note& n) -> std::string_view { return n.ts ? std::string_view(*n.ts) : std::string_view(); };
  std::stable_sort(discussion.begin(), discussion.end(), [&](const Note& a, const Note& b) { return ts(a) < ts(b); });
  std::stable_sort(rest.begin(), rest.end(), [&](const Note& a, const Note& b) { return ts(a) > ts(b); });
  discussion.insert(discussion.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  return discussion;
}

// The order of steps decides what each number covers: facets and status counts see the in-scope
// cards before the query's other filters, column totals see the cards the query kept, and lanes
// are built from those same kept cards.
Board board(const Inputs& inputs, const Query& query) {
  Board b;
  b.version = inputs.store_version;
  b.backend = inputs.backend;
  b.scope = inputs.scope.describe();
  b.query = query;
  b.unavailable = unavailable(inputs);
  b.errors = inputs.errors;
  b.stats.flow = inputs.flow;
  // The version, scope, query, flow and collected errors are already filled in, so the reduced
  // board still carries them, but it has no lanes, facets or counts.
  if (inputs.fatal) {
    b.errors.push_back(*inputs.fatal);
    return b;
  }

  const NodeRefs refs = board_refs(inputs);
  std::vector<Card> cards = all_cards(inputs, refs);
  // Naming a project, or asking for all, lifts the scope.
  if (!query.all && query.project.empty())
    std::erase_if(cards, [&](const Card& c) { return !in_scope(inputs.scope, c); });

  // Runs before the query filters so that choosing one value does not remove the other choices
  // from the lists.
  b.facets = facets_of(inputs, cards);
  std::map<std::string, std::uint64_t> statuses;
  for (const auto& c : cards)
    if (c.status) ++statuses[*c.status];
  for (const auto& [s, n] : statuses) b.stats.statuses.push_back({s, n});

  std::optional<search_query::Parsed> parsed;
  // If the search text does not parse, `parsed` stays empty and the text filters nothing; the
  // other filters still apply.
  if (query.q)
    if (auto p = search_query::parse(*query.q, false, inputs.now)) parsed = std::move(*p);
  std::vector<Card> kept;
  for (auto& c : cards) {
    auto it = refs.find(c.id);
    const Json* row = it == refs.end() ? nullptr : it->second;
    // Moving the card out is fine here because the facets and status counts hold their own copies.
    if (keeps_query(inputs, refs, c, row, query, parsed ? &*parsed : nullptr)) kept.push_back(std::move(c));
  }

  std::map<std::string, std::uint64_t> per_column;
  for (const auto& c : kept) ++per_column[c.column];
  // Walks the fixed column list, not the map, so empty columns appear with 0 and the order is the
  // same on every board. "Done" counts in the totals but not in `open`.
  for (const char* col : kColumns) {
    ColumnTotal t{col, per_column.count(col) ? per_column[col] : 0};
    if (std::string_view(col) != "Done") b.stats.open.push_back(t);
    b.stats.totals.push_back(t);
  }

  // Lanes: keyed in the order the kept cards first use them.
  std::unordered_set<std::string> parent_set;
  for (const auto& row : inputs.rows)
    if (const std::string* p = text_at(row, "parent")) parent_set.insert(*p);
  std::vector<LaneHead> heads;
  std::unordered_map<std::string, std::vector<Card>> by_lane;
  // For epic lanes a card that is itself a parent heads its own lane, even if it has a parent too.
  // Another card joins its parent's lane only when that parent has a row and no completion text;
  // otherwise it goes to "no epic". If A is the parent of B and B of C, then B and C share lane B,
  // while A sits in lane A.
  for (auto& c : kept) {
    LaneHead head;
    if (query.lanes == LanesBy::none) {
      head = {"all", "all"};
    } else if (query.lanes == LanesBy::project) {
      head = c.project ? LaneHead{*c.project, *c.project} : LaneHead{"", "unscoped"};
    } else if (parent_set.count(c.id)) {
      head = {c.id, c.title};
    } else if (auto p = c.parent ? refs.find(*c.parent) : refs.end();
               p != refs.end() && !backlog_view::fields::nonempty_text(*p->second, "completed_at")) {
      auto t = text(*p->second, "title");
      head = {*c.parent, t ? *t : *c.parent};
    } else {
      head = {"", "no epic"};
    }
    auto [slot, fresh] = by_lane.try_emplace(head.first);
    // The first card to use a key also fixes the lane's title, so each key appears once in `heads`
    // and its cards can be moved out once below.
    if (fresh) heads.push_back(head);
    slot->second.push_back(std::move(c));
  }
  const OrderMap& order = order_of(inputs);
  const CompletionMap completion = completion_map(inputs);
  // `heads` is given up here; the lanes come back sorted for the grouping, with `by_lane` still
  // holding the cards by key.
  for (auto& [key, title] : order_lanes(query.lanes, std::move(heads), order)) {
    Lane lane{key, title, {}};
    std::vector<Card> lane_cards;
    if (auto it = by_lane.find(key); it != by_lane.end()) {
      lane_cards = std::move(it->second);
      by_lane.erase(it);
    }
    // Each card sits in one column, so the cells take the lane's cards over.
    std::vector<Card> by_column[std::size(kColumns)];
    for (auto& c : lane_cards)
      for (std::size_t i = 0; i < std::size(kColumns); ++i)
        if (c.column == kColumns[i]) {
          by_column[i].push_back(std::move(c));
          // The break is needed as well as quick: the card has just been moved from, so its column
          // must not be read again.
          break;
        }
    for (std::size_t i = 0; i < std::size(kColumns); ++i) {
      const char* col = kColumns[i];
      Cell cell{col, 0, std::move(by_column[i])};
      order_cell(cell.cards, col, completion);
      // Taken before the cut below, so a kanban cell of 73 open cards shows 50 and still reports
      // 73.
      cell.total = cell.cards.size();
      const std::size_t cap = std::string_view(col) == "Done" ? 20 : 50;
      // Cutting after `order_cell` keeps the first cards in cell order: the newest 20 for "Done",
      // the 50 best placed elsewhere. Views other than kanban get every card.
      if (query.view == View::kanban && cell.cards.size() > cap) cell.cards.resize(cap);
      lane.cells.push_back(std::move(cell));
    }
    b.lanes.push_back(std::move(lane));
  }
  return b;
}

}  // namespace jiv::backlog_model
