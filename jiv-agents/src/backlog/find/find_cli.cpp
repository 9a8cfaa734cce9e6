/*
 * Answers a find query from the graph store. run parses the words, reads and completes the rows,
 * and splits them into live and archived ones. resolve_against turns the query into rows and
 * passes_filters narrows what it found; archived rows go through the same two steps only if no
 * live row is left. The outcome is printed as tab-separated lines or, through model_order, as a
 * JSON array. Errors and warnings go to stderr, so stdout carries only help or results.
 */
#include "backlog/find/find_cli.h"

#include <cstdio>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "graph/api/graph_get.h"
#include "graph/model/settings.h"
#include "graph/search/search.h"
#include "graph/store/graph_db.h"
#include "graph/store/graph_store.h"
#include "graph/store/table_bridge.h"

namespace jiv::backlog::find_cli {

using json_text::Json;

namespace {

// Tried beside the configured prefix for bare digits, and the only one that marks a query as an id
// prefix.
constexpr std::string_view kDefaultPrefix = "ab-";

constexpr const char* kUsage =
    "jiv backlog find: usage: jiv backlog find <query> [-d DOMAIN] [-p PROJECT] [-s STATUS] [--source-kind KIND] "
    "[--fts] [-L LIMIT] [-J] (--help for detail)\n";

// The order in which model_order writes keys; a row's key that is not listed here goes behind
// status.
constexpr const char* kModelKeys[] = {
    "id", "parent", "children", "slug", "title", "type", "project", "cwd", "priority", "rank", "domain", "blocked_by",
    "related", "locked_by", "locked_by_harness", "locked_by_harness_session", "session_id", "locked_at",
    "ownership_defect", "completed_at", "deferred_at", "deferred_reason", "deferred_kind", "touched_at", "has_brief",
    "roadmap_id", "vision_path", "details", "cost_usd", "cost_sessions", "contained_in", "size", "model", "batch",
    "dispatch_verb", "dispatch_brief", "plan_path", "company_work", "pr_number", "pr_url", "additional_prs",
    "merge_status", "caused_by", "fixes_pr", "reverted", "artifact_url", "completion_note", "created_at",
    "superseded_by", "supersession", "source_harness", "source_cwd", "source_node_id", "source_plan_path",
    "spawned_by_session", "spawned_by_harness", "spawned_by_cwd", "request_origin", "origin_evidence", "sessions",
    "persisted_status", "archived_at", "progress_notes", "tags", "collisions_acknowledged", "supersedes",
    "source_kind", "source_project", "source_session_id", "source_inbox_msg", "decisions", "queued_at",
    "queued_reason", "blocked_reason", "status"};

// The pointer leads into row and is good only while row stays alive and unchanged. Null stands for
// a row that is no object, a missing key or a value that is not a string.
const std::string* str_at(const Json& row, const char* key) {
  if (!row.is_object()) return nullptr;
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Only A to Z change, so matching stays case-sensitive for letters outside ASCII.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// True for empty text, so callers check the length as well.
bool all_of(std::string_view s, bool (*pred)(char)) {
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}

bool lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool any_hex(char c) { return lower_hex(c) || (c >= 'A' && c <= 'F'); }

// On duplicate values the first row wins.
const Json* first_with(const std::vector<Json>& rows, const char* key, const std::string& want) {
  for (const auto& r : rows)
    if (const auto* v = str_at(r, key); v && *v == want) return &r;
  return nullptr;
}

std::string help_text() {
  return fmt::format(
      "Search graph entries: exact id/slug/bare-hex, else high-recall over title+slug+details\n\n"
      "Usage: jiv backlog find [OPTIONS] <QUERY>\n\n"
      "Arguments:\n"
      "  <QUERY>  {}id / id-prefix / slug / bare-hex / free-text description\n\n"
      "Options:\n"
      "  -d, --domain <DOMAIN>     Filter by domain\n"
      "  -p, --project <PROJECT>   Filter by project\n"
      "  -s, --status <STATUS>     Filter by status\n"
      "      --source-kind <KIND>  Filter by origin: organic|from_inbox|from_observation|from_supervisor|operator_request\n"
      "      --fts                 Full-text search; the native find degrades to substring search\n"
      "  -L, --limit <LIMIT>       Max results for the --fts lane [default: 20]\n"
      "  -J, --json                Emit JSON array\n"
      "  -h, --help                Print help\n",
      kDefaultPrefix);
}

std::string text_line(const Json& row) {
  auto or_text = [&](const char* key, const char* fallback) {
    const auto* v = str_at(row, key);
    return v ? *v : std::string(fallback);
  };
  const std::string id = or_text("id", "?");
  const auto* slug = str_at(row, "slug");
  std::string label = slug && !slug->empty() ? *slug + " (" + id + ")" : "(" + id + ")";
  return label + "\t" + or_text("status", "?") + "\t" + or_text("domain", "?") + "\t" + or_text("project", "-") + "\t" +
         or_text("title", "") + "\n";
}

}  // namespace

std::vector<Json> search_entries(const std::vector<Json>& rows, const std::string& query) {
  const std::string lowered = ascii_lower(query);  // the words are views into it
  std::vector<std::string> terms;
  for (auto w : text::unicode_words(lowered)) terms.emplace_back(w);
  std::vector<Json> out;
  // A blank query has no words, and without this stop it would match every row.
  if (terms.empty()) return out;
  // The fields are joined with a space between them, so the words may come from different fields,
  // but one word cannot match across the end of a field. Each word is a plain substring test:
  // "log" also finds "login".
  auto hit = [&](const Json& r) {
    std::string hay;
    for (const char* key : {"title", "slug", "details"})
      if (const auto* v = str_at(r, key)) hay += ascii_lower(*v) + " ";
    for (const auto& t : terms)
      if (hay.find(t) == std::string::npos) return false;
    return true;
  };
  // Open nodes first, then done ones, each in export order.
  for (bool done_pass : {false, true})
    for (const auto& r : rows) {
      // A row without a status string counts as open.
      const auto* status = str_at(r, "status");
      const bool done = status && *status == "done";
      if (done == done_pass && hit(r)) out.push_back(r);
    }
  return out;
}

// The forms are tried from the most exact to the loosest, and the first that answers ends the
// search. So a query for an id returns the row that has it, not also those that mention it in
// their details.
std::vector<Json> resolve_against(const std::vector<Json>& rows, const std::string& query,
                                  const std::optional<std::vector<std::string>>& fts_ids) {
  if (const Json* r = first_with(rows, "id", query)) return {*r};
  // The query is lowered and the stored slug taken as it is: FIX-LOGIN finds fix-login.
  const std::string lower = ascii_lower(query);
  for (const auto& r : rows)
    if (const auto* slug = str_at(r, "slug"); slug && !slug->empty() && *slug == lower) return {r};
  // Bare digits must make a complete id once a prefix is put before them: 0000ffff finds
  // ab-0000ffff. The configured prefix goes first. Capitals fail lower_hex and go on to the text
  // search, as do digits that match no id.
  if (query.size() >= 4 && query.size() <= 8 && all_of(query, lower_hex)) {
    std::vector<std::string> prefixes = {settings::node_id_prefix()};
    if (prefixes[0] != kDefaultPrefix) prefixes.emplace_back(kDefaultPrefix);
    for (const auto& p : prefixes)
      if (const Json* r = first_with(rows, "id", p + query)) return {*r};
  }
  const bool prefixed = query.size() >= kDefaultPrefix.size() && query.compare(0, kDefaultPrefix.size(), kDefaultPrefix) == 0;
  if (!prefixed) {
    // Ids come in rank order, and one that is not among these rows is skipped, which is to be
    // expected as run passes the same ids for live and for archived rows. If none is left, the
    // substring search takes over.
    if (fts_ids) {
      std::vector<Json> out;
      for (const auto& id : *fts_ids)
        if (const Json* r = first_with(rows, "id", id)) out.push_back(*r);
      if (!out.empty()) return out;
    }
    return search_entries(rows, query);
  }
  // An id prefix never reaches the text searches.
  std::string_view digits = std::string_view(query).substr(kDefaultPrefix.size());
  std::vector<Json> out;
  // Four to seven digits make a prefix; eight would be a full id, which the exact test above has
  // already tried. any_hex lets capitals through, but ids are compared byte for byte, so ab-12AB
  // does not find ab-12ab34cd.
  if (digits.size() < 4 || digits.size() > 7 || !all_of(digits, any_hex)) return out;
  for (const auto& r : rows)
    if (const auto* id = str_at(r, "id"); id && id->compare(0, query.size(), query) == 0) out.push_back(r);
  return out;
}

bool passes_filters(const Json& row, const Filters& f) {
  // A filter that was given rejects a row without that key; one that was not given passes every
  // row.
  auto equals = [&](const char* key, const std::optional<std::string>& want) {
    if (!want) return true;
    const auto* v = str_at(row, key);
    return v && *v == *want;
  };
  if (!equals("domain", f.domain) || !equals("project", f.project) || !equals("status", f.status)) return false;
  if (f.source_kind) {
    const auto* kind = str_at(row, "source_kind");
    if ((kind ? *kind : std::string("organic")) != *f.source_kind) return false;
  }
  return true;
}

// Keys appear in the order they are inserted, so the model's keys are written first and the others
// appended. A value that is no object comes back unchanged.
Json model_order(const Json& value) {
  if (!value.is_object()) return value;
  static const std::set<std::string_view> kLists = {"children",     "blocked_by", "related",
                                                    "cost_sessions", "additional_prs", "sessions",
                                                    "progress_notes", "tags",    "collisions_acknowledged",
                                                    "supersedes",   "decisions"};
  // These stay absent when the row lacks them, instead of being filled with a null.
  static const std::set<std::string_view> kLeftOut = {"id",       "slug",   "title",  "type",       "project",
                                                      "cwd",      "priority", "domain", "touched_at", "created_at"};
  Json out = Json::object();
  std::set<std::string_view> model;
  for (const char* key : kModelKeys) {
    // Noted before the lookup, so the last loop appends only keys outside the model.
    model.insert(key);
    if (auto it = value.find(key); it != value.end()) {
      out[key] = *it;
      continue;
    }
    const std::string_view k = key;
    if (kLeftOut.count(k)) continue;
    if (k == "reverted" || k == "has_brief")
      out[key] = false;
    else if (k == "persisted_status")
      out[key] = value.contains("status") ? value["status"] : Json(nullptr);
    else if (k == "source_kind")
      out[key] = "organic";
    else if (kLists.count(k))
      out[key] = Json::array();
    else
      out[key] = nullptr;
  }
  for (auto it = value.begin(); it != value.end(); ++it)
    if (!model.count(it.key())) out[it.key()] = it.value();
  return out;
}

int run(const std::vector<std::string>& words) {
  // Help is looked for in all the words first, so it wins over a usage error and even over an
  // option's value: "-d --help" prints the help.
  for (const auto& w : words)
    if (w == "-h" || w == "--help") {
      std::fputs(help_text().c_str(), stdout);
      std::fputc('\n', stdout);
      return 0;
    }
  Filters filters;
  bool fts = false, json = false;
  std::optional<std::string> query, limit;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // Set when the word is an option that takes a value. The next word then fills that slot
    // unexamined, even if it starts with a dash, and a repeated option keeps its last value.
    std::optional<std::string>* value = nullptr;
    if (w == "-d" || w == "--domain")
      value = &filters.domain;
    else if (w == "-p" || w == "--project")
      value = &filters.project;
    else if (w == "-s" || w == "--status")
      value = &filters.status;
    else if (w == "--source-kind")
      value = &filters.source_kind;
    else if (w == "-L" || w == "--limit")
      value = &limit;  // accepted and unused: the full-text search runs without a limit
    if (value) {
      if (i + 1 >= words.size()) {
        std::fputs(kUsage, stderr);
        return 2;
      }
      *value = words[++i];
      continue;
    }
    if (w == "--fts") {
      fts = true;
    } else if (w == "-J" || w == "--json") {
      json = true;
    } else if ((!w.empty() && w[0] == '-') || query) {
      std::fputs(kUsage, stderr);
      return 2;
    } else {
      // A second plain word fails the test above, so a query of several words must arrive as one
      // argument.
      query = w;
    }
  }
  if (!query) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (graph_get::external_backend_selected()) {
    std::fputs("jiv backlog: find: jivane-minted node metadata (size/type/project/dep/model pins/persistent slug) lives "
               "only in the default graph store and is unavailable under an external tracker backend\n",
               stderr);
    return 2;
  }
  const auto graph = settings::graph_path();
  std::optional<std::vector<std::string>> fts_ids;
  // A failed full-text search leaves fts_ids unset, and resolve_against then goes straight to the
  // substring search.
  if (fts) {
    auto hits = search::search(graph, *query);
    if (hits)
      fts_ids = std::move(*hits);
    else
      std::fputs("warning: fts unavailable (the native find has no FTS cache); using substring search\n", stderr);
  }
  // Exit code 3 keeps an unreadable graph apart from code 1, a search that found nothing.
  auto cannot = [&](const std::string& error) {
    std::fprintf(stderr, "Could not read the graph cleanly, so '%s' cannot be searched: %s\n", query->c_str(),
                 error.c_str());
    return 3;
  };
  auto conn = read_connection(graph);
  if (!conn) return cannot(conn.error().message());
  auto rows = export_rows(*conn);
  if (!rows) return cannot(rows.error().message());
  // Both calls work on the rows in place and must come before the split and the filters, which
  // read the completed values.
  graph_store::apply_defaults(*rows, false);
  graph_store::apply_readiness_overlay(*rows);
  // The presence of the archived_at key decides, whatever its value.
  std::vector<Json> live, archived;
  for (auto& r : *rows) (r.is_object() && r.contains("archived_at") ? archived : live).push_back(std::move(r));

  std::vector<Json> kept;
  for (auto& r : resolve_against(live, *query, fts_ids))
    if (passes_filters(r, filters)) kept.push_back(std::move(r));
  // Filters run after resolving, so the archived rows are also searched when live rows matched but
  // were all filtered out.
  if (kept.empty())
    for (auto& r : resolve_against(archived, *query, fts_ids))
      if (passes_filters(r, filters)) {
        // The mark shows in JSON output only, behind the model's keys; the text line has no column
        // for it.
        if (r.is_object()) r["_archived"] = true;
        kept.push_back(std::move(r));
      }
  if (kept.empty()) {
    std::fprintf(stderr, "jiv backlog find: no matches for %s\n", text::debug_quoted(*query).c_str());
    return 1;
  }
  std::string out;
  if (json) {
    Json list = Json::array();
    for (const auto& r : kept) list.push_back(model_order(r));
    out = json_text::indented_dumps(list) + "\n";
  } else {
    for (const auto& r : kept) out += text_line(r);
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace jiv::backlog::find_cli
