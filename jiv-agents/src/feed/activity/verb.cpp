/*
 * Runs the feed command: parse_args turns the words into FeedArgs, run_feed reads one store after
 * another (the legs), project_unordered makes rows of what was read, and page_of cuts the page
 * that is printed. A leg whose kinds cannot pass --kind or --area is not read at all. A leg that
 * fails leaves its input empty, in some cases with a warning, and the run goes on. Both
 * filter_rows and page_of select through passing, which applies the filters, the cursor and the
 * limit and needs its rows in ascending key order.
 */
#include "feed/activity/verb.h"

#include <algorithm>
#include <array>
#include <ostream>
#include <system_error>

#include <fmt/format.h>

#include "base/json_text/json_text.h"
#include "base/std_streams/std_streams.h"
#include "base/text/text.h"
#include "client/verbs/report_params.h"
#include "feed/activity/project.h"
#include "gc/removals/removals.h"
#include "graph/db/graph_meta.h"
#include "graph/store/graph_store.h"
#include "graph/store/table_bridge.h"
#include "home/paths/paths.h"
#include "home/state_layout/state_layout.h"
#include "journal/event_store/journal_text.h"
#include "journal/event_store/query.h"
#include "journal/event_store/schema.h"
#include "os/env/env.h"

namespace jiv::feed {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

using Kinds = std::array<std::string_view, 5>;

// The legs in reading order, each with the row kinds it can yield.
constexpr std::array<std::string_view, 4> kQuestionKinds{"question_asked", "question_closed", "decision_recorded",
                                                         "day_boundary"};
// leg_skipped judges a leg by its table, so a kind that the leg yields but the table lacks would
// be lost whenever --kind or --area selects it alone.
constexpr Kinds kGraphKinds{"node_created", "node_started", "node_ended", "node_shipped", "pr_merged"};
constexpr std::array<std::string_view, 1> kRemovalKinds{"session_reaped"};
constexpr std::array<std::string_view, 2> kSpawnKinds{"session_spawned", "session_spawn_refused"};
constexpr std::array<std::string_view, 2> kTeamKinds{"team_granted", "team_vacated"};
// These are row kinds, not journal types: daemon_restarted is listed here, while the leg asks the
// journal for daemon_started.
constexpr Kinds kMuxKinds{"pane_closed", "server_stopped", "composer_shell_ran", "composer_shell_refused",
                          "daemon_restarted"};
// session_spawn_refused is in the spawn table as well, so a filter on that kind reads both this
// home's journal and the main store.
constexpr Kinds kMainKinds{"session_spawn_refused", "worker_stalled", "help_emitted", "update_started",
                           "update_finished"};

const std::vector<std::string> kTeamTypes{"agent_teamed", "agent_team_vacated"};


// A home given as a bare relative name has an empty parent path. Callers choose what that means:
// graph_path falls back to the current directory, the questions leg to .jiv, and the main store is
// left out.
std::optional<fs::path> parent_of(const paths::AgentsHome& home) {
  fs::path parent = home.path().parent_path();
  if (parent.empty()) return std::nullopt;
  return parent;
}

// The non-empty pieces of a comma-separated filter.
std::vector<std::string_view> pieces(std::string_view list) {
  // Empty pieces must go, because every kind starts with the empty text: "pr_," would otherwise
  // let all kinds through. A filter of just "," leaves no pieces and so passes nothing.
  std::vector<std::string_view> out = comma_pieces(list);
  std::erase_if(out, [](std::string_view p) { return p.empty(); });
  return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<std::uint64_t> epoch_number(std::string_view text) { return text::parse_decimal<std::uint64_t>(text); }

event_store::EventQuery bounded(std::vector<std::string> types, std::optional<std::int64_t> since_ms,
                                std::optional<std::int64_t> until_ms) {
  auto q = event_store::EventQuery::of_types(std::move(types));
  q.since_ms = since_ms;
  q.until_ms = until_ms;
  return q;
}

// Clamped before the multiplication so that it cannot overflow: anything above 9223372036854775
// seconds becomes 9223372036854775000 ms.
std::optional<std::int64_t> to_ms(std::optional<std::uint64_t> secs) {
  if (!secs) return std::nullopt;
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX) / 1000;
  return static_cast<std::int64_t>(std::min(*secs, kMax) * 1000);
}

// A cursor as the key rows compare against; the strings stay owned here.
struct CursorKey {
  // Six strings, as parse_cursor ensures, since key() reads them by index. The key borrows these
  // strings, so this object must outlive it.
  std::vector<std::string> parts;
  OrderKey key() const { return OrderKey{time_key(parts[0]), parts[1], parts[2], parts[3], parts[4], parts[5]}; }
};

std::optional<CursorKey> cursor_key(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto parsed = parse_cursor(*text);
  if (auto* parts = std::get_if<std::vector<std::string>>(&parsed)) return CursorKey{std::move(*parts)};
  return std::nullopt;
}

// Whole seconds since the epoch of milliseconds, rounded down.
std::int64_t floor_secs(std::int64_t ms) { return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000); }

}  // namespace

// Gives either the six strings or the reason for refusal. The first string need not be a time: a
// row without a readable one has a cursor too, and time_key handles it.
std::variant<std::vector<std::string>, std::string> parse_cursor(std::string_view text) {
  auto doc = json_text::parse(text);
  if (!doc || !doc->is_array()) return std::string("not a JSON array");
  if (doc->size() != 6) return fmt::format("expected six elements, got {}", doc->size());
  std::vector<std::string> parts;
  parts.reserve(6);
  for (const Json& e : *doc) {
    if (!e.is_string()) return std::string("element is not a string");
    parts.push_back(e.get<std::string>());
  }
  return parts;
}

// Stops at the first bad word and returns its message. A flag given twice keeps its last value.
std::variant<FeedArgs, std::string> parse_args(const std::vector<std::string>& given) {
  const std::vector<std::string> words = client_verbs::expand_eq(given);
  FeedArgs a;
  struct TextOption {
    std::string_view flag;
    std::optional<std::string> FeedArgs::*field;
    std::string_view missing;
  };
  static const std::array<TextOption, 7> kTexts{{
      {"--node", &FeedArgs::node, "--node needs an id"},
      {"--session", &FeedArgs::session, "--session needs an id"},
      {"--kind", &FeedArgs::kind, "--kind needs a kind name"},
      {"--area", &FeedArgs::area, "--area needs a name"},
      {"--agent", &FeedArgs::agent, "--agent needs a name"},
      {"--harness", &FeedArgs::harness, "--harness needs a name"},
      {"--lead", &FeedArgs::lead, "--lead needs a name"},
  }};
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--json" || w == "-J") {
      a.json = true;
      continue;
    }
    // The next word is the value whatever it looks like: in "--node --json" the node is "--json".
    const std::string* value = i + 1 < words.size() ? &words[i + 1] : nullptr;
    // Call only when value is not null. Stepping i here keeps the loop from reading the value as a
    // flag.
    const auto take = [&]() -> const std::string& {
      ++i;
      return *value;
    };
    if (w == "--limit") {
      auto n = value ? epoch_number(take()) : std::nullopt;
      if (!n || *n == 0) return std::string("--limit needs a positive integer");
      a.limit = *n;
    } else if (w == "--since-epoch" || w == "--until-epoch") {
      auto n = value ? epoch_number(take()) : std::nullopt;
      if (!n) return w + " needs a non-negative integer";
      (w == "--since-epoch" ? a.since_epoch : a.until_epoch) = n;
    } else if (w == "--before" || w == "--after") {
      if (!value) return w + " needs a cursor";
      const std::string& cursor = take();
      auto parsed = parse_cursor(cursor);
      if (auto* why = std::get_if<std::string>(&parsed)) return w + ": " + *why;
      (w == "--before" ? a.before : a.after) = cursor;
    } else {
      const auto option = std::find_if(kTexts.begin(), kTexts.end(), [&](const TextOption& o) { return o.flag == w; });
      if (option == kTexts.end()) return "unknown feed flag: " + w;
      if (!value) return std::string(option->missing);
      a.*(option->field) = take();
    }
  }
  if (a.before && a.after) return std::string("--before and --after cannot combine: page from one edge");
  // An empty value means no filter: --node "" leaves all rows in, while --node "," lets none
  // through.
  for (const auto& o : kTexts)
    if (auto& v = a.*(o.field); v && v->empty()) v.reset();
  return a;
}

fs::path graph_path(const paths::AgentsHome& home) {
  if (auto set = env::var("JIV_GRAPH_JSON")) return fs::path(*set);
  return state_layout::place(parent_of(home).value_or(fs::path(".")), "graph.json");
}

// May keep a leg that yields nothing, but does not skip one whose listed kinds could pass. The two
// tests are separate: with --kind worker --area fleet the main leg is read, since worker_stalled
// passes one and update_started the other, and passing then drops the rows.
bool leg_skipped(const FeedArgs& args, std::span<const std::string_view> kinds) {
  if (kinds.empty()) return false;
  if (args.kind) {
    const auto prefixes = pieces(*args.kind);
    const bool pass = std::any_of(kinds.begin(), kinds.end(), [&](std::string_view k) {
      return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return k.starts_with(p); });
    });
    if (!pass) return true;
  }
  if (args.area) {
    const auto areas = pieces(*args.area);
    const bool pass = std::any_of(kinds.begin(), kinds.end(), [&](std::string_view k) {
      return std::find(areas.begin(), areas.end(), area_of(k)) != areas.end();
    });
    if (!pass) return true;
  }
  return false;
}

std::string agents_journal(const paths::AgentsHome& home, const std::vector<std::string>& types,
                           std::optional<std::int64_t> since_ms, std::optional<std::int64_t> until_ms) {
  auto text = event_store::journal_text_checked(home.events_jsonl(), bounded(types, since_ms, until_ms));
  // A journal that cannot be read becomes empty text, and no warning is raised.
  return text ? std::move(*text) : std::string();
}

std::string team_journals(const paths::AgentsHome& home) {
  // Read without time bounds, so the --since-epoch and --until-epoch window is left to the later
  // steps.
  std::string text = agents_journal(home, kTeamTypes, std::nullopt, std::nullopt);
  if (auto parent = parent_of(home)) {
    auto above = event_store::journal_text_checked(*parent / "events.jsonl", bounded(kTeamTypes, {}, {}));
    if (above) {
      // Keeps the last line of the first journal apart from the first line of the second, in case
      // the former has no line end.
      text += '\n';
      text += *above;
    }
  }
  return text;
}

LegText main_store_journal(const paths::AgentsHome& home, std::optional<std::int64_t> since_ms,
                           std::optional<std::int64_t> until_ms) {
  auto parent = parent_of(home);
  if (!parent) return {};
  const fs::path journal = *parent / "events.jsonl";
  std::error_code ec;
  if (!fs::exists(journal, ec)) {
    // No journal and no store it could have been imported into: nothing to read.
    // A store that cannot be derived for the path is the same absence.
    auto store = event_store::try_store_path(journal);
    if (!store || !fs::exists(*store, ec))
      return LegText{{}, fmt::format("main store skipped (absent): {}", journal.string())};
  }
  auto text = event_store::journal_text_checked(
      journal, bounded({"spawn_gate_refused", "worker_silent", "blocked", "jiv_update_started", "jiv_update_installed",
                        "jiv_update_failed"},
                       since_ms, until_ms));
  if (!text) return LegText{{}, fmt::format("main store skipped ({})", text.error().message())};
  return LegText{std::move(*text), std::nullopt};
}

namespace {

// The places in `rows` of the rows that pass the filters, in that order, and
// only as many as the page can show; `time(k)` is the time key of `*rows[k]`
// and `area` gives a row's area.
template <class Row, class Time, class Area>
std::vector<std::size_t> passing(std::span<const Row* const> rows, Time time_of, const FeedArgs& args,
                                 Area area) {
  const auto nodes = args.node ? pieces(*args.node) : std::vector<std::string_view>{};
  const auto kinds = args.kind ? pieces(*args.kind) : std::vector<std::string_view>{};
  const auto areas = args.area ? pieces(*args.area) : std::vector<std::string_view>{};
  const auto harnesses = args.harness ? pieces(*args.harness) : std::vector<std::string_view>{};
  // These own the strings that before_key and after_key view, so they must live as long as the
  // keys.
  const auto before = cursor_key(args.before);
  const auto after = cursor_key(args.after);
  const std::optional<OrderKey> before_key = before ? std::optional(before->key()) : std::nullopt;
  const std::optional<OrderKey> after_key = after ? std::optional(after->key()) : std::nullopt;
  const auto one_of = [](const std::vector<std::string_view>& list, std::string_view v) {
    return std::find(list.begin(), list.end(), v) != list.end();
  };

  // All given filters must hold, and a row that lacks a filtered field fails. The rows must come
  // in ascending key order, because both ways of cutting the page go by position.
  const auto keep = [&](const Row& row, TimeKey time) {
    if (args.node && !(row.node && one_of(nodes, *row.node))) return false;
    if (args.kind &&
        std::none_of(kinds.begin(), kinds.end(), [&](std::string_view p) { return row.kind.starts_with(p); }))
      return false;
    if (args.area && !one_of(areas, area(row))) return false;
    // Either end of the id will do, so a short form cut from the front or the back finds the
    // session.
    if (args.session &&
        !(row.session_id && (row.session_id->starts_with(*args.session) || row.session_id->ends_with(*args.session))))
      return false;
    if (args.agent && !(row.name && row.name->starts_with(*args.agent))) return false;
    if (args.harness && !(row.harness && std::any_of(harnesses.begin(), harnesses.end(), [&](std::string_view h) {
                            return ascii_iequal(*row.harness, h);
                          })))
      return false;
    // The owner is searched only when the row has no lead; the match is a case-sensitive
    // substring.
    if (args.lead) {
      const auto& who = row.lead ? row.lead : row.owner;
      if (!who || who->find(*args.lead) == std::string::npos) return false;
    }
    // A row without a readable time passes both epoch bounds.
    if (time.valid) {
      // Compared in whole seconds: 1999 ms is second 1 and passes --until-epoch 1; -1 ms is second
      // -1, before any --since-epoch. The sign is tested ahead of the cast, which would turn -1
      // into a huge number.
      const std::int64_t secs = floor_secs(time.ms);
      if (args.since_epoch && (secs < 0 || static_cast<std::uint64_t>(secs) < *args.since_epoch)) return false;
      if (args.until_epoch && secs >= 0 && static_cast<std::uint64_t>(secs) > *args.until_epoch) return false;
    }
    // Strict, so the row the cursor was made from does not show up again; a row with an equal key
    // is left out too.
    if (before_key && !(order_key(row, time) < *before_key)) return false;
    if (after_key && !(*after_key < order_key(row, time))) return false;
    return true;
  };

  std::vector<std::size_t> passed;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!keep(*rows[i], time_of(i))) continue;
    passed.push_back(i);
    // Just after the cursor: the first rows that pass are the page.
    if (after_key && passed.size() == args.limit) break;
  }
  // Without --after the page is the end of the list: five passing rows and a limit of 2 give from
  // = 3, keeping the last two. With --after the loop has already stopped at the limit and from is
  // 0.
  const std::size_t from = passed.size() > args.limit ? passed.size() - static_cast<std::size_t>(args.limit) : 0;
  passed.erase(passed.begin(), passed.begin() + static_cast<std::ptrdiff_t>(from));
  return passed;
}

}  // namespace

// The rows must already be sorted and have their area set, as it is read from the row.
std::vector<FeedRow> filter_rows(std::vector<FeedRow> rows, const FeedArgs& args) {
  std::vector<const FeedRow*> places;
  places.reserve(rows.size());
  for (const FeedRow& row : rows) places.push_back(&row);
  const auto passed = passing<FeedRow>(
      places, [&](std::size_t k) { return time_key(places[k]->ts); }, args,
      [](const FeedRow& row) -> std::string_view { return row.area; });
  std::vector<FeedRow> kept;
  kept.reserve(passed.size());
  // Moving is fine now that the filters are done: places still points at these rows but is not
  // read again, and each index occurs once.
  for (const std::size_t k : passed) kept.push_back(std::move(rows[k]));
  return kept;
}

std::vector<FeedRow> page_of(UnorderedProjection& p, const FeedArgs& args) {
  const std::span<const LeanRow* const> places(p.order.data(), p.order.size());
  // Lean rows get their area from the kind, and the time computed earlier is used at the same
  // index as order.
  const auto passed = passing<LeanRow>(
      places, [&](std::size_t k) { return p.times[k]; }, args, [](const LeanRow& row) { return area_of(row.kind); });
  std::vector<FeedRow> kept;
  kept.reserve(passed.size());
  for (const std::size_t k : passed) {
    kept.push_back(p.take_row(k));
    set_area_and_cursor(kept.back());
  }
  return kept;
}

int run_feed(const std::vector<std::string>& words, const paths::AgentsHome& home, std::ostream& out,
             std::ostream& err) {
  auto parsed = parse_args(words);
  if (auto* why = std::get_if<std::string>(&parsed)) {
    err << "jiv-agents: " << *why << '\n';
    return 2;
  }
  const FeedArgs& args = std::get<FeedArgs>(parsed);
  const auto since_ms = to_ms(args.since_epoch);
  const auto until_ms = to_ms(args.until_epoch);
  const auto warn = [&](const std::string& line) { err << "jiv-agents feed: " << line << '\n'; };

  // Each leg read in turn; their warnings are told once all are read, in the
  // order of the legs.
  std::string questions, spawns, teams, mux;
  std::vector<Json> graph_rows;
  std::vector<removals::Removal> removed;
  LegText main_store;
  std::optional<std::string> questions_warning, graph_warning;
  std::vector<std::string> removal_warnings;
  {
    const auto leg = [&](std::span<const std::string_view> kinds, auto read) {
      if (!leg_skipped(args, kinds)) read();
    };
    leg(kQuestionKinds, [&] {
      const fs::path store = parent_of(home).value_or(fs::path(".jiv")) / "questions.jsonl";
      auto text = event_store::journal_text_checked(
          store, bounded({"operator_question", "operator_question_closed", "operator_decision", "day_boundary"},
                         since_ms, until_ms));
      if (text)
        questions = std::move(*text);
      else
        questions_warning =
            fmt::format("questions store unreadable, skipped: {} ({})", store.string(), text.error().message());
    });
    leg(kGraphKinds, [&] {
      const fs::path graph = graph_path(home);
      std::error_code ec;
      // Looks for the database that belongs to the graph path, not the path itself; absent or
      // unreachable, the leg ends in a warning.
      const fs::file_status db = fs::status(backlog::database_path(graph), ec);
      if (ec || !fs::exists(db)) {
        graph_warning = "graph store skipped (absent)";
        return;
      }
      // The query has no time bound, so the epoch window is applied to the projected rows.
      backlog::RowQuery q;
      q.include_archived = true;
      q.fields = graph_columns();
      auto read = graph_store::read_rows_where(graph, q);
      if (read)
        graph_rows = std::move(*read);
      else
        graph_warning = fmt::format("graph store skipped ({})", read.error().message());
    });
    leg(kRemovalKinds, [&] {
      auto [list, warnings] = removals::read(home, since_ms);
      removed = std::move(list);
      removal_warnings = std::move(warnings);
    });
    leg(kSpawnKinds,
        [&] { spawns = agents_journal(home, {"agent_spawned", "agent_spawn_refused"}, since_ms, until_ms); });
    leg(kTeamKinds, [&] { teams = team_journals(home); });
    leg(kMuxKinds, [&] {
      mux = agents_journal(
          home, {"pane_closed", "server_stopped", "composer_shell_ran", "composer_shell_refused", "daemon_started"},
          since_ms, until_ms);
    });
    leg(kMainKinds, [&] { main_store = main_store_journal(home, since_ms, until_ms); });
  }
  if (questions_warning) warn(*questions_warning);
  if (graph_warning) warn(*graph_warning);
  for (const auto& w : removal_warnings) warn(w);
  if (main_store.warning) warn(*main_store.warning);

  // Left unset without --node, which differs from an empty scope. For "a,,b" the scope holds three
  // ids, the empty one included, while passing compares with a and b.
  std::optional<std::vector<std::string>> scope;
  if (args.node) {
    // Every piece, empty ones included: the projection matches ids exactly.
    scope.emplace();
    for (std::string_view piece : comma_pieces(*args.node)) scope->emplace_back(piece);
  }

  // A skipped or failed leg hands over empty text or an empty list, so the projection runs the
  // same way.
  UnorderedProjection p = project_unordered(questions, graph_rows, removed, spawns, teams, mux, main_store.text, scope);
  if (p.malformed_question_lines)
    warn(fmt::format("skipped {} malformed question line(s)", p.malformed_question_lines));
  if (p.graph_entries_without_id)
    warn(fmt::format("skipped {} non-object graph entr(ies)", p.graph_entries_without_id));

  const std::vector<FeedRow> page = page_of(p, args);
  if (args.json) {
    out << rows_json(page) << '\n';
  } else {
    for (const FeedRow& row : page) {
      // The "-" makes the whole expression a temporary, whose life the reference extends to the
      // end of the loop body.
      const std::string& who = row.session_id ? *row.session_id : row.actor ? *row.actor : std::string("-");
      out << row.ts << ' ' << row.kind << ' ' << (row.node ? *row.node : std::string("-")) << ' ' << who << ' '
          << row.title << '\n';
    }
  }
  // Store warnings do not change the result: 0 here, 2 for bad arguments.
  out.flush();
  return 0;
}

int run_feed_verb(std::span<const std::string> words, const paths::AgentsHome& home) {
  return run_feed(std::vector<std::string>(words.begin(), words.end()), home, std_streams::out(), std_streams::err());
}

}  // namespace jiv::feed
