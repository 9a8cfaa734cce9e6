/*
 * Holds the text that run_intel writes for -h or --help. It is reached when none of the hand-over
 * words, such as --windows or --render, is among the arguments, since those are looked for first.
 */
#pragma once
// The help page of `jiv-agents intel`, printed byte for byte.

#include <string_view>

namespace jiv::intel {

// A raw string, so line breaks and spaces here are output: text starts right after the opening
// parenthesis to avoid a blank first line, and the break before the closing delimiter ends the
// last line, as the verb adds none. The page repeats values held in verb.cpp, which must change
// together with it: the period words with their days (14, 30, 60, 90, 0), the default of 30 days
// and exit code 3. Being inline, the constant can be included from several sources.
inline constexpr std::string_view kIntelHelp = R"HELP(jiv-agents intel [--days N] [--period 2w|1m|2m|3m|all] [--node <id>]
[--session <id>] [--json] [-H|--harness claude,codex,opencode|all]
[--project NAME]... [--all-projects] [--sample N|all]
[--categories <run> --fold <saved fold JSON> [--score-prior <prior fold JSON>]] [--render <report.md>]
[--readers <secs>] [--every-ms N] (CPU-seconds per process class over a window)
[--windows --session <id>|--team <scope>] [--since DATE] [--until DATE] [--write [dir]]

The provenance fold: per-session operator/relay/harness/keepalive counters,
tool_use, commits, the node and PR join, and the relay facets of every bus
row addressed to the session. The claude and codex stores keep a rollup
cache (<agents-home>/intel/rollups.json): a run reads only bytes appended
since its last pass, the first run pays one full backfill. Tokens, lines,
tool errors, languages,
interruptions, response time, hours, parallel sessions, a per-day series,
an events block counting dated journal rows in the window by type
(agent_spawn_refused, blocked, loop_check, operator_submit) with an
events_scope name, machine-global or project-scoped fold,
populations, and a stable --sample of idle substantive sessions ride the
same fold. --categories with --fold reads a saved fold JSON plus the
skill's run file and prints it with per-category metrics, the run
file's suggestions validated against the judged facets and the
graph's open nodes with their metric baselines stamped, and, with
--score-prior <prior fold JSON>, a scorecard block that reads the
prior report's suggestions and prints moved, unchanged, worse, or
unmeasured per metric (counts read lower is better); it reads no
transcript. Default window 30 days (--period 1m); the period words map to
--days 14, 30, 60, 90 and 0 (--days 0 means every transcript, and --days
beside --period is refused). --render <report.md> reads the report and the
fold JSON its frontmatter names in fold:, and writes <report stem>.html
beside it plus latest.html, scrubbed and self-contained. Default scope is this project including its
worktrees; --project NAME (repeatable, comma-separated) names other
projects, --all-projects reads the machine, -H/--harness narrows the
sources. Exit 3 when the window holds no sessions.
)HELP";

}  // namespace jiv::intel
