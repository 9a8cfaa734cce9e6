// The org fold child and the gathering around it, against small fold programs
// written into the test's tree: each checks its arguments and answers one way.

#include "board/org_model/gather.h"

#include <fstream>
#include <thread>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"

namespace jiv::org_model {
namespace {

// A fold program that refuses any argument list but the four flags with a
// compact teams array, then runs `body`.
std::string fold_program(const std::string& name, const std::string& body) {
  // Every program gets a directory of its own and the same file name, so a test can put that
  // directory on PATH and have it found as `jiv-agents`.
  const auto dir = jiv::testing::tree() / "bin" / name;
  std::filesystem::create_directories(dir);
  const auto path = dir / "jiv-agents";
  // The graph path, `$3`, is left unchecked so that tests can pass any. Exit codes 9 and 8 differ
  // from those of the bodies, so wrong arguments show up in the failure text and cannot pass for
  // the wanted outcome.
  std::ofstream(path) << "#!/bin/sh\n"
                         "[ \"$1 $2 $4 $6 $7\" = \"org-fold --graph --teams-json --format json\" ] || "
                         "{ echo \"bad args: $*\" >&2; exit 9; }\n"
                         "[ \"$5\" = '[{\"scope\":\"web\",\"level\":1,\"holder\":\"L\"}]' ] || "
                         "{ echo \"bad teams: $5\" >&2; exit 8; }\n"
                      << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path.string();
}

proto::AgentRow lead_entry() {
  proto::AgentRow a;
  a.name = "L";
  a.role_scope = "web";
  a.role_level = 1;
  return a;
}

// This must stay equal to the array that the script checks and to what `lead_entry` yields, or the
// programs refuse to run.
const std::string kTeams = R"([{"scope":"web","level":1,"holder":"L"}])";

TEST(OrgGather, TheTeamsJsonHoldsOnlyLiveLeadsInOrder) {
  proto::AgentRow gone = lead_entry();
  gone.exited = true;
  proto::AgentRow noscope = lead_entry();
  noscope.role_scope.reset();
  proto::AgentRow nolevel = lead_entry();
  nolevel.role_level.reset();
  proto::AgentRow other = lead_entry();
  // A quote in the name must be escaped as JSON, while the shell characters in the scope must come
  // through unchanged.
  other.name = "M\"";
  other.role_scope = "a b;$(x)";
  EXPECT_EQ(teams_json({gone, noscope, nolevel}), "[]");
  EXPECT_EQ(teams_json({lead_entry(), gone, other}),
            R"js([{"scope":"web","level":1,"holder":"L"},{"scope":"a b;$(x)","level":1,"holder":"M\""}])js");
}

TEST(OrgGather, TheFoldsOutcomesAndTheirTexts) {
  struct Case {
    const char* what;
    std::string body;
    std::string want_error;  // empty: a JSON fold
  };
  // The first body reads a line before it answers, which returns at once only because the child's
  // input is closed. The second writes the invalid byte 0xff, which must appear as the three-byte
  // replacement character with the outer blanks trimmed. The last kills its own shell, so there is
  // no exit code to report.
  for (const Case& c : std::vector<Case>{
           {"json", R"(read line; echo '{"scope_nodes":{},"owned_scopes":{}}')", ""},
           {"exit2", "echo '  boom \xff ' >&2; exit 2", "org-fold exited 2: boom \xef\xbf\xbd"},
           {"notjson", "echo 'not json'", "org-fold invalid JSON: "},
           {"signal", "kill -9 $$", "org-fold exited by signal: "},
       }) {
    auto got = run_fold(fold_program(c.what, c.body), "/g/graph.json", kTeams);
    if (c.want_error.empty()) {
      ASSERT_TRUE(std::holds_alternative<Json>(got)) << c.what << ": " << std::get<std::string>(got);
      EXPECT_EQ(std::get<Json>(got), Json::parse(R"({"scope_nodes":{},"owned_scopes":{}})"));
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(got)) << c.what;
      // Just the beginning is compared, because the parser's own message follows the invalid JSON
      // text.
      EXPECT_EQ(std::get<std::string>(got).substr(0, c.want_error.size()), c.want_error) << c.what;
    }
  }
  // A program that cannot be started must be told apart from one that ran and failed.
  auto missing = run_fold((jiv::testing::tree() / "nowhere" / "jiv-agents").string(), "/g", kTeams);
  ASSERT_TRUE(std::holds_alternative<std::string>(missing));
  EXPECT_EQ(std::get<std::string>(missing).rfind("org-fold could not run: ", 0), 0u) << std::get<std::string>(missing);
}

TEST(OrgGather, AFoldPastItsBoundIsKilledAndTimedOut) {
  const auto marker = jiv::testing::tree() / "still-running";
  // The sleep is longer than the 1 s bound, so the mark can appear only if the shell outlives the
  // timeout. The wait of 4 s after the return carries the test past the 3 s at which it would be
  // written.
  const std::string prog = fold_program("slow", "sleep 3; touch " + marker.string());
  auto got = run_fold(prog, "/g", kTeams, std::chrono::seconds(1));
  ASSERT_TRUE(std::holds_alternative<std::string>(got));
  EXPECT_EQ(std::get<std::string>(got), "org-fold timed out after 1s");
  // Killed at the bound: it never gets to leave its mark.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(OrgGather, TheBoardInputsAreKeptWhateverTheFoldDid) {
  const std::string prog = fold_program("exit-gather", "echo 'no graph' >&2; exit 2");
  // The gathering starts the fold by its bare name, so the fake has to come first on PATH; the
  // system directories stay for the shell itself.
  jiv::testing::EnvScope path("PATH", std::filesystem::path(prog).parent_path().string() + ":/usr/bin:/bin");
  size_t gathered = 0;
  // Stands in for the board reads. It returns the agents it was given and one known error, so the
  // test can see that both reach the result although the fold fails.
  backlog_model::BlockingGather blocking = [&](const std::filesystem::path&, std::vector<proto::AgentRow> agents,
                                               backlog_view::LiveClaims, std::vector<std::string>, bool) {
    ++gathered;
    backlog_model::Inputs in;
    in.agents = std::move(agents);
    in.errors = {"kept"};
    return in;
  };
  const std::uint64_t before = time_text::now_epoch_secs();
  OrgInputs in = gather({lead_entry()}, "/g/graph.json", blocking);
  EXPECT_EQ(gathered, 1u);
  EXPECT_EQ(in.inputs.agents.size(), 1u);
  EXPECT_EQ(in.inputs.errors.back(), "kept");
  ASSERT_TRUE(std::holds_alternative<std::string>(in.fold));
  // Exit 2 with this text also shows that the arguments passed the script's checks, which would
  // have ended it with 9 or 8.
  EXPECT_EQ(std::get<std::string>(in.fold), "org-fold exited 2: no graph");
  EXPECT_GE(in.gathered_at, before);
}

}  // namespace
}  // namespace jiv::org_model
