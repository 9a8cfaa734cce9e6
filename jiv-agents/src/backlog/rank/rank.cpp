/*
 * Moves one graph row within its board lane or its epic by writing a number into its `rank`, where
 * a lower number runs earlier. `run` checks the words and the caller, then passes the closure from
 * `rank_mutator` to the store's single-row mutation. The closure picks a number beside or between
 * the ranks of the row's peers and leaves the outcome in a receipt owned by `run`, which is used
 * only once the write has succeeded. What follows the write, the note on dispatch and the plan
 * projection, is advisory and cannot change the exit code.
 */
#include "backlog/rank/rank.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backlog/projections/projections.h"
#include "backlog/ready/row_helpers.h"
#include "backlog/ready/select.h"
#include "claims/store/holder_identity.h"
#include "graph/model/settings.h"
#include "graph/nodes/node_ref.h"
#include "graph/store/graph_db.h"
#include "home/paths/paths.h"
#include "os/env/env.h"
#include "plans/plan_stamp/plan_project.h"
#include "registry/identity/session_ambient.h"
#include "registry/self/self_identity.h"
#include "teams/drain/active_backlog_receipt.h"

namespace jiv::backlog::rank_cli {

namespace fs = std::filesystem;
using graph_store::Json;
using graph_store::Rows;

namespace {

namespace br = backlog_ready;

constexpr const char* kUsage =
    "jiv backlog rank: usage: jiv backlog rank <task-id> [--top | --bottom | --before <id> | --after <id> | --clear] "
    "[--within-epic] [--operator] (--help for detail)";

constexpr const char* kHelp =
    "Curate a node's position within its (column, project) board lane.\n"
    "\n"
    "Usage: jiv backlog rank [OPTIONS] <TASK_ID>\n"
    "\n"
    "Arguments:\n"
    "  <TASK_ID>  Feature ID (ab-XXXXXXXX) to rank\n"
    "\n"
    "Options:\n"
    "      --top               Pin to the front of its (column, project) lane\n"
    "      --bottom            Send to the back of the ranked band in its lane\n"
    "      --before <ID>       Place just before a ranked anchor in the same lane\n"
    "      --after <ID>        Place just after a ranked anchor in the same lane\n"
    "      --clear             Clear the rank (rejoin the unranked priority flow)\n"
    "      --within-epic       Rank within the node's live epic (child default; refused without one)\n"
    "      --operator          The operator's own pin, from inside an agent session\n"
    "  -h, --help              Print help\n";

// Writes the text by length and never as a format string, so a percent sign in an id or a message
// comes out as it is.
void err_line(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
}

// The board facts a lane is judged by, built once for the rows of one attempt.
struct Board {
  br::RowIndex index;
  br::IdSet progress, in_progress;
  std::map<std::string, std::string> effective;

  // The order of the steps matters: the child progress is read from the index, the epics in
  // progress need both, and so do the effective priorities. Rows without an id stay out of the
  // index.
  explicit Board(const Rows& rows) {
    for (const auto& r : rows)
      if (auto id = graph_store::entry_id(r)) index[*id] = r;  // a repeated id keeps its last row
    progress = br::epics_with_child_progress(index);
    // No worked-on set is known here: every epic counts as worked on by none.
    in_progress = br::in_progress_epic_ids(rows, index, progress, {});
    effective = br::make_effective_priority(index, progress);
  }
  // The id of the row's live epic, or nullopt for a loose row. Two rows share an epic scope when
  // these ids are equal.
  std::optional<std::string> epic_of(const Json& row) const {
    auto epic = br::live_epic_for(row, index, progress);
    return epic ? graph_store::entry_id(*epic) : std::nullopt;
  }
  // Column and project together make the lane. A row without a column gives nullopt, and two such
  // rows of one project compare as the same lane, shown as "(off-board)".
  std::pair<std::optional<std::string>, std::string> lane_of(const Json& row) const {
    return {projections::kanban_column(row, in_progress, effective, index, progress), projections::project_key(row)};
  }
  static std::string lane_text(const std::pair<std::optional<std::string>, std::string>& lane) {
    return fmt::format("{}/{}", lane.first.value_or("(off-board)"), lane.second);
  }
};

// Only band 0 holds real ranks. For any other band the value is not a rank, so it must not take
// part in the arithmetic below.
std::optional<double> rank_of(const Json& row) {
  auto [band, value] = br::rank_band(row);
  if (band != 0) return std::nullopt;
  return value;
}

}  // namespace

// The returned closure owns its arguments but holds `receipt` and `notes` by reference, so both
// must outlive its last call. Exactly one move must be set: with none, the anchor branch would
// read an empty `after`. `run` checks this beforehand.
backlog::ChangeFn rank_mutator(RankArgs a, Receipt& receipt, std::vector<std::string>& notes) {
  return [a = std::move(a), &receipt, &notes](Rows& rows) -> Result<bool, backlog::DbError> {
    // Both outputs are reset first, so a further call of the closure carries nothing over from an
    // earlier one.
    receipt = std::monostate{};
    notes.clear();
    auto refuse = [](std::string text) -> Result<bool, backlog::DbError> { return Err(backlog::DbError::failure(std::move(text))); };
    const Board board(rows);
    auto [at, note] = br::find_node_index(rows, a.task_id);
    if (note) notes.push_back(*note);
    if (!at) return refuse(fmt::format("Error: feature {} not found", a.task_id));
    Json& node = rows[*at];
    // From here on the id stored in the row is used, so the comparisons below do not depend on how
    // the id was typed.
    const std::string id = graph_store::entry_id(node).value_or(a.task_id);
    // The epic sets the scope whether or not --within-epic was given; the flag only turns a
    // missing epic into a refusal.
    const std::optional<std::string> epic = board.epic_of(node);
    if (a.within_epic && !epic)
      return refuse(fmt::format("Error: --within-epic refused: {} has no live epic parent. Child ranking needs a live "
                                "epic; loose nodes and epic containers keep the (column, project) lane scope.",
                                id));
    const auto lane = board.lane_of(node);
    if (a.clear) {
      // Clearing stores null and keeps the key. It needs no peers, so it returns before they are
      // gathered.
      node["rank"] = nullptr;
      receipt = Cleared{id, Board::lane_text(lane)};
      return true;
    }
    std::vector<double> peers;
    for (const auto& r : rows) {
      // The node's own old rank must not count. If it alone is ranked, at -3, then --top gives 0.0
      // and not -4.
      if (!r.is_object() || graph_store::entry_id(r) == std::optional<std::string>(id)) continue;
      // A child of a live epic is compared with the children of that epic, whatever their columns.
      // For a loose node the lane alone decides, so epic children in that lane are peers too.
      const bool in_scope = epic ? board.epic_of(r) == epic : board.lane_of(r) == lane;
      if (!in_scope) continue;
      if (auto v = rank_of(r)) peers.push_back(*v);
    }
    // The ends and the binary searches below rely on ascending order.
    std::sort(peers.begin(), peers.end());
    double value = 0.0;
    std::string how;
    // With peers -2, 0 and 3, --top gives -3 and --bottom gives 4. With no ranked peers both give
    // 0.0.
    if (a.top) {
      value = peers.empty() ? 0.0 : peers.front() - 1.0;
      how = "--top";
    } else if (a.bottom) {
      value = peers.empty() ? 0.0 : peers.back() + 1.0;
      how = "--bottom";
    } else {
      const std::string& anchor_ref = a.before ? *a.before : *a.after;
      auto [apos, anote] = br::find_node_index(rows, anchor_ref);
      if (anote) notes.push_back(*anote);
      if (!apos) return refuse(fmt::format("Error: anchor {} not found", anchor_ref));
      const Json& anchor = rows[*apos];
      // Compares stored ids, so the node is recognised even when the two references were typed
      // differently.
      if (graph_store::entry_id(anchor) == std::optional<std::string>(id))
        return refuse("Error: cannot rank a node relative to itself");
      if (!epic) {
        const auto anchor_lane = board.lane_of(anchor);
        if (anchor_lane != lane)
          return refuse(fmt::format("Error: cross-lane rank rejected: {} is in {} but anchor {} is in {}. Rank is "
                                    "scoped per (column, project) lane.",
                                    a.task_id, Board::lane_text(lane), anchor_ref, Board::lane_text(anchor_lane)));
      } else {
        // Siblings may stand in different columns, so here the epic is compared and not the lane.
        const auto anchor_epic = board.epic_of(anchor);
        if (anchor_epic != epic)
          return refuse(fmt::format("Error: cross-epic rank rejected: {} is a child of {} but anchor {} is {}. Child "
                                    "rank is scoped to its live epic.",
                                    a.task_id, *epic, anchor_ref,
                                    anchor_epic ? fmt::format("a child of {}", *anchor_epic) : std::string("loose")));
      }
      // The new value is worked out from the anchor's number, so an unranked anchor gives nothing
      // to start from.
      const auto av = rank_of(anchor);
      if (!av)
        return refuse(fmt::format("Error: anchor {0} is unranked; rank it first (e.g. `jiv backlog rank {0} --top`) or "
                                  "use --top/--bottom.",
                                  anchor_ref));
      // Peers tied with the anchor are neither below nor above it.
      if (a.before) {
        // The anchor is in `peers` itself. `lower_bound` stops at the first peer equal to it, so
        // the one before is strictly lower. With peers 1, 2, 2, 5 and an anchor at 2, the result
        // is (2 + 1) / 2 = 1.5; with the anchor at 1 there is nothing below and it is 0.
        auto below = std::lower_bound(peers.begin(), peers.end(), *av);
        value = below == peers.begin() ? *av - 1.0 : (*av + *std::prev(below)) / 2.0;
        how = fmt::format("--before {}", anchor_ref);
      } else {
        // `upper_bound` skips all peers equal to the anchor. With peers 1, 2, 2, 5 and an anchor
        // at 2 the result is (2 + 5) / 2 = 3.5; with the anchor at 5 it is 6.
        auto above = std::upper_bound(peers.begin(), peers.end(), *av);
        value = above == peers.end() ? *av + 1.0 : (*av + *above) / 2.0;
        how = fmt::format("--after {}", anchor_ref);
      }
    }
    // This row is the only one changed. The peers keep their numbers, because a fraction between
    // two neighbours is enough to place the node.
    node["rank"] = value;
    receipt = Ranked{id, how, epic ? fmt::format("epic {}", *epic) : fmt::format("lane {}", Board::lane_text(lane)),
                     value, epic.has_value()};
    return true;
  };
}

// Gives the shortest text that reads back as the same number, with a mark that it is a floating
// value: 3 becomes "3.0", 1.5 stays "1.5" and 0.00001 becomes "1e-05". Infinities and NaN pass
// both special cases and reach the last conversion.
std::string format_rank(double x) {
  const double mag = std::fabs(x);
  // Zero is excluded by name, since its magnitude is also below 1e-4 and it should print as "0.0".
  if (x != 0.0 && std::isfinite(x) && (mag >= 1e16 || mag < 1e-4)) {
    std::string shortest = fmt::format("{:e}", x);
    // The shortest digits that read back as x in exponent form, the exponent padded.
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    if (ec == std::errc()) shortest.assign(buf, end);
    const auto e = shortest.find('e');
    std::string mantissa = shortest.substr(0, e);
    int exponent = 0;
    if (e != std::string::npos) {
      std::string_view ex = std::string_view(shortest).substr(e + 1);
      // `from_chars` accepts a minus sign but no plus, so the plus must go first or the exponent
      // would fail to parse and become 0.
      if (!ex.empty() && ex.front() == '+') ex.remove_prefix(1);
      if (std::from_chars(ex.data(), ex.data() + ex.size(), exponent).ec != std::errc()) exponent = 0;
    }
    // The sign is written apart from the digits, so the padding to two places applies to the
    // digits alone: -5 gives "-05" and 100 gives "+100".
    return fmt::format("{}e{}{:02d}", mantissa, exponent < 0 ? '-' : '+', std::abs(exponent));
  }
  if (std::isfinite(x) && x == std::trunc(x)) return fmt::format("{:.1f}", x);
  // The shortest digits that read back as x, written out in full.
  char buf[64];
  // Finite values that get here are at least 1e-4 and below 1e16 in magnitude, so their shortest
  // digits fit well within the buffer.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  return ec == std::errc() ? std::string(buf, end) : fmt::format("{}", x);
}

// Names the agent harness this process runs under, or gives nullopt when neither source finds a
// session. The resolved self identity is asked first, then the canonical identity from the
// environment. A session without a harness name still counts and is called "agent", so `run`
// refuses it too.
std::optional<std::string> agent_harness_writing_rank() {
  auto self = spawn_context::resolve_self_identity(spawn_context::process_env_lookup(), paths::AgentsHome::from_env());
  if (self.harness && !self.harness->empty()) return self.harness;
  const claims::CanonicalIdentity canon =
      claims::canonical_identity_from([](const char* name) { return env::var(name); });
  if (canon.kind == claims::CanonicalIdentity::Kind::Unset) return std::nullopt;
  return canon.harness.empty() ? std::string("agent") : canon.harness;
}

// Tells whether an active mission covers the node: nullopt means one does, and any text is a
// remark for the end of the printed line. Failures also become text, because the rank is already
// written when this runs.
std::optional<std::string> dispatch_note(const std::string& id, const fs::path& graph_path) {
  auto conn = backlog::read_connection(graph_path);
  if (!conn) return fmt::format("dispatcher scope unavailable ({})", conn.error().message());
  auto exported = backlog::export_rows(*conn);
  if (!exported) return fmt::format("dispatcher scope unavailable ({})", exported.error().message());
  Rows rows;
  // An archived row is out even with a null stamp: only rows without the key count.
  for (auto& r : *exported)
    if (!r.is_object() || !r.contains("archived_at")) rows.push_back(std::move(r));
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  // If the working directory cannot be read, the relative path "." is used in its place.
  if (ec) cwd = ".";
  const auto report = active_backlog_receipt::resolve_targets_report(cwd, paths::AgentsHome::from_env().registry_json());
  if (report.error) {
    std::string inner = "active-backlog: " + *report.error;
    // Cut at 200 characters, never inside one.
    std::size_t i = 0, chars = 0;
    while (i < inner.size() && chars < 200) {
      // Steps over one lead byte, then over the continuation bytes (10xxxxxx) after it, and counts
      // one character. A two-byte letter moves `i` by 2 and `chars` by 1, so 200 such letters keep
      // 400 bytes.
      ++i;
      while (i < inner.size() && (static_cast<unsigned char>(inner[i]) & 0xC0) == 0x80) ++i;
      ++chars;
    }
    return fmt::format("dispatcher scope unavailable ({})", inner.substr(0, i));
  }
  // The set drops repeated missions and sorts them, so the list in the message has a stable order.
  std::set<std::string> missions;
  for (const auto& t : report.targets) {
    if (!t.mission) continue;
    // One target with an empty mission name makes the whole answer unknown, so no claim about
    // coverage is made. Targets with no mission at all are just passed over.
    if (t.mission->empty()) return "dispatcher scope unavailable (active-backlog target has no readable mission)";
    missions.insert(*t.mission);
  }
  // One covering mission is enough. This comes before the skip reasons, so a covered node gets no
  // remark even when such a reason is set.
  for (const auto& m : missions)
    if (br::descendants_of(rows, m).count(id)) return std::nullopt;
  if (report.skip_reason == std::optional<std::string>("bad_interval"))
    return fmt::format("no live dispatcher will take it (the drain interval is invalid; {} active missions); Fix it: "
                       "jiv config set active_backlog.interval 5m",
                       report.missions);
  if (report.skip_reason == std::optional<std::string>("drain_disabled"))
    return fmt::format("no live dispatcher will take it (the drain is disabled in config; {} active missions); Enable "
                       "it: jiv config set active_backlog.enabled true",
                       report.missions);
  // The general hint stays when the node's row has no parent or was dropped above as archived;
  // otherwise the hint names the parent.
  std::string hint = "; no epic to activate (missions are activated per epic with jiv backlog advance --epic <epic-id>)";
  for (const auto& r : rows)
    if (graph_store::entry_id(r) == std::optional<std::string>(id)) {
      if (auto p = graph_store::s_str(r, "parent")) hint = fmt::format("; Activate its epic: jiv backlog advance --epic {}", *p);
      break;
    }
  const std::string scopes = missions.empty()
                                 ? std::string("no resolved active missions")
                                 : fmt::format("outside active mission scopes: {}", fmt::join(missions, ", "));
  return fmt::format("no live dispatcher will take it ({}){}", scopes, hint);
}

// Opens a fresh connection after the write, so the projection sees the new rank. If the graph
// cannot be read it returns silently, and warnings go to stderr without touching the exit code.
void project_plans(const std::string& id) {
  auto conn = backlog::read_connection(backlog::settings::graph_path());
  if (!conn) return;
  auto rows = backlog::export_rows(*conn);
  if (!rows) return;
  auto projected = plan_doc::project::project_graph_nodes(*rows, {id}, std::nullopt, std::nullopt, std::nullopt,
                                                          std::nullopt);
  for (const auto& w : projected.warnings) std::fprintf(stderr, "%s\n", w.c_str());
}

// Returns 2 for words that do not parse and 1 for a refusal or a failed write. Every check comes
// before the mutation, so a refused call never opens the graph for writing.
int run(const std::vector<std::string>& words) {
  // Help wins wherever it stands, even among words that would not parse.
  if (std::any_of(words.begin(), words.end(), [](const std::string& w) { return w == "-h" || w == "--help"; })) {
    std::fwrite(kHelp, 1, std::char_traits<char>::length(kHelp), stdout);
    return 0;
  }
  RankArgs a;
  bool have_id = false, bad = words.empty();
  for (std::size_t i = 0; i < words.size() && !bad; ++i) {
    const std::string& w = words[i];
    if (w == "--top") a.top = true;
    else if (w == "--bottom") a.bottom = true;
    else if (w == "--clear") a.clear = true;
    else if (w == "--within-epic") a.within_epic = true;
    else if (w == "--operator") a.operator_pin = true;
    else if (w == "--before" || w == "--after") {
      // The next word is taken as the anchor whatever it looks like; the id check further down
      // judges it. A repeated --before replaces the earlier anchor and still counts as one move.
      if (i + 1 >= words.size()) bad = true;
      else (w == "--before" ? a.before : a.after) = words[++i];
    } else if (!w.empty() && w[0] == '-') bad = true;
    else if (have_id) bad = true;
    else {
      a.task_id = w;
      have_id = true;
    }
  }
  if (bad || !have_id) {
    err_line(kUsage);
    return 2;
  }
  if (!node_ref::has_node_id_prefix(a.task_id)) {
    err_line(fmt::format("Error: task_id must be a <prefix>-<4..8 hex> node id, got '{}'", a.task_id));
    return 1;
  }
  // With --operator the harness lookup is skipped altogether. Without it, any detected agent
  // session is refused, even for --clear.
  if (!a.operator_pin)
    if (auto harness = agent_harness_writing_rank()) {
      err_line(fmt::format(
          "Error: rank is operator-only; this {0} session may not write it.\nEvery --top writes min(rank) - 1, so "
          "agent pins form a stack in which the last writer wins and importance is never computed.\nVote instead:\n  "
          "jiv backlog encounter {1} --evidence \"what it cost you\"\n  jiv backlog update {1} --priority p1|p2|p3\n"
          "The graph records no writer for a rank, so nothing downstream could tell yours from the operator's. The "
          "escape hatch in --help is theirs.",
          *harness, a.task_id));
      return 1;
    }
  // Counts kinds of move, not words, so "--top --top" is one move and "--top --clear" is two. This
  // upholds what `rank_mutator` needs: at most one position, and an anchor when no other move is
  // set.
  const int moves = int(a.top) + int(a.bottom) + int(a.before.has_value()) + int(a.after.has_value()) + int(a.clear);
  if (moves != 1) {
    err_line("Error: pass exactly one of --top / --bottom / --before <id> / --after <id> / --clear");
    return 1;
  }
  if (const auto& anchor = a.before ? a.before : a.after; anchor && !node_ref::has_node_id_prefix(*anchor)) {
    err_line(fmt::format("Error: anchor must be a <prefix>-<4..8 hex> node id, got '{}'", *anchor));
    return 1;
  }
  const fs::path graph_path = backlog::settings::graph_path();
  Receipt receipt;
  std::vector<std::string> notes;
  // The closure points at the two locals above, which live until `run` returns and so outlast the
  // mutation.
  auto wrote = backlog::mutate_single_row(graph_path, "rank", rank_mutator(a, receipt, notes));
  if (!wrote) {
    for (const auto& n : notes) err_line(n);
    err_line(wrote.error().message());
    return 1;
  }
  if (const auto* c = std::get_if<Cleared>(&receipt)) {
    std::printf("Cleared rank on %s (rejoined the unranked flow in %s)\n", c->id.c_str(), c->lane.c_str());
    std::fflush(stdout);
    project_plans(c->id);
    return 0;
  }
  // A refusal has already returned as an error, and the closure sets a receipt before it reports a
  // change, so `Ranked` is what remains here.
  const auto& r = std::get<Ranked>(receipt);
  const auto note = dispatch_note(r.id, graph_path);
  const std::string line = fmt::format(
      "Ranked {} {} of {} (rank={}); {}{}\n", r.id, r.how, r.scope, format_rank(r.rank),
      r.epic_scoped ? "orders it among that epic's children only, and the epic's own rank decides where the group runs"
                    : "orders it within that board lane only",
      note ? "; " + *note : std::string());
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Flushed before the projection, so that the result line is out before any of its warnings.
  std::fflush(stdout);
  project_plans(r.id);
  return 0;
}

}  // namespace jiv::backlog::rank_cli
