/*
 * Decides whether a shell command would mislead its reader, by lexing the text, cutting the tokens
 * into segments where a command ends, and judging the segments in order until one earns a refusal.
 * Two facts travel between segments: the last pipeline, because `$?` is read in a later segment
 * than the one that set it, and whether pipefail is on. The hook entry point wraps this with the
 * preset check, the journal entry and the answer on standard output. Text that cannot be lexed is
 * let through.
 */
#include "hooks/guards/pipe_guard.h"

#include <nlohmann/json.hpp>

#include "config/agents_config/agents_guard_settings.h"
#include "hooks/core/outputs.h"
#include "hooks/core/payload.h"
#include "hooks/guards/stages.h"

namespace jiv::pipe_guard {

using Json = nlohmann::ordered_json;
using lead_guard::Tokens;
using test_run_guard::base_name;
using test_run_guard::head_of;
using test_run_guard::StageHead;
using test_run_guard::stages;

namespace {

// The tests tell refusals apart by phrases in these templates, such as "reads `$?`", so rewording
// one can make its refusal look like a pass there.
const char* const kStatus1 =
    "[jiv pipe guard] `{cmd}` reads `$?` right after a pipeline. With no pipefail, `$?` is the LAST stage's exit, so "
    "`x | tail -3; echo rc=$?` prints rc=0 when x failed or timeout killed it. On 2026-09-16 that read produced rc=0 "
    "from a killed update and a bug that did not exist.";
// Appended after a blank line without going through fill, so a `{cmd}` placed here would be
// printed literally.
const char* const kStatus2 =
    "To read x's own exit, redirect instead: `x > out.txt 2>&1; echo EXIT=$?; tail -3 out.txt`. Or put `set -o "
    "pipefail;` first (pair it with tail, not head). `${PIPESTATUS[0]}` is bash-only and reads empty in zsh.";
const char* const kBacklog =
    "[jiv pipe guard] `{cmd}` runs bare `backlog`, which resolves to the third-party Backlog.md CLI at "
    "~/.bun/bin/backlog, not jiv. On 2026-09-26 that CLI's guidelines block rewrote AGENTS.md and CLAUDE.md in "
    "canonical (627 lines telling agents to run `backlog task create`), and every session in canonical loaded it. "
    "Prefix the verb: `jiv backlog find|get|idea|update` is the node graph.";
const char* const kTruncate =
    "[jiv pipe guard] `{cmd}` truncates a count-or-existence read. A truncated listing answers a different question "
    "than the one you asked, and the answer looks identical: on 2026-09-03 `pgrep -fl jiv-agents | head -4` produced "
    "the false claim 'no daemon running' while the daemon was live. For a COUNT use `| wc -l`. For an EXISTENCE claim "
    "read the full listing, or narrow the producer's own filter until it is short. Never truncate a zero you intend "
    "to trust (scripts/lib/assert-absent.sh: 'assert a positive marker, never an absence').";
const char* const kTimeout1 =
    "[jiv pipe guard] `{cmd}` puts `timeout` in the first stage of a pipeline. When timeout kills the command (exit "
    "124), the pipeline reports the last stage's exit, 0, and the killed command printed nothing, so the call reads "
    "as a quiet success. On 2026-09-16 three `timeout 120 jiv backlog update ... | tail -3` calls were killed at 120s "
    "and read as clean.";
const char* const kTimeout2 =
    "The Bash tool already bounds every call and reports its own timeout as an error, so drop `timeout` unless it "
    "guards other work. Otherwise put `set -o pipefail;` first so a kill reports 124 (pair it with tail: head can end "
    "the command with SIGPIPE 141), or redirect: `timeout 120 x > out.txt 2>&1; echo EXIT=$?; tail -3 out.txt`.";

// Replaces the first `{cmd}` alone, so a command that itself contains `{cmd}` is not expanded
// again.
std::string fill(std::string_view tmpl, const std::string& cmd) {
  std::string out(tmpl);
  auto at = out.find("{cmd}");
  if (at != std::string::npos) out.replace(at, 5, cmd);
  return out;
}

// Puts one space between tokens, so messages show the lexed command and not its original spacing:
// `tail -3; echo` comes out as `tail -3 ; echo`.
std::string join(const Tokens& t) {
  std::string s;
  for (size_t i = 0; i < t.size(); ++i) s += (i ? " " : "") + t[i];
  return s;
}

// Searches inside tokens, because the status is often glued to other text, as in `rc=$?`.
bool reads_status(const Tokens& seg) {
  for (const auto& t : seg)
    if (t.find("$?") != std::string::npos || t.find("${?}") != std::string::npos) return true;
  return false;
}

// True for segments made of closing words alone. These do not replace the pipeline's status, so `x
// | tail -3; fi; echo $?` must still be refused.
bool closer_only(const Tokens& seg) {
  for (const auto& t : seg)
    if (t != "}" && t != "fi" && t != "done" && t != "esac") return false;
  return true;
}

// Recognises commands whose output is a listing that someone may count or search for absence. A
// help flag anywhere in the arguments rules that out before the name is looked at.
bool is_producer(const StageHead& h) {
  const auto& a = h.args;
  for (const auto& x : a)
    if (x == "-h" || x == "--help") return false;
  const std::string& n = h.name;
  if (n == "ls" || n == "find" || n == "pgrep") return true;
  if (n == "ps") {
    for (const auto& x : a) {
      // Must come before front(), which is undefined on an empty string.
      if (x.empty()) return false;
      if (x.front() == '-') continue;
      // The first word without a dash decides, so `ps aux` is a listing, while `ps -ef` runs out
      // of words and is not.
      return x == "ax" || x == "ef" || x == "aux";
    }
    return false;
  }
  if (n == "rg") {
    for (const auto& x : a)
      if (x == "-l" || x == "--files" || x == "--files-with-matches") return true;
    return false;
  }
  if (n == "grep") {
    // Accepts `l` anywhere in a short option cluster, so `-rl` matches; long options are left out.
    for (const auto& x : a)
      if (x.size() >= 2 && x[0] == '-' && x[1] != '-' && x.find('l', 1) != std::string::npos) return true;
    return false;
  }
  // The two words must be the first two arguments, so an option ahead of them prevents a match.
  auto pair = [&](std::string_view first, std::initializer_list<std::string_view> seconds) {
    if (a.size() < 2 || a[0] != first) return false;
    for (auto s : seconds)
      if (a[1] == s) return true;
    return false;
  };
  if (n == "gh") return pair("pr", {"list"}) || pair("run", {"list"});
  if (n == "git") return pair("worktree", {"list"});
  if (n == "jiv") return pair("agents", {"ls", "list"}) || pair("backlog", {"find", "list"});
  return false;
}

// True for head or tail cutting by lines. Byte counts and follow mode are exempt, since they are
// not used to shorten a listing by rows.
bool truncates(const Tokens& last) {
  if (last.empty() || (base_name(last[0]) != "head" && base_name(last[0]) != "tail")) return false;
  for (size_t i = 1; i < last.size(); ++i) {
    const std::string& t = last[i];
    if (t == "--bytes" || t == "--follow" || t.rfind("--bytes=", 0) == 0 || t.rfind("--follow=", 0) == 0) return false;
    if (t.size() >= 1 && t[0] == '-' && (t.size() < 2 || t[1] != '-')) {
      for (size_t k = 1; k < t.size(); ++k) {
        // Setting bit 0x20 lowers ASCII letters, so `-F` (0x46) is tested as `f` (0x66); digits
        // already have that bit and stay as they are.
        char c = static_cast<char>(t[k] | 0x20);
        if (c == 'c' || c == 'f') return false;
      }
    }
  }
  return true;
}

bool timeout_wrapper(const std::optional<StageHead>& h) {
  if (!h) return false;
  for (const auto& w : h->wrappers)
    if (w == "timeout" || w == "gtimeout") return true;
  return false;
}

void remember(const Tokens& seg, Tokens& remembered) {
  // An assignment such as `out=$(x | tail -1)` arrives as one token, so stages() finds no pipeline
  // in it. It is recognised by its text because its `$?` also comes from the inner pipeline.
  bool captures = !seg.empty() && seg[0].find('=') != std::string::npos && seg[0].find("$(") != std::string::npos &&
                  seg[0].find('|') != std::string::npos;
  if (stages(seg).size() >= 2 || captures)
    remembered = seg;
  else
    remembered.clear();
}

std::string status_message(const Tokens& remembered, const Tokens& seg) {
  return fill(kStatus1, join(remembered) + " ; " + join(seg)) + "\n\n" + kStatus2;
}

// Drops underscores and case, so that `PIPE_FAIL`, as zsh permits, equals `pipefail`.
bool turns_on_pipefail(const std::string& t) {
  std::string low;
  for (char c : t)
    if (c != '_') low += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return low == "pipefail";
}

}  // namespace

std::optional<std::string> judge_segment(const Tokens& seg, Tokens& remembered, bool pipefail) {
  if (seg.empty()) return std::nullopt;
  size_t k = 0;
  // Skips leading shell keywords so that `if backlog list` is seen to run backlog. The stage loop
  // then covers later positions such as `cat a | backlog`.
  while (k < seg.size() &&
         (seg[k] == "while" || seg[k] == "until" || seg[k] == "then" || seg[k] == "if" || seg[k] == "do"))
    ++k;
  for (const auto& st : stages(Tokens(seg.begin() + static_cast<std::ptrdiff_t>(k), seg.end())))
    if (auto h = head_of(st, false); h && h->name == "backlog") return fill(kBacklog, join(seg));
  auto all = stages(seg);
  if (all.size() <= 1) {
    // Closers leave before remember() runs, which would otherwise forget the pipeline they follow.
    if (closer_only(seg)) return std::nullopt;
    // The status check precedes remember() for the same reason: an `echo $?` segment would clear
    // the evidence against itself.
    if (!pipefail && reads_status(seg) && !remembered.empty()) return status_message(remembered, seg);
    remember(seg, remembered);
    return std::nullopt;
  }
  // Two readings of the first stage are taken, and a match in either is enough.
  auto strict = head_of(all.front(), false);
  auto lenient = head_of(all.front(), true);
  bool timeout_first = timeout_wrapper(strict) || timeout_wrapper(lenient);
  // Judged before the pipefail exit, because pipefail repairs the status but brings back no cut
  // lines.
  if (((strict && is_producer(*strict)) || (lenient && is_producer(*lenient))) && truncates(all.back()))
    return fill(kTruncate, join(seg));
  if (pipefail) {
    remembered = seg;
    return std::nullopt;
  }
  if (timeout_first) return fill(kTimeout1, join(seg)) + "\n\n" + kTimeout2;
  // A pipeline can itself read the status of an earlier one, so this must run before remembered is
  // overwritten.
  if (reads_status(seg) && !remembered.empty()) return status_message(remembered, seg);
  remembered = seg;
  return std::nullopt;
}

std::optional<std::string> decide(std::string_view command) {
  auto toks = lead_guard::lex_at_depth(command, 0);
  if (!toks) return std::nullopt;
  Tokens seg, remembered;
  bool pipefail = false, set_mark = false;
  int depth = 0;
  for (const auto& t : *toks) {
    if (lead_guard::ends_command(t)) {
      if (auto r = judge_segment(seg, remembered, pipefail)) return r;
      seg.clear();
      // The mark lasts for one command, so the word pipefail in a later `echo` changes nothing.
      set_mark = false;
      continue;
    }
    if (t == "(") ++depth;
    if (t == ")" && depth > 0) --depth;
    auto b = base_name(t);
    if (b == "set" || b == "setopt") set_mark = true;
    // An option set within parentheses ends with that subshell, so `(set -o pipefail; x | tail
    // -3); echo $?` is still refused.
    if (depth == 0 && set_mark && turns_on_pipefail(t)) pipefail = true;
    seg.push_back(t);
  }
  // The last segment has no closing token to trigger its judgement in the loop; an empty one
  // yields no refusal.
  return judge_segment(seg, remembered, pipefail);
}

std::optional<std::string> judge(const Json& payload) {
  auto cmd = test_run_guard::bash_command(payload);
  return cmd ? decide(*cmd) : std::nullopt;
}

int run() {
  auto in = hook::read_stdin_payload();
  Json payload = hook::tool_payload(in);
  auto dir = hook::payload_cwd(payload);
  // Leaves before judging, so a preset of off also writes no journal entry.
  if (agents_config::guard_preset(dir) == agents_config::GuardPreset::off) return hook::emit_allow();
  auto refusal = judge(payload);
  hook::emit_guard_decision(dir, "pipe-guard", "Bash", refusal.has_value());
  if (!in.fault.empty()) hook::say_unreadable("pipe-guard", in.fault, refusal ? "refusing" : "allowing");
  if (refusal) return hook::emit_block(*refusal);
  // Reached only when nothing was refused, so the reader learns that a pass came from text that
  // could not be lexed.
  if (auto cmd = test_run_guard::bash_command(payload)) lead_guard::say_if_unreadable("pipe-guard", *cmd);
  return hook::emit_allow();
}

}  // namespace jiv::pipe_guard
