/*
 * Turns a card and its row into named lists of search values, and loads the two side sources that
 * those values draw on. read_search_sources fills the session directory and the open question
 * nodes in the shared Inputs; search_fields then reads them, so without that call a card gets no
 * agent values from the directory and no "has" value for a question. Values pass through push_val,
 * which drops empty ones, folds case and removes duplicates. The question nodes come from
 * replaying the journal in order, with later lines closing or replacing earlier ones.
 */
#include "board/backlog_model/search.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <vector>

#include "base/text/lower.h"
#include "base/text/text.h"
#include "board/backlog_view/node_fields.h"
#include "mux/rows/registry_rows.h"
#include "os/safe_read/safe_read.h"
#include "web/attention_api/attention_api.h"

namespace jiv::backlog_model {

using backlog_view::fields::member;
using backlog_view::fields::text_at;

namespace {

// These fields skip lower-casing, so "2024-01-01T10:00:00Z" keeps its T and Z.
bool is_stamp_field(std::string_view field) {
  return field == "created" || field == "updated" || field == "done" || field == "ts";
}

// A null pointer means the row has no such text, and the field is then left untouched.
void push_text(search_query::Row& f, std::string_view field, const std::string* v) {
  if (v) push_val(f, field, std::string_view(*v));
}

void push_opt(search_query::Row& f, std::string_view field, const std::optional<std::string>& v) {
  if (v) push_val(f, field, std::string_view(*v));
}

// A non-empty text or a non-empty list.
bool filled(const Json* v) {
  // A null pointer is an absent member. Numbers, booleans and objects count as not filled, which
  // is why a numeric pr_number needs its own test in search_fields.
  if (!v) return false;
  if (v->is_string()) return !v->get_ref<const std::string&>().empty();
  return v->is_array() && !v->empty();
}

// Fixed notation without a precision gives the shortest digits that read back as the same double:
// 0.25 gives "0.25" and 3.0 gives "3", never an exponent. The buffer has room for the 309 digits
// of the largest double. A failure gives an empty string, which push_val drops.
std::string plain_number(double d) {
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (ec != std::errc()) return {};
  return std::string(buf, end);
}

// The card's own flag is enough; otherwise one session that the directory knows and that has not
// ended makes the worker live. A session id missing from the directory proves nothing and is
// passed over.
bool worker_live(const Inputs& inputs, const Card& card) {
  if (card.live) return true;
  for (const auto& sid : card.session_ids)
    if (const auto* e = inputs.session_directory.find(sid); e && !e->ended) return true;
  return false;
}

}  // namespace

// The duplicate check runs on the folded value, so "Ready" followed by "READY" leaves one "ready".
// An empty value returns before the field is created, so a field in the row has at least one
// value. The linear search keeps values in first-seen order, which the tests rely on.
void push_val(search_query::Row& fields, std::string_view field, const std::optional<std::string_view>& value) {
  if (!value || value->empty()) return;
  std::string v = is_stamp_field(field) ? std::string(*value) : text::unicode_lower(*value);
  auto it = fields.find(field);
  if (it == fields.end()) it = fields.emplace(std::string(field), std::vector<std::string>{}).first;
  if (std::find(it->second.begin(), it->second.end(), v) == it->second.end()) it->second.push_back(std::move(v));
}

// Values come from two places: the card for what the model has worked out, such as column, lead
// and child count, and the raw row for the rest. The order of the pushes is the order of the
// values within a field.
search_query::Row search_fields(const Inputs& inputs, const NodeRefs& refs, const Card& card, const Json* row) {
  static const Json kNone;
  // A card without a row reads from a JSON null, so the lookups below need no null check of their
  // own.
  const Json& r = row ? *row : kNone;
  search_query::Row f;
  push_val(f, "id", card.id);
  push_opt(f, "id", card.slug);

  // The directory can hold several ids for one session, and pushing them all lets a search by one
  // of them find the card. Duplicates vanish in push_val.
  for (const auto& sid : card.session_ids) {
    push_val(f, "session", sid);
    if (const auto* e = inputs.session_directory.find(sid)) {
      for (const auto& id : e->ids) push_val(f, "session", id);
      push_val(f, "agent", e->name);
      push_opt(f, "spawner", e->spawner);
      push_opt(f, "harness", e->harness);
      push_opt(f, "model", e->model);
      push_opt(f, "account", e->account);
    }
  }
  // A claim holder may carry a prefix before the session id. In "host-session:abc" the marker
  // starts at 4 and is 9 long, so 13 characters go and "abc" stays. A holder without the marker is
  // used whole.
  if (auto it = inputs.live_claims.find(card.id); it != inputs.live_claims.end()) {
    std::string_view holder = it->second;
    static constexpr std::string_view kMarker = "-session:";
    if (auto at = holder.find(kMarker); at != std::string_view::npos) holder.remove_prefix(at + kMarker.size());
    push_val(f, "session", holder);
  }
  // source_parent_session is pushed here and again as a spawner below, so the parent can be found
  // in both roles.
  for (const char* k : {"session_id", "source_session_id", "locked_by_harness_session", "source_parent_session"})
    push_text(f, "session", text_at(r, k));
  push_text(f, "spawner", text_at(r, "spawned_by_session"));
  push_text(f, "spawner", text_at(r, "source_parent_session"));
  for (const char* k : {"source_harness", "spawned_by_harness", "locked_by_harness"})
    push_text(f, "harness", text_at(r, k));
  push_text(f, "model", text_at(r, "source_model"));
  push_text(f, "effort", text_at(r, "source_effort"));
  if (const Json* sessions = member(r, "sessions"); sessions && sessions->is_array())
    for (const auto& s : *sessions) {
      push_text(f, "session", text_at(s, "session_id"));
      push_text(f, "harness", text_at(s, "harness"));
      push_text(f, "phase", text_at(s, "phase"));
      if (const Json* om = member(s, "observed_model")) push_text(f, "model", text_at(*om, "model"));
    }

  // Numbers are pushed as decimal text. Entries that count_of rejects are skipped: [7,"8",-1] adds
  // just "7".
  if (auto pr = backlog_view::fields::count_of(member(r, "pr_number"))) push_val(f, "pr", std::to_string(*pr));
  if (const Json* more = member(r, "additional_prs"); more && more->is_array())
    for (const auto& p : *more)
      if (auto n = backlog_view::fields::count_of(&p)) push_val(f, "pr", std::to_string(*n));

  // For these the search field and the row member share one name, so adding a name to the list is
  // enough to make another text member searchable.
  for (const char* k : {"status", "priority", "size", "difficulty", "type", "domain", "project"})
    push_text(f, k, text_at(r, k));
  push_text(f, "origin", text_at(r, "source_kind"));
  push_opt(f, "epic", card.parent);
  if (const Json* tags = member(r, "tags"); tags && tags->is_array())
    for (const auto& t : *tags)
      if (t.is_string()) push_val(f, "tag", std::string_view(t.get_ref<const std::string&>()));

  // The "in" field holds the card's own id and then its ancestors, so a search within a node finds
  // the node as well as what lies below it.
  push_val(f, "in", card.id);
  {
    std::vector<std::string> seen{card.id};
    std::optional<std::string> at = card.parent;
    // The seen list ends a parent loop: from a with parent p, where p and q name each other, the
    // walk gives a, p, q and stops when p comes up again.
    while (at && std::find(seen.begin(), seen.end(), *at) == seen.end()) {
      push_val(f, "in", *at);
      seen.push_back(*at);
      // A parent without a row has already been pushed, so it still matches; only the climb beyond
      // it ends.
      auto it = refs.find(*at);
      if (it == refs.end()) break;
      at = backlog_view::fields::text(*it->second, "parent");
    }
  }
  if (card.lead) push_val(f, "lead", card.lead->name);
  {
    // Spaces become underscores so that a column is a single word to search for: "In Progress"
    // ends as "in_progress" after push_val folds it.
    std::string col = card.column;
    std::replace(col.begin(), col.end(), ' ', '_');
    push_val(f, "column", col);
  }
  const std::string* details = text_at(r, "details");
  for (auto& area : search_query::areas_for_node(card.title, details ? *details : std::string_view()))
    push_val(f, "area", area);
  push_text(f, "created", text_at(r, "created_at"));
  push_opt(f, "updated", card.updated_at);
  push_text(f, "done", text_at(r, "completed_at"));

  push_val(f, "is", card.column == "Done" ? "done" : "open");
  if (card.blocked) push_val(f, "is", "blocked");
  if (card.claimed) push_val(f, "is", "claimed");
  // Worked out once because it feeds both the "is" value "live" and the "has" value "worker",
  // which must agree.
  const bool live = worker_live(inputs, card);
  if (live) push_val(f, "is", "live");
  {
    // The presence of source_kind decides, not its content: a row that has the member is never
    // judged by request_origin, even if source_kind says something else.
    const std::string* origin = member(r, "source_kind") ? text_at(r, "source_kind") : text_at(r, "request_origin");
    if (origin && *origin == "operator_request") push_val(f, "is", "operator");
  }
  // Any value other than null counts here, an empty string included.
  if (const Json* c = member(r, "contained_in"); c && !c->is_null()) push_val(f, "is", "contained");
  // Stale means ready and created more than 30 days ago: 30 * 86,400 = 2,592,000 seconds. The
  // comparison is strict, so a card exactly 30 days old is not stale yet. A stamp that does not
  // parse leaves the value out.
  if (card.status && *card.status == "ready")
    if (const std::string* created = text_at(r, "created_at"))
      if (auto t = search_query::stamp_epoch(*created); t && inputs.now - *t > 2'592'000) push_val(f, "is", "stale");

  {
    // A count, a non-empty text or a non-empty list is enough. This is wider than the "pr" field,
    // so a card can have a pull request here without a number to search by.
    const Json* pr = member(r, "pr_number");
    if (backlog_view::fields::count_of(pr) || filled(pr) || filled(member(r, "additional_prs")))
      push_val(f, "has", "pr");
  }
  if (filled(member(r, "plan_path"))) push_val(f, "has", "plan");
  if (card.child_count != 0) push_val(f, "has", "children");
  if (filled(member(r, "blocked_by"))) push_val(f, "has", "blocker");
  if (live) push_val(f, "has", "worker");
  // A null question_nodes means the journal was not read, and no card then gets this value.
  if (inputs.question_nodes && inputs.question_nodes->count(card.id)) push_val(f, "has", "question");
  if (filled(member(r, "progress_notes"))) push_val(f, "has", "notes");

  // Both counts are pushed even at 0, since "0" is not empty, so a card without votes still has a
  // number to compare with.
  push_val(f, "votes", std::to_string(card.encounters));
  push_val(f, "children", std::to_string(card.child_count));
  if (const Json* cost = member(r, "cost_usd"); cost && cost->is_number())
    push_val(f, "cost", plain_number(cost->get<double>()));
  push_val(f, "title", card.title);
  push_text(f, "details", details);
  // Note texts join the details field, so one search covers the description and the progress
  // notes.
  if (const Json* notes = member(r, "progress_notes"); notes && notes->is_array())
    for (const auto& n : *notes) push_text(f, "details", text_at(n, "text"));
  push_val(f, "text", card.id);
  push_opt(f, "text", card.slug);
  push_val(f, "text", card.title);
  push_opt(f, "text", card.parent_title);
  return f;
}

// Replays the journal from the top, keeping the questions open at each point by id. Order matters:
// a close removes what came before it, and a later question with the same id opens it again.
std::unordered_set<std::string> open_question_nodes(std::string_view journal) {
  std::map<std::string, std::vector<std::string>> open;
  while (!journal.empty()) {
    auto nl = journal.find('\n');
    std::string_view line = journal.substr(0, nl);
    // At the last line without a newline the whole rest is removed; otherwise the newline goes
    // too. Each pass therefore shortens the text and the loop ends.
    journal.remove_prefix(nl == std::string_view::npos ? journal.size() : nl + 1);
    // Trimming also removes the carriage return of a CRLF line. Lines that are blank, do not parse
    // or are not objects are skipped, so one damaged line does not hide the rest.
    line = text::trim(line);
    if (line.empty()) continue;
    auto doc = json_text::parse(line);
    if (!doc || !doc->is_object()) continue;
    const std::string* type = text_at(*doc, "type");
    if (!type) continue;
    static const Json kNull;
    const Json* data_p = member(*doc, "data");
    const Json& data = data_p ? *data_p : kNull;
    // The id comes from "question_id" if that member exists and from "n" otherwise. Without a
    // usable id a question could not be matched with its close, so it is not recorded.
    const std::string* qid = member(data, "question_id") ? text_at(data, "question_id") : text_at(data, "n");
    if (*type == "operator_question") {
      if (!qid || qid->empty()) continue;
      std::vector<std::string> nodes;
      if (const std::string* node = text_at(data, "node")) nodes.push_back(*node);
      if (const Json* blocks = member(data, "blocks"); blocks && blocks->is_array())
        for (const auto& b : *blocks)
          if (b.is_string()) nodes.push_back(b.get<std::string>());
      // Assignment replaces the earlier node list when an id is asked again, rather than merging
      // the two.
      open[*qid] = std::move(nodes);
    } else if (*type == "operator_question_closed" && qid) {
      open.erase(*qid);
    }
  }
  // The nodes are gathered after the replay because two questions can name the same node: closing
  // one must not drop a node that the other still holds open.
  std::unordered_set<std::string> out;
  for (const auto& [id, nodes] : open)
    for (const auto& n : nodes)
      if (!n.empty()) out.insert(n);
  return out;
}

// Can be called repeatedly on the same inputs. The registry is read again while the directory is
// empty, and the journal at most once, since a set question_nodes stops it.
void read_search_sources(Inputs& inputs, bool questions) {
  if (inputs.session_directory.entries.empty()) {
    std::optional<std::string> problem;
    auto text = agents_view::registry_text();
    if (!text) {
      // The clock is clamped to 0 before the cast, because a negative time would turn into a huge
      // unsigned one.
      problem = text.error();
    } else if (auto rows = agents_view::derive_rows_counted(
                   *text, static_cast<std::uint64_t>(std::max<std::int64_t>(inputs.now, 0)))) {
      inputs.session_directory = search_sessions::SessionDirectory::from_registry(rows->rows);
    } else {
      problem = "the registry rows did not parse";
    }
    // A directory that stays empty is tried again on the next call, so the same failure can come
    // back. Looking for the phrase in the existing errors keeps it to one line, whoever added it
    // first.
    if (problem && std::none_of(inputs.errors.begin(), inputs.errors.end(),
                                [](const std::string& e) { return e.find("names unavailable") != std::string::npos; }))
      inputs.errors.push_back("names unavailable: " + *problem);
  }
  if (questions && !inputs.question_nodes) {
    auto journal = safe_read::read_regular(attention_api::journal_path(), safe_read::kStateDocCap);
    // An unreadable journal becomes an empty set, not an unset one: it adds no error and is not
    // tried again.
    inputs.question_nodes = journal ? open_question_nodes(*journal) : std::unordered_set<std::string>{};
  }
}

}  // namespace jiv::backlog_model
