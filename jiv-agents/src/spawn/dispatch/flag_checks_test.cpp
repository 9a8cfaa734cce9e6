/*
 * Pins the exact refusal texts of the spawn flag checks, and the order in which they win, with one
 * table of parameters, provider and substrate. Each row goes through the parser and the checks
 * together, so it also covers how raw JSON values are read.
 */
#include "spawn/dispatch/flag_checks.h"

#include <gtest/gtest.h>

namespace jiv::spawn_flags {
namespace {

using json_text::Json;

// A passing check has no text, so it becomes "<pass>"; a row can then expect success and refusal
// through the same string comparison.
std::string check(const Json& params, const std::string& provider, const std::string& substrate) {
  return check_spawn_flags(read_flag_inputs(params, provider, substrate)).value_or("<pass>");
}

// Texts are compared whole, newline included, so rewording a message in the checks means changing
// its row here too.
TEST(SpawnFlags, RefusalsInOrder) {
  struct Case {
    Json params;
    const char* provider;
    const char* substrate;
    std::string want;
  };
  // The common tail of the duplicate refusals. The flag name in front is the passthrough spelling,
  // so a tools value beside "--allowedTools" is refused under "--allowedTools".
  const std::string both =
      " on both sides: jiv emitted it from its own flag and the passthrough carries it too. Two "
      "sources for one value is the defect, not the collision. Drop one.\n";
  // Several rows break two rules to fix the order. The unknown provider also has the mode and yolo
  // clash and must get the provider text; grok with an agent and tools must hear about the agent.
  // Others guard the parsing: yolo as the string "true" does not clash with a mode, an empty
  // add_dir is no second source beside "--add-dir=/x", and an empty argv array is no command line.
  // The row with "model=x", 3 and "--other" passes because the first has no dash, the second is
  // not a string and the third has no owner.
  const Case cases[] = {
      {{{"permission_mode", "plan"}, {"yolo", false}}, "claude", "bg", "<pass>"},
      {{{"permission_mode", "plan"}, {"yolo", true}},
       "nobody-else",
       "bg",
       "unknown provider 'nobody-else'; supported: claude, codex, gemini, agy, opencode, pi, cursor-agent, grok, "
       "zcode, jivane\n"},
      {{{"permission_mode", "plan"}, {"yolo", true}},
       "claude",
       "bg",
       "--permission-mode and --yolo are mutually exclusive; pass one\n"},
      {{{"permission_mode", "plan"}, {"yolo", "true"}}, "claude", "headless", "<pass>"},
      {{{"permission_mode", "yolo"}},
       "gemini",
       "bg",
       "--permission-mode is not supported for harness 'gemini' on --substrate thread/headless (its one-shot lane "
       "hardcodes its own bypass form); use --substrate pane\n"},
      {{{"permission_mode", "yolo"}},
       "codex",
       "headless",
       "--permission-mode is not supported for harness 'codex' on --substrate thread/headless (its one-shot lane "
       "hardcodes its own bypass form); drop --permission-mode and pass -Y/--yolo\n"},
      {{{"permission_mode", "nope"}},
       "jivane",
       "headless",
       "--permission-mode is not supported for harness 'jivane' on --substrate thread/headless (its one-shot lane "
       "hardcodes its own bypass form); pass a mode its capability row lists in permission_modes\n"},
      {{{"permission_mode", "workspace-write:on-request"}}, "codex", "bg", "<pass>"},
      {{{"permission_mode", "plan"}}, "grok", "headless", "<pass>"},
      {{{"effort", ""}}, "zcode", "headless", "--effort must be non-empty\n"},
      {{{"effort", "high"}}, "gemini", "headless", "harness 'gemini' has no reasoning-effort surface; omit --effort\n"},
      {{{"effort", "high"}}, "codex", "headless", "<pass>"},
      {{{"model", "x"}, {"harness_args", {"--model=x"}}}, "claude", "headless", "refusing --model" + both},
      {{{"harness_args", {"--model=x"}}}, "claude", "headless", "<pass>"},
      {{{"model", "x"}, {"harness_args", {"-model"}}}, "claude", "headless", "refusing --model" + both},
      {{{"model", "x"}, {"harness_args", {"model=x", 3, "--other"}}}, "claude", "headless", "<pass>"},
      {{{"tools", "Read"}, {"harness_args", {"--allowedTools", "Bash"}}},
       "claude",
       "headless",
       "refusing --allowedTools" + both},
      {{{"add_dir", ""}, {"harness_args", {"--add-dir=/x"}}}, "claude", "headless", "<pass>"},
      {{{"model", "m"}},
       "zcode",
       "headless",
       "--model is not supported for harness 'zcode'; drop it or use a harness that maps it\n"},
      {{{"add_dir", "/x"}}, "agy", "headless", "<pass>"},
      {{{"add_dir", "/x"}},
       "gemini",
       "headless",
       "--add-dir is not supported for harness 'gemini'; drop it or use a harness that maps it\n"},
      {{{"agent", "jiv:reviewer"}},
       "codex",
       "headless",
       "--agent is not supported for harness 'codex': codex has no main-thread agent flag. Its native form is the "
       "agent role .codex/agents/reviewer.toml: seed the session to call spawn_agent with agent_type reviewer, or "
       "pass -H claude.\n"},
      {{{"agent", "a"}, {"tools", "t"}},
       "grok",
       "headless",
       "--agent is not supported for harness 'grok'; drop it or use a harness that maps it\n"},
      {{{"deny_tools", "Bash"}},
       "opencode",
       "bg",
       "--deny-tools is not supported for harness 'opencode'; drop it or use a harness that maps it\n"},
      {{{"agent", "a"}, {"tools", "t"}, {"deny_tools", "d"}, {"add_dir", "/x"}}, "claude", "bg", "<pass>"},
      {{{"argv", {"say hello"}}},
       "claude",
       "headless",
       "--argv gives the command line a pane runs; a headless spawn runs none: give its prompt after the name or with "
       "--message\n"},
      {{{"argv", {"x"}}},
       "codex",
       "bg",
       "--argv gives the command line a pane runs; a thread spawn runs none: give its prompt after the name or with "
       "--message\n"},
      {{{"argv", {"claude", "--resume", "s"}}}, "claude", "pane", "<pass>"},
      {{{"argv", Json::array()}}, "claude", "headless", "<pass>"},
  };
  // EXPECT lets the remaining rows run after a mismatch; the dumped parameters and the provider
  // tell which row failed.
  for (const auto& c : cases)
    EXPECT_EQ(check(c.params, c.provider, c.substrate), c.want) << c.params.dump() << " " << c.provider;
}

}  // namespace
}  // namespace jiv::spawn_flags
