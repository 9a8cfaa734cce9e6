/*
 * Checks the gate's decisions and exact block text with a fixed clock, generated transcripts and
 * docs whose modification times are set by hand. The table test drives the inner gate with a fake
 * directory reader, and a second test covers unreadable inputs and the configured ceiling. The
 * last test replaces the jiv command with small shell scripts to check how its output is read. The
 * files live under the shared test tree, so helpers clear or overwrite what an earlier case left.
 */
#include "loopcheck/engine/stale_doc_gate.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::lead_decide {
namespace {

namespace fs = std::filesystem;
using testing::tree;
using testing::write_file;

// Falls in March 2030, after the manifest's creation and the boundaries below; doc ages are
// counted back from it, so the real clock plays no part.
constexpr std::int64_t kNow = 1'900'000'000;

lead_termination::LeadManifest lead(std::string harness = "") {
  lead_termination::LeadManifest m;
  m.jiv_id = "L1";
  // Padded so that the cases also prove the scope is trimmed before use.
  m.scope = " core ";
  m.harness = std::move(harness);
  m.created_at = "2030-01-01T00:00:00Z";
  return m;
}

// A transcript with `n` compaction boundaries after the manifest was made, and one before.
fs::path transcript(int n) {
  // This boundary predates the manifest and must not count: if it did, the case with three
  // compactions would read as four and block.
  std::string lines = R"({"type":"system","subtype":"compact_boundary","timestamp":"2029-12-31T00:00:00Z"})"
                      "\n";
  for (int i = 0; i < n; ++i)
    lines += R"({"type":"system","subtype":"compact_boundary","timestamp":"2030-01-02T00:00:00Z"})"
             "\n";
  fs::path p = tree() / ("t" + std::to_string(n) + ".jsonl");
  write_file(p, lines);
  return p;
}

// The hand-off directory, with the scope's doc aged `age` seconds when one is given.
void make_handoff_dir(const fs::path& dir, std::optional<std::int64_t> age) {
  // Cases share one directory, so a doc from the previous case would otherwise answer for a case
  // that wants none.
  fs::remove_all(dir);
  fs::create_directories(dir);
  if (age) {
    fs::path doc = dir / "2030-01-01-role-core.md";
    write_file(doc, "# core\n");
    // The pair is access time, then modification time. A negative age puts the doc in the future.
    struct timespec at[2] = {{kNow - *age, 0}, {kNow - *age, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, doc.c_str(), at, 0), 0);
  }
}

// Kept apart from the helper above because a fatal gtest assertion can only be used in a function
// returning void.
fs::path handoff_dir(std::optional<std::int64_t> age) {
  fs::path dir = tree() / "handoff";
  make_handoff_dir(dir, age);
  return dir;
}

constexpr const char* kTail = "; refresh it: bash \"$PLUGIN_ROOT/hooks/precompact-canon-doc.sh\" < /dev/null";

TEST(StaleTeamDocGate, BlocksPastTheCeilingUntilTheDocIsFresh) {
  struct Case {
    const char* what;
    lead_termination::LeadManifest m;
    int compactions;
    std::optional<std::int64_t> doc_age;  ///< none: no doc
    std::optional<std::string> detail;    ///< none: the lead is let go
  };
  auto no_scope = lead();
  no_scope.scope = "  ";
  auto bad_time = lead();
  bad_time.created_at = "yesterday";
  const std::vector<Case> cases = {
      {"a codex lead is never held", lead("codex"), 20, std::nullopt, std::nullopt},
      {"at the ceiling", lead(), 3, std::nullopt, std::nullopt},
      {"past it, no doc", lead(), 4, std::nullopt,
       std::string("the team's handoff doc for core is missing and this lead is past its compaction ceiling (4 > 3)") +
           kTail},
      {"a named claude harness", lead("claude"), 4, 86'400, std::nullopt},
      {"a doc exactly a day old is fresh", lead(), 4, 86'400, std::nullopt},
      {"a second more is stale", lead(), 5, 86'401,
       std::string("the team's handoff doc for core is 24h old and this lead is past its compaction ceiling (5 > 3)") +
           kTail},
      {"hours round down", lead(), 4, 49 * 3600 + 59 * 60,
       std::string("the team's handoff doc for core is 49h old and this lead is past its compaction ceiling (4 > 3)") +
           kTail},
      {"a doc from the future is fresh", lead(), 4, -600, std::nullopt},
      {"no scope", no_scope, 9, std::nullopt, std::nullopt},
      {"an unparsable creation time", bad_time, 9, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const fs::path dir = handoff_dir(c.doc_age);
    auto got = stale_team_doc_gate_with(c.m, transcript(c.compactions), tree(), kNow,
                                        [&](std::string_view scope) -> std::optional<fs::path> {
                                          // The reader must get the trimmed scope, not " core ".
                                          EXPECT_EQ(scope, "core");
                                          return dir;
                                        });
    // Fatal, because the lines below read both optionals and need them to agree.
    ASSERT_EQ(got.has_value(), c.detail.has_value()) << c.what << (got ? ": " + got->second : "");
    if (!got) continue;
    EXPECT_EQ(got->first, "reading:stale-team-doc") << c.what;
    EXPECT_EQ(got->second, *c.detail) << c.what;
  }
}

TEST(StaleTeamDocGate, UnreadableInputsLetTheLeadGo) {
  // The directory exists but holds no doc, so a lead that got as far as the lookup would be
  // blocked. The passes below therefore come from the unreadable input alone.
  handoff_dir(std::nullopt);
  auto dir = [](std::string_view) -> std::optional<fs::path> { return tree() / "handoff"; };
  // No transcript to count.
  EXPECT_FALSE(stale_team_doc_gate_with(lead(), tree() / "absent.jsonl", tree(), kNow, dir));
  // No hand-off directory to look in.
  EXPECT_FALSE(stale_team_doc_gate_with(lead(), transcript(6), tree(), kNow,
                                        [](std::string_view) -> std::optional<fs::path> { return std::nullopt; }));
  // A configured ceiling is the one counted against; a bad one falls back to 3.
  write_file(tree() / ".jiv" / "config.toml", "[lead.handoff.claude]\ncompaction_ceiling = 6\n");
  // Six compactions only reach the configured ceiling of 6; the seventh passes it. Under the
  // default of 3 both would block.
  EXPECT_FALSE(stale_team_doc_gate_with(lead(), transcript(6), tree(), kNow, dir));
  EXPECT_TRUE(stale_team_doc_gate_with(lead(), transcript(7), tree(), kNow, dir));
  write_file(tree() / ".jiv" / "config.toml", "[lead]\ncompaction_ceiling = \"many\"\n");
  // Four compactions block here only because the ceiling is 3 again; under the earlier 6 they
  // would pass.
  EXPECT_TRUE(stale_team_doc_gate_with(lead(), transcript(4), tree(), kNow, dir));
}

TEST(StaleTeamDocGate, TheHandoffDirectoryIsTheParentOfTheFirstLineJivPrints) {
  const fs::path jiv = tree() / "jiv";
  auto script = [&](const std::string& body) {
    write_file(jiv, "#!/bin/sh\n" + body);
    ::chmod(jiv.c_str(), 0755);
  };
  // The script exits 9 unless its arguments match exactly, so success also proves the command
  // line. The padding and the second line show that only the trimmed first line counts.
  script("[ \"$*\" = \"config paths handoff --scope core\" ] || exit 9\nprintf '  /h/docs/core.md \\nother\\n'\n");
  EXPECT_EQ(jiv_handoff_dir(jiv.string(), tree(), "core"), fs::path("/h/docs"));
  // A usable path with a failing exit status is still refused.
  script("echo /h/docs/core.md; exit 3\n");
  EXPECT_EQ(jiv_handoff_dir(jiv.string(), tree(), "core"), std::nullopt);
  // A blank first line names no doc.
  script("echo\n");
  EXPECT_EQ(jiv_handoff_dir(jiv.string(), tree(), "core"), std::nullopt);
  // A name without a directory part has no parent to return.
  script("echo core.md\n");
  EXPECT_EQ(jiv_handoff_dir(jiv.string(), tree(), "core"), std::nullopt);
}

}  // namespace
}  // namespace jiv::lead_decide
