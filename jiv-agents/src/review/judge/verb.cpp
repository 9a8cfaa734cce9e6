// The `judge` verb: the budgeted plan mode with its stamp in the plan's front
// matter, and the calibration mode that replays a labelled split.

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <regex>
#include <sstream>

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include "base/text/text.h"
#include "graph/api/graph_get.h"
#include "graph/store/graph_store.h"
#include "harness/provider/provider.h"
#include "home/paths/paths.h"
#include "os/safe_read/safe_read.h"
#include "plans/plan_doc/codec.h"
#include "plans/plan_doc/lock.h"
#include "review/judge/fields.h"
#include "review/judge/judge.h"

namespace jiv::blueprint_judge {
namespace fs = std::filesystem;
using detail::cut;
using detail::str_field;

namespace {

// The first number caps one question, the second a whole plan run. A run near its end hands out
// less than the cap: with 600 s of budget and 450 s gone, the next question gets min(240, 150) =
// 150 s.
constexpr uint64_t kQuestionLimit = 240, kDefaultBudget = 600;
constexpr size_t kLabelsCap = 1u << 20;
constexpr const char* kLensDir = "skills/blueprint/lenses/judge";
constexpr const char* kNotAList = R"({"error":"labels.yaml did not parse to a list"})";

// A graph that cannot be read gives an empty list rather than an error, so a run goes on without
// node rows.
std::vector<Json> node_rows() {
  auto rows = graph_store::read_rows(graph_get::default_graph_path());
  return rows ? std::move(*rows) : std::vector<Json>{};
}


// Returns none with the system's message in `error`; on success `error` is left untouched. A path
// that opens but cannot be read, such as a directory on Linux, is caught by ferror after the loop,
// not by fopen.
std::optional<std::string> read_text(const fs::path& p, std::string& error) {
  std::FILE* f = std::fopen(p.c_str(), "rb");
  if (!f) {
    error = std::strerror(errno);
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  const bool bad = std::ferror(f);
  // errno is copied before fclose, which may overwrite it.
  if (bad) error = std::strerror(errno);
  std::fclose(f);
  if (bad) return std::nullopt;
  return text::utf8_lossy(out);
}

// ---- labels

// Anchors and aliases let a small file expand without bound; a labels file has no
// use for them.
struct AliasFinder : YAML::EventHandler {
  // Set once and never cleared, so one hit in any document of the stream is enough. yaml-cpp
  // passes anchor id 0 for a node without an anchor, hence the `a != 0` tests below.
  bool found = false;
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t a) override { found |= a != 0; }
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override { found = true; }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t a, const std::string&) override { found |= a != 0; }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t a, YAML::EmitterStyle::value) override {
    found |= a != 0;
  }
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t a, YAML::EmitterStyle::value) override {
    found |= a != 0;
  }
  void OnMapEnd() override {}
};

// The YAML core schema's reading of a scalar: null, booleans and numbers plain,
// everything else (and anything quoted) a string.
Json scalar_json(const YAML::Node& n) {
  const std::string& s = n.Scalar();
  // yaml-cpp gives a quoted scalar the tag "!", so a quoted "true" or "12" skips these patterns
  // and stays a string. The order matters, since each integer also matches the float pattern.
  if (n.Tag() != "!") {
    // The last, empty alternative of the null pattern makes a plain empty value null.
    static const std::regex null_re("~|null|Null|NULL|"), true_re("true|True|TRUE"), false_re("false|False|FALSE"),
        int_re("[-+]?[0-9]+"), float_re("[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?");
    if (std::regex_match(s, null_re)) return nullptr;
    if (std::regex_match(s, true_re)) return true;
    if (std::regex_match(s, false_re)) return false;
    // An integer too large for int64_t does not end here: it falls through to the float pattern
    // and becomes a double, as 9223372036854775808 does.
    if (std::regex_match(s, int_re))
      if (auto v = text::parse_decimal<int64_t>(s, {.plus = true, .minus = true})) return *v;
    if (std::regex_match(s, float_re)) return std::strtod(s.c_str(), nullptr);
  }
  return s;
}

// Recurses once per nested value and copies each one out in full. An alias would therefore be
// expanded at each use, which is why parse_labels turns such files away before calling this.
Json to_json(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence: {
      Json out = Json::array();
      for (const auto& e : n) out.push_back(to_json(e));
      return out;
    }
    case YAML::NodeType::Map: {
      Json out = Json::object();
      // Keys are taken as their plain text without the scalar rules, so a key 1 becomes "1". A key
      // met twice keeps the later value.
      for (const auto& kv : n) out[kv.first.Scalar()] = to_json(kv.second);
      return out;
    }
    case YAML::NodeType::Scalar:
      return scalar_json(n);
    default:
      return nullptr;
  }
}

// Reads the text twice. The first pass only receives parser events and builds no tree, so anchors
// and aliases are found before to_json could expand them; the second builds the value. Malformed
// YAML, which yaml-cpp reports by throwing, and a top level that is not a list both come back as
// none.
std::optional<Json> parse_labels(const std::string& text) {
  try {
    std::istringstream in(text);
    YAML::Parser parser(in);
    AliasFinder finder;
    while (parser.HandleNextDocument(finder)) {
    }
    if (finder.found) return std::nullopt;
    Json doc = to_json(YAML::Load(text));
    if (!doc.is_array()) return std::nullopt;
    return doc;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A share rounded to three decimals: 2 of 3 gives round(666.67) / 1000 = 0.667. With nothing to
// divide by the answer is null, which keeps "no such labels" apart from a rate of 0.
Json rate(uint32_t agree, uint32_t of) {
  if (of == 0) return nullptr;
  return std::round(static_cast<double>(agree) / of * 1000.0) / 1000.0;
}

// ---- the plan stamp

// The front matter's lines, edited in place: the field `judge` (with any
// continuation lines of a block value) replaced or dropped, a new one appended
// before the closing fence; every other byte stays as it was.
std::string edit_judge_field(const std::string& doc, const std::optional<std::string>& value) {
  const bool fenced = doc.starts_with("---\n");
  size_t close = std::string::npos;
  // The closing fence must be a whole line: "\n---" counts only before a newline or at the end of
  // the text, so "----" is passed over. Eight characters are the least that "---\n" and "\n---"
  // can fill.
  if (fenced && doc.size() >= 8)
    for (size_t at = 4; (at = doc.find("\n---", at)) != std::string::npos; ++at)
      if (at + 4 == doc.size() || doc[at + 4] == '\n') {
        close = at;
        break;
      }
  std::string line;
  if (value) {
    std::string v = *value;
    // Line breaks in the value become spaces because the field is written as one line; a break
    // would start a new line of front matter.
    for (char& c : v)
      if (c == '\n' || c == '\r') c = ' ';
    line = "judge: " + plan_doc::codec::quote_item(v) + "\n";
  }
  // Without a complete front matter there is nothing to drop, so clearing returns the text as it
  // is, and setting puts a new block before it.
  if (close == std::string::npos) return value ? "---\n" + line + "---\n" + doc : doc;
  std::string out = "---\n";
  bool placed = false, in_judge = false;
  size_t at = 4;
  const size_t end = close + 1;  // the closing fence's line starts here
  // The byte at `close` is itself a newline, so the find below succeeds for each line that starts
  // before `end`.
  while (at < end) {
    size_t nl = doc.find('\n', at);
    std::string_view l(doc.data() + at, nl - at + 1);
    at = nl + 1;
    // Indented lines and "- " items belong to the field above them. For "judge: >", "  timed out",
    // "owner: x" the second line goes with the first, and the third ends the field and is kept.
    const bool continuation = !l.empty() && (l[0] == ' ' || l[0] == '\t' || l.starts_with("- "));
    if (in_judge && continuation) continue;
    in_judge = false;
    // The key must be exactly the text before the first colon, so "judges:" and an indented
    // "judge:" are not taken for the field.
    std::string_view key = l.substr(0, l.find(':'));
    if (l.find(':') != std::string_view::npos && key == "judge") {
      in_judge = true;
      // The new line takes the place of the first `judge` field; `placed` makes further ones
      // vanish without a second copy. With no value they are all dropped.
      if (value && !placed) out += line;
      placed = true;
      continue;
    }
    out += l;
  }
  if (value && !placed) out += line;
  out += doc.substr(end);
  return out;
}

// Writes the abort reason into the plan, or removes an earlier one when the run finished. Each
// failure is only a warning on stderr, so the verdict rows and the exit code do not depend on the
// stamp.
void stamp(const fs::path& plan, const std::optional<std::string>& abort_reason) {
  const char* what = abort_reason ? "stamp skipped" : "stamp clear skipped";
  auto warn = [&](const char* step, const std::string& e) {
    std::cerr << fmt::format("jiv-agents judge: {} ({}: {})\n", what, step, e);
  };
  // Taken before the first read and kept in scope to the end of the function, so that reading,
  // editing and writing happen under one lock. After ten seconds of waiting the stamp is given up.
  auto lock = plan_doc::lock::PlanDocLock::acquire(plan, std::chrono::seconds(10));
  if (!lock) return warn("lock", lock.error());
  auto file = plan_doc::codec::read_plan_file(plan);
  if (!file) return warn("read", file.error().message());
  // A finished run on a plan without the field has nothing to clear and leaves before the text is
  // read again.
  if (!abort_reason && !file->fields.contains_key("judge")) return;
  std::string err;
  // The edit needs the raw text, since rewriting the file from the parsed fields would not keep
  // its other lines byte for byte.
  auto doc = read_text(file->path, err);
  if (!doc) return warn("read", err);
  auto edited = edit_judge_field(*doc, abort_reason ? std::optional<std::string>("timed out (" + *abort_reason + ")")
                                                    : std::nullopt);
  // An edit that changes nothing causes no write, so the file is not replaced needlessly.
  if (edited == *doc) return;
  if (auto w = plan_doc::codec::atomic_write(file->path, edited); !w) warn("write", w.error());
}

// Zero counts as malformed, because the first question would already find the budget spent. A
// leading plus is accepted.
std::optional<uint64_t> parse_budget(const std::string& v) {
  auto n = text::parse_decimal<uint64_t>(v, {.plus = true});
  if (!n || *n == 0) return std::nullopt;
  return n;
}

// The steady clock does not jump when the system time is set. judge_rows_in subtracts unsigned
// readings, so a clock that ran backwards would give a huge elapsed time.
uint64_t steady_seconds() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

}  // namespace

// Only a first line that begins with "# " is dropped: "# Scope\n\nAsk this.\n" becomes "Ask
// this.", while "## Scope" stays. A text that is only a title becomes empty.
std::string drop_title(std::string_view t) {
  if (t.starts_with("# ")) {
    auto nl = t.find('\n');
    if (nl == std::string_view::npos) return {};
    return std::string(text::trim(t.substr(nl + 1), text::Blanks::Unicode));
  }
  return std::string(text::trim(t, text::Blanks::Unicode));
}

// Joins title and details with a newline; a part that is missing or empty is left out, so no stray
// blank line appears.
std::string node_text_of(const Json& row) {
  std::vector<std::string> parts;
  for (const char* key : {"title", "details"})
    if (auto v = str_field(row, key); v && !v->empty()) parts.push_back(*v);
  return text::join(parts, "\n");
}

// The repository's own lens directory wins over the plugin's, and the choice is made for the
// directory as a whole: a lens missing from the chosen one is not looked up in the other. With
// neither, the result is empty.
JudgeLenses load_lenses(const fs::path& cwd) {
  std::error_code ec;
  std::optional<fs::path> dir;
  if (fs::path d = paths::worktree_repo_root(cwd) / kLensDir; fs::is_directory(d, ec))
    dir = d;
  else if (auto plugin = provider::plugin_root(); plugin && fs::is_directory(*plugin / kLensDir, ec))
    dir = *plugin / kLensDir;
  JudgeLenses out;
  if (!dir) return out;
  auto read = [&](const std::string& file) -> std::optional<std::string> {
    auto got = safe_read::read_regular(*dir / file, 8u << 20);
    if (!got) return std::nullopt;
    return drop_title(text::utf8_lossy(*got));
  };
  out.preamble = read("preamble.md").value_or("");
  // A lens that cannot be read gets no entry in the map, whereas an unreadable preamble becomes an
  // empty string.
  for (auto d : dimensions())
    if (auto t = read(std::string(d) + ".md")) out.lenses[std::string(d)] = *t;
  return out;
}

// Replays each labelled question of the chosen split through judge_plan and compares the verdicts
// with the labels. Prints one JSON object either way. The exit code is 1 for unusable labels or a
// control judged wrongly; other disagreements are reported but leave it at 0.
int run_calibration(const fs::path& labels, const std::string& split, const fs::path& cwd, const JudgeLenses& lenses,
                    const JudgeSpawn& spawn) {
  auto got = safe_read::read_regular(labels, kLabelsCap);
  if (!got) {
    if (got.error().kind == safe_read::ReadError::Kind::too_large) {
      std::cout << kNotAList << "\n";
    } else {
      std::cout << Json{{"error", fmt::format("cannot read {}: {}", labels.string(), got.error().reason)}}.dump()
                << "\n";
    }
    return 1;
  }
  auto doc = parse_labels(*got);
  if (!doc) {
    std::cout << kNotAList << "\n";
    return 1;
  }
  // Plan paths in the labels are relative to the labels file, not to the working directory. An
  // absolute plan path replaces `dir` when the two are joined.
  const fs::path dir = labels.has_parent_path() ? labels.parent_path() : fs::path(".");
  const auto rows = node_rows();
  std::map<std::string, DimensionTally> tallies;
  std::vector<std::string> order;
  Json disagreements = Json::array();
  uint64_t controls_wrong = 0;
  for (const auto& row : *doc) {
    if (!row.is_object()) continue;
    // A row that names no split belongs to "dev".
    if (str_field(row, "split").value_or("dev") != split) continue;
    auto plan_path = str_field(row, "plan");
    if (!plan_path) continue;
    std::string err;
    const std::string plan = read_text(dir / *plan_path, err).value_or("");
    const std::string node_text = str_field(row, "node_text").value_or("");
    const bool control = row.contains("control") && row["control"].is_boolean() && row["control"].get<bool>();
    auto labels_it = row.find("labels");
    if (labels_it == row.end() || !labels_it->is_object()) continue;
    const Json* sources = row.contains("sources") && row["sources"].is_object() ? &row["sources"] : nullptr;
    for (const auto& [dim, label_v] : labels_it->items()) {
      if (!label_v.is_string()) continue;
      if (std::find(dimensions().begin(), dimensions().end(), dim) == dimensions().end()) continue;
      const std::string label = label_v.get<std::string>();
      std::optional<std::string> source;
      if (is_source_dimension(dim)) source = source_bundle(dim, std::nullopt, rows, plan, cwd, sources);
      // Each question gets the full limit here, as calibration has no overall budget.
      const auto outcome = judge_plan(plan, node_text, dim, cwd, lenses, source, kQuestionLimit, spawn);
      // The map sorts by name, so `order` remembers which dimension came first. The test must
      // precede `tallies[dim]`, which creates the entry.
      if (!tallies.contains(dim)) order.push_back(dim);
      auto& t = tallies[dim];
      ++t.n;
      // Agreement is counted per label, so a question without a verdict raises the divisor only:
      // with four "fail" labels, three judged "fail" and one unanswered, tp_rate is 3 / 4 = 0.75.
      if (label == "fail") {
        ++t.label_fail;
        if (outcome.verdict == "fail") ++t.agree_fail;
      } else if (label == "pass") {
        ++t.label_pass;
        if (outcome.verdict == "pass") ++t.agree_pass;
      }
      if (outcome.verdict && *outcome.verdict != label) {
        disagreements.push_back(Json{{"plan", *plan_path},
                                     {"dimension", dim},
                                     {"label", label},
                                     {"judge", *outcome.verdict},
                                     {"reason", std::string(text::first_code_points(outcome.reason, 120))}});
        if (control) ++controls_wrong;
      }
    }
  }
  Json dims = Json::object();
  for (const auto& d : order) {
    const auto& t = tallies[d];
    dims[d] = Json{{"n", t.n}, {"tp_rate", rate(t.agree_fail, t.label_fail)}, {"tn_rate", rate(t.agree_pass, t.label_pass)}};
  }
  std::cout << Json{{"dimensions", dims}, {"disagreements", disagreements}, {"controls_wrong", controls_wrong}}.dump()
            << "\n";
  return controls_wrong > 0 ? 1 : 0;
}

// Gives one row per dimension, in order, whatever happens: once the budget is spent or a reader
// has timed out, the rest get a null verdict and 0 seconds without being asked. `abort_reason` is
// set exactly when the run is to count as unfinished.
JudgeRun judge_rows_in(std::span<const std::string_view> dims, std::string_view plan, std::string_view node_text,
                       const std::optional<std::string>& node, const std::vector<Json>& rows, const fs::path& cwd,
                       const JudgeLenses& lenses, uint64_t budget, const JudgeSpawn& spawn,
                       const std::function<uint64_t()>& now_s) {
  JudgeRun run;
  const uint64_t start = now_s();
  auto exhausted = [&](uint64_t elapsed, std::string_view before) {
    return fmt::format("budget exhausted: {}s of {}s before {}; likely model lane slow or provider wait", elapsed,
                       budget, before);
  };
  const size_t n = dims.size();
  for (size_t i = 0; i < n; ++i) {
    const std::string dim(dims[i]);
    const uint64_t elapsed = now_s() - start;
    if (!run.abort_reason && elapsed < budget) {
      std::cerr << fmt::format("jiv-agents judge: {}/{} {}\n", i + 1, n, dim) << std::flush;
      const uint64_t q_start = now_s();
      std::optional<std::string> source;
      if (is_source_dimension(dim)) source = source_bundle(dim, node, rows, plan, cwd);
      const uint64_t timeout = std::min(kQuestionLimit, budget - elapsed);
      auto outcome = judge_plan(plan, node_text, dim, cwd, lenses, source, timeout, spawn);
      // One reader time-out ends the questioning, even with budget left.
      if (!outcome.verdict && outcome.reason.find("reader timed out") != std::string::npos && !run.abort_reason)
        run.abort_reason = outcome.reason;
      run.rows.push_back(Json{{"dimension", dim},
                              {"verdict", outcome.verdict ? Json(*outcome.verdict) : Json(nullptr)},
                              {"reason", outcome.reason},
                              {"secs", now_s() - q_start}});
      continue;
    }
    // The first cause is kept; later skipped dimensions do not overwrite it.
    if (!run.abort_reason) run.abort_reason = exhausted(elapsed, dim);
    run.rows.push_back(
        Json{{"dimension", dim}, {"verdict", nullptr}, {"reason", exhausted(elapsed, dim)}, {"secs", 0}});
  }
  // The loop checks the budget only before a question, so the last one can overrun it. With a
  // budget of 600 and an end at 601 the run counts as aborted although each row was asked.
  if (const uint64_t total = now_s() - start; !run.abort_reason && total >= budget)
    run.abort_reason = fmt::format(
        "budget exhausted: {}s of {}s before the run finished; likely model lane slow or provider wait", total, budget);
  return run;
}

// Exit codes are 0 for a finished run, 1 for an unreadable plan, 2 for bad arguments and 3 for an
// aborted run; calibration returns its own 0 or 1. Spawning and the clock are parameters, so a
// caller can replace both.
int run_judge_with(std::span<const std::string> args, const JudgeSpawn& spawn, const std::function<uint64_t()>& now_s) {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) cwd = ".";
  std::optional<std::string> plan, node, labels;
  std::string split = "dev";
  uint64_t budget = kDefaultBudget;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_value = i + 1 < args.size();
    if (a == "--plan" || a == "--node" || a == "--labels") {
      auto& slot = a == "--plan" ? plan : a == "--node" ? node : labels;
      // A repeated flag takes the later value, and one that stands last without a value resets its
      // slot to none.
      slot = has_value ? std::optional<std::string>(args[++i]) : std::nullopt;
    } else if (a == "--split") {
      split = has_value ? args[++i] : "dev";
    } else if (a == "--budget") {
      auto v = has_value ? parse_budget(args[++i]) : std::nullopt;
      if (!v) {
        std::cerr << "jiv-agents judge: --budget needs a positive integer of seconds\n";
        return 2;
      }
      budget = *v;
    } else if (a == "-F" || a == "--force") {
    } else {
      std::cerr << fmt::format("jiv-agents judge: unknown flag {}\n", a);
      return 2;
    }
  }
  const JudgeLenses lenses = load_lenses(cwd);
  // Labels win over a plan when both are given.
  if (labels) return run_calibration(*labels, split, cwd, lenses, spawn);
  if (!plan) {
    std::cerr << "jiv-agents judge: give --plan or --labels\n";
    return 2;
  }
  std::string err;
  auto plan_text = read_text(*plan, err);
  if (!plan_text) {
    std::cout << Json{{"error", fmt::format("no plan at {}: {}", *plan, err)}}.dump() << "\n";
    return 1;
  }
  const auto rows = node_rows();
  std::string kind, node_text;
  // An unknown node is no error: kind and text stay empty, and dimensions_for chooses by the empty
  // kind.
  if (node)
    if (const Json* row = graph_get::find_entry(rows, *node)) {
      kind = str_field(*row, "type").value_or("");
      node_text = node_text_of(*row);
    }
  const auto dims = dimensions_for(kind);
  auto run = judge_rows_in(dims, *plan_text, node_text, node, rows, cwd, lenses, budget, spawn, now_s);
  // The stamp reads the plan again under its lock instead of reusing `plan_text`, so edits saved
  // while the questions ran are kept.
  stamp(*plan, run.abort_reason);
  std::cout << Json{{"kind", kind}, {"rows", run.rows}}.dump() << "\n" << std::flush;
  // The rows are printed before this, so a caller that sees 3 still has the partial result.
  return run.abort_reason ? 3 : 0;
}

int run_judge(std::span<const std::string> args) { return run_judge_with(args, default_spawn, steady_seconds); }

}  // namespace jiv::blueprint_judge
