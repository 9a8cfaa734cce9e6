/*
 * Tests the queue queries end to end over transcripts written into a scratch tree. Session,
 * harness and transcript reach the code through an injected lookup, while the capture directory
 * comes from process variables set by scoped overrides. The cases cover each source and refusal, a
 * repeated read, and stand-down turns before and after their acknowledgement.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/testkit/test_env.h"
#include "feed/operator_turns/operator_turns.h"
#include "feed/operator_turns/testing/transcripts.h"
#include "home/paths/paths.h"

namespace jiv::operator_turns {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

constexpr const char* kSession = "0f0e0d0c-1111-4222-8333-444455556666";

// A lookup over fixed variables that notes every name asked for.
struct FixedEnv {
  std::map<std::string, std::string> vars;
  // Shared, because lookup() copies its captures: names noted by the returned function must still
  // show up in this object after the call.
  std::shared_ptr<std::set<std::string>> asked = std::make_shared<std::set<std::string>>();
  spawn_context::EnvLookup lookup() const {
    return [vars = vars, asked = asked](const char* name) -> std::optional<std::string> {
      asked->insert(name);
      auto it = vars.find(name);
      return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
  }
};

TEST(CaptureDir, TheVariableElseTheStateDirectorysCapture) {
  EXPECT_EQ(capture_dir(t::tree()), t::tree() / "home" / ".jiv" / "operator-capture");
  {
    t::EnvScope set("JIV_OPERATOR_CAPTURE_DIR", (t::tree() / "cap").string());
    EXPECT_EQ(capture_dir(t::tree()), t::tree() / "cap");
  }
  {
    // The empty variable falls through to the state directory, and with the other two variables
    // removed that has nothing to resolve from.
    t::EnvScope blank({{"JIV_OPERATOR_CAPTURE_DIR", ""}, {"JIV_STATE_DIR", std::nullopt}, {"HOME", std::nullopt}});
    EXPECT_FALSE(capture_dir(t::tree())) << "no state directory resolves";
  }
}

// Where the session, harness and transcript come from, and each refusal.
TEST(QueueDepth, TheSessionHarnessAndTranscriptAndTheirRefusals) {
  const fs::path transcript = t::tree() / "given.jsonl";
  // Two rows here against one in the projects directory, so the depth alone tells which transcript
  // was read: 2 for the given file, 1 for the one found by session id.
  t::write_file(transcript, testing::claude_row("one", "u1") + testing::claude_row("two", "u2"));
  const fs::path projects = t::tree() / "projects";
  t::write_file(projects / "-work-x" / (std::string(kSession) + ".jsonl"), testing::claude_row("found", "f1"));
  // These are process variables, since capture_dir and the projects lookup do not go through the
  // FixedEnv of each case.
  t::EnvScope env({{"JIV_OPERATOR_CAPTURE_DIR", (t::tree() / "cap").string()},
                   {"JIV_CLAUDE_PROJECTS_DIR", projects.string()}});
  const auto home = paths::AgentsHome::from_env();
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    std::optional<std::uint64_t> depth;
    std::string error;
  } cases[] = {
      {"all three given", {{"JIV_OPERATOR_SESSION_ID", "s1"}, {"JIV_OPERATOR_HARNESS", "claude"},
                           {"JIV_OPERATOR_TRANSCRIPT", transcript.string()}}, 2, ""},
      {"only the session: claude's projects", {{"JIV_OPERATOR_SESSION_ID", kSession}}, 1, ""},
      {"gemini without a transcript", {{"JIV_OPERATOR_SESSION_ID", "s1"}, {"JIV_OPERATOR_HARNESS", "gemini"}},
       std::nullopt, "harness gemini keeps no transcript file"},
      {"gemini with one", {{"JIV_OPERATOR_SESSION_ID", "s2"}, {"JIV_OPERATOR_HARNESS", "gemini"},
                           {"JIV_OPERATOR_TRANSCRIPT", transcript.string()}}, 2, ""},
      {"a claude session with no transcript", {{"JIV_OPERATOR_SESSION_ID", "s3"}, {"JIV_OPERATOR_HARNESS", "claude"}},
       std::nullopt, "no transcript found for claude session s3"},
      {"a blank session and no identity", {{"JIV_OPERATOR_SESSION_ID", "  "}}, std::nullopt,
       "no resolvable session identity"},
      {"a session that is not bare", {{"JIV_OPERATOR_SESSION_ID", "a..b"}, {"JIV_OPERATOR_HARNESS", "x"},
                                      {"JIV_OPERATOR_TRANSCRIPT", transcript.string()}}, std::nullopt, ""},
  };
  // All cases share one capture directory, where scan files are named by session. The two cases
  // that read the given transcript successfully therefore use different ids, s1 and s2, and
  // neither starts from the other's saved offset.
  for (const auto& c : cases) {
    FixedEnv fixed{c.vars};
    // The clock is fixed at 1.8e9 epoch seconds, about two weeks after the default stamp of the
    // transcript rows.
    auto got = session_queue_depth(fixed.lookup(), home, t::tree(), 1.8e9);
    if (c.depth) {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(*got, *c.depth) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      // An empty expected error marks the case whose message is matched only in part: "a..b" is
      // refused for its two dots although everything else is given.
      if (!c.error.empty()) EXPECT_EQ(got.error(), c.error) << c.name;
      else EXPECT_NE(got.error().find("must be a bare id"), std::string::npos) << got.error();
    }
    // With session and harness both given, exactly three names may be asked for. This holds for
    // the refused gemini case too, because the transcript variable is read before the harness is
    // judged.
    if (c.vars.count("JIV_OPERATOR_HARNESS") && c.vars.count("JIV_OPERATOR_SESSION_ID"))
      EXPECT_EQ(*fixed.asked, (std::set<std::string>{"JIV_OPERATOR_SESSION_ID", "JIV_OPERATOR_HARNESS",
                                                     "JIV_OPERATOR_TRANSCRIPT"}))
          << c.name << ": no identity is resolved";
  }
  // These scopes override the earlier capture directory and remove both sources of a state
  // directory. The three variables below are all valid, which leaves the directory as the only
  // reason to refuse.
  t::EnvScope none("JIV_OPERATOR_CAPTURE_DIR", std::nullopt);
  t::EnvScope no_state({{"JIV_STATE_DIR", std::nullopt}, {"HOME", std::nullopt}});
  FixedEnv fixed{{{"JIV_OPERATOR_SESSION_ID", "s1"}, {"JIV_OPERATOR_HARNESS", "claude"},
                  {"JIV_OPERATOR_TRANSCRIPT", transcript.string()}}};
  auto got = session_queue_depth(fixed.lookup(), home, t::tree(), 1.8e9);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "no operator capture directory could be resolved");
}

// Two reads with nothing new give the same depth; the second scans no bytes.
TEST(QueueDepth, TwoReadsWithNothingNewAgree) {
  const fs::path transcript = t::tree() / "t.jsonl";
  const fs::path dir = t::tree() / "cap";
  t::write_file(transcript, testing::claude_row("one", "u1"));
  t::EnvScope env("JIV_OPERATOR_CAPTURE_DIR", dir.string());
  FixedEnv fixed{{{"JIV_OPERATOR_SESSION_ID", "s1"}, {"JIV_OPERATOR_HARNESS", "claude"},
                  {"JIV_OPERATOR_TRANSCRIPT", transcript.string()}}};
  EXPECT_EQ(session_queue_depth(fixed.lookup(), paths::AgentsHome::from_env(), t::tree(), 1.8e9).value(), 1u);
  // The saved scan state must be byte for byte the same after the second read, so a read that
  // finds nothing new leaves offset, line number and turns as they were.
  const std::string state = t::read_file(dir / "s1.scan.json");
  EXPECT_EQ(session_queue_depth(fixed.lookup(), paths::AgentsHome::from_env(), t::tree(), 1.8e9).value(), 1u);
  EXPECT_EQ(t::read_file(dir / "s1.scan.json"), state);
}

// A pending stand-down turn is one pair until it is acknowledged.
TEST(PendingStandDown, ThePairBeforeAndAfterItsAck) {
  const fs::path transcript = t::tree() / "t.jsonl";
  const fs::path dir = t::tree() / "cap";
  // The first row is an ordinary turn and must not be listed. The second has a run of spaces that
  // its excerpt collapses, and the third tests both the Codex row shape and matching without
  // regard to case.
  t::write_file(transcript, testing::claude_row("keep going on the parser", "u1") +
                                testing::claude_row("please   stop the lead now", "u2") +
                                testing::codex_row("time to STEP DOWN"));
  auto pairs = pending_stand_down("s1", transcript, dir, 1.8e9);
  ASSERT_TRUE(pairs);
  ASSERT_EQ(pairs->size(), 2u);
  EXPECT_EQ((*pairs)[0], (PendingTurn{"u2", "please stop the lead now"}));
  // Only the text is compared, since a Codex row carries no id of its own. The acknowledgement
  // below uses the id that the query reported.
  EXPECT_EQ((*pairs)[1].text, "time to STEP DOWN");
  ASSERT_TRUE(ack_turn(t::tree() / "home", dir, "s1", "u2", "nothing", std::nullopt));
  ASSERT_TRUE(ack_turn(t::tree() / "home", dir, "s1", (*pairs)[1].id, "nothing", std::nullopt));
  // The transcript still holds both turns, so the empty list comes from the acknowledgements
  // alone.
  pairs = pending_stand_down("s1", transcript, dir, 1.8e9);
  ASSERT_TRUE(pairs);
  EXPECT_TRUE(pairs->empty());
  // A session id with a slash is an error, not an empty list.
  EXPECT_FALSE(pending_stand_down("a/b", transcript, dir, 1.8e9));
}

}  // namespace
}  // namespace jiv::operator_turns
