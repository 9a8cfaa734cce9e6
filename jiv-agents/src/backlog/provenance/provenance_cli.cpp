/*
 * Records which session launched the worker on a node, either for one node at launch time or for
 * many at once from a Markdown table. `run` picks the road from the words and prints the outcome.
 * The table road parses rows sorted by launch time, resolves session prefixes to single ids
 * through the graph database, then stamps each node that has no edge yet and logs what it wrote.
 * Existing edges are kept on both roads, so a repeated run changes nothing already recorded.
 * Without `--apply` the table road only reports.
 */
#include "backlog/provenance/provenance_cli.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "claims/store/holder_identity.h"
#include "graph/model/settings.h"
#include "graph/store/graph_db.h"
#include "home/paths/paths.h"
#include "os/private_mode/private_mode.h"
#include "os/safe_read/safe_read.h"
#include "registry/launch/launch_claim.h"
#include "store/store_conn/store_conn.h"

namespace jiv::backlog::provenance_cli {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

void err_line(std::string_view text) {
  std::string line = std::string(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string_view trim_ws(std::string_view s) { return text::trim(s, text::Blanks::Unicode); }

// The prefix becomes a LIKE pattern, so this check keeps the wildcards `%` and `_` out of it. An
// empty prefix is refused because its pattern would be `%` alone, which matches every id.
bool prefix_chars_ok(std::string_view p) {
  if (p.empty()) return false;
  for (unsigned char c : p)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-')) return false;
  return true;
}

constexpr const char* kLeadQuery = "SELECT id FROM agent_sessions WHERE id LIKE ?1";
// DISTINCT makes several sessions of a worker on one node count as one match; without it they
// would be reported as ambiguous.
constexpr const char* kWorkerQuery = "SELECT DISTINCT node_id FROM sessions WHERE session_id LIKE ?1";

// The first column of the first row as text; none for no row or NULL.
Result<std::optional<std::string>, std::string> first_text(store_conn::Conn& conn, const char* sql,
                                                           const std::string& param) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return Err(stmt.error().message());
  stmt->bind(1, param);
  auto row = stmt->step();
  if (!row) return Err(row.error().message());
  // A missing row and a NULL both mean "not recorded" to the callers, while a database failure
  // stays a separate error.
  if (!*row || stmt->is_null(0)) return std::optional<std::string>();
  return std::optional<std::string>(stmt->col_text(0));
}

// Returns 2 for a missing node, 1 when no edge could be recorded, and 0 when the edge was written
// or one was there before.
int stamp_road(const std::vector<std::string>& words, const fs::path& graph) {
  std::optional<std::string> cwd, session, harness, node;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // A recognised option takes the next word whatever it looks like, and the last use wins. As
    // the final word it has no value and clears what was set before: `--session a --session` ends
    // with no session.
    std::optional<std::string>* slot = w == "--cwd" ? &cwd : w == "--session" ? &session : w == "--harness" ? &harness
                                                                                                           : nullptr;
    if (slot) {
      if (i + 1 < words.size())
        *slot = words[++i];
      else
        *slot = std::nullopt;
      continue;
    }
    // Other dashed words, `--stamp-launch` itself among them, are passed over, so the node is the
    // first plain word wherever it stands.
    if (!w.empty() && w.front() == '-') continue;
    if (!node) node = w;
  }
  if (!node) {
    err_line("usage: jiv backlog provenance <node> --stamp-launch [--session <id> --harness <h> --cwd <dir>]");
    return 2;
  }
  if (!session) {
    auto edge = claims::ambient_parent_edge();
    if (!edge.session_id) {
      err_line(fmt::format("spawn: launch edge not recorded on {}: no parent session in this environment.", *node));
      return 1;
    }
    // The environment's edge replaces all three values together. A `--harness` or `--cwd` given
    // without `--session` is dropped, so the edge does not mix two sources.
    session = edge.session_id;
    harness = edge.harness;
    cwd = edge.cwd;
  }
  auto out = launch_record::stamp_node(graph, *node, *session, harness, cwd);
  if (!out) {
    err_line(fmt::format("spawn: launch edge not recorded on {}: {}", *node, out.error()));
    return 1;
  }
  using K = launch_record::StampOutcome::Kind;
  // An edge that exists already is kept and counts as success, so launching again does not fail.
  if (out->kind == K::AlreadyStamped) {
    err_line(fmt::format("spawn: launch edge on {} already names {}; kept.", *node, out->session));
    return 0;
  }
  if (out->kind == K::NotInGraph) {
    err_line(fmt::format("spawn: launch edge not recorded on {} (node not in graph); the edge was not written.",
                         *node));
    return 1;
  }
  return 0;
}

std::int64_t now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // A clock set before 1970 would give a negative time; it is recorded as 0.
  return ms < 0 ? 0 : ms;
}

// The run of the backfill road; the error is the fatal stop's message.
Result<std::vector<std::string>, std::string> backfill(const std::string& map_path, bool apply, const fs::path& graph) {
  const fs::path log = paths::AgentsHome::from_env().path() / "launches" / "backfill.jsonl";
  auto text = safe_read::read_regular(map_path, safe_read::kConfigCap);
  if (!text) return Err(fmt::format("cannot read {}: {}", map_path, text.error().reason));
  // Cells of the table end up in messages and in JSON log lines, so text that is not UTF-8 is
  // refused before any row is used.
  if (!text::valid_utf8(*text)) return Err(fmt::format("cannot read {}: stream did not contain valid UTF-8", map_path));
  auto rows = parse_map(*text);
  if (rows.empty()) return Err(fmt::format("{} holds no table row whose first cell is a timestamp", map_path));
  auto conn = backlog::open(graph);
  if (!conn) return Err(conn.error().message());
  // Nodes claimed by an earlier row of this run. A dry run writes no edge, so this set is what
  // lets it name one winner: of two launches at 09:00 and 10:00 on one node, the first is
  // `would-write` and the second `kept`.
  std::set<std::string> taken;
  std::vector<std::string> lines;
  const std::string source = text::utf8_lossy(map_path);
  for (const auto& row : rows) {
    auto lead = one_match(*conn, kLeadQuery, row.lead);
    // Errors and skips part ways here: a database failure ends the whole run, while a lead that
    // matches no session or several costs just this row and gets a report line. Edges written
    // before a fatal stop remain in the graph, and a later run reports them as kept.
    if (auto* e = std::get_if<MatchError>(&lead)) return Err(e->message);
    if (auto* s = std::get_if<Skip>(&lead)) {
      lines.push_back(fmt::format("skip\t{}\t-\t-\tlead {}: {}", row.worker, row.lead, s->reason));
      continue;
    }
    const std::string lead_id = std::get<Single>(lead).value;
    // Read once per row, since all its worker sessions share the lead. A lead without a harness is
    // still usable; the log then holds null.
    auto harness = first_text(*conn, "SELECT harness_id FROM agent_sessions WHERE id = ?1", lead_id);
    if (!harness) return Err(harness.error());
    for (const auto& prefix : row.worker_sessions) {
      auto worked = one_match(*conn, kWorkerQuery, prefix);
      if (auto* e = std::get_if<MatchError>(&worked)) return Err(e->message);
      if (auto* s = std::get_if<Skip>(&worked)) {
        lines.push_back(fmt::format("skip\t{}\t{}\t-\tworker worked no single node: {}", row.worker, prefix, s->reason));
        continue;
      }
      const std::string node = std::get<Single>(worked).value;
      auto edge = first_text(*conn, "SELECT spawned_by_session FROM node_provenance WHERE node_id = ?1", node);
      if (!edge) return Err(edge.error());
      // An empty string counts as no edge, so such a node can still be stamped.
      if (*edge && !(*edge)->empty()) {
        lines.push_back(fmt::format("kept\t{}\t{}\t{}\talready names {}", row.worker, prefix, node, **edge));
        continue;
      }
      if (!taken.insert(node).second) {
        lines.push_back(fmt::format("kept\t{}\t{}\t{}\tan earlier launch in this map wins", row.worker, prefix, node));
        continue;
      }
      if (!apply) {
        lines.push_back(fmt::format("would-write\t{}\t{}\t{}\tlead {}", row.worker, prefix, node, lead_id));
        continue;
      }
      // The stamp makes its own check, so an edge that another process added since the read above
      // comes back as AlreadyStamped and is kept. The table has no directory column, so none is
      // passed.
      auto stamped = launch_record::stamp_node(graph, node, lead_id, *harness, std::nullopt);
      if (!stamped) return Err(stamped.error());
      using K = launch_record::StampOutcome::Kind;
      if (stamped->kind == K::AlreadyStamped) {
        lines.push_back(fmt::format("kept\t{}\t{}\t{}\talready names {}", row.worker, prefix, node, stamped->session));
        continue;
      }
      if (stamped->kind == K::NotInGraph) {
        lines.push_back(fmt::format("skip\t{}\t{}\t{}\tnode not in graph", row.worker, prefix, node));
        continue;
      }
      // Logged only after the stamp succeeded, so the log lists edges that were written and not
      // ones merely planned or skipped.
      LogLine entry{node, lead_id, *harness, row.worker, prefix, row.launched, source};
      if (auto logged = append_log(log, entry); !logged) return Err(logged.error());
      lines.push_back(fmt::format("wrote\t{}\t{}\t{}\tlead {}", row.worker, prefix, node, lead_id));
    }
  }
  return lines;
}

}  // namespace

// Turns table lines into rows in launch order and ignores everything else in the document. An
// empty result is not an error here; the caller decides what it means.
std::vector<MapRow> parse_map(std::string_view text) {
  std::vector<MapRow> out;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t lf = text.find('\n', at);
    std::string_view line = text.substr(at, lf == std::string_view::npos ? std::string_view::npos : lf - at);
    // Moving one past the end is what stops the loop after a last line without a newline, as the
    // condition still admits `at == text.size()`.
    at = lf == std::string_view::npos ? text.size() + 1 : lf + 1;
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_ws(line);
    if (line.empty() || line.front() != '|') continue;
    line.remove_prefix(1);
    std::vector<std::string> cells;
    // With the leading bar gone, `| 09:00 | a | b | c1, c2 |` gives five cells, the fifth empty
    // from the closing bar. Only the first four are used, so the closing bar is optional and extra
    // columns do no harm.
    for (std::size_t from = 0;;) {
      std::size_t bar = line.find('|', from);
      cells.emplace_back(trim_ws(line.substr(from, bar == std::string_view::npos ? std::string_view::npos : bar - from)));
      if (bar == std::string_view::npos) break;
      from = bar + 1;
    }
    // The digit test drops the header and the `---` separator, neither of which starts with a
    // digit.
    if (cells.size() < 4 || cells[0].empty() || cells[0][0] < '0' || cells[0][0] > '9') continue;
    MapRow row{cells[0], cells[1], cells[2], {}};
    std::string_view sessions = cells[3];
    for (std::size_t from = 0;;) {
      std::size_t comma = sessions.find(',', from);
      auto piece = trim_ws(sessions.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from));
      // Empty pieces are dropped, so `c1,,c2,` yields two prefixes. A row left with none is still
      // returned.
      if (!piece.empty()) row.worker_sessions.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      from = comma + 1;
    }
    out.push_back(std::move(row));
  }
  // Launch times compare as text, so the table must use one fixed-width form: `9:00` would sort
  // after `10:00`. The order decides which launch wins a node, and the stable sort lets the upper
  // row win a tie.
  std::stable_sort(out.begin(), out.end(), [](const MapRow& a, const MapRow& b) { return a.launched < b.launched; });
  return out;
}

// Gives a single value, a skip with its reason, or a database error. If `ab` matches `ab12` and
// `ab34` the answer is a skip reading "ambiguous (2 matches)", since guessing would record a wrong
// launch.
PrefixMatch one_match(store_conn::Conn& conn, std::string_view query, std::string_view prefix) {
  if (!prefix_chars_ok(prefix))
    return Skip{fmt::format("{} is not a session id prefix", text::debug_quoted(prefix, text::QuoteReach::NonPrintable))};
  auto stmt = conn.prepare(query);
  if (!stmt) return MatchError{stmt.error().message()};
  stmt->bind(1, std::string(prefix) + "%");
  std::vector<std::string> values;
  bool first = true;
  for (;;) {
    auto row = stmt->step();
    if (!row) {
      // A failure before any row arrived says nothing about the matches, so it is an error and not
      // "none".
      if (first) return MatchError{row.error().message()};
      break;  // the values read before a failed step count
    }
    // Set before the NULL check, so a NULL row counts as a successful read though it adds no
    // value.
    first = false;
    if (!*row) break;
    if (stmt->is_null(0)) continue;
    values.push_back(stmt->col_text(0));
  }
  if (values.empty()) return Skip{"none"};
  if (values.size() == 1) return Single{values.front()};
  return Skip{fmt::format("ambiguous ({} matches)", values.size())};
}

std::string log_text(const LogLine& l, std::int64_t written_at_ms) {
  Json o = Json::object();
  o["node"] = l.node;
  o["spawned_by_session"] = l.spawned_by_session;
  // The key is written even without a harness, so each line has the same set of keys.
  o["spawned_by_harness"] = l.spawned_by_harness ? Json(*l.spawned_by_harness) : Json(nullptr);
  o["worker"] = l.worker;
  o["worker_session"] = l.worker_session;
  o["launched"] = l.launched;
  o["source"] = l.source;
  o["written_at_ms"] = written_at_ms;
  return json_text::compact_dumps(o, false);
}

Result<void, std::string> append_log(const fs::path& log, const LogLine& line) {
  std::error_code ec;
  private_mode::create_private_directories(log.parent_path(), ec);
  if (ec) return Err(ec.message());
  auto fd = safe_read::open_regular_append(log, 0600);
  if (!fd) return Err(fd.error().reason);
  // One write call per line: concurrent appenders never interleave inside it.
  const std::string bytes = log_text(line, now_ms()) + "\n";
  ssize_t n;
  do {
    // An interrupted write that returns -1 has written nothing, so repeating it cannot put the
    // line in twice.
    n = ::write(*fd, bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
  // Saved at once because `close` may overwrite errno before the message is made.
  int saved = errno;
  ::close(*fd);
  if (n < 0) return Err(std::string(std::strerror(saved)));
  // A partial line is reported, not completed: a second write could land after another process's
  // line.
  if (static_cast<std::size_t>(n) != bytes.size()) return Err(std::string("short write to the backfill log"));
  return {};
}

// `--apply` alone is not claimed; it only has meaning beside `--backfill`. The 11 is the length of
// `--backfill=`.
bool owns(const std::vector<std::string>& words) {
  for (const auto& w : words)
    if (w == "--backfill" || w == "--stamp-launch" || (w.size() >= 11 && w.starts_with("--backfill="))) return true;
  return false;
}

int run(const std::vector<std::string>& words) {
  if (settings::tracker_backend() != "graph") {
    err_line(
        "jiv backlog provenance: the launch edge lives in the graph store; refused under another tracker backend.");
    return 1;
  }
  const fs::path graph = settings::graph_path();
  // Looked for among all the words first, so `--stamp-launch` wins over `--backfill` in either
  // order.
  for (const auto& w : words)
    if (w == "--stamp-launch") return stamp_road(words, graph);
  std::optional<std::string> map_path;
  bool apply = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--apply") apply = true;
    // The first map named is kept, but the loop runs on because `--apply` may follow it.
    if (map_path) continue;
    if (w == "--backfill" && i + 1 < words.size())
      map_path = words[i + 1];
    else if (w.size() >= 11 && w.starts_with("--backfill="))
      map_path = w.substr(11);
  }
  if (!map_path) {
    err_line("usage: jiv backlog provenance --backfill <map.md> [--apply]");
    return 2;
  }
  auto report = backfill(*map_path, apply, graph);
  if (!report) {
    err_line("jiv backlog provenance --backfill: " + report.error());
    return 1;
  }
  std::string out;
  // Skipped and kept rows are part of a normal report, so they do not change the exit code of 0.
  for (const auto& l : *report) out += l + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace jiv::backlog::provenance_cli
