/*
 * Routes a hook command to its handler by the first word and returns the handler's exit code
 * unchanged. Small adapters give the hooks' differing `run` functions one signature, so that a
 * single table of verb and function pointer can hold them all. `dispatch` scans that table in
 * order; when nothing matches, it writes the unknown-verb line to standard error, leaves standard
 * output empty and returns 2.
 */
#include "hooks/entry/dispatch.h"

#include <cstdio>
#include <cstring>
#include <span>

#include "base/text/text.h"
#include "gates/effect/effect_gate.h"
#include "hooks/guards/bin_install_guard.h"
#include "hooks/guards/diff_budget.h"
#include "hooks/guards/pipe_guard.h"
#include "hooks/guards/refusal_streak.h"
#include "hooks/guards/send_message_guard.h"
#include "hooks/guards/subagent_worktree_guard.h"
#include "hooks/guards/test_run_guard.h"
#include "hooks/integrity/edit_integrity.h"
#include "hooks/lead_guard/lead_guard.h"
#include "hooks/pretooluse/pretooluse_bash.h"
#include "hooks/prompt/prompt.h"
#include "hooks/rules/event_rules.h"
#include "hooks/session_state/session_state.h"
#include "hooks/write_gate/write_gate.h"
#include "hooks/stop/stop.h"
#include "store/store_conn/store_conn.h"

namespace jiv::hook {

namespace {

using Words = std::span<const std::string>;
using Handler = int (*)(Words);

// Adapters with an unnamed parameter drop the words after the verb, so `hook stop ignored` runs
// just as `hook stop` does.
int stop_verb(Words) { return stop::run(); }
int prompt_verb(Words) { return prompt::run(); }
// The span is copied into a vector of its own here, while `session_state` and `write_gate` get the
// span itself, a view into the caller's words that holds only while those live.
int lead_guard_verb(Words w) { return lead_guard::run(std::vector<std::string>(w.begin(), w.end())); }
int edit_integrity_verb(Words w) { return edit_integrity::run(std::vector<std::string>(w.begin(), w.end())); }
int rules_verb(Words w) { return event_rules::run_hook(std::vector<std::string>(w.begin(), w.end())); }
int pipe_guard_verb(Words) { return pipe_guard::run(); }
int test_run_guard_verb(Words) { return test_run_guard::run(); }
int bin_install_guard_verb(Words) { return bin_install_guard::run(); }
int effect_guard_verb(Words) { return effect_gate::run_hook(); }
int pretooluse_bash_verb(Words) { return pretooluse_bash::run(); }
int posttooluse_bash_verb(Words) { return refusal_streak::run(); }
int session_state_verb(Words w) { return session_state::run(w); }
int write_gate_verb(Words w) { return write_gate::run(w); }
int diff_budget_verb(Words) { return diff_budget::run(); }
int send_message_guard_verb(Words) { return send_message_guard::run(); }
int subagent_worktree_guard_verb(Words) { return subagent_worktree_guard::run(); }

// A row ties the word on the command line to its adapter. A new verb needs an adapter, a row and
// its name in `unknown_verb_message`, whose list is written by hand and does not follow the table.
struct Entry {
  const char* verb;
  Handler handler;
};

// One line per hook verb; the harnesses' wiring names these words exactly.
const Entry kVerbs[] = {
    {"stop", stop_verb},
    {"rules", rules_verb},
    {"prompt", prompt_verb},
    {"lead-guard", lead_guard_verb},
    {"pipe-guard", pipe_guard_verb},
    {"write-gate", write_gate_verb},
    {"diff-budget", diff_budget_verb},
    {"effect-guard", effect_guard_verb},
    {"session-state", session_state_verb},
    {"edit-integrity", edit_integrity_verb},
    {"test-run-guard", test_run_guard_verb},
    {"pretooluse-bash", pretooluse_bash_verb},
    {"posttooluse-bash", posttooluse_bash_verb},
    {"bin-install-guard", bin_install_guard_verb},
    {"send-message-guard", send_message_guard_verb},
    {"subagent-worktree-guard", subagent_worktree_guard_verb},
};

}  // namespace

// The text carries no newline; `dispatch` adds it. A verb is quoted with escapes, so "stop " with
// a trailing blank shows as Some("stop ") and the blank can be seen.
std::string unknown_verb_message(const std::optional<std::string_view>& verb) {
  std::string shown = verb ? "Some(" + text::debug_quoted(*verb) + ")" : std::string("None");
  return "jiv-agents hook: unknown entry " + shown +
         "; expected bin-install-guard, diff-budget, edit-integrity, effect-guard, lead-guard, pipe-guard, "
         "posttooluse-bash, pretooluse-bash, prompt, rules, send-message-guard, session-state, "
         "subagent-worktree-guard, test-run-guard, write-gate or stop";
}

int dispatch(const std::vector<std::string>& words) {
  // A hook journals and reads its stores several times; each store is opened once.
  store_conn::KeepOpen keep;
  // `words[0]` may be read only once the list is known not to be empty.
  if (!words.empty()) {
    for (const auto& e : kVerbs) {
      // The match is exact and case-sensitive: "Stop" and "stop " both fall through. Comparing
      // lengths first skips most rows without reading the characters. A lone verb gives its
      // handler an empty span. `keep` is destroyed only after the handler has returned.
      if (words[0].size() == std::strlen(e.verb) && words[0] == e.verb) return e.handler(Words(words).subspan(1));
    }
  }
  // An empty list and an empty first word differ: the first is shown as None, the second as a
  // Some.
  std::string line = unknown_verb_message(words.empty() ? std::nullopt : std::optional<std::string_view>(words[0]));
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  return 2;
}

}  // namespace jiv::hook
