// The retire-session verb as a script meets it through the built `jiv`: the
// exact selector it insists on before anything is sent, and a real server
// tombstoning the session's members and answering with its receipt.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "mux/cli/testing/cli_run.h"
#include "mux/store/squad_store.h"

namespace jiv::mux_cli {
namespace {

namespace store = squad_store;
using testing::jiv_run;

// Each refusal is matched in full, on standard error alone and with code 2. No server is started
// here, so a request that did go out would show up as a different message and code.
TEST(RetireSessionVerb, TheExactSelectorIsRequiredBeforeAnythingIsSent) {
  const std::string p = "jiv mux retire-session: ";
  const std::string usage = "usage: jiv mux retire-session <session> --harness <name> --session-id <id> [--json]\n";
  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  // The first case proves that the name is trimmed before it is tested. In the fourth, the flag is
  // the last word, so it fails for its value before the check for a missing session id is reached.
  const Case cases[] = {
      {{"  ", "--harness", "claude", "--session-id", "s1"}, p + "needs a session name\n" + usage},
      {{"main", "--harness", "claude"}, p + "--session-id is required\n"},
      {{"main", "--session-id", "s1"}, p + "--harness is required\n"},
      {{"main", "--harness", "claude", "--session-id"}, p + "--session-id needs a value\n"},
      {{"main", "extra", "--harness", "claude", "--session-id", "s1"}, p + "unexpected argument \"extra\"\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"mux", "retire-session"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    const auto r = jiv_run(args);
    EXPECT_EQ(r.exit_code, 2) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // A server nobody runs is a failed round trip, not a usage refusal.
  const auto none = jiv_run({"mux", "retire-session", "nobody", "--harness", "claude", "--session-id", "s1"});
  EXPECT_EQ(none.exit_code, 1);
  // `rfind(p, 0)` can match at position 0 alone, so this is a test for the prefix. The rest of the
  // message is left open.
  EXPECT_EQ(none.err.rfind(p, 0), 0u) << none.err;
}

// Fills the id and the two halves that the selector is compared with. Everything else keeps its
// default.
store::StoredMember session_member(std::string id, std::string harness, std::string session) {
  store::StoredMember m;
  m.attach_id = std::move(id);
  m.harness = std::move(harness);
  m.harness_session_id = std::move(session);
  return m;
}

TEST(RetireSessionVerb, ARealServerTombstonesExactlyTheSessionsMembers) {
  testing::StartedServer cleanup;
  // Running a pane brings up the server that the later calls reach as `main`. The long sleep keeps
  // its pane alive through the test.
  auto run = jiv_run({"mux", "pane", "run", "--", "sh", "-c", "sleep 120"}, testing::server_env());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto path = testing::agents_home() / "squads.json";
  store::StoreFile file;
  // Squads already in the store are read first and written back with the new one, so the test adds
  // to the document and does not replace it.
  if (std::filesystem::exists(path)) file = *store::read_document(jiv::testing::read_file(path));
  store::StoredSquad s;
  s.key = "kretire";
  s.origins = {"/nonexistent/retire"};
  // One member matches both halves. The second has the right session id under another harness, and
  // the third has an id that merely begins with `s1`, so a match on one half or on a prefix would
  // tombstone too many.
  s.members = {session_member("00000001", "claude", "s1"), session_member("00000002", "codex", "s1"),
               session_member("00000003", "claude", "s1x")};
  file.squads.push_back(s);
  jiv::testing::write_file(path, *store::write_document(file));

  // The server named by --server is asked, whatever the positional name says.
  const auto r = jiv_run({"mux", "retire-session", "elsewhere", "--server", "main", "--harness", "claude",
                          "--session-id", "s1", "--json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Compared as text, so the order of the keys and the closing newline are part of what is tested.
  // `session` is the server asked, not the positional `elsewhere`.
  EXPECT_EQ(r.out,
            R"({"session":"main","retired":1,"panes_closed":0,"closed_panes":[],"tabs_removed":[],"skipped_typing":0})"
            "\n");
  const auto after = store::read_document(jiv::testing::read_file(path));
  ASSERT_TRUE(after.has_value());
  const auto row = std::find_if(after->squads.begin(), after->squads.end(),
                                [](const auto& q) { return q.key == "kretire"; });
  ASSERT_NE(row, after->squads.end());
  std::vector<bool> tombs;
  for (const auto& m : row->members) tombs.push_back(m.tombstone);
  // The members come back in the order they were written, so the flags line up with the three rows
  // above.
  EXPECT_EQ(tombs, (std::vector<bool>{true, false, false}));
  EXPECT_EQ(row->members[0].tombstone_reason, "session retired by harness");

  // Asking again succeeds with zero members, since the matching one is already tombstoned. This
  // call also covers the text form and the positional name used as the server.
  const auto again = jiv_run({"mux", "retire-session", "main", "--harness", "claude", "--session-id", "s1"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, "retire-session main: retired 0 member(s), closed 0 pane(s)\n");
}

}  // namespace
}  // namespace jiv::mux_cli
