/*
 * Collects verdict records from the Markdown reports beside each node's plan and prints as JSON
 * the ones that still matter: FAILs no later report has retired, and a closing PASS. A graph row
 * gives the plan path, the plan path gives the artifacts directory, and each file found there
 * becomes a report, a problem entry or nothing. Reports must be filtered and sorted before
 * retirement is judged, because that judgement reads position as age. Rulings and notes are then
 * tied to a report by searching their text for its path. The command can also route open FAILs by
 * running a child process that writes a note.
 */
#include "gates/prove_it/prove_it.h"

#include <sys/stat.h>

#include <algorithm>
#include <ostream>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/std_streams/std_streams.h"
#include "base/text/text.h"
#include "base/text/visible.h"
#include "base/time_text/time_text.h"
#include "evidence/scrape/scrape.h"
#include "graph/api/graph_get.h"
#include "graph/db/note_history.h"
#include "graph/store/graph_store.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/safe_read/safe_read.h"
#include "plans/decision_index/decision_index.h"

namespace jiv::prove_it_verdicts {

namespace fs = std::filesystem;

namespace {

// The trailing space belongs to the mark, and the line must start with it, so an indented record
// does not count.
constexpr std::string_view kMark = "jiv-prove-it: ";
// Counts the files collected over one whole walk, not per directory.
constexpr std::size_t kMaxFiles = 200;
// The start directory is depth 0, so a/b/c/x.md is found and a/b/c/d/x.md is not.
constexpr int kMaxDepth = 3;
// A report is a Markdown page; anything past this is no report a person wrote.
constexpr std::size_t kReportCap = safe_read::kConfigCap;
// The note child writes one line to the note history; a minute is far past that.
constexpr std::uint64_t kNoteTimeoutSecs = 60;
constexpr std::string_view kVerb = "jiv-agents prove-it-verdicts: ";

// Gives null for a non-object, a missing key and a non-string value alike. The pointer reaches
// into obj, so it must not outlive it.
const std::string* str_member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

bool has_non_blank(std::string_view s) { return !text::trim(s, text::Blanks::Unicode).empty(); }

Json unreadable(const std::string& node, const std::string& path, const std::string& error) {
  Json e = Json::object();
  e["node"] = node;
  e["path"] = path;
  e["error"] = error;
  return e;
}

// Depth-first walk that appends to one shared list. The full flag unwinds the recursion once the
// cap is hit; exactly 200 files with no entry after them leave it false.
void walk(const fs::path& dir, int depth, std::vector<fs::path>& found, bool& full) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A directory that cannot be opened adds nothing and does not stop the walk of its siblings.
  if (ec) return;
  std::vector<fs::path> entries;
  for (auto end = fs::directory_iterator(); it != end; it.increment(ec)) {
    // An error part way through keeps the entries gathered so far.
    if (ec) break;
    entries.push_back(it->path());
  }
  // Sorting comes before the cap is applied, so the files kept do not depend on the order the file
  // system lists them in.
  acceptance_evidence::sort_by_name(entries);
  for (const auto& e : entries) {
    if (found.size() >= kMaxFiles) {
      full = true;
      return;
    }
    std::error_code sec;
    // The entry itself, never what a link points at.
    const auto st = fs::symlink_status(e, sec);
    if (sec) continue;
    // A symlink is neither a directory nor a regular file here, so it is skipped and a link cycle
    // cannot trap the walk.
    if (st.type() == fs::file_type::directory) {
      if (depth < kMaxDepth) walk(e, depth + 1, found, full);
      if (full) return;
    } else if (st.type() == fs::file_type::regular && e.extension() == ".md") {
      found.push_back(e);
    }
  }
}

// The last line holding something other than white space, "\r" dropped.
std::optional<std::string_view> terminal_line(std::string_view doc) {
  std::optional<std::string_view> last;
  std::size_t at = 0;
  // After a trailing newline, at equals the size: substr then yields an empty line, and the next
  // step moves past the end. For "a\n" the starts are 0 and 2, and "a" is the result. The view
  // returned points into doc.
  while (at <= doc.size()) {
    std::size_t nl = doc.find('\n', at);
    if (nl == std::string_view::npos) nl = doc.size();
    std::string_view line = doc.substr(at, nl - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (has_non_blank(line)) last = line;
    at = nl + 1;
  }
  return last;
}

// One file: a report, an unreadable entry, or nothing when it is no report.
void read_report(const std::string& node, const fs::path& file, std::vector<Report>& reports,
                 std::vector<Json>& problems) {
  const std::string shown = file.string();
  auto doc = safe_read::read_regular(file, kReportCap);
  if (!doc) {
    problems.push_back(unreadable(node, shown, doc.error().reason));
    return;
  }
  if (!text::valid_utf8(*doc)) {
    problems.push_back(unreadable(node, shown, "stream did not contain valid UTF-8"));
    return;
  }
  auto line = terminal_line(*doc);
  // Without the mark the file is just another Markdown page and is passed over in silence. From
  // here on, a broken record is reported as a problem.
  if (!line || line->size() < kMark.size() || !line->starts_with(kMark)) return;
  std::string why;
  auto record = json_text::parse(line->substr(kMark.size()), &why);
  if (!record) {
    problems.push_back(unreadable(node, shown, "terminal jiv-prove-it record is not valid JSON (" + why + ")"));
    return;
  }
  const std::string* verdict = str_member(*record, "verdict");
  // The match is exact and case-sensitive. A missing or non-string verdict ends up here too and is
  // quoted as an empty string.
  if (!verdict || (*verdict != "PASS" && *verdict != "FAIL" && *verdict != "SKIP" && *verdict != "BLOCKED")) {
    problems.push_back(unreadable(node, shown,
                                  "terminal jiv-prove-it record carries no legal verdict (got " +
                                      text::debug_quoted(verdict ? *verdict : std::string()) + ")"));
    return;
  }
  Report r;
  r.path = shown;
  r.verdict = *verdict;
  if (const auto* c = str_member(*record, "claim")) r.claim = *c;
  if (const auto* ret = str_member(*record, "retires")) r.retires = *ret;
  struct stat st {};
  // If stat fails the report is still kept, with the times a fresh Report starts with.
  if (::stat(file.c_str(), &st) == 0) {
    r.mtime_s = st.st_mtim.tv_sec;
    r.mtime_ns = st.st_mtim.tv_nsec;
  }
  reports.push_back(std::move(r));
}

// Needs the sorted list, since only reports after index i can retire it. A later claim must
// contain this claim as a substring: "a and b" covers "a", not the other way round. If the later
// report names a path in retires, that path must also be this one.
bool retired(const std::vector<Report>& ordered, std::size_t i) {
  const Report& r = ordered[i];
  // A blank claim is contained in every claim; it could never stand.
  if (!has_non_blank(r.claim)) return false;
  for (std::size_t j = i + 1; j < ordered.size(); ++j) {
    const Report& u = ordered[j];
    if (u.claim.find(r.claim) == std::string::npos) continue;
    if (!u.retires || *u.retires == r.path) return true;
  }
  return false;
}

// None stands for a child that gave no exit status, such as one killed at the time limit.
std::string outcome_text(const std::optional<int>& status) {
  return status ? "Some(" + std::to_string(*status) + ")" : "None";
}

std::string str_or(const Json& row, std::string_view key, std::string fallback) {
  const auto* s = str_member(row, key);
  return s ? *s : fallback;
}

// Writes the open, unrouted FAILs' notes; the number that could not be written.
int route_rows(const std::vector<Json>& rows, std::ostream& err) {
  int failures = 0;
  for (const auto& row : rows) {
    const auto open = row.find("open");
    const auto routed = row.find("routed");
    const auto* node = str_member(row, "node");
    // PASS rows drop out here because row_for leaves them not open. A row already routed is not
    // noted twice.
    if (open == row.end() || *open != true || (routed != row.end() && *routed == true) || !node) continue;
    // The report path has to be in the body: row_for looks for it in the notes, which is how a
    // later run sees the row as routed.
    const std::string body = "prove-it FAIL: " + str_or(row, "claim", "") + ". Report: " + str_or(row, "report", "") +
                             ". The node stays " + str_or(row, "status", "unknown") +
                             "; a lead rules. Retire with a newer PASS whose claim states this claim, or jiv inbox "
                             "decide " + *node + " naming this report.";
    // Exit codes 0 and 4 both count as done. Code 3 gets one more try with --quiet, and other
    // results count as a failure at once.
    const auto first = note_exit(*node, body, false);
    if (first == 0 || first == 4) continue;
    if (first == 3) {
      const auto again = note_exit(*node, body, true);
      if (again == 0 || again == 4) continue;
      err << kVerb << "--quiet note for " << text::visible_controls(*node) << " was not written\n";
    } else {
      err << kVerb << "note for " << text::visible_controls(*node) << " not written (jiv backlog note exited "
          << outcome_text(first) << ")\n";
    }
    ++failures;
  }
  return failures;
}

Result<std::vector<Json>, std::string> read_nodes(const fs::path& graph) {
  auto rows = graph_store::read_rows(graph);
  if (!rows) return Err(rows.error().message());
  // The overlay goes on before the rows are handed out, so the status shown in a row is the one
  // after it.
  graph_store::apply_readiness_overlay(*rows);
  return std::move(*rows);
}

}  // namespace

std::vector<fs::path> walk_md(const fs::path& dir) {
  std::vector<fs::path> found;
  bool full = false;
  walk(dir, 0, found, full);
  return found;
}

// Expects a FAIL or PASS chosen by build_rows and adds what the graph, the notes and the rulings
// say about it.
Json row_for(const std::string& node, const Json& g, const Report& r, const std::vector<Json>& rulings,
             const std::vector<std::string>& notes) {
  Json row = Json::object();
  row["node"] = node;
  const auto* status = str_member(g, "status");
  row["status"] = status ? Json(*status) : Json(nullptr);
  row["report"] = r.path;
  row["verdict"] = r.verdict;
  row["claim"] = r.claim;
  // A negative time is clamped to 0, as the cast to unsigned would turn it into a huge number.
  row["mtime"] = time_text::rfc3339_like_from_secs(r.mtime_s > 0 ? static_cast<std::uint64_t>(r.mtime_s) : 0);
  // One mention of the path is enough, in the node's progress notes, its current state body or the
  // note history.
  bool routed = false;
  if (auto pn = g.find("progress_notes"); pn != g.end() && pn->is_array())
    for (const auto& n : *pn)
      if (const auto* t = str_member(n, "text"); t && t->find(r.path) != std::string::npos) routed = true;
  if (auto cs = g.find("current_state"); !routed && cs != g.end())
    if (const auto* body = str_member(*cs, "body"); body && body->find(r.path) != std::string::npos) routed = true;
  for (const auto& n : notes)
    if (!routed && n.find(r.path) != std::string::npos) routed = true;
  Json ruled_by = nullptr;
  // The first ruling in list order that has an id and mentions the path wins. Other verdicts are
  // not looked up and keep a null ruled_by.
  if (r.verdict == "FAIL")
    for (const auto& d : rulings) {
      const auto* t = str_member(d, "text");
      const auto* id = str_member(d, "decision_id");
      if (t && id && t->find(r.path) != std::string::npos) {
        ruled_by = *id;
        break;
      }
    }
  row["open"] = r.verdict == "FAIL" && ruled_by.is_null();
  row["routed"] = routed;
  row["ruled_by"] = ruled_by;
  return row;
}

Built build_rows(const std::vector<Json>& nodes, const std::vector<Json>& rulings, const NotesByNode& notes) {
  Built out;
  // A lasting empty list lets node_notes be a plain reference whether or not the node has notes.
  static const std::vector<std::string> kNoNotes;
  for (const auto& g : nodes) {
    const auto* id = str_member(g, "id");
    const auto* plan_path = str_member(g, "plan_path");
    if (!id || !plan_path || plan_path->empty()) continue;
    // Drops a fragment; with no '#', find gives npos and the whole path stays. With cwd /w,
    // "p/a.md#t3" leads to /w/p/a.md.artifacts.
    const std::string cut = plan_path->substr(0, plan_path->find('#'));
    fs::path plan(cut);
    if (!plan.is_absolute()) {
      const auto* cwd = str_member(g, "cwd");
      if (!cwd || cwd->empty()) {
        out.unreadable.push_back(unreadable(*id, cut, "plan path is relative and the node carries no cwd"));
        continue;
      }
      plan = fs::path(*cwd) / plan;
    }
    // The suffix goes onto the whole file name: plan.md beside plan.md.artifacts.
    const fs::path artifacts(plan.string() + ".artifacts");
    std::error_code ec;
    // A plan without artifacts is normal and is not listed as unreadable.
    if (!fs::is_directory(artifacts, ec)) continue;
    std::vector<Report> reports;
    for (const auto& f : walk_md(artifacts)) read_report(*id, f, reports, out.unreadable);
    // Filtering first means that back() below is the last report that survived it.
    acceptance_evidence::keep_decided(reports);
    acceptance_evidence::sort_reports(reports);
    auto n = notes.find(*id);
    const auto& node_notes = n == notes.end() ? kNoNotes : n->second;
    for (std::size_t i = 0; i < reports.size(); ++i)
      if (reports[i].verdict == "FAIL" && !retired(reports, i))
        out.rows.push_back(row_for(*id, g, reports[i], rulings, node_notes));
    // A node can yield both kinds of row: a FAIL on claim "x" stays listed when the last report is
    // a PASS on claim "y".
    if (!reports.empty() && reports.back().verdict == "PASS")
      out.rows.push_back(row_for(*id, g, reports.back(), rulings, node_notes));
  }
  return out;
}

std::vector<Json> load_rulings(const Result<std::vector<Json>, std::string>& store) {
  // A store that cannot be read counts as no rulings, so each unretired FAIL then shows as open.
  if (!store) return {};
  return acceptance_evidence::rulings_of(*store);
}

NotesByNode notes_per_node(const fs::path& graph) {
  NotesByNode notes;
  // The cast gives the largest size_t as the limit. If the read fails, routed rests on the node's
  // own fields.
  auto page = backlog::note_history::read(graph, std::nullopt, 0, static_cast<std::size_t>(-1));
  if (!page) return notes;
  for (const auto& rec : page->records) {
    const auto* node = str_member(rec, "node_id");
    if (!node) continue;
    // The key body wins over text by being present, even if its value is not a string. In that
    // case an empty note is stored, which can match no report path.
    const Json* source = nullptr;
    auto original = rec.find("original");
    if (original != rec.end() && original->is_object() && original->contains("body"))
      source = &(*original)["body"];
    else if (original != rec.end() && original->is_object() && original->contains("text"))
      source = &(*original)["text"];
    notes[*node].push_back(source && source->is_string() ? source->get<std::string>() : std::string());
  }
  return notes;
}

std::optional<int> note_exit_within(const std::string& node, const std::string& body, bool quiet,
                                    std::uint64_t timeout_secs) {
  // The body goes in through standard input, which "-" selects, so its text is not part of the
  // argument list.
  bounded_cmd::Command cmd(scrape::jiv_bin(), {"backlog", "note", node, "--body-file", "-"});
  if (quiet) cmd.args.push_back("--quiet");
  cmd.inherit_stderr = true;
  auto run = bounded_cmd::output_with_timeout_stdin(std::move(cmd), timeout_secs, body);
  // A child killed at the bound did not exit by itself: it has no status.
  if (!run || run->timed_out) return std::nullopt;
  return run->exit_code();
}

std::optional<int> note_exit(const std::string& node, const std::string& body, bool quiet) {
  return note_exit_within(node, body, quiet, kNoteTimeoutSecs);
}

Result<std::vector<Json>, std::string> prove_it_verdict_rows_with(const DecisionStore& decisions) {
  const fs::path graph = graph_get::default_graph_path();
  auto nodes = read_nodes(graph);
  if (!nodes) return Err(nodes.error());
  // Hands back the rows alone; the unreadable entries are left out of the result.
  return build_rows(*nodes, load_rulings(decisions()), notes_per_node(graph)).rows;
}

Result<std::vector<Json>, std::string> prove_it_verdict_rows() {
  return prove_it_verdict_rows_with(decision_index::default_store_live);
}

// Returns 2 for wrong arguments, 1 when the graph cannot be used or a note was not written, and 0
// otherwise.
int run_prove_it_verdicts_with(std::span<const std::string> args, const DecisionStore& decisions, std::ostream& out,
                               std::ostream& err) {
  bool route = false;
  std::optional<std::string> graph_arg;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Accepted without effect, since the output is JSON either way.
    if (a == "--json" || a == "-J") continue;
    if (a == "--route") {
      route = true;
    } else if (a == "--graph") {
      if (i + 1 >= args.size()) {
        err << kVerb << "--graph needs a path\n";
        return 2;
      }
      // Takes the next argument whatever it looks like, even with a leading dash. A repeated
      // --graph replaces the earlier one.
      graph_arg = args[++i];
    } else if (a.starts_with("-")) {
      err << kVerb << "unknown flag " << text::visible_controls(a) << "\n";
      return 2;
    } else {
      err << kVerb << "unexpected argument " << text::visible_controls(a) << "\n";
      return 2;
    }
  }
  if (route && graph_arg) {
    err << kVerb
        << "--route writes notes to the live store, so it refuses --graph (the fixture read and the live write "
           "would disagree)\n";
    return 2;
  }
  // An explicit --graph skips this check, because the caller has named the file to read.
  if (!graph_arg && graph_get::external_backend_selected()) {
    err << kVerb
        << "this reads the graph store directly; under an external tracker backend that store is not "
           "authoritative.\n";
    return 1;
  }
  const fs::path graph = graph_arg ? fs::path(*graph_arg) : graph_get::default_graph_path();
  auto nodes = read_nodes(graph);
  if (!nodes) {
    err << kVerb << text::visible_controls(nodes.error()) << "\n";
    return 1;
  }
  // Rulings always come from the live store, also for a fixture graph.
  Built built = build_rows(*nodes, load_rulings(decisions()), notes_per_node(graph));
  // Must run before the rows are moved into doc. The rows are printed as they were built, so one
  // routed just now still shows routed as false.
  const int failures = route ? route_rows(built.rows, err) : 0;
  Json doc = Json::object();
  doc["read_at"] = time_text::now_rfc3339_like();
  doc["rows"] = std::move(built.rows);
  doc["unreadable"] = std::move(built.unreadable);
  out << json_text::compact_dumps(doc, false) << "\n" << std::flush;
  return failures > 0 ? 1 : 0;
}

int run_prove_it_verdicts(std::span<const std::string> args) {
  return run_prove_it_verdicts_with(args, decision_index::default_store_live, std_streams::out(), std_streams::err());
}

}  // namespace jiv::prove_it_verdicts
