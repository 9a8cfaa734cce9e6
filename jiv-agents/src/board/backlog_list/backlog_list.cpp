/*
 * Answers one board query from the words after `backlog list`. `classify` decides whether the
 * words belong here; `run` then separates flags from query words, parses the query and gathers the
 * inputs, and `answer` filters, sorts and prints the cards. Usage and query errors return 2 before
 * any board data is gathered. A hit borrows its row by pointer, so what `board_refs` points at
 * must stay in place until printing ends.
 */
#include "board/backlog_list/backlog_list.h"

#include <charconv>
#include <iostream>
#include <system_error>

#include "base/text/lower.h"
#include "base/text/text.h"
#include "base/text/visible.h"
#include "board/backlog_model/board.h"
#include "board/backlog_model/inputs.h"
#include "board/backlog_model/search.h"
#include "board/backlog_view/scope.h"
#include "board/search_query/search_query.h"
#include "mux/rows/registry_rows.h"

namespace jiv::backlog_list {
namespace {

using backlog_model::Card;

constexpr const char* kPrefix = "jiv backlog list: ";

constexpr const char* kUsage =
    "Query the node board in the shared search grammar\n"
    "\n"
    "Usage: jiv backlog list [<query>] [flags]\n"
    "\n"
    "One query answers once: the matches, the honest total, no caller-side cutting.\n"
    "`jiv backlog list <action>` (next|ready|queued|worked|lanes|undispatched|\n"
    "stuck-epics) is the saved-set spelling and answers elsewhere.\n"
    "\n"
    "Options:\n"
    "  --json, -J JSON: {\"total\": M, \"showing\": N, \"rows\": [...]} (exit 0 when empty)\n"
    "  --count    print only the match count (exit 0 when empty)\n"
    "  --limit N  show the first N matches; the totals stay honest\n"
    "  -h, --help print help\n"
    "\n"
    "Exit codes: 0 matches (or a --json/--count answer), 1 no matches on the\n"
    "pretty path or an unreadable graph, 2 usage or query parse error.";

// An absent value becomes null, so its key still appears in the row.
Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// "p" then decimal digits, a "+" allowed between them.
uint64_t priority_rank(const std::optional<std::string>& p) {
  // The "p" must be lower case: "p10" ranks 10 and "p+2" ranks 2, while "P1", "high" and a missing
  // priority all share kUnreadableRank.
  if (!p || p->size() < 2 || (*p)[0] != 'p') return kUnreadableRank;
  std::string_view digits = std::string_view(*p).substr(1);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return kUnreadableRank;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // Refuses both a number past 64 bits and trailing characters, as in "p1x".
  if (ec != std::errc() || end != digits.data() + digits.size()) return kUnreadableRank;
  return n;
}

uint64_t size_rank(const std::optional<std::string>& s) {
  // An empty optional equals no literal, so a missing size falls through to the last return just
  // as "XL" does.
  if (s == "S" || s == "s") return 0;
  if (s == "M" || s == "m") return 1;
  if (s == "L" || s == "l") return 2;
  return kUnreadableRank;
}

// N of `--limit N`: digits with an optional leading "+", within 64 bits.
std::optional<uint64_t> limit_number(std::string_view w) {
  if (w.starts_with('+')) w.remove_prefix(1);
  if (w.empty()) return std::nullopt;
  for (char c : w)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), n);
  // The loop has already refused non-digits, a minus sign included, so what fails here is a number
  // above 18446744073709551615.
  if (ec != std::errc() || end != w.data() + w.size()) return std::nullopt;
  return n;
}

// The registry's agents as the lead rule needs them: name and role only, so no card is live.
std::vector<proto::AgentRow> lead_rows() {
  std::vector<proto::AgentRow> out;
  auto text = agents_view::registry_text();
  // Leads are optional: without registry text or readable rows the list is empty and the query
  // still runs.
  if (!text) return out;
  auto rows = agents_view::derive_rows_counted(*text, static_cast<uint64_t>(search_query::now_secs()));
  if (!rows) return out;
  for (const auto& a : rows->rows) {
    if (!a.role_scope || a.exited) continue;
    proto::AgentRow r;
    r.name = a.name;
    r.role_scope = a.role_scope;
    r.role_level = a.role_level;
    out.push_back(std::move(r));
  }
  return out;
}

void print_row(std::ostream& out, const Card& c) {
  // Control characters are made visible in each cell, so a tab or newline inside a title cannot
  // add a column or a row.
  auto cell = [](std::string_view s) { return text::visible_controls(s); };
  out << cell(c.id) << '\t' << cell(c.status.value_or("?")) << '\t' << cell(c.priority.value_or("-")) << '\t'
      << cell(c.column) << '\t' << cell(c.parent.value_or("-")) << '\t' << cell(c.title) << '\n';
}

}  // namespace

Json Hit::json_row() const {
  Json j = Json::object();
  j["id"] = card.id;
  j["slug"] = opt_json(card.slug);
  j["title"] = card.title;
  j["status"] = opt_json(card.status);
  j["column"] = card.column;
  j["priority"] = opt_json(card.priority);
  j["size"] = opt_json(card.size);
  Json difficulty = nullptr;
  Json pr = nullptr;
  // These two values come from the raw row, not the card, and stay null without one. A difficulty
  // that is not a string is dropped, while pr_number is copied with whatever type it has.
  if (row && row->is_object()) {
    if (auto it = row->find("difficulty"); it != row->end() && it->is_string()) difficulty = *it;
    if (auto it = row->find("pr_number"); it != row->end()) pr = *it;
  }
  j["difficulty"] = std::move(difficulty);
  j["type"] = opt_json(card.kind);
  j["project"] = opt_json(card.project);
  j["parent"] = opt_json(card.parent);
  j["pr"] = std::move(pr);
  j["claimed"] = card.claimed;
  j["created_at"] = opt_json(card.created_at);
  j["updated_at"] = opt_json(card.updated_at);
  return j;
}

// Each field gives the same kind of value for every hit; the comparison treats a number and a text
// as equal, so mixing them within a field would leave those hits in board order. Titles and lead
// names are lowered so that case does not affect the order.
SortValue sort_value(SortField field, const Hit& hit) {
  const Card& c = hit.card;
  switch (field) {
    case SortField::CreatedAt:
      return c.created_at;
    case SortField::UpdatedAt:
      return c.updated_at;
    case SortField::Encounters:
      return c.encounters;
    case SortField::Priority:
      return priority_rank(c.priority);
    case SortField::Id:
      return std::optional<std::string>(c.id);
    case SortField::Title:
      return std::optional<std::string>(text::unicode_lower(c.title));
    case SortField::Status:
      return c.status;
    case SortField::Size:
      return size_rank(c.size);
    case SortField::Lead:
      return c.lead ? std::optional<std::string>(text::unicode_lower(c.lead->name)) : std::nullopt;
  }
  return std::optional<std::string>();
}

std::optional<std::vector<std::string>> classify(std::span<const std::string> args) {
  if (args.size() < 2 || args[0] != "backlog" || args[1] != "list") return std::nullopt;
  if (args.size() >= 3) {
    const std::string& w = args[2];
    // The saved names run from 4 ("next") to 12 ("undispatched") bytes, so a longer name added to
    // the list needs a wider range. The match is exact and looks at the first word only: "Ready"
    // stays here as a query.
    if (text::valid_utf8(w) && w.size() >= 4 && w.size() <= 12)
      for (const char* saved : {"next", "ready", "lanes", "queued", "worked", "stuck-epics", "undispatched"})
        if (w == saved) return std::nullopt;
  }
  std::vector<std::string> out;
  for (std::size_t i = 2; i < args.size(); ++i) out.push_back(text::utf8_lossy(args[i]));
  return out;
}

std::string help_text() {
  std::string out = search_query::help_text(false);
  // Both inserts go to the front, so the later one, the usage, ends up first with the blank line
  // after it.
  out.insert(0, "\n\n");
  out.insert(0, kUsage);
  out += '\n';
  return out;
}

int answer(backlog_model::Inputs& inputs, const search_query::Parsed& parsed, bool empty_query, const Output& output,
           std::ostream& out, std::ostream& err) {
  backlog_model::read_search_sources(inputs, parsed.wants_questions());
  // A fatal read ends here with 1, even under --json or --count, and nothing reaches `out`.
  if (inputs.fatal) {
    err << kPrefix << *inputs.fatal << '\n';
    return 1;
  }
  const auto refs = backlog_model::board_refs(inputs);
  std::vector<Hit> hits;
  for (auto& card : backlog_model::all_cards(inputs, refs)) {
    auto it = refs.find(card.id);
    const Json* row = it == refs.end() ? nullptr : it->second;
    // An empty query skips the filter, so every card is a hit.
    if (!empty_query && !parsed.keeps(backlog_model::search_fields(inputs, refs, card, row))) continue;
    hits.push_back({std::move(card), row});
  }
  // Without a sort, or with a name `sort_request` does not know, the hits stay in the order
  // `all_cards` gave.
  if (parsed.sort)
    if (auto request = sort_request(*parsed.sort))
      order_hits(
          hits, *request, [](const Hit& h, SortField f) { return sort_value(f, h); },
          [](const Hit& h) { return h.card.order; });

  const std::size_t total = hits.size();
  // The limit is compared in 64 bits before the cast, which therefore cannot cut it: with 57 hits,
  // a limit of 20 shows 20 and a limit of 100 shows 57.
  const std::size_t shown = output.limit && *output.limit < total ? static_cast<std::size_t>(*output.limit) : total;
  // Tested before `json`, so --count wins when both are given, and it ignores the limit.
  if (output.count) {
    out << total << '\n';
    return 0;
  }
  if (output.json) {
    Json doc = Json::object();
    doc["total"] = total;
    doc["showing"] = shown;
    Json rows = Json::array();
    for (std::size_t i = 0; i < shown; ++i) rows.push_back(hits[i].json_row());
    doc["rows"] = std::move(rows);
    out << json_text::indented_dumps(doc, 2, false) << '\n';
    return 0;
  }
  // The table is the one form where no match exits 1. The test is on hits, not on rows shown, so
  // --limit 0 with matches prints just the "showing" line and exits 0.
  if (hits.empty()) {
    err << kPrefix << "no nodes match the query\n";
    return 1;
  }
  for (std::size_t i = 0; i < shown; ++i) print_row(out, hits[i].card);
  if (shown < total) out << "showing " << shown << " of " << total << '\n';
  return 0;
}

int run(const std::vector<std::string>& words, std::ostream& out, std::ostream& err) {
  Output output;
  std::vector<std::string> query_words;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // Acts as soon as it is reached: a bad flag before it has already returned 2, and words after
    // it are not looked at.
    if (w == "-h" || w == "--help") {
      out << help_text();
      return 0;
    }
    if (w == "--json" || w == "-J") {
      output.json = true;
    } else if (w == "--count") {
      output.count = true;
    } else if (w == "--limit" || w.starts_with("--limit=")) {
      std::optional<uint64_t> n;
      if (w == "--limit") {
        // Takes the next word whatever it is, so "--limit --json" is an error rather than two
        // flags. With no next word `n` stays empty and the same message follows.
        if (i + 1 < words.size()) n = limit_number(words[++i]);
      } else {
        // 8 is the length of "--limit=".
        n = limit_number(std::string_view(w).substr(8));
      }
      if (!n) {
        err << kPrefix << "--limit needs a number\n";
        return 2;
      }
      output.limit = n;
    } else if (w.starts_with("--")) {
      err << kPrefix << "unknown flag " << text::debug_quoted(w, text::QuoteReach::NonPrintable)
          << " (--help for usage)\n";
      return 2;
    } else {
      // Words with a single dash other than -h and -J land here, which lets a query exclude with
      // "-has:question".
      query_words.push_back(w);
    }
  }
  // No query words give an empty text, which `answer` takes as a request for all cards.
  const std::string query = text::join(query_words, " ");
  auto parsed = search_query::parse(query, false, search_query::now_secs());
  if (!parsed) {
    err << kPrefix << parsed.error() << '\n';
    return 2;
  }
  backlog_model::Inputs inputs;
  try {
    inputs = backlog_model::gather(backlog_view::graph_path(), lead_rows());
  } catch (const std::system_error& e) {
    err << kPrefix << "cannot start the async runtime: " << e.what() << '\n';
    return 1;
  }
  return answer(inputs, *parsed, query.empty(), output, out, err);
}

int run(const std::vector<std::string>& words) { return run(words, std::cout, std::cerr); }

}  // namespace jiv::backlog_list
