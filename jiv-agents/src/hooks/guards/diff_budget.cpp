/*
 * Reports, after a git commit, how many lines the branch has added since it left main, measured
 * against a budget. run filters the payload first, takes the budget from the plan's front matter
 * or else the configured default, and then asks git for a base, the merge base with it and the
 * line counts from there. The git calls share one deadline. A missing budget, base or count ends
 * the run silently with status 0; otherwise the message is printed as JSON context for the agent.
 */
#include "hooks/guards/diff_budget.h"

#include <cstdio>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "config/agents_config/agents_settings.h"
#include "home/paths/paths.h"
#include "home/state_layout/state_path.h"
#include "hooks/core/payload.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

namespace jiv::diff_budget {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

// The hook holds the agent's turn, so git gets a short leash: each call at most
// kEach, all of them together at most kWhole.
constexpr auto kEach = std::chrono::seconds(3);
constexpr auto kWhole = std::chrono::seconds(6);
// Manifests and plans are small texts.
constexpr std::size_t kTextCap = 4 << 20;

// The characters that make `commit` part of a longer word: the hyphen rules out `git commit-tree`,
// and bytes from 0x80 up belong to non-ASCII characters.
bool word_char(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c >= 0x80; }

// The views point into the caller's text. A closing newline adds no empty line, and a carriage
// return is dropped only where a newline followed it.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r' && nl != std::string_view::npos) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::optional<std::string> read_text(const fs::path& p) {
  auto r = safe_read::read_regular(p, kTextCap);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// git prints `-` for both counts of a binary file; that does not parse as a number and counts as
// 0.
uint64_t count_of(std::string_view s) { return text::parse_decimal<uint64_t>(s).value_or(0); }

void trace(std::string_view what) {
  if (env::is_set("JIV_GUARD_TRACE")) std::fprintf(stderr, "diff-budget: %.*s\n", int(what.size()), what.data());
}

}  // namespace

bool runs_git_commit(std::string_view command) {
  constexpr std::string_view kNeedle = "git commit";
  // Goes on past a hit inside a longer word: in `git commit-tree x; git commit -m y` the first hit
  // is passed over and the second returns true.
  for (size_t at = command.find(kNeedle); at != std::string_view::npos; at = command.find(kNeedle, at + 1)) {
    size_t end = at + kNeedle.size();
    if (end == command.size() || !word_char(static_cast<unsigned char>(command[end]))) return true;
  }
  return false;
}

// Folds a failed start, a timeout, a failed exit and empty output into an empty string, which
// callers can only read as no answer. The text is made valid UTF-8 here because the JSON dump in
// run throws on invalid bytes.
std::string git_out(const fs::path& dir, const std::vector<std::string>& args, Clock::time_point deadline) {
  bounded_cmd::Command cmd("git", args);
  cmd.cwd = dir;
  auto until = std::min(deadline, Clock::now() + kEach);
  auto r = bounded_cmd::output_until(std::move(cmd), until);
  if (!r) return {};
  if (r->timed_out) {
    trace("git " + (args.empty() ? std::string() : args[0]) + " timed out");
    return {};
  }
  if (!r->success()) return {};
  return std::string(text::trim(text::utf8_lossy(r->out)));
}

// Follows the target-state manifest to the plan it names and reads diff_budget there. No value
// sends run to the configured default, while a written 0 is a value and silences the hook.
std::optional<uint32_t> plan_budget(const fs::path& dir) {
  auto manifest_path = state_path::resolve("target-state", dir);
  if (!manifest_path) return std::nullopt;
  auto manifest = read_text(*manifest_path);
  if (!manifest) return std::nullopt;
  std::optional<std::string> plan;
  for (auto line : lines_of(*manifest)) {
    if (line.rfind("plan_path:", 0) != 0) continue;
    std::string_view v = text::trim(line.substr(10));
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    plan = std::string(text::trim(v));
    break;
  }
  if (!plan || plan->empty()) return std::nullopt;
  fs::path plan_path(*plan);
  if (plan_path.is_relative()) {
    fs::path root = paths::worktree_repo_root(dir);
    std::error_code ec;
    if (fs::is_directory(root, ec)) plan_path = root / plan_path;
  }
  auto body = read_text(plan_path);
  if (!body) return std::nullopt;
  bool inside = false;
  for (auto line : lines_of(*body)) {
    if (text::trim(line) == "---") {
      // The second `---` closes the front matter, so a diff_budget line in the plan's body is not
      // taken.
      if (inside) return std::nullopt;
      inside = true;
      continue;
    }
    if (!inside || line.rfind("diff_budget:", 0) != 0) continue;
    return text::parse_decimal<uint32_t>(text::trim(line.substr(12)));
  }
  return std::nullopt;
}

std::string build_message(uint64_t added, uint64_t removed, uint32_t budget, std::string_view branch) {
  // Whole percent, rounded down: of a budget of 200, 139 added lines give 69 and no advice, 140
  // give 70 and the first warning, 200 give 100 and the stronger one. Removed lines do not count.
  const uint64_t usage = budget == 0 ? 0 : added * 100 / budget;
  std::string s = "diff budget: +" + std::to_string(added) + "/-" + std::to_string(removed) + " of +" +
                  std::to_string(budget) + " added lines (" + std::to_string(usage) + "%) since the merge base on " +
                  std::string(branch) + ".";
  if (usage >= 100)
    s += " Budget blown: refactor growth away in THIS PR before the next task; the review round reads this budget "
         "and a blown one invites a blocking finding.";
  else if (usage >= 70)
    s += " Minimum code that solves the problem, no speculative features: at 70 percent of the diff budget, ask for "
         "a smaller design before the next task.";
  return s;
}

int run() {
  // Taken before standard input is read, so waiting for the payload uses up git's time too.
  const auto deadline = Clock::now() + kWhole;
  Json p = hook::parse_payload(hook::read_stdin_payload().text);
  if (!p.is_object()) return 0;
  auto input = p.find("tool_input");
  if (input == p.end() || !input->is_object()) return 0;
  auto command = input->find("command");
  if (command == input->end() || !command->is_string() || !runs_git_commit(command->get_ref<const std::string&>()))
    return 0;
  if (auto resp = p.find("tool_response"); resp != p.end() && resp->is_object()) {
    auto code = resp->find("exit_code");
    // Either spelling of the key is taken. A payload without a code counts as a commit that
    // worked.
    if (code == resp->end()) code = resp->find("exitCode");
    if (code != resp->end() && code->is_number_integer()) {
      // An unsigned value above the signed range is not a code a shell gives.
      bool fits = !code->is_number_unsigned() || code->get<uint64_t>() <= uint64_t(INT64_MAX);
      if (fits && code->get<int64_t>() != 0) return 0;
    }
  }
  fs::path dir;
  if (auto cwd = p.find("cwd"); cwd != p.end() && cwd->is_string()) {
    dir = cwd->get<std::string>();
  } else {
    std::error_code ec;
    dir = fs::current_path(ec);
    if (ec) return 0;
  }
  uint32_t budget = 0;
  if (auto planned = plan_budget(dir))
    budget = *planned;
  else
    budget = agents_config::default_diff_budget(dir);
  if (budget == 0) return 0;

  std::string base;
  if (!git_out(dir, {"rev-parse", "--verify", "--quiet", "origin/main"}, deadline).empty())
    base = "origin/main";
  else if (!git_out(dir, {"rev-parse", "--verify", "--quiet", "main"}, deadline).empty())
    base = "main";
  else
    return 0;
  // Counting from the merge base keeps out what main gained after the branch left it.
  std::string merge_base = git_out(dir, {"merge-base", base, "HEAD"}, deadline);
  if (merge_base.empty()) return 0;
  uint64_t added = 0, removed = 0;
  // The views of the loop point into this text, so it must outlive the loop.
  const std::string numstat = git_out(dir, {"diff", "--numstat", merge_base + "..HEAD"}, deadline);
  for (auto line : lines_of(numstat)) {
    auto tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    std::string_view rest = line.substr(tab + 1);
    // The fields are parted by tabs: a line with 12, 3 and a path adds 12 to added and 3 to
    // removed.
    added += count_of(line.substr(0, tab));
    removed += count_of(rest.substr(0, rest.find('\t')));
  }
  if (added + removed == 0) return 0;
  std::string branch = git_out(dir, {"rev-parse", "--abbrev-ref", "HEAD"}, deadline);
  Json out = {{"hookSpecificOutput",
               {{"hookEventName", "PostToolUse"}, {"additionalContext", build_message(added, removed, budget, branch)}}}};
  std::string line = out.dump() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  return 0;
}

}  // namespace jiv::diff_budget
