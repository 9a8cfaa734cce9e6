/*
 * Checks how the answer of a `pane-rebind` child becomes a note and how notes join the restore
 * rows. Small shell scripts play the child, so exit codes, output and stderr are set case by case
 * without a server. `rebind_note` makes the text; `fold_rebind_notes` then matches it to rows by
 * member name.
 */
#include "mux/server/workspace_restore.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/testkit/test_env.h"

namespace jiv::mux_server::restore_verb {
namespace {

namespace fs = std::filesystem;
using restore_route_gate::RestoreRow;

// A stand-in `pane-rebind` that notes its words and answers as told.
std::string program(const std::string& body) {
  // The script records its arguments first and then runs `body`, so the words are kept even when
  // the body exits with an error.
  const fs::path p = jiv::testing::tree() / "rebind";
  jiv::testing::write_file(p, "#!/bin/sh\nprintf '%s\\n' \"$*\" > \"" + (jiv::testing::tree() / "words").string() +
                                  "\"\n" + body + "\n");
  fs::permissions(p, fs::perms::owner_all);
  return p.string();
}

TEST(RestoreRebind, EachAnswerOfTheChildBecomesItsNote) {
  const RebindJob job{"w1", "codex", "s-1", "main", 7, 4242};
  struct Case {
    const char* what;
    std::string body;
    std::string note;
  };
  // The receipt's pane 9 wins over the job's pane 7, which is used when the receipt has no `mux`.
  // For a refusal, the blank line and the one with just an escape character are passed over.
  const Case cases[] = {
      {"a receipt", R"(echo '{"rebound":"w1","mux":{"pane_id":9}}')",
       "registry row w1 rebound to pane 9 (pid 4242) live"},
      {"a receipt without mux", R"(echo ' {"rebound":"w1"} ')", "registry row w1 rebound to pane 7 (pid 4242) live"},
      {"a refusal with its reason", "printf '\\n  \\033  \\nno such row\\nmore\\n' >&2; exit 3",
       "registry row rebind failed: no such row"},
      {"a silent refusal", "exit 1", "registry row rebind failed: registry row rebind refused"},
  };
  for (const auto& c : cases) EXPECT_EQ(rebind_note(program(c.body), job), c.note) << c.what;
  // Each run overwrites the file, so this shows the words of the last case.
  EXPECT_EQ(jiv::testing::read_file(jiv::testing::tree() / "words"),
            "pane-rebind --harness codex --session s-1 --mux-session main --pane 7 --pid 4242 --json\n");
  const std::string bad = rebind_note(program("echo 'not json'"), job);
  EXPECT_EQ(bad.rfind("registry row rebind failed: registry row rebind: unparseable receipt: ", 0), 0u) << bad;
  const std::string missing = rebind_note((jiv::testing::tree() / "no-such-program").string(), job);
  EXPECT_EQ(missing.rfind("registry row rebind failed: registry row rebind: spawning ", 0), 0u) << missing;
}

TEST(RestoreRebind, NotesFollowTheNoticeAndCodexRowsGetThePromptHint) {
  std::vector<RestoreRow> rows(3);
  rows[0].member = "w1";
  rows[0].harness = "codex";
  rows[0].notice = "resumed from its session";
  rows[1].member = "c1";
  rows[1].harness = "claude";
  rows[2].member = "other";
  // A row without a notice takes the note alone, with no leading separator; a row without a note
  // stays unset.
  fold_rebind_notes(rows, {{"w1", "rebound"}, {"c1", "rebound too"}});
  EXPECT_EQ(rows[0].notice,
            "resumed from its session; rebound; codex may show its resume prompt in the pane - answer it there");
  EXPECT_EQ(rows[1].notice, "rebound too");
  EXPECT_EQ(rows[2].notice, std::nullopt);
}

}  // namespace
}  // namespace jiv::mux_server::restore_verb
