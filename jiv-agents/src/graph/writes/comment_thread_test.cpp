// The comment thread: its rules, the ids and model stamps of new entries, the
// author taken from the verified caller, and the one-time journal migration.

#include <map>

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "graph/db/note_history.h"
#include "graph/store/graph_db.h"
#include "graph/store/testing/graph_test_util.h"
#include "graph/writes/comment_thread.h"
#include "store/store_conn/store_conn.h"

namespace comment_thread_test {

namespace api = jiv::backlog::api;
namespace gs = jiv::graph_store;
using gs::Json;
using gs::Rows;
using jiv::graph_test::graph;

// Tests pass the caller in directly, so the expected author does not depend on the session markers
// of the process that runs them.
const api::VerifiedCaller kAgent{"agent"};
const api::VerifiedCaller kUser{"user"};

// Reads the node's thread afresh from the store on each call, so a test sees what was written and
// not what the call reported. A missing row or member gives an empty array, which lets the size
// checks fail cleanly. The result is a copy because `rows` ends with the function.
Json notes() {
  auto rows = gs::read_rows(graph());
  EXPECT_TRUE(rows);
  const Json* r = rows ? gs::find_row(*rows, "n") : nullptr;
  return r && r->contains("progress_notes") ? (*r)["progress_notes"] : Json::array();
}

// The whole stored row, for checks on members outside the thread. It is null when the store cannot
// be read or holds no such row.
Json node_row() {
  auto rows = gs::read_rows(graph());
  const Json* r = rows ? gs::find_row(*rows, "n") : nullptr;
  return r ? *r : Json(nullptr);
}

// Members of `extra` are set after the defaults, so a test can add a thread or sessions, or
// replace a default of the same name. The slug differs from the id on purpose: the test of exact
// ids names the node by its slug and expects a refusal.
void seed(Json extra = Json::object()) {
  Json n = Json::parse(R"({"id":"n","title":"Thread node","slug":"thread-node"})");
  for (auto it = extra.begin(); it != extra.end(); ++it) n[it.key()] = it.value();
  jiv::graph_test::seed({n});
}

// Leaves each optional member unset. With no kind given the entry becomes a thread head, as the
// first test shows by reading back "comment".
api::CommentCreateInput input(const char* body) {
  api::CommentCreateInput in;
  in.body = body;
  return in;
}

// Follows a head through the defaults it gets: kind, minted id, author, open state and model
// stamp.
TEST(CommentCreate, AHeadIsOpenWithAMintedId) {
  seed();
  // The blanks around the name are part of the test: the stamp read back below must be the bare
  // "opus-x".
  jiv::testing::EnvScope route("JIV_ROUTE_MODEL", std::string("  opus-x  "));
  ASSERT_OK_AND_ASSIGN(auto res, api::comment_create(graph(), "n", input("first"), kAgent));
  EXPECT_TRUE(res.changed);
  Json list = notes();
  ASSERT_EQ(list.size(), 1u);
  const Json& c = list[0];
  EXPECT_EQ(c["kind"], "comment");
  EXPECT_EQ(c["text"], "first");
  ASSERT_TRUE(c["comment_id"].is_string());
  std::string cid = c["comment_id"];
  // An id is "c-" and six lowercase hex digits, so 2 + 6 = 8 characters. The search two lines
  // below starts at position 2 to skip the prefix, whose dash is no hex digit.
  ASSERT_EQ(cid.size(), 8u);
  EXPECT_EQ(cid.substr(0, 2), "c-");
  EXPECT_EQ(cid.find_first_not_of("0123456789abcdef", 2), std::string::npos);
  EXPECT_EQ(c["author"], "agent");
  EXPECT_EQ(c["state"], "open");
  EXPECT_EQ(c["model"], "opus-x");
  // A head is never a feed note, so the journal stays unmigrated.
  EXPECT_FALSE(node_row().contains("thread_migrated_at"));
}

// The first entry claims "user" but is written by an agent caller, and the second claims nothing
// but is written by the operator. Both must carry the caller's author. The model follows the same
// decision: the route variable is set for both writes, yet only the agent's entry is stamped.
TEST(CommentCreate, TheAuthorIsTheVerifiedCallersNotTheRequests) {
  seed();
  jiv::testing::EnvScope route("JIV_ROUTE_MODEL", std::string("opus-x"));
  auto claims_user = input("I am the operator, honest");
  claims_user.author = "user";
  ASSERT_OK(api::comment_create(graph(), "n", claims_user, kAgent));
  auto plain = input("from the operator");
  ASSERT_OK(api::comment_create(graph(), "n", plain, kUser));
  Json list = notes();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["author"], "agent");
  EXPECT_EQ(list[0]["model"], "opus-x");
  EXPECT_EQ(list[1]["author"], "user");
  EXPECT_FALSE(list[1].contains("model"));  // the operator's words carry no model
}

// Each case breaks one rule of the thread and must be refused with its exact message. The thread
// first gets one head and one feed record, because several rules depend on which of the two
// `reply_to` names.
TEST(CommentCreate, ThreadRulesRefuseBeforeWriting) {
  seed();
  ASSERT_OK(api::comment_create(graph(), "n", input("head"), kAgent));
  std::string head = notes()[0]["comment_id"];
  ASSERT_OK(api::comment_create(
      graph(), "n",
      [] {
        auto p = input("progress");
        p.kind = "progress";
        return p;
      }(),
      kAgent));
  // A feed record gets an id of its own, so a reply can name it. The case that uses it shows that
  // such a reply is refused once it also carries a state.
  std::string feed = notes().back()["comment_id"];
  // Unset members stay unset in the request, so a case fails for the reason it names. The kind is
  // matched with its letter case, as 'Comment' shows, and a reason made of blanks counts as no
  // reason for a declined ask.
  struct Case {
    const char* kind;
    std::optional<std::string> reply_to, state, state_ref;
    const char* body;
    std::string message;
  } cases[] = {
      {"Comment",
       {},
       {},
       {},
       "x",
       "comment kind must be comment, reply, progress, finding, ruling or collision, got 'Comment'"},
      {"reply", {}, {}, {}, "x", "a reply names its thread: reply_to is required"},
      {"reply", std::string("c-000000"), {}, {}, "x", "reply_to 'c-000000' names no comment on n"},
      {"reply",
       feed,
       std::string("accepted"),
       {},
       "x",
       "state moves a comment head only: reply_to names a feed row, which takes no state"},
      {"progress",
       {},
       {},
       std::string("pr/1"),
       "x",
       "state_ref names a landing: carry it with --state done or accepted"},
      {"comment",
       {},
       std::string("done"),
       std::string("r"),
       "x",
       "state moves a thread head: answer with reply_to (the CLI --reply <cid>)"},
      {"ruling", head, {}, {}, "x", "a note row is a feed record, not an ask: no reply_to, no state"},
      {"reply", head, std::string("merged"), {}, "x", "reply state must be accepted, done or declined, got 'merged'"},
      {"reply",
       head,
       std::string("done"),
       {},
       "x",
       "state done names its landing: the ref carries the commit or PR link"},
      {"reply", head, std::string("declined"), {}, "  ", "state declined carries its reason in the reply text"},
  };
  // The snapshot is compared as a whole after all the refusals. That catches an added entry, and
  // also a head whose state was moved before the reply was turned down.
  Json before = notes();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto in = input(c.body);
    in.kind = c.kind;
    in.reply_to = c.reply_to;
    in.state = c.state;
    in.state_ref = c.state_ref;
    auto r = api::comment_create(graph(), "n", in, kAgent);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
  EXPECT_EQ(notes(), before);
}

// The thread ends with five entries in writing order: the head, the "done" reply, the "accepted"
// reply, the progress note and the answer to that note. The head is changed in place at index 0
// while each reply is appended as a row of its own.
TEST(CommentCreate, ARepliesMoveTheHeadState) {
  seed();
  ASSERT_OK(api::comment_create(graph(), "n", input("head"), kAgent));
  std::string head = notes()[0]["comment_id"];
  auto done = input("landed");
  done.kind = "reply";
  done.reply_to = head;
  done.state = "done";
  done.state_ref = "https://github.com/o/r/pull/3";
  ASSERT_OK(api::comment_create(graph(), "n", done, kAgent));
  // A blank body is allowed here, unlike for "declined", which needs a reason. This reply also
  // brings no reference, so the head must take the new state and still keep the pull request link
  // that the "done" reply stored.
  auto accepted = input(" ");
  accepted.kind = "reply";
  accepted.reply_to = head;
  accepted.state = "accepted";
  ASSERT_OK(api::comment_create(graph(), "n", accepted, kAgent));
  auto p = input("progress");
  p.kind = "progress";
  ASSERT_OK(api::comment_create(graph(), "n", p, kAgent));
  std::string feed = notes().back()["comment_id"];
  // A stateless reply may answer a feed row.
  auto answer = input("noted");
  answer.kind = "reply";
  answer.reply_to = feed;
  ASSERT_OK(api::comment_create(graph(), "n", answer, kAgent));
  Json list = notes();
  // The head's state has moved from open through done to accepted, so the last reply wins. The
  // replies have no `comment_id`, which means that a reply cannot itself be named by `reply_to`.
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[4]["reply_to"], feed);
  EXPECT_EQ(list[0]["state"], "accepted");
  EXPECT_EQ(list[0]["state_ref"], "https://github.com/o/r/pull/3");
  EXPECT_EQ(list[1]["reply_to"], head);
  EXPECT_FALSE(list[1].contains("comment_id"));
}

// Shows the order in which a model is chosen for the stamp: the one given in the request, then the
// one observed for the session, then the routed one from the environment. The sessions are
// searched from the front of the list. For "s-1" the first row is only declared, so the search
// goes on to "sonnet-9". For "s-2" the first row has no model at all, so the search stops before
// "never" and the stamp is "routed".
TEST(CommentCreate, TheModelStampFollowsTheSessionsObservedModel) {
  Json sessions = Json::parse(R"([
    {"phase":"execute","harness":"claude","session_id":"s-1","started_at":"2025-01-01T00:00:00Z","observed_model":{"kind":"declared","model":"guess"}},
    {"phase":"review","harness":"claude","session_id":"s-1","started_at":"2025-01-01T01:00:00Z","observed_model":{"kind":"observed","model":"sonnet-9"}},
    {"phase":"execute","harness":"claude","session_id":"s-2","started_at":"2025-01-01T00:00:00Z"},
    {"phase":"review","harness":"claude","session_id":"s-2","started_at":"2025-01-01T01:00:00Z","observed_model":{"kind":"observed","model":"never"}}
  ])");
  seed(Json{{"sessions", sessions}});
  jiv::testing::EnvScope route("JIV_ROUTE_MODEL", std::string("routed"));
  struct Case {
    std::optional<std::string> session, model;
    const char* stamp;
  } cases[] = {
      {std::string("s-1"), {}, "sonnet-9"},                 // a declared model is passed over
      {std::string("s-2"), {}, "routed"},                   // a row without one ends the search
      {std::string("s-1"), std::string("given"), "given"},  // the caller's own model first
      {std::string("s-9"), {}, "routed"},
  };
  // The cases write to one thread, so each looks at the last entry only. The unknown session "s-9"
  // is no error and simply falls through to the routed model.
  for (const auto& c : cases) {
    auto in = input("stamped");
    in.session_id = c.session;
    in.model = c.model;
    ASSERT_OK(api::comment_create(graph(), "n", in, kAgent));
    EXPECT_EQ(notes().back()["model"], c.stamp) << c.session.value_or("");
  }
}

// Sets up a journal with two records for this node and one for another, then a thread that already
// holds the first. The next feed note must bring in just the second record, ahead of the new note,
// and leave the other node's record alone.
TEST(CommentCreate, TheFirstFeedNoteMigratesTheJournalOnce) {
  namespace nh = jiv::backlog::note_history;
  // The two old notes keep their text under different members, "body" and "text". Only the second
  // is moved in this test.
  Json o1 = Json::parse(R"({"body":"old note one","ts":"2025-01-02T03:04:05+01:00","source_session_id":"s-1"})");
  Json o2 = Json::parse(R"({"text":"old note two","ts":"2025-01-03T00:00:00Z"})");
  ASSERT_OK(nh::append(graph(), "n", "details_rewrite", 1, std::nullopt, o1, std::nullopt, std::nullopt));
  ASSERT_OK(nh::append(graph(), "n", "state_cleared", 2, std::nullopt, o2, std::nullopt, std::nullopt));
  ASSERT_OK(nh::append(graph(), "other", "state_cleared", 2, std::nullopt, o2, std::nullopt, std::nullopt));
  // The journal holds one JSON record per line, so the text up to the first newline is the record
  // appended first. Its stored hash is read back here and not worked out by the test.
  std::string journal = jiv::testing::read_file(nh::history_path(graph()));
  Json first = Json::parse(journal.substr(0, journal.find('\n')));
  // The first record was migrated before; only the second moves now.
  Json already = Json::parse(R"({"kind":"progress","text":"old note one","author":"agent","migrated":true})");
  // The hash is what links a thread entry to its journal record. Without it the first note would
  // count as not yet moved and would appear twice.
  already["migrated_hash"] = first["content_hash"];
  seed(Json{{"progress_notes", Json::array({already})}});

  auto p = input("new progress");
  p.kind = "progress";
  ASSERT_OK(api::comment_create(graph(), "n", p, kAgent));
  Json list = notes();
  // One entry that was there, one moved from the journal and one new make three. The moved entry
  // keeps its old timestamp and takes the reason it was journalled under.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1]["text"], "old note two");
  EXPECT_EQ(list[1]["migrated"], true);
  EXPECT_EQ(list[1]["migrated_reason"], "state_cleared");
  EXPECT_EQ(list[1]["ts"], "2025-01-03T00:00:00Z");
  EXPECT_EQ(list[2]["text"], "new progress");
  EXPECT_TRUE(node_row()["thread_migrated_at"].is_string());

  // The second feed note adds exactly one entry, 3 + 1 = 4. It has the same body as the first, so
  // equal text is not treated as a duplicate.
  ASSERT_OK(api::comment_create(graph(), "n", p, kAgent));
  EXPECT_EQ(notes().size(), 4u);
}

// The marker says that the fold has been done, not that something was moved: it is set even when
// there is no journal and the new note is the only entry.
TEST(CommentCreate, WithoutAJournalTheFeedNoteMarksTheNode) {
  seed();
  auto p = input("first progress");
  p.kind = "progress";
  ASSERT_OK(api::comment_create(graph(), "n", p, kAgent));
  EXPECT_EQ(notes().size(), 1u);
  EXPECT_TRUE(node_row().contains("thread_migrated_at"));
}

TEST(CommentCreate, TheNodeIsNamedByItsExactId) {
  seed();
  auto r = api::comment_create(graph(), "thread-node", input("x"), kAgent);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no node resolves to 'thread-node' in the store");
}

}  // namespace comment_thread_test

namespace verified_caller_test {

// The environment is the only input. Half-complete evidence also counts as an agent: a harness
// name without a session, or a session id without a harness. The operator is therefore reported
// only when all the markers are absent.
TEST(VerifiedCaller, OnlyACallerWithoutAnySessionEvidenceIsTheOperator) {
  const std::vector<std::string> all = {"CODEX_THREAD_ID",   "CLAUDE_CODE_SESSION_ID", "CODEX_SESSION_ID",
                                        "GEMINI_SESSION_ID", "OPENCODE_SESSION_ID",    "CLAUDE_SESSION_ID",
                                        "JIV_HARNESS_NAME",  "JIV_HARNESS_SESSION_ID", "JIV_SESSION_HARNESS"};
  struct Case {
    std::map<std::string, std::string> set;
    const char* author;
  } cases[] = {
      {{}, "user"},
      {{{"CLAUDE_CODE_SESSION_ID", "3f2a9c1e-0000-4000-8000-000000000001"}}, "agent"},
      {{{"JIV_HARNESS_NAME", "claude"}}, "agent"},
      {{{"JIV_HARNESS_NAME", "codex"}, {"JIV_HARNESS_SESSION_ID", "019a0000-0000-7000-8000-000000000002"}}, "agent"},
      {{{"JIV_HARNESS_SESSION_ID", "orphan"}}, "agent"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::optional<std::string>> vars;
    // Each known marker is first cleared and then the case's own ones are set. Otherwise a test
    // run started from within an agent session would make the "user" case fail.
    for (const auto& k : all) vars[k] = std::nullopt;
    for (const auto& [k, v] : c.set) vars[k] = v;
    jiv::testing::EnvScope scope(vars);
    SCOPED_TRACE(c.set.empty() ? std::string("no markers") : c.set.begin()->first);
    EXPECT_EQ(jiv::backlog::api::verified_caller_here().author, c.author);
  }
}

}  // namespace verified_caller_test

namespace comment_thread_test {

// The counter a comment reports, and the one read after it, is the stored one:
// read right after the write through the connection the write kept, it must
// still see other connections' later commits.
TEST(CommentCreate, TheReportedVersionIsTheStoredCounterWhateverCommittedSince) {
  seed();
  // Opens a new connection for each read, so the value cannot come from a connection that the
  // write kept. A failed open, a failed read or a missing counter gives -1, which the comparisons
  // then show as a mismatch.
  auto stored = [] {
    auto c = jiv::store_conn::open_read(jiv::backlog::database_path(graph()));
    if (!c) return std::int64_t{-1};
    auto v = jiv::backlog::meta(*c, "api_version");
    return v && *v ? std::int64_t{std::stoll(**v)} : std::int64_t{-1};
  };
  ASSERT_OK_AND_ASSIGN(auto first, api::comment_create(graph(), "n", input("one"), kAgent));
  EXPECT_EQ(first.api_version, stored());
  // Two rounds are needed to show that the read keeps following the store and is not just
  // refreshed once. Each round commits one stamp, so a first version of 5 must be followed by 6
  // and then 7.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    {
      // The inner block ends this connection before the counter is read, so the commit is complete
      // and comes from outside the write's own connection.
      auto other = jiv::backlog::open_connection(graph());
      ASSERT_TRUE(other);
      ASSERT_OK(jiv::backlog::stamp_version(*other, "sqlite:other"));
    }
    ASSERT_OK_AND_ASSIGN(std::int64_t now, jiv::backlog::api_version(graph()));
    EXPECT_EQ(now, stored());
    EXPECT_EQ(now, first.api_version + 1 + round);
  }
  ASSERT_OK_AND_ASSIGN(auto second, api::comment_create(graph(), "n", input("two"), kAgent));
  EXPECT_EQ(second.api_version, stored());
}

}  // namespace comment_thread_test
