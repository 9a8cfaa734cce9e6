/*
 * Looks for declared values that may not have been measured: fields that are the same on every
 * row, values that claim an absence, and source lines that contradict such a claim or hardcode row
 * names. The command parses its flags, loads the sources once, then reads and sweeps each
 * population in turn. A sweep fills a Report, which is rendered as either JSON or text. Sources
 * are passed for the harness population alone, and a null pointer is what tells the sweep to skip
 * passes 3 and 4. A population that cannot be measured does not stop the others, but it decides
 * the exit code.
 */
#include "review/honesty/sweep.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <set>
#include <system_error>

#include "base/regex/regex_engine.h"
#include "base/text/text.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/safe_read/safe_read.h"

namespace jiv::honesty_sweep {
namespace {

namespace fs = std::filesystem;
using Json = json_text::Json;

// Whole canonical texts, so the string entries carry their JSON quotes and the others do not.
constexpr std::array<std::string_view, 8> kNegative = {"0",     "\"\"",     "[]",          "{}",
                                                       "false", "\"none\"", "\"refused\"", "\"unsupported\""};
// Field name pieces that tokens_of drops, as words this general would match declarations unrelated
// to the field. Adding a word means raising the array size too, or the initializer does not
// compile.
constexpr std::array<std::string_view, 35> kStop = {
    "kind",     "tokens",   "supported", "keys",     "rule",    "ids",           "rule_ids",
    "strategy", "forms",    "ms",        "required", "timeout", "timeout_ms",    "status",
    "labels",   "response", "binding",   "marker",   "grant",   "root",          "state",
    "on",       "prefix",   "command",   "pattern",  "effort",  "effort_labels", "allow",
    "deny",     "once",     "always",    "send",     "enter",   "delay",         "keys_enter_delay_ms"};
// A source file larger than this is left out, as an unreadable one is.
constexpr std::size_t kSourceCap = 8 * safe_read::kMiB;

// Returns a view into its argument, so the argument must outlive the result.
std::string_view trim_ws(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1);
}

// Blank lines are kept so that positions match line numbers, and a final newline adds no extra
// line: "a\n\nb\n" gives "a", "" and "b". The views point into text.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  return out;
}

// Each line that the pattern matches, as "{path}:{line}: {trimmed, cut}"; a
// pattern that does not compile finds nothing.
std::vector<std::string> scan(const std::vector<Source>& sources, const std::string& pattern, std::size_t cut) {
  std::vector<std::string> hits;
  auto re = regex::Regex::compile(pattern);
  if (!re) return hits;
  for (const auto& s : sources) {
    // Restarts for each file and is raised before the search, so reported lines count from 1.
    std::size_t n = 0;
    for (std::string_view line : lines_of(s.text)) {
      ++n;
      auto found = re->search(line);
      // Both tests must hold, so a search that gives no answer counts as no match.
      if (found && *found)
        hits.push_back(s.rel + ":" + std::to_string(n) + ": " +
                       std::string(text::first_code_points(trim_ws(line), cut)));
    }
  }
  return hits;
}

// Splits a field name at dots and underscores and keeps the distinct, telling pieces in order.
// "hooks.stop" gives "hooks" and "stop"; "keys_enter_delay_ms" gives nothing, since three pieces
// are stop words and "ms" is too short.
std::vector<std::string> tokens_of(const std::string& field) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Runs one step past the end so that the last piece, which has no separator after it, is handled
  // as well.
  for (std::size_t i = 0; i <= field.size(); ++i) {
    if (i < field.size() && field[i] != '.' && field[i] != '_') continue;
    std::string piece = field.substr(start, i - start);
    start = i + 1;
    if (piece.size() < 4) continue;
    if (std::find(kStop.begin(), kStop.end(), piece) != kStop.end()) continue;
    if (std::find(out.begin(), out.end(), piece) != out.end()) continue;
    out.push_back(std::move(piece));
  }
  return out;
}

// Collects .rs and .py files depth first. A directory that cannot be opened adds nothing, and a
// file that is unreadable, too large or not UTF-8 is left out without a report.
void walk(const fs::path& root, const fs::path& dir, bool below_crates, std::vector<Source>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const fs::path p = it->path();
    std::error_code tec;
    // Does not follow links, so a linked directory is not descended into and a link cycle cannot
    // trap the recursion.
    auto st = it->symlink_status(tec);
    if (tec) continue;
    if (fs::is_directory(st)) {
      // Cargo puts build output in "target", so the name is skipped at each depth below crates,
      // but not below cli/src.
      if (below_crates && p.filename() == "target") continue;
      walk(root, p, below_crates, out);
      continue;
    }
    const auto ext = p.extension();
    if (ext != ".rs" && ext != ".py") continue;
    if (p.filename().string().starts_with("test_")) continue;
    const std::string rel = text::utf8_lossy(p.lexically_relative(root).string());
    // Needs a slash on both sides: "crates/x/tests/a.rs" is dropped while "crates/x/src/tests.rs"
    // stays.
    if (rel.find("/tests/") != std::string::npos) continue;
    auto body = safe_read::read_regular(p, kSourceCap);
    if (!body || !text::valid_utf8(*body)) continue;
    out.push_back({rel, std::move(*body)});
  }
}

}  // namespace

std::optional<Sources> load_sources() {
  // Bounded: a git that never answers means no root.
  auto ran = bounded_cmd::output_with_timeout_result(bounded_cmd::Command("git", {"rev-parse", "--show-toplevel"}), 10);
  // A git that cannot run, times out or exits with failure gives no sources, which the command
  // reports as an unmeasured harness population.
  if (!ran || ran->timed_out || !ran->success()) return std::nullopt;
  // trim_ws returns a view, so the result is copied into a string within the same statement.
  const std::string root(trim_ws(text::utf8_lossy(ran->out)));
  if (root.empty()) return std::nullopt;
  Sources s;
  s.root = root;
  // Either directory may be missing. A repository with neither still returns a value, with an
  // empty file list, so passes 3 and 4 run and find nothing.
  walk(root, fs::path(root) / "cli/src", false, s.files);
  walk(root, fs::path(root) / "crates", true, s.files);
  // Directory order varies, and sorting keeps the hits, including which six survive the cut, the
  // same from run to run.
  std::stable_sort(s.files.begin(), s.files.end(), [](const Source& a, const Source& b) { return a.rel < b.rel; });
  return s;
}

// An exact match, so null and "None" are not negative although 0 and "none" are.
bool negative(const std::string& text) {
  return std::find(kNegative.begin(), kNegative.end(), text) != kNegative.end();
}

// ["a.b", "c"] becomes a\.b|c. An empty list gives an empty string, which as a regex alternative
// matches anywhere, so callers must rule that out.
std::string name_lists(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? "|" : "") + regex::quote(names[i]);
  return out;
}

Report sweep(const std::vector<Row>& rows, const std::vector<Source>* sources) {
  Report r;
  r.rows = rows.size();
  // The union of the field names over all rows. Being a set, it also puts the findings in name
  // order.
  std::set<std::string> field_set;
  for (const auto& row : rows)
    for (const auto& [f, v] : row.fields) field_set.insert(f);
  r.fields = field_set.size();
  for (const auto& f : field_set) {
    // Holds pointers into rows, which stay valid because rows is not changed during the sweep.
    std::vector<const std::string*> declared;
    for (const auto& row : rows)
      if (auto it = row.fields.find(f); it != row.fields.end()) declared.push_back(&it->second);
    const bool one_text =
        !declared.empty() && std::all_of(declared.begin(), declared.end(), [&](auto* t) { return *t == *declared[0]; });
    // With three rows, a field holding "1" on all three is uniform, on two of them it is uniform
    // among declarers with declared = 2, and on just one it is neither, as a single value has
    // nothing to agree with.
    if (declared.size() == rows.size()) {
      if (one_text) r.uniform.emplace_back(f, *declared[0]);
    } else if (declared.size() >= 2 && one_text) {
      r.uniform_among_declarers.push_back({f, *declared[0], declared.size()});
    }
  }
  for (const auto& row : rows) {
    std::size_t n = 0;
    for (const auto& [f, v] : row.fields) n += negative(v) ? 1 : 0;
    // Stored even when zero, so the report also lists rows that claim no absence.
    r.negative_counts[row.id] = n;
  }
  // The flag is needed because empty result lists alone would look like passes that ran and found
  // nothing.
  if (!sources) {
    r.pass34_skipped = true;
    return r;
  }
  for (const auto& row : rows) {
    for (const auto& [f, v] : row.fields) {
      if (!negative(v)) continue;
      auto tokens = tokens_of(f);
      // An empty alternation would match each public declaration that contains the row id, so the
      // field is skipped.
      if (tokens.empty()) continue;
      // Matches a public Rust item or a Python def whose name has the row id followed later by a
      // token, ignoring case. Row "claude" with field "hooks.stop" finds "pub fn claude_stop_hook"
      // but not "pub fn stop_claude", where the order is reversed.
      const std::string pattern = "(?i)\\b(?:pub(?:\\([a-z]+\\))?\\s+(?:fn|const|static)|def)\\s+\\w*" +
                                  regex::quote(row.id) + "\\w*(?:" + name_lists(tokens) + ")\\w*";
      auto hits = scan(*sources, pattern, 100);
      if (hits.empty()) continue;
      if (hits.size() > 6) hits.resize(6);
      r.named_pairs.push_back({row.id, f, v, std::move(hits)});
    }
  }
  std::vector<std::string> ids;
  for (const auto& row : rows) ids.push_back(row.id);
  const std::string names = name_lists(ids);
  // Two quoted row ids must come first after the opening bracket: ["a", "b", "x"] matches for ids
  // a and b, ["x", "a", "b"] does not. The scan sees one line at a time, so a list spread over
  // several lines is not found.
  r.name_lists = scan(*sources, "[\\[(]\\s*\"(?:" + names + ")\"\\s*,\\s*\"(?:" + names + ")\"[^\\]\\)]*[\\])]", 110);
  return r;
}

Json population_json(const std::string& label, const Report& r) {
  Json o = Json::object();
  o["name"] = label;
  // Fixed, because a Report exists just for a population that was measured; the command builds the
  // unmeasured entries itself.
  o["status"] = "measured";
  o["rows"] = r.rows;
  o["fields"] = r.fields;
  Json uniform = Json::array();
  // Values stay strings holding JSON text, so a boolean false appears as "false" and a string
  // keeps its inner quotes.
  for (const auto& [f, v] : r.uniform) uniform.push_back(Json{{"field", f}, {"value", v}});
  o["uniform"] = uniform;
  Json among = Json::array();
  for (const auto& u : r.uniform_among_declarers)
    among.push_back(Json{{"field", u.field}, {"value", u.value}, {"declared", u.declared}, {"rows", r.rows}});
  o["uniform_among_declarers"] = among;
  Json counts = Json::object();
  for (const auto& [id, n] : r.negative_counts) counts[id] = n;
  o["negative_counts"] = counts;
  // Present just when skipped. The two lists below are written as empty arrays in that case too,
  // so a consumer needs this key to tell "not run" from "nothing found".
  if (r.pass34_skipped) o["pass34"] = "skipped: row ids are not harness names";
  Json pairs = Json::array();
  for (const auto& p : r.named_pairs)
    pairs.push_back(Json{{"row", p.row}, {"field", p.field}, {"value", p.value}, {"hits", p.hits}});
  o["named_pairs"] = pairs;
  o["name_lists"] = r.name_lists;
  return o;
}

std::string report_text(const std::string& label, const Report& r) {
  std::string t;
  // Appends the newline itself, so callers pass each line without one.
  auto line = [&](const std::string& s) { t += s + "\n"; };
  line("population: " + label + "  rows=" + std::to_string(r.rows) + " fields=" + std::to_string(r.fields));
  line("");
  line("=== 1. uniform fields (one value across every row) ===");
  for (const auto& [f, v] : r.uniform) line("  UNIFORM  " + f + " = " + v);
  if (!r.uniform.empty()) {
    line("");
    line("  One value on every row is a declaration inherited, not a");
    line("  measurement taken. Measure each row or prove the uniformity.");
  } else {
    line("  none. Every field carries at least two distinct values.");
  }
  line("");
  line("=== 1b. uniform among declarers (present on 2+, absent on 1+) ===");
  for (const auto& u : r.uniform_among_declarers)
    line("  UNIFORM-DECLARERS  " + u.field + " = " + u.value + " (declared " + std::to_string(u.declared) + " of " +
         std::to_string(r.rows) + " rows)");
  if (r.uniform_among_declarers.empty()) line("  none.");
  line("");
  line("=== 2. negative claims (a capability declared ABSENT) ===");
  for (const auto& [id, n] : r.negative_counts) line("  " + id + ": " + std::to_string(n));
  line("");
  line("=== 3. a negative claim beside a harness-NAMED implementation ===");
  // Must be tested before the list is read, since a skipped report has an empty list and would
  // otherwise print "none".
  if (r.pass34_skipped) {
    line("  skipped: row ids are not harness names");
  } else {
    for (const auto& p : r.named_pairs) {
      line("");
      line("  " + p.row + "." + p.field + " = " + p.value + "  (declared absent)");
      for (const auto& h : p.hits) line("      " + h);
    }
    if (r.named_pairs.empty()) line("  none.");
  }
  line("");
  line("=== 4. hardcoded harness lists (a name standing in for a capability) ===");
  if (r.pass34_skipped) {
    line("  skipped: row ids are not harness names");
  } else {
    for (const auto& h : r.name_lists) line("  " + h);
    if (r.name_lists.empty()) line("  none.");
  }
  // Leaves a blank line between reports when several populations are printed in turn.
  line("");
  return t;
}

namespace {

// One requested population. path and key have meaning for Rows alone, and label is the name shown
// in the output.
struct PopSpec {
  enum class Kind { Harness, Leads, Rows } kind;
  std::string label;
  std::string path;
  std::optional<std::string> key;
};

constexpr std::string_view kUsage =
    "usage: jiv-agents honesty-sweep [--json|-J] [--population harness-capabilities|lead-manifests] [--rows-json "
    "<path|->] [--rows-key <key>] [--name <label>]\n"
    "populations repeat; each named population is swept in turn. Exit 0 measured (a finding is a candidate, never a "
    "verdict), 2 unmeasured.\n";

// Shares exit code 2 with an unmeasured run. It is returned while flags are still being parsed, so
// nothing has been swept or printed to stdout.
std::uint8_t usage_error(const std::string& message) {
  // A string_view need not end in a null byte, so the usage text is copied into a string for %s.
  std::fprintf(stderr, "jiv-agents honesty-sweep: %s\n%s", message.c_str(), std::string(kUsage).c_str());
  return 2;
}

// Writes by length, so a null byte inside the text does not cut it short.
void put(std::FILE* f, const std::string& s) { std::fwrite(s.data(), 1, s.size(), f); }

}  // namespace

std::uint8_t run_honesty_sweep(const std::vector<std::string>& args) {
  bool json_mode = false;
  std::vector<PopSpec> pops;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Checked before each ++i below, so that a flag at the end of the line does not read past
    // args.
    const bool last = i + 1 >= args.size();
    if (a == "--json" || a == "-J") {
      json_mode = true;
    } else if (a == "--population") {
      if (last) return usage_error("--population needs a name");
      const std::string& name = args[++i];
      if (name == "harness-capabilities")
        pops.push_back({PopSpec::Kind::Harness, name, "", std::nullopt});
      else if (name == "lead-manifests")
        pops.push_back({PopSpec::Kind::Leads, name, "", std::nullopt});
      else
        return usage_error("unknown population " + Json(name).dump(-1, ' ', false, Json::error_handler_t::replace));
    } else if (a == "--rows-json") {
      if (last) return usage_error("--rows-json needs a path or -");
      pops.push_back({PopSpec::Kind::Rows, "rows-json", args[++i], std::nullopt});
    } else if (a == "--rows-key" || a == "--name") {
      if (last) return usage_error(a + " needs a value");
      // These flags modify the nearest population before them, which must be a rows document. In
      // --rows-json a --name x --rows-json b, the first is labelled x and the second keeps the
      // label "rows-json".
      if (pops.empty() || pops.back().kind != PopSpec::Kind::Rows) return usage_error(a + " must follow a --rows-json");
      (a == "--name" ? pops.back().label : pops.back().key.emplace()) = args[++i];
    } else {
      return usage_error("unknown flag " + a);
    }
  }
  // With no population named, the harness table is swept.
  if (pops.empty()) pops.push_back({PopSpec::Kind::Harness, "harness-capabilities", "", std::nullopt});

  const auto sources = load_sources();
  bool all_measured = true;
  Json summary = Json::array();
  std::vector<std::pair<std::string, std::string>> unmeasured;
  for (const auto& p : pops) {
    // Each pass through the loop sets exactly one of these two, and the code below relies on that
    // when it reads detail.
    std::optional<std::string> detail;
    std::optional<Report> report;
    // Without sources the harness population is refused, not half swept. This also guarantees that
    // sources holds a value where its files are passed to the sweep.
    if (p.kind == PopSpec::Kind::Harness && !sources) {
      detail = "no git root; passes 3 and 4 cannot scan sources";
    } else {
      auto rows = p.kind == PopSpec::Kind::Harness ? table_to_rows()
                  : p.kind == PopSpec::Kind::Leads ? read_lead_rows()
                                                   : read_rows_document(p.path, p.key);
      if (!rows) {
        // With a single row each field would count as uniform, so fewer than two rows is reported
        // as unmeasured.
        detail = rows.error();
      } else if (rows->size() < 2) {
        detail = std::to_string(rows->size()) + " row(s); a sweep needs at least 2";
      } else {
        report = sweep(*rows, p.kind == PopSpec::Kind::Harness ? &sources->files : nullptr);
      }
    }
    if (report) {
      // Text goes out as each population finishes, while JSON waits until the end because it must
      // form one document.
      if (!json_mode) put(stdout, report_text(p.label, *report));
      summary.push_back(json_mode ? population_json(p.label, *report)
                                  : Json{{"name", p.label}, {"status", "measured"}});
    } else {
      all_measured = false;
      unmeasured.emplace_back(p.label, *detail);
      summary.push_back(Json{{"name", p.label}, {"status", "unmeasured"}, {"detail", *detail}});
    }
  }
  if (json_mode) {
    Json doc = Json::object();
    doc["status"] = all_measured ? "measured" : "unmeasured";
    doc["populations"] = summary;
    // File paths and labels may hold invalid UTF-8. The replace handler substitutes those bytes,
    // where the default would throw.
    put(stdout, doc.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
  } else {
    for (const auto& [label, why] : unmeasured) put(stderr, "unmeasured: " + label + " (" + why + ")\n");
  }
  std::fflush(stdout);
  // One unmeasured population is enough for 2. Findings do not affect the code, so 0 means
  // measured, not that nothing was found.
  return all_measured ? 0 : 2;
}

}  // namespace jiv::honesty_sweep
