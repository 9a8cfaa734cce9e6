// One judge question: the prompt, the headless judge run and the reading of its
// verdict. A "fail" on a source dimension stands only when the judge quotes the
// source; the judge runs with no tools, settings or MCP servers, since plan and
// source texts written by others reach its prompt.

#include <sys/wait.h>

#include <array>
#include <chrono>
#include <regex>
#include <set>

#include <fmt/format.h>

#include "base/text/text.h"
#include "evidence/scrape/scrape.h"
#include "home/paths/paths.h"
#include "os/bounded_spawn/bounded_spawn.h"
#include "review/judge/fields.h"
#include "review/judge/judge.h"

namespace jiv::blueprint_judge {
namespace fs = std::filesystem;
using detail::cut;
using detail::str_field;

namespace {

// A name must be listed here before judge_plan accepts it. dimensions_for draws on the same names:
// six shared ones, six for ordinary plans and four for bugs.
constexpr std::array<std::string_view, 16> kDimensions = {
    "surface_fit",  "deletable",      "duplication", "epic_fit",          "mission_fit", "code_truth",
    "persona",      "uncovered_case", "customer_fit", "competitive_fit", "ship_quality", "partner_challenge",
    "reproduced",   "root_cause",     "sibling_callers", "regression_test"};
constexpr size_t kReasonCap = 500, kDetailCap = 200, kContextCap = 4000, kSymbols = 12, kFiles = 12, kInventoryRows = 10;
// The context runs have no deadline of their own; a stuck one leaves its piece out.
constexpr auto kContextRunLimit = std::chrono::seconds(30);
// A judge that writes without end is stopped before it fills the caller's memory.
constexpr size_t kJudgeOutputCap = 64u << 20;
constexpr const char* kDefaultInstruction =
    "Grade one question. Quote the plan lines you rely on, reason briefly, end with VERDICT: pass, fail or unknown.";

std::string trimmed(std::string_view s) { return std::string(text::trim(s, text::Blanks::Unicode)); }

// The lines of `s` with the offset each starts at, line ends cut.
std::vector<std::pair<size_t, std::string_view>> lines_of(std::string_view s) {
  // The views and offsets point into `s`, so it must outlive the result. "a\nb\n" gives (0, "a"),
  // (2, "b") and (4, ""): a trailing newline yields a last empty line, and empty input yields one
  // empty line. A '\r' stays on its line.
  std::vector<std::pair<size_t, std::string_view>> out;
  size_t at = 0;
  while (at <= s.size()) {
    size_t nl = s.find('\n', at);
    if (nl == std::string_view::npos) {
      out.emplace_back(at, s.substr(at));
      break;
    }
    out.emplace_back(at, s.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

// A short context run: its standard output when it exits 0 within the limit.
std::optional<std::string> run_context(const std::string& program, const std::vector<std::string>& args,
                                       const fs::path& cwd) {
  auto child = bounded_spawn::spawn_bounded(program, args, cwd);
  if (!child) return std::nullopt;
  child->set_output_cap(4u << 20);
  auto end = bounded_spawn::wait_until(*child, std::chrono::steady_clock::now() + kContextRunLimit);
  // Anything but a normal end, such as the time limit or the output cap, takes the whole process
  // group down, and partial output is dropped.
  if (end != bounded_spawn::WaitEnd::exited) {
    bounded_spawn::kill_process_group(*child);
    return std::nullopt;
  }
  auto status = child->try_wait();
  // A child ended by a signal has no exit status, so WIFEXITED is tested before the code is read.
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return std::nullopt;
  return text::utf8_lossy(child->out());
}

}  // namespace

std::span<const std::string_view> dimensions() { return kDimensions; }

// These dimensions are judged against a separate source text. judge_plan uses this answer twice:
// to demand a source before the run and to check the quote behind a "fail" after it.
bool is_source_dimension(std::string_view d) {
  return d == "epic_fit" || d == "code_truth" || d == "mission_fit" || d == "customer_fit" || d == "competitive_fit";
}

// "bug" gives ten dimensions, six shared and four of its own. Every other kind, even an empty or
// unknown one, gets the twelve for ordinary plans.
std::vector<std::string_view> dimensions_for(std::string_view kind) {
  std::vector<std::string_view> out = {"surface_fit", "deletable", "duplication", "epic_fit", "mission_fit", "code_truth"};
  if (kind == "bug")
    out.insert(out.end(), {"reproduced", "root_cause", "sibling_callers", "regression_test"});
  else
    out.insert(out.end(),
               {"persona", "uncovered_case", "customer_fit", "competitive_fit", "ship_quality", "partner_challenge"});
  return out;
}

// Rebuilds the text as words with single spaces, so a quote still matches when the judge wrapped
// or spaced it differently from the source.
std::string squash(std::string_view t) { return text::join(text::unicode_words(t), " "); }

// True as soon as one EVIDENCE line holds a long enough quote found in the source; lines that fail
// are passed over. The quote must fill the rest of its line and hold no inner double quote.
bool verify_evidence(std::string_view output, std::string_view source) {
  static const std::regex evidence("^\\s*EVIDENCE:\\s*\"([^\"]+)\"\\s*$", std::regex::icase);
  const std::string src = squash(source);
  for (const auto& [at, line] : lines_of(output)) {
    std::smatch m;
    const std::string l(line);
    if (!std::regex_match(l, m, evidence)) continue;
    const std::string quote = m[1].str();
    // The quote needs at least 12 code points, counted before squashing. "short quote" has 11, so
    // its first 11 code points are the whole string and it is refused; one more character passes.
    // This keeps a stray common word from counting as proof.
    const bool long_enough = text::first_code_points(quote, 11).size() < quote.size();
    if (long_enough && src.find(squash(quote)) != std::string::npos) return true;
  }
  return false;
}

// Only surface_fit, duplication and sibling_callers get context. A failed run or missing inventory
// just leaves its piece out, so an empty result means nothing to show and judge_plan then drops
// the section.
std::string gather_context(std::string_view dimension, std::string_view plan, const fs::path& cwd) {
  if (dimension == "surface_fit") {
    auto help = run_context(scrape::jiv_bin(), {"help", "--all"}, cwd);
    return help ? cut(*help, kContextCap) : std::string();
  }
  if (dimension != "duplication" && dimension != "sibling_callers") return {};
  static const std::regex symbol("`([\\w./-]{4,60})`");
  std::vector<std::string> symbols;
  std::set<std::string> seen;
  // The regex iterators point into this copy, so it has to live as long as the loop.
  const std::string p(plan);
  // The set drops repeats while the vector keeps first-seen order, so the limit of 12 counts
  // distinct symbols.
  for (std::sregex_iterator it(p.begin(), p.end(), symbol), end; it != end && symbols.size() < kSymbols; ++it)
    if (seen.insert((*it)[1].str()).second) symbols.push_back((*it)[1].str());
  std::vector<std::string> pieces;
  if (!symbols.empty()) {
    // -l lists file names only, and -F takes symbols literally, so the dot in `judge.h` matches
    // just a dot. Each symbol follows its own -e, so one that starts with a dash is not read as an
    // option.
    std::vector<std::string> args = {"-l", "-F"};
    for (const auto& s : symbols) args.insert(args.end(), {"-e", s});
    args.insert(args.end(), {"--glob", "!graphify-out/**", "."});
    // rg exits 1 when nothing matches, which run_context reports as no output, so no matches and a
    // failed search both add no piece.
    if (auto out = run_context("rg", args, cwd)) {
      std::vector<std::string> files;
      for (const auto& [at, line] : lines_of(*out)) {
        auto t = trimmed(line);
        if (!t.empty() && files.size() < kFiles) files.push_back(t);
      }
      if (!files.empty())
        pieces.push_back(fmt::format("symbols {} appear in: {}", text::join(symbols, ", "), text::join(files, ", ")));
    }
    if (auto inv = readable_under(paths::worktree_repo_root(cwd), "docs/architecture/dual-implementation-inventory.md",
                                  8u << 20)) {
      std::vector<std::string> rows;
      for (const auto& [at, line] : lines_of(*inv)) {
        if (rows.size() >= kInventoryRows) break;
        for (const auto& s : symbols)
          if (line.find(s) != std::string_view::npos) {
            rows.emplace_back(line);
            // Stops at the first symbol found, so a row naming two symbols is listed once.
            break;
          }
      }
      if (!rows.empty()) pieces.push_back("inventory rows:\n" + text::join(rows, "\n"));
    }
  }
  return cut(text::join(pieces, "\n"), kContextCap);
}

std::vector<std::string> spawn_words(const std::string& name, const std::string& prompt, const fs::path& cwd,
                                     uint64_t timeout_s, const std::string& model) {
  // The prompt stays one argument whatever newlines or quotes the plan holds. Options for the
  // spawn command go before the bare `--`; the flags that restrict the judge come after it.
  return {"agents",  "spawn",   "--name",      name,       prompt, "--harness", "claude",    "--substrate",
          "headless", "--model", model,         "--cwd",    cwd.string(), "--timeout", std::to_string(timeout_s), "--",
          "--setting-sources", "", "--strict-mcp-config", "--tools", "", "--disable-slash-commands", "--no-chrome",
          "--no-session-persistence"};
}

// A finished run returns its exit code and both streams. Passing the output cap is an Err and
// drops the text. Any other end counts as a timeout and returns rc 124 with what was written so
// far.
Result<JudgeSpawnOutput, std::string> default_spawn(const std::string& name, const std::string& prompt,
                                                    const fs::path& cwd, uint64_t timeout_s, const std::string& model) {
  auto child = bounded_spawn::spawn_bounded(scrape::jiv_bin(), spawn_words(name, prompt, cwd, timeout_s, model), cwd);
  if (!child) return Err(child.error().text);
  child->set_output_cap(kJudgeOutputCap);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  const auto end = bounded_spawn::wait_until(*child, deadline);
  if (end == bounded_spawn::WaitEnd::exited) {
    const auto status = child->try_wait();
    JudgeSpawnOutput out;
    // A judge killed by a signal has no exit code and is reported as 1, so it can't pass for
    // success.
    out.rc = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : 1;
    out.stdout_text = text::utf8_lossy(child->out());
    out.stderr_text = text::utf8_lossy(child->err());
    return out;
  }
  bounded_spawn::kill_process_group(*child);
  if (end == bounded_spawn::WaitEnd::over_cap) return Err(std::string("judge output passed its cap"));
  JudgeSpawnOutput out;
  out.rc = 124;
  out.stdout_text = text::utf8_lossy(child->out());
  out.stderr_text = text::utf8_lossy(child->err());
  // Gives judge_plan a readable cause when the timed-out run left stderr blank; otherwise it would
  // fall back to partial stdout.
  if (trimmed(out.stderr_text).empty())
    out.stderr_text = fmt::format("reader timed out after {}s: model lane slow or provider wait", timeout_s);
  return out;
}

// Failures come back as an outcome without a verdict and with the cause in `reason`. The checks on
// dimension, lens and source all return before `spawn` is called, so a question that can't be
// judged costs no model run.
JudgeOutcome judge_plan(std::string_view plan, std::string_view node_text, std::string_view dimension,
                        const fs::path& cwd, const JudgeLenses& lenses, const std::optional<std::string>& source,
                        uint64_t timeout_s, const JudgeSpawn& spawn) {
  const std::string dim(dimension);
  if (std::find(kDimensions.begin(), kDimensions.end(), dimension) == kDimensions.end())
    return {std::nullopt, "unknown judge dimension " + Json(dim).dump()};
  auto lens = lenses.lenses.find(dim);
  if (lens == lenses.lenses.end() || lens->second.empty())
    return {std::nullopt, fmt::format("no lens file skills/blueprint/lenses/judge/{}.md", dim)};
  std::vector<std::string> pieces;
  pieces.push_back(lenses.preamble.empty() ? kDefaultInstruction : lenses.preamble);
  const std::string node = trimmed(node_text);
  pieces.push_back("## The node\n" + (node.empty() ? std::string("(none supplied)") : node));
  pieces.push_back("## The plan\n" + std::string(plan));
  if (auto context = gather_context(dimension, plan, cwd); !context.empty())
    pieces.push_back("## Context from code\n" + context);
  const bool sourced = is_source_dimension(dimension);
  if (sourced) {
    if (!source || trimmed(*source).empty()) return {std::nullopt, fmt::format("no {} source", dim)};
    pieces.push_back(fmt::format("## Source: {}\n{}", dim, *source));
  }
  pieces.push_back(fmt::format("## Your question: {}\n{}", dim, lens->second));
  const std::string prompt = text::join(pieces, "\n\n") + "\n";

  auto got = spawn("blueprint-judge-" + dim, prompt, cwd, timeout_s, "sonnet");
  if (!got) return {std::nullopt, cut("judge spawn fault: " + got.error(), kReasonCap)};
  if (got->rc != 0) {
    // stderr is preferred and stdout is the fallback. The detail is cut to its own smaller limit
    // first, then the whole message to the reason limit.
    std::string detail = trimmed(got->stderr_text);
    if (detail.empty()) detail = trimmed(got->stdout_text);
    return {std::nullopt, cut(fmt::format("judge spawn rc={}: {}", got->rc, cut(detail, kDetailCap)), kReasonCap)};
  }
  static const std::regex verdict_line("^VERDICT:\\s*(pass|fail|unknown)\\s*$", std::regex::icase);
  std::optional<std::pair<size_t, std::string>> last;
  // Later matches overwrite earlier ones, so the last VERDICT line decides: a "pass" followed by a
  // "fail" is a fail. The line must start with the word, in any case, with only blanks after the
  // verdict.
  for (const auto& [at, line] : lines_of(got->stdout_text)) {
    std::smatch m;
    const std::string l(line);
    if (std::regex_match(l, m, verdict_line)) {
      std::string word = m[1].str();
      // The match ignores case but the comparisons below expect lower case. The cast to unsigned
      // char is needed because tolower is undefined for negative values.
      for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      last.emplace(at, word);
    }
  }
  JudgeOutcome outcome;
  if (!last) {
    // Without a verdict line the output itself becomes the reason, so the reader can see what the
    // judge said instead.
    outcome.reason = cut(trimmed(got->stdout_text), kReasonCap);
    return outcome;
  }
  // The offset of the deciding line ends the reason. In "Too vague.\nVERDICT: fail" it is 11,
  // which leaves "Too vague." after trimming.
  outcome.reason = cut(trimmed(std::string_view(got->stdout_text).substr(0, last->first)), kReasonCap);
  // "unknown" leaves the verdict empty, the same as a missing verdict line, but keeps the
  // reasoning.
  if (last->second != "unknown") outcome.verdict = last->second;
  // Only a "fail" is checked; a "pass" on a source dimension stands without a quote. An unproven
  // fail becomes no verdict, not a pass, and the second cut is there because the prefix lengthens
  // a reason that may already be at its limit.
  if (outcome.verdict == "fail" && sourced && (!source || !verify_evidence(got->stdout_text, *source))) {
    outcome.verdict.reset();
    outcome.reason = cut("unverified evidence: " + outcome.reason, kReasonCap);
  }
  return outcome;
}

}  // namespace jiv::blueprint_judge
