#include "cli/entry/entry.h"

#include <gtest/gtest.h>

namespace jiv::entry {
namespace {

// A word is served when a table holds it with a built handler, whichever tier or
// table that is, or when it is a verb of the daemon conversation; a word waiting
// for its subsystem, or one no table knows, is not.
TEST(EntryServes, BuiltTableLinesAndClientVerbsAreServed) {
  for (const char* word :
       {"state-root", "mail-hold", "name-mint", "status", "provider-cap", "ping", "list", "stop", "spawn", "help",
        "--version", "lead-state", "term-shape", "active-backlog-receipt", "org-vacancies", "team-orphans", "attach",
        "revival-check", "terminals", "pane-rebind"})
    EXPECT_TRUE(serves(word)) << word;
  // The plan checks: one of the verb table, one of the first fast tier.
  for (const char* word : {"kill-check", "surface-check"}) EXPECT_TRUE(serves(word)) << word;
  // The delivery gates: the probe runner, the evidence gate and the evidence questions.
  for (const char* word : {"probe-run", "evidence-gate", "verify-evidence"}) EXPECT_TRUE(serves(word)) << word;
  // Work attribution's probe verb and door.
  for (const char* word : {"node-route", "worked-nodes"}) EXPECT_TRUE(serves(word)) << word;
  // The pull-request closure verbs.
  for (const char* word : {"pr-closure-parse", "pr-closure-render"}) EXPECT_TRUE(serves(word)) << word;
  // The intel verb is built; its modes whose subsystems are missing refuse in their own code.
  EXPECT_TRUE(serves("intel"));
  // The org board's board read and fold.
  for (const char* word : {"board", "org-fold", "team-fold"}) EXPECT_TRUE(serves(word)) << word;
  // The wave verb: a plan's wave check, fork and join.
  EXPECT_TRUE(serves("wave"));
  // The scratch sweep and its report.
  EXPECT_TRUE(serves("scratch"));
  // The eval attempt verb.
  EXPECT_TRUE(serves("evals-attempt"));
  // The mail record of the decision traces.
  EXPECT_TRUE(serves("mail-record"));
  // The scheduled regression eval's tick and run mode.
  EXPECT_TRUE(serves("evals-arm"));
  // The escalation scoreboard of the evals macro verb.
  EXPECT_TRUE(serves("evals-macro"));
  // The corrections verification verb of the late fast tier.
  EXPECT_TRUE(serves("corrections-verify"));
  // The activity feed, which the mux feed panel reaches through `jiv agents feed`.
  EXPECT_TRUE(serves("feed"));
  // The day boundary and its report.
  EXPECT_TRUE(serves("day"));
  for (const char* word : {"frob", "show", "", "li"})
    EXPECT_FALSE(serves(word)) << word;
}

}  // namespace
}  // namespace jiv::entry
