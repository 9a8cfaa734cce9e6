// The adopt verb as the operator meets it: a session the registry knows is
// named from there, a session nothing knows is refused, and the usage lines.
#include "base/testkit/result_assert.h"
#include "daemon_support.h"
#include "registry/adopt/adopt_verb.h"
#include "registry/state/update.h"

namespace jiv::testing {
namespace {

using namespace daemon_support;

const std::string kSid = "abcdef01-2345-4678-89ab-cdef01234567";

ProcResult adopt(std::vector<std::string> args) {
  args.insert(args.begin(), {bin("jiv-agents").string(), "adopt"});
  RunOptions o = daemon_env();
  o.env["JIV_CLAUDE_PROJECTS_DIR"] = (tree() / "projects").string();
  o.cwd = tree();
  return run(args, o);
}

TEST(AdoptVerb, ASessionTheRegistryKnowsIsNamedFromThere) {
  ASSERT_OK(state::update_registry(agents_home() / "registry.json", [&](state::Registry& r) {
    state::RegistryEntry e;
    e.name = "known";
    e.cwd = "/w";
    e.harness = "claude";
    e.harness_session_id = kSid;
    e.short_id = "abcdef01";
    e.status = state::AgentStatus::Idle;
    r.agents.push_back(e);
  }));
  auto r = adopt({kSid});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "known\n");
  EXPECT_EQ(r.err.rfind("jiv agents adopt: short_id=abcdef01 (resolved from registry)\n", 0), 0u) << r.err;
  EXPECT_EQ(r.err.find("adopted "), std::string::npos);
}

TEST(AdoptVerb, NothingKnowsTheSessionAndUsage) {
  auto unknown = adopt({"-x"});
  EXPECT_EQ(unknown.exit_code, 13);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err.rfind("jiv agents adopt: no evidence for session '-x'. Searched: the registry,", 0), 0u)
      << unknown.err;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{},
       "jiv-agents: adopt needs a <session-id>\njiv-agents: usage: jiv-agents adopt <session-id | 8-hex short id>\n"
       "jiv agents adopt: accepts a harness session id or its 8-hex short id; resolves the registry, "
       ".jiv/target-state.md, then harness stores.\n"},
      {{"--cross-project"}, "jiv-agents: adopt needs a <session-id>\n"},
      {{"--bogus"}, "jiv-agents: unknown adopt flag: --bogus\n"},
      {{"a", "b"}, "jiv-agents: adopt takes one SESSION_ID (got extra: \"b\").\n"},
  };
  for (const auto& c : cases) {
    auto r = adopt(c.args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(AdoptVerb, TheActivityNoteOfANewRow) {
  using adopt_identity::activity_note;
  const int64_t now = 1'800'000'000;
  Json row = {{"last_message_at", "2027-01-15T08:00:00Z"}};
  EXPECT_EQ(activity_note(row, "harness store", now + 10),
            "last_activity_age_s=10 (from the newest transcript entry, mtime fallback, read before the row write)");
  EXPECT_EQ(activity_note(row, "harness store", now - 10),
            "last_message_at=2027-01-15T08:00:00Z (unparseable or ahead of now)");
  EXPECT_EQ(activity_note({{"last_message_at", "soon"}}, "harness store", now),
            "last_message_at=soon (unparseable or ahead of now)");
  EXPECT_EQ(activity_note(Json::object(), "target manifest", now),
            "no transcript resolved from the target manifest (that path resolves claude only); last_message_at=null");
  EXPECT_EQ(activity_note({{"last_message_at", nullptr}}, "harness store", now),
            "no transcript resolved for this session in the harness store; last_message_at=null");
}

}  // namespace
}  // namespace jiv::testing
