/*
 * Checks the evaluation directory's name, the index left by a failed fold and the list of check-in
 * journals. The directory cases use a stub in place of the plans lookup, while the other two tests
 * work on real files under the test tree. Expected paths, messages and page text are compared in
 * full, so a change of wording or order shows up here.
 */
#include "lead/eval/lead_eval.h"

#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "home/paths/paths.h"
#include "registry/state/update.h"

namespace jiv::lead_eval {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using nlohmann::json;

TEST(LeadEvalDir, TheScopeTailAndTheHandleNameTheDirectory) {
  const fs::path plans = t::tree() / "proj" / "plans";
  // The stub ignores the working directory it is given, so the cases differ only in their rows.
  const PlansDir found = [&](const fs::path&) { return std::optional<fs::path>(plans); };
  // A leading "!" in want marks a case that must be refused; the rest of the string is then the
  // whole error text. The blank scope before the comma in " , x" trims to nothing, which is why
  // its message has two spaces in a row.
  struct Case {
    std::vector<json> rows;
    const char* want;  // the last component, or the error's start
  } cases[] = {
      {{json{{"data", {{"scope", "team-alpha, beta"}}}}}, "lead-alpha-abcdef12"},
      {{json{{"data", {{"scope", "  alpha  "}}}}}, "lead-alpha-abcdef12"},
      {{json{{"data", {{"scope", "alpha-"}}}}}, "lead-alpha--abcdef12"},
      {{}, "lead-session-abcdef12"},
      {{json{{"data", {{"scope", 5}}}}}, "lead-session-abcdef12"},
      {{json{{"data", {{"scope", "x-.."}}}}}, "!eval directory scope .. is not a plain name"},
      {{json{{"data", {{"scope", "a/b"}}}}}, "!eval directory scope a/b is not a plain name"},
      {{json{{"data", {{"scope", " , x"}}}}}, "!eval directory scope  is not a plain name"},
  };
  for (const auto& c : cases) {
    auto dir = default_eval_dir_for("abcdef1234", c.rows, "/w", found);
    if (c.want[0] == '!') {
      ASSERT_FALSE(dir) << c.want;
      EXPECT_EQ(dir.error(), c.want + 1);
    } else {
      ASSERT_TRUE(dir) << dir.error();
      // The ".." is expected as a literal component, since the path is built without being
      // normalised.
      EXPECT_EQ(*dir, plans / ".." / "evals" / "leads" / c.want);
    }
  }
  // With no rows the scope falls back to "session" and passes the name check, so the error can
  // only come from the plans lookup.
  auto none = default_eval_dir_for("abc", {}, "/w/cwd", [](const fs::path&) { return std::optional<fs::path>(); });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "plans directory could not be resolved from /w/cwd");
  EXPECT_EQ(handle("abc"), "abc");
}

TEST(LeadEvalIndex, AFailedFoldLeavesOneIndexBesideTheDirectory) {
  const fs::path dir = t::tree() / "evals" / "leads" / "lead-alpha-abcdef12";
  ASSERT_TRUE(write_fold_failed_index(dir, "abcdef1234", "/t/x.jsonl", "boom\nsecond line"));
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(t::read_file(dir.parent_path() / "lead-alpha-abcdef12.md"),
            "---\nsession: abcdef1234\nhandle: abcdef12\ntranscript: /t/x.jsonl\nstatus: fold-failed\n---\n\n"
            "# Lead eval\n\nThe mechanical fold failed: boom second line\n");
  // The second run targets the same directory with another message. It must still succeed, report
  // the kept page on the stream and leave the first message in it.
  std::ostringstream out;
  ASSERT_TRUE(write_fold_failed_index(dir, "abcdef1234", "/t/x.jsonl", "later", out));
  EXPECT_EQ(out.str(), "kept lead-alpha-abcdef12.md\n");
  EXPECT_NE(t::read_file(dir.parent_path() / "lead-alpha-abcdef12.md").find("boom"), std::string::npos)
      << "an existing index stays";
  // A regular file stands where a parent directory is needed, so creating the directory fails and
  // the error is returned.
  t::write_file(t::tree() / "file", "x");
  EXPECT_FALSE(write_fold_failed_index(t::tree() / "file" / "lead-x-1", "1", "", "m"));
}

TEST(LeadEvalJournals, TheHomePairThenEachRowsExistingSpaceJournal) {
  const fs::path home = paths::AgentsHome::from_env().path();
  const fs::path a = t::tree() / "a", b = t::tree() / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  // Only the first directory gets a journal; the second exists without one, so its row must add
  // nothing.
  t::write_file(paths::space_dir(a) / "events.jsonl", "");
  auto w = state::update_registry(home / "registry.json", [&](state::Registry& reg) {
    // The third agent shares the first one's directory, so its journal is found twice and must be
    // listed once.
    for (const auto& [name, cwd] : {std::pair{"w1", a}, std::pair{"w2", b}, std::pair{"w3", a}}) {
      state::RegistryEntry r;
      r.name = name;
      r.cwd = cwd.string();
      r.harness = "claude";
      r.harness_session_id = std::string("s-") + name;
      reg.agents.push_back(r);
    }
  });
  ASSERT_TRUE(w) << w.error().message();
  // Comparing whole vectors checks the order too. The home pair is expected although this test
  // writes neither file, because only the space journals are tested for existence here.
  EXPECT_EQ(checkin_journals(home), (std::vector<fs::path>{home / "events.jsonl", home.parent_path() / "events.jsonl",
                                                          paths::space_dir(a) / "events.jsonl"}));
}

}  // namespace
}  // namespace jiv::lead_eval
