/*
 * Turns one failing check into a finding with a class and a remedy. classify first looks for the
 * check's name among those red on main, then walks SIGNATURES from the top and lets the first
 * matcher that accepts the Ctx pick the builder of the remedy; with no match it quotes the log's
 * tail. A matcher hands nothing to its builder, so a builder reads the same log again through the
 * same reader. The readers further down parse logs, check rows, PR bodies and command output, and
 * report absence as nullopt, an empty result or "?". Apart from regexes built on first use and the
 * constant table, no state outlives a call.
 */
#include "pr/heal/signatures.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/regex/regex_engine.h"
#include "base/text/text.h"
#include "board/pr_closure/pr_closure.h"
#include "pr/heal/internal/text_of.h"
#include "pr/heal_extract/heal_extract.h"

namespace jiv::heal {

using json_text::Json;
using internal::lines_of;
using internal::lower;
using internal::text_at;

namespace {

// Compiled once; the patterns are constants of this file, so a failure to
// compile is a programming error caught by the first test that reaches it.
regex::Regex compiled(std::string_view pattern) { return *regex::Regex::compile(pattern); }

// Both levels of the result must hold: a search that yields no result at all counts as no match,
// just like one that found nothing.
bool search(const regex::Regex& r, std::string_view text) {
  auto m = r.search(text);
  return m && *m;
}

// Gives nullopt for a failed search, for no match, and for a match in which group 1 took no part,
// so callers need a single test. The group is copied out, so the result does not depend on the
// text's lifetime.
std::optional<std::string> first_group(const regex::Regex& r, std::string_view text) {
  auto m = r.find(text);
  if (!m || !*m) return std::nullopt;
  auto g = (*m)->group(1);
  if (!g) return std::nullopt;
  return std::string(*g);
}

// Collects group 1 of successive matches from left to right, duplicates included; a match without
// that group adds nothing but still moves the position on.
std::vector<std::string> all_groups(const regex::Regex& r, std::string_view text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= text.size()) {
    auto m = r.find(text, at);
    if (!m || !*m) break;
    if (auto g = (*m)->group(1)) out.emplace_back(*g);
    // An empty match ends where it starts, so the position is pushed one further; without that the
    // loop would find the same match forever.
    at = (*m)->end() > (*m)->start() ? (*m)->end() : (*m)->end() + 1;
  }
  return out;
}

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

// ---- the signatures' matchers and builders ----

bool timed_out_matches(const Ctx& c) { return contains(c.log, "exceeded the maximum execution time"); }
// The whole log goes in front of the message, so the text is as long as the log it was given.
Remedy timed_out_remedy(const Ctx& c) {
  return Escalate{std::string(c.log) + ": the job hit its timeout-minutes cap, so a rerun hits it again; cut or split the work"};
}

// The comparison is exact, so a bucket spelled "Cancel" does not match here, although failing_rows
// lower-cases the bucket before it tests it.
bool cancelled_matches(const Ctx& c) { return c.bucket == "cancel"; }
Remedy cancelled_remedy(const Ctx& c) {
  // A rerun needs a run id, which comes from the link; a link that yields none turns the remedy
  // into a message for a person.
  if (auto id = extract::run_id(c.link)) return Rerun{*id};
  return Escalate{"the run was cancelled, so it reached no verdict; push again or rerun it"};
}

// Either sign is enough: the check's name, even with an empty log, or a rustfmt diff in the log of
// a check with some other name.
bool rustfmt_matches(const Ctx& c) { return contains(c.name, "cargo fmt --check") || fmt_crates(c.log).has_value(); }
Remedy rustfmt_remedy(const Ctx& c) {
  // When the name alone matched, the log names no crate, so both default directories are
  // formatted.
  auto crates = fmt_crates(c.log).value_or(std::vector<std::string>{"crates/jiv-agents", "crates/jiv"});
  Auto a;
  // Each directory gets a fix and, at the same position in verify, the same command with --check,
  // which reports drift instead of rewriting files.
  for (const auto& dir : crates) {
    a.fix.push_back(Cmd{dir, {"cargo", "+1.94.1", "fmt", "--all"}});
    a.verify.push_back(Cmd{dir, {"cargo", "+1.94.1", "fmt", "--all", "--check"}});
  }
  return a;
}

// Both the name and the phrase are required, so another failure of the same check falls through to
// later signatures.
bool closure_matches(const Ctx& c) {
  return contains(c.name, "check-pr-node-closure") && contains(c.log, "the exact trailer claims none");
}
// Cuts the node list out of the message and splits it: "names 12, 34 and-more, and the exact
// trailer claims none" gives 12, 34 and and-more. When the phrase stands without a list, the nodes
// stay empty and edit_body_cmd falls back to its placeholder.
Remedy closure_remedy(const Ctx& c) {
  static const regex::Regex r = compiled(R"(names (.+?), and the exact trailer claims none)");
  auto g = first_group(r, c.log);
  return EditBody{g ? closure_nodes(*g) : std::vector<std::string>{}};
}

bool ruff_matches(const Ctx& c) {
  // Two line shapes count: a code of one letter and three digits followed by text, as in "E501
  // line too long", or an arrow line with file, line and column. "FAILED tests/a.py" is not taken
  // for an F code, since digits must follow the letter.
  static const regex::Regex r = compiled(R"((?m)^[EFNW]\d{3} \S|^\s*--> \S+\.py:\d+:\d+$)");
  return search(r, c.log);
}
Remedy ruff_remedy(const Ctx&) {
  // The verify command is the fix without --fix, over the same directory and with the same ignore
  // setting, so both look at the same files.
  return Auto{{Cmd{"cli", {"uv", "run", "ruff", "check", "--fix", "--no-respect-gitignore", "src/"}}},
              {Cmd{"cli", {"uv", "run", "ruff", "check", "--no-respect-gitignore", "src/"}}}};
}

bool mypy_matches(const Ctx& c) {
  // Wants path, line number and "error:" at the start of a line, as in "src/jiv/x.py:12: error:";
  // notes and warnings do not match.
  static const regex::Regex r = compiled(R"((?m)^\S+\.py:\d+: error:)");
  return search(r, c.log);
}
Remedy mypy_remedy(const Ctx&) { return Escalate{"cd cli && uv run mypy src/"}; }

bool pytest_matches(const Ctx& c) { return !extract::pytest_nodeids(c.log).empty(); }
Remedy pytest_remedy(const Ctx& c) {
  auto ids = extract::pytest_nodeids(c.log);
  // At most five ids go into the command. With seven, five are listed and the text ends in "# and
  // 2 more", which a shell reads as a comment, so the line can still be pasted.
  const std::size_t shown = std::min<std::size_t>(ids.size(), 5);
  std::string text = "cd cli && uv run pytest " +
                     text::join(std::vector<std::string>(ids.begin(), ids.begin() + static_cast<long>(shown)), " ");
  if (ids.size() > 5) text += fmt::format("  # and {} more; the log lists them all", ids.size() - 5);
  return Escalate{text};
}

// The reader gives nullopt for a rollup without a failed shard, so a line such as "lint=success
// unit=skipped" does not match.
bool shard_matches(const Ctx& c) { return shard_rollup_shards(c.log).has_value(); }
Remedy shard_remedy(const Ctx& c) {
  if (auto s = shard_rollup_shards(c.log)) return Escalate{"a fan-in gate; heal the failing shard: " + *s};
  return Escalate{"a fan-in gate; heal its failing shards"};
}

// A name holding "cargo test" is enough, even when the log shows no failed test; otherwise the log
// must name one.
bool cargo_test_matches(const Ctx& c) {
  return contains(c.name, "cargo test") || !extract::cargo_test_names(c.log).empty();
}
Remedy cargo_test_remedy(const Ctx& c) {
  auto crates = fmt_crates(c.log);
  std::string text = "cd " + (crates ? crates->front() : std::string("crates/jiv-agents")) + " && cargo test --lib --bins";
  auto names = extract::cargo_test_names(c.log);
  // The names follow a "#", so they inform the reader without becoming arguments of the command.
  if (!names.empty()) text += "  # failed: " + text::join(names, ", ");
  return Escalate{text};
}

// Goes by the start of the name and ignores the log, yet signatures higher in the table are asked
// first: the same check with a timeout message is classed timed_out.
bool review_matches(const Ctx& c) { return c.name.starts_with("jiv/review-coverage"); }
Remedy review_remedy(const Ctx&) { return Escalate{"not a CI failure; run the review, then `jiv do pr status <n>`"}; }

bool smoke_matches(const Ctx& c) { return smoke_failed_step(c.log).has_value(); }
Remedy smoke_remedy(const Ctx& c) {
  if (auto s = smoke_failed_step(c.log)) return Escalate{"failing step: " + *s + "; the log's group carries its output"};
  return Escalate{"the shard runner named no step"};
}

bool guard_matches(const Ctx& c) { return guard_script(c.log).has_value(); }
Remedy guard_remedy(const Ctx& c) {
  if (auto s = guard_script(c.log)) return Escalate{"bash scripts/ci/" + *s + ".sh"};
  return Escalate{"bash scripts/ci/  # see the log"};
}

// Fills up to width with blanks and never truncates, so a longer text pushes the following columns
// to the right.
std::string pad(std::string_view s, std::size_t width) {
  std::string out(s);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

}  // namespace

// The arguments are joined as they stand, with no shell quoting added.
std::string Cmd::render() const {
  std::string joined = text::join(argv, " ");
  return dir.empty() ? joined : "cd " + dir + " && " + joined;
}

std::string_view kind_word(const Remedy& r) {
  // The numbers are positions in the Remedy variant, so reordering its alternatives silently
  // changes the words. Rerun and RerunFailed, 2 and 3, share one word; default covers Inherited at
  // 5.
  switch (r.index()) {
    case 0: return "auto";
    case 1: return "edit-body";
    case 2:
    case 3: return "rerun";
    case 4: return "escalate";
    default: return "inherited";
  }
}

std::string edit_body_cmd(const std::vector<std::string>& nodes) {
  if (nodes.empty()) return "jiv do pr closure-trailer <node-id>";
  // The first node is the positional argument and each later one gets its own --extra: a, b, c
  // gives "closure-trailer a --extra b --extra c".
  std::string cmd = "jiv do pr closure-trailer " + nodes.front();
  for (std::size_t i = 1; i < nodes.size(); ++i) cmd += " --extra " + nodes[i];
  return cmd;
}

// The run of 18 blanks before the bracket is part of the text; the tests check both the string and
// its length of 131.
const std::string_view kInheritedDetail =
    "the same check is red on main HEAD, so it is not this PR's to fix                  "
    "(matched by check name, not by the failing test)";

std::string Finding::detail() const {
  // One overload per alternative of Remedy, so a new alternative without one fails to compile at
  // std::visit.
  struct V {
    std::string operator()(const Auto& a) const {
      std::vector<std::string> parts;
      // Only the fix commands are shown, chained with "&&" so that a failure stops the rest; the
      // verify commands do not appear in the text.
      for (const auto& c : a.fix) parts.push_back(c.render());
      return text::join(parts, " && ");
    }
    std::string operator()(const EditBody& e) const { return edit_body_cmd(e.nodes); }
    std::string operator()(const Rerun& r) const { return "gh run rerun " + r.run_id; }
    std::string operator()(const RerunFailed& r) const { return "gh run rerun " + r.run_id + " --failed"; }
    std::string operator()(const Escalate& e) const { return e.text; }
    std::string operator()(const Inherited&) const { return std::string(kInheritedDetail); }
  };
  return std::visit(V{}, remedy);
}

// Order is part of the meaning, since one check can fit several rows: a timed-out job may also
// carry the bucket "cancel", so timed_out stands before cancelled, and a rustfmt or ruff log may
// also hold FAILED lines, so both stand before pytest. The last field feeds the playbook, while
// rerunnable_class keeps its own list of names; change the two together.
const std::array<Signature, 12> SIGNATURES = {{
    {"timed_out", "escalate: the job hit its timeout-minutes cap; cut or split the work", timed_out_matches,
     timed_out_remedy, false},
    {"cancelled", "rerun: gh run rerun <run>, at most once per head sha", cancelled_matches, cancelled_remedy, true},
    {"rustfmt-drift", "auto: cargo +1.94.1 fmt --all in each crate rustfmt named", rustfmt_matches, rustfmt_remedy,
     false},
    {"closure-trailer", "edit-body: write ONE Fixes line naming every node the branch names", closure_matches,
     closure_remedy, false},
    {"ruff-lint", "auto: ruff check --fix over cli/src, exactly the gate's scope", ruff_matches, ruff_remedy, false},
    {"mypy", "escalate: a type error is a decision, never a mechanical rewrite", mypy_matches, mypy_remedy, false},
    {"pytest", "escalate: repro names the failing node ids", pytest_matches, pytest_remedy, true},
    {"shard-rollup", "escalate: a fan-in gate; the real failures are its named shards", shard_matches, shard_remedy,
     true},
    {"cargo-test", "escalate: repro names the failing test path", cargo_test_matches, cargo_test_remedy, true},
    {"review-gate", "escalate: not a CI failure; it clears when the review attests", review_matches, review_remedy,
     false},
    {"smoke-step", "escalate: the shard runner names its own failing step", smoke_matches, smoke_remedy, true},
    {"guard-script", "escalate: repro is the guard's own script", guard_matches, guard_remedy, false},
}};

Finding classify(const Ctx& ctx, const std::vector<std::string>& main_red) {
  Finding f;
  f.check = std::string(ctx.name);
  f.link = std::string(ctx.link);
  // Tested before any signature, so the log has no say once the name is red on main. Names are
  // compared exactly, including case.
  if (std::find(main_red.begin(), main_red.end(), ctx.name) != main_red.end()) {
    f.cls = "inherited";
    f.remedy = Inherited{};
    return f;
  }
  for (const auto& sig : SIGNATURES) {
    if (!sig.matches(ctx)) continue;
    f.cls = std::string(sig.name);
    f.remedy = sig.remedy(ctx);
    return f;
  }
  auto lines = lines_of(ctx.log);
  const std::size_t from = lines.size() > kUnknownTailLines ? lines.size() - kUnknownTailLines : 0;
  std::vector<std::string> tail(lines.begin() + static_cast<long>(from), lines.end());
  f.cls = "unknown";
  f.remedy = Escalate{fmt::format("unrecognized; add a signature to heal. Last {} log lines:\n{}", tail.size(),
                                  text::join(tail, "\n"))};
  return f;
}

std::string playbook() {
  auto line = [](std::string_view name, bool rerun, std::string_view text) {
    // Width 15 is the length of "closure-trailer", the longest name in the table, and 10 that of
    // "rerunnable".
    return pad(name, 15) + " " + pad(rerun ? "yes" : "no", 10) + " " + std::string(text) + "\n";
  };
  std::string out = "signature       rerunnable  remedy\n";
  for (const auto& sig : SIGNATURES) out += line(sig.name, sig.rerunnable, sig.description);
  // These two classes come from classify itself and have no row in the table, so they are added by
  // hand.
  out += line("inherited", false, "report only; the same check is red on main HEAD");
  out += line("unknown", true,
              fmt::format("rerun once per (sha, run id), then escalate with the last {} log lines", kUnknownTailLines));
  return out;
}

bool rerunnable_class(std::string_view cls) {
  // These are the table's rows marked rerunnable, plus "unknown", which has no row. Any other
  // text, including an empty one, gives false.
  return cls == "pytest" || cls == "cancelled" || cls == "unknown" || cls == "cargo-test" || cls == "smoke-step" ||
         cls == "shard-rollup";
}

// Rebuilds the log line by line, dropping a timestamp only at the very start of a line. The line
// break is written before each line but the first, so one final newline disappears: "a\n" becomes
// "a" and "a\n\n" becomes "a\n".
std::string strip_timestamps(std::string_view log) {
  auto digits = [](std::string_view s, std::size_t at, std::size_t n) {
    // The bounds test comes first, so a line shorter than the stamp is simply not a match.
    if (at + n > s.size()) return false;
    for (std::size_t i = at; i < at + n; ++i)
      if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    return true;
  };
  // "YYYY-MM-DDT" then digits, colons and dots, then "Z ".
  auto stamp_end = [&](std::string_view l) -> std::size_t {
    // The size test stands before the indexed reads, which reach as far as position 10.
    if (!digits(l, 0, 4) || l.size() < 11 || l[4] != '-' || !digits(l, 5, 2) || l[7] != '-' || !digits(l, 8, 2) ||
        l[10] != 'T')
      return 0;
    std::size_t i = 11;
    while (i < l.size() && (std::isdigit(static_cast<unsigned char>(l[i])) || l[i] == ':' || l[i] == '.')) ++i;
    // Demands at least one time character, then "Z" and a blank; anything less returns 0 and the
    // line stays whole. For "2024-05-01T10:11:12Z two" the Z is at 19, so the result is 21, where
    // "two" starts.
    if (i == 11 || i + 1 >= l.size() || l[i] != 'Z' || l[i + 1] != ' ') return 0;
    return i + 2;
  };
  std::string out;
  std::size_t at = 0;
  bool first = true;
  while (at < log.size()) {
    auto nl = log.find('\n', at);
    std::string_view l = log.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    // A "\r" is dropped only as part of a line end, so one at the end of an unterminated last line
    // is kept.
    if (nl != std::string_view::npos && !l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (!first) out += '\n';
    first = false;
    out += l.substr(stamp_end(l));
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return out;
}

std::optional<std::vector<std::string>> fmt_crates(std::string_view log) {
  // A slash must stand before "crates/", so "Diff in /w/crates/a/src/y.rs" gives crates/a, while
  // the relative "Diff in crates/a/x.rs" gives nothing.
  static const regex::Regex r = compiled(R"(Diff in \S*?/(crates/[A-Za-z0-9_.-]+)/)");
  std::vector<std::string> out;
  for (auto& g : all_groups(r, log))
    if (std::find(out.begin(), out.end(), g) == out.end()) out.push_back(std::move(g));
  // No crate is nullopt, never an empty list; cargo_test_remedy relies on that when it takes the
  // front element.
  if (out.empty()) return std::nullopt;
  return out;
}

// Only the first line made up entirely of two or more shard=outcome words is read. "lint=success
// unit=failure smoke=timed_out" becomes "unit (failure), smoke (timed_out)"; if that line holds no
// failure, the result is nullopt even when a later line does.
std::optional<std::string> shard_rollup_shards(std::string_view log) {
  static const regex::Regex r = compiled(
      R"((?m)^([a-z0-9-]+=(?:success|failure|cancelled|skipped|timed_out)(?: [a-z0-9-]+=(?:success|failure|cancelled|skipped|timed_out))+)$)");
  auto line = first_group(r, log);
  if (!line) return std::nullopt;
  std::vector<std::string> kept;
  for (auto word : text::unicode_words(*line)) {
    auto eq = word.find('=');
    if (eq == std::string_view::npos) continue;
    auto shard = word.substr(0, eq);
    auto outcome = word.substr(eq + 1);
    // A skipped shard is no failure, whereas cancelled and timed_out shards are kept beside the
    // failed ones.
    if (outcome == "success" || outcome == "skipped") continue;
    kept.push_back(fmt::format("{} ({})", shard, outcome));
  }
  if (kept.empty()) return std::nullopt;
  return text::join(kept, ", ");
}

std::optional<std::string> smoke_failed_step(std::string_view log) {
  static const regex::Regex r = compiled(R"((?m)^smoke: step failed, stopping \(fail-fast\): (.+)$)");
  auto g = first_group(r, log);
  if (!g) return std::nullopt;
  return std::string(text::trim(*g, text::Blanks::Unicode));
}

std::optional<std::string> guard_script(std::string_view log) {
  static const regex::Regex r = compiled(R"((?m)^(check-[a-z0-9-]+): )");
  // Without an error marker cut is npos and the whole log is searched. Otherwise guards that print
  // after the first error are left out, and the last one before it is taken as the one that
  // failed.
  auto cut = log.find("##[error]");
  auto found = all_groups(r, log.substr(0, cut));
  if (found.empty()) return std::nullopt;
  return found.back();
}

std::vector<std::string> closure_nodes(std::string_view text) {
  std::vector<std::string> out;
  std::string piece;
  auto flush = [&] {
    // The trimmed text is copied into out before piece is cleared, as it may be a view into it.
    auto t = text::trim(piece, text::Blanks::Unicode);
    if (!t.empty()) out.emplace_back(t);
    piece.clear();
  };
  for (char c : text) {
    // Only commas and blanks split; two separators in a row make an empty piece, which flush
    // drops.
    if (c == ',' || c == ' ') flush();
    else piece += c;
  }
  // The last piece has no separator behind it, so it is flushed here.
  flush();
  return out;
}

std::vector<Json> failing_rows(const Json& rows) {
  std::vector<Json> out;
  if (!rows.is_array()) return out;
  for (const auto& row : rows) {
    if (!row.is_object()) continue;
    auto b = row.find("bucket");
    // A row without a text bucket is passed over rather than treated as an error, and a value that
    // is not an array gives an empty result.
    if (b == row.end() || !b->is_string()) continue;
    auto l = lower(b->get<std::string>());
    if (l == "fail" || l == "cancel") out.push_back(row);
  }
  return out;
}

// Selects by the run id in the link alone; the bucket is not read, so passing rows of that run
// would be returned too.
std::vector<Json> detect_flakes(const Json& rows, std::string_view run_id) {
  std::vector<Json> out;
  if (!rows.is_array()) return out;
  for (const auto& row : rows) {
    if (!row.is_object()) continue;
    auto l = row.find("link");
    if (l == row.end() || !l->is_string()) continue;
    auto id = extract::run_id(l->get<std::string>());
    if (id && *id == run_id) out.push_back(row);
  }
  return out;
}

std::vector<std::string> edit_body_nodes(const std::vector<Finding>& findings) {
  std::vector<std::string> out;
  for (const auto& f : findings)
    if (const auto* e = std::get_if<EditBody>(&f.remedy)) out.insert(out.end(), e->nodes.begin(), e->nodes.end());
  return out;
}

std::vector<std::string> body_without_trailer_lines(std::string_view body) {
  std::vector<std::string> kept;
  for (const auto& line : lines_of(body)) {
    std::string_view l = line;
    // The "\r" is removed just for the test; a line that is kept goes out as lines_of gave it.
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (auto rest = org_board::pr_closure::closure_line_rest(l)) {
      auto tokens = org_board::pr_closure::parse_line_tokens(*rest);
      // Prose that begins like a closure line, such as "Fixes the login bug", yields no node
      // tokens and so stays in the body.
      if (tokens && !tokens->empty()) continue;
    }
    kept.push_back(line);
  }
  return kept;
}

std::vector<Finding> actionable(const std::vector<Finding>& findings) {
  std::vector<Finding> out;
  for (const auto& f : findings)
    if (!std::holds_alternative<Inherited>(f.remedy)) out.push_back(f);
  return out;
}

std::string conflict_files(std::string_view err) {
  constexpr std::string_view kMark = "files: ";
  auto at = err.find(kMark);
  if (at == std::string_view::npos) return {};
  auto rest = err.substr(at + kMark.size());
  // npos is the largest value of its type, so min picks whichever end mark exists, and with
  // neither the rest of the text is taken.
  auto end = std::min(rest.find(')'), rest.find(kMark));
  return std::string(text::trim(rest.substr(0, end), text::Blanks::Unicode));
}

std::string first_line(std::string_view text) {
  auto l = text.substr(0, text.find('\n'));
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  return std::string(text::trim(l, text::Blanks::Unicode));
}

std::pair<std::string, std::string> behind_numbers(std::string_view out) {
  auto word_after = [&](std::string_view mark) {
    auto at = out.find(mark);
    if (at == std::string_view::npos) return std::string("?");
    auto rest = out.substr(at + mark.size());
    // The word ends at the next copy of the same mark, so "behind-before=behind-before=5" leaves
    // nothing and gives "?".
    rest = rest.substr(0, rest.find(mark));
    auto words = text::unicode_words(rest);
    return words.empty() ? std::string("?") : std::string(words.front());
  };
  return {word_after("behind-before="), word_after("behind-after=")};
}

std::vector<std::uint64_t> pr_numbers(const std::vector<std::string>& prs) {
  std::vector<std::uint64_t> out;
  for (const auto& p : prs)
    if (auto n = text::parse_decimal<std::uint64_t>(p)) out.push_back(*n);
  return out;
}

}  // namespace jiv::heal
