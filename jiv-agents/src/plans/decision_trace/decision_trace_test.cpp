/*
 * Checks decision spans on two levels: direct calls to the JSON, id, key, lookup and actor-kind
 * functions, and whole runs of the jiv-agents program with a mail body on its standard input. What
 * was written is read back through events_of, which turns a journal's rows of one type into JSON.
 * Runs of the program leave rows in two places: origin rows in the agents home's journal, and ask
 * and route spans in the journal under the test tree's repo. The long mail-record test is
 * cumulative, so its counts and indexes depend on each run before them.
 */
#include "plans/decision_trace/decision_trace.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <regex>
#include <sstream>
#include <tuple>

#include "base/testkit/test_env.h"
#include "home/paths/paths.h"
#include "journal/event_store/journal_text.h"
#include "mail/control_drain/mail_control_drain.h"
#include "registry/identity/identity.h"
#include "registry/state/update.h"

namespace jiv::decision_trace {
namespace {

// The record is filled by position, so the values follow the field order of Trace. Comparing the
// dumped text pins the key order and shows that an empty optional loses its key instead of being
// written as null.
TEST(DecisionTrace, JsonFormKeepsOrderAndLeavesOutNone) {
  Trace t{"n-7", "d-1", "q-1", std::nullopt, "user", "question", std::nullopt, "user"};
  EXPECT_EQ(trace_json(t).dump(),
            R"({"trace_id":"n-7","span_id":"d-1","parent_span_id":"q-1","actor_kind":"user","comms":"question","recipient_kind":"user"})");
}

TEST(DecisionTrace, AskSpanReferences) {
  // The journal does not exist, so this answer can only come from the reference itself. The prefix
  // alone decides: a bare "s-" passes, while "s" falls through to the message lookup and finds
  // nothing.
  EXPECT_EQ(resolve_ask_span("/nonexistent/events.jsonl", "s-0a1b"), std::optional<std::string>("s-0a1b"));
  EXPECT_EQ(resolve_ask_span("/nonexistent/events.jsonl", "s-"), std::optional<std::string>("s-"));
  EXPECT_FALSE(resolve_ask_span("/nonexistent/events.jsonl", "s"));
  EXPECT_FALSE(resolve_ask_span("/nonexistent/events.jsonl", "msg-42"));
}

}  // namespace
}  // namespace jiv::decision_trace

namespace jiv::decision_trace {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The two streams stay apart so that a test can require an error text and an empty standard output
// in the same run.
struct Recorded {
  int code;
  std::string out, err;
};

// mail-record as a program runs it: the body on standard input.
Recorded mail_record(const std::vector<std::string>& args, const std::string& body) {
  std::vector<std::string> argv{testing::bin("jiv-agents").string(), "mail-record"};
  argv.insert(argv.end(), args.begin(), args.end());
  testing::RunOptions opts;
  opts.input = body;
  // JIV_REPO_ROOT must name the same repo directory that project_journal() builds its path from,
  // or the span checks would read a journal the program never wrote.
  opts.env = {{"JIV_REPO_ROOT", (testing::tree() / "repo").string()}, {"CI", std::nullopt}};
  auto r = testing::run(argv, opts);
  return {r.exit_code, r.out, r.err};
}

// Rows come back in the order the journal text gives them, which the tests rely on when they index
// a given run's row. An unparsable line throws and so fails the test.
std::vector<Json> events_of(const fs::path& journal, const std::string& type) {
  std::vector<Json> out;
  std::istringstream in(event_store::journal_text(journal, {type}));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(Json::parse(line));
  return out;
}

fs::path project_journal() { return testing::tree() / "repo" / ".jiv" / "events.jsonl"; }

TEST(SpanIds, AreSAndEightHexDigitsAndTheKeysAreStable) {
  for (int i = 0; i < 16; ++i)
    EXPECT_TRUE(std::regex_match(new_span_id(), std::regex("s-[0-9a-f]{8}")));
  // These are the bytes of 0x12345678 with the least significant first. They are written in array
  // order, so the id reads 78563412 and not 12345678.
  const unsigned char fallback[4] = {0x78, 0x56, 0x34, 0x12};
  EXPECT_EQ(span_id_of(fallback), "s-78563412");
  // A missing sender and an empty one hash alike, so a message without a sender has one key
  // however the absence is expressed.
  EXPECT_EQ(ask_key(std::nullopt, "t", "b"), ask_key(std::string(), "t", "b"));
  // Without separators both calls would hash the same text "atb": "a" + "t" + "b" on one side,
  // nothing + "at" + "b" on the other.
  EXPECT_NE(ask_key("a", "t", "b"), ask_key(std::nullopt, "at", "b")) << "the zero bytes keep the fields apart";
  EXPECT_TRUE(std::regex_match(ask_key("a", "b", "c"), std::regex("[0-9a-f]{12}")));
  struct Case {
    std::optional<std::string> authority;
    const char* kind;
  } cases[] = {{"operator", "user"}, {"role", "lead"}, {"Operator", "worker"}, {"agent", "worker"}, {std::nullopt, "worker"}};
  // The match is exact in case, so "Operator" drops to the worker default just as an unknown word
  // or no authority does.
  for (const auto& c : cases) EXPECT_EQ(actor_kind_from_authority(c.authority), c.kind) << c.authority.value_or("-");
  // Blanks, empty lines and a carriage return may come before the marker, but the first line with
  // text decides: "hello" ahead of it makes the body an ordinary one.
  for (const char* yes : {"Approval: merge it", "  \n\n   Approval: x", "\r\nApproval:"}) EXPECT_TRUE(is_approval_request(yes)) << yes;
  for (const char* no : {"approval: x", "hello\nApproval: x", "", "  \n "}) EXPECT_FALSE(is_approval_request(no)) << no;
}

TEST(ActorKinds, TheDaemonSweepsNoHandleIsTheUserAndALiveLeadIsALead) {
  const auto home = paths::AgentsHome::from_env();
  std::vector<state::RegistryEntry> rows;
  // Of the three rows only the first is both live and scoped. The second fails on status and the
  // third on its missing scope, so each condition for a lead is tested alone.
  for (auto [name, status, scope] : {std::tuple{"aaaa1111", state::AgentStatus::Live, "org-a"},
                                     std::tuple{"bbbb2222", state::AgentStatus::Exited, "org-b"},
                                     std::tuple{"cccc3333", state::AgentStatus::Live, ""}}) {
    state::RegistryEntry r;
    r.name = name;
    r.short_id = name;
    r.cwd = "/w";
    r.harness = "claude";
    r.harness_session_id = std::string(name) + "-0000-4000-8000-000000000000";
    r.status = status;
    // This looks at the first character of the scope, so an empty string leaves role_scope unset.
    if (*scope) r.role_scope = scope;
    rows.push_back(std::move(r));
  }
  ASSERT_TRUE(state::update_registry(home.registry_json(), [&](state::Registry& reg) { reg.agents = rows; }));
  struct Case {
    std::string handle, source, kind;
  };
  // The last case gives the live lead's own handle with source "daemon" and still expects "sweep",
  // so the source is decided before the registry counts.
  const std::vector<Case> cases = {
      {"aaaa1111-0000-4000-8000-000000000000", "mail", "lead"},
      {identity::canonical_handle("aaaa1111-0000-4000-8000-000000000000"), "mail", "lead"},
      {"bbbb2222-0000-4000-8000-000000000000", "mail", "worker"},
      {"cccc3333-0000-4000-8000-000000000000", "mail", "worker"},
      {"", "mail", "user"},
      {"aaaa1111-0000-4000-8000-000000000000", "daemon", "sweep"},
  };
  for (const auto& c : cases) EXPECT_EQ(actor_kind_in(home.path(), c.handle, c.source), c.kind) << c.handle;
  const fs::path unreadable = testing::tree() / "other-home";
  // A directory takes the place of the registry file, so the path exists but cannot be read as a
  // file. The answer falls back to "worker" instead of failing.
  fs::create_directories(unreadable / "registry.json");
  EXPECT_EQ(actor_kind_in(unreadable, "aaaa1111-0000-4000-8000-000000000000", "mail"), "worker")
      << "an unreadable registry has no teams";
}

TEST(SpanWrites, TheEnvelopeKeepsItsOrderAndAnExtraFieldReplacesInPlace) {
  const fs::path journal = testing::tree() / "spans.jsonl";
  Trace t{"n-1", "s-00000001", std::nullopt, std::nullopt, "user", "mail", std::nullopt, std::nullopt};
  Json extra = Json::object();
  extra["ask_key"] = "k1";
  // This key collides with the one the envelope writes itself. The new value must win while
  // span_kind stays first, ahead of trace and ask_key.
  extra["span_kind"] = "notify";
  // The function returns an error text on failure, so a false result means the span was written.
  ASSERT_FALSE(emit_span_to(journal, "ask", t, extra));
  auto spans = events_of(journal, "decision_span");
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0]["source"], "target");
  std::vector<std::string> keys;
  for (auto it = spans[0]["data"].begin(); it != spans[0]["data"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"span_kind", "trace", "ask_key"}));
  EXPECT_EQ(spans[0]["data"]["span_kind"], "notify");
  EXPECT_FALSE(spans[0]["data"]["trace"].contains("parent_span_id"));

  // The first event with the key decides, even when it names no span.
  Json odd = Json::object();
  odd["ask_key"] = "k2";
  Trace second = t;
  second.span_id = "s-00000002";
  ASSERT_FALSE(emit_span_to(journal, "ask", second, odd));
  EXPECT_EQ(find_ask_span_id(journal, "k1"), "s-00000001");
  EXPECT_EQ(find_ask_span_id(journal, "k2"), "s-00000002");
  EXPECT_FALSE(find_ask_span_id(journal, "k3"));
  EXPECT_FALSE(find_ask_span_id(testing::tree() / "none.jsonl", "k1"));
}

TEST(MailRecord, TheArgumentTableRefusesBeforeReadingTheBody) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Parsing errors come before missing arguments: the first case also lacks --lane, yet the
  // complaint is about --node. In the last case --sender takes "--lane" as its value, which leaves
  // no lane.
  const std::vector<Case> cases = {
      {{"--origin", "operator", "--node"}, "--node needs a value"},
      {{"--origin", "operator", "--bogus", "x"}, "unknown argument --bogus"},
      {{"--lane", "a"}, "--origin is required"},
      {{"--origin", "operator"}, "--lane is required"},
      {{"--origin", "operator", "--sender", "--lane"}, "--lane is required"},
  };
  for (const auto& c : cases) {
    auto r = mail_record(c.args, "Approval: x\n");
    EXPECT_EQ(r.code, 2) << c.err;
    EXPECT_EQ(r.err, "mail-record: " + c.err + "\n");
    EXPECT_EQ(r.out, "");
  }
  // The body sent was an approval request, so a run that got past its arguments would have left an
  // ask span here.
  EXPECT_FALSE(fs::exists(project_journal()));
}

TEST(MailRecord, AnApprovalAskIsSpannedOnceAndItsReplyRoutedToIt) {
  const auto home = paths::AgentsHome::from_env();
  auto first = mail_record({"--origin", "operator", "--lane", "ops", "--sender", "ab12cd34", "--target-session", "lead-1"},
                           "  \nApproval: merge PR 7?\nthanks\n");
  ASSERT_EQ(first.code, 0) << first.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(first.out, m, std::regex("mail-record: ask span (s-[0-9a-f]{8})\n"))) << first.out;
  const std::string span = m[1];
  // Sender, recipient and body are the same as before, so the ask key is the same and the span
  // already in the journal stands for this run too.
  auto again = mail_record({"--origin", "operator", "--lane", "ops", "--sender", "ab12cd34", "--target-session", "lead-1"},
                           "  \nApproval: merge PR 7?\nthanks\n");
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.out, "") << "one ask span per message";

  auto origins = events_of(home.events_jsonl(), "mail_origin_classified");
  // Each run adds its origin row, even the repeat that wrote no span.
  ASSERT_EQ(origins.size(), 2u);
  EXPECT_EQ(origins[0]["source"], "daemon");
  EXPECT_EQ(origins[0]["data"],
            (Json{{"origin", "operator"}, {"lane", "ops"}, {"presumed_human", true}, {"sender", "ab12cd34"},
                  {"target_session", "lead-1"}}));
  auto spans = events_of(project_journal(), "decision_span");
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0]["data"]["trace"],
            (Json{{"trace_id", "none"}, {"span_id", span}, {"actor_session", "ab12cd34"}, {"actor_kind", "worker"},
                  {"comms", "mail"}, {"recipient_session", "lead-1"}}));

  // The bus holds the ask; a reply to it is routed to the ask's span.
  const fs::path bus = mail_control_drain::bus_log_path(home.path().parent_path());
  // Sender, recipient and body repeat the first run's exactly, leading blanks included, because
  // the ask span is found by a key hashed from these three.
  testing::write_file(bus, Json{{"id", "m-1"}, {"from", "ab12cd34"}, {"to", "lead-1"}, {"body", "  \nApproval: merge PR 7?\nthanks\n"}}.dump() +
                               "\n" + Json{{"id", "m-2"}, {"from", "x"}, {"to", "y"}, {"body", "no ask here"}}.dump() + "\n");
  EXPECT_EQ(resolve_ask_span(project_journal(), "m-1"), span);
  EXPECT_EQ(resolve_ask_span(testing::tree() / "unread.jsonl", "s-whatever"), "s-whatever");
  // With no sender given, the scheduler origin makes the actor a sweep, and the approval text in
  // this body adds no ask span of its own.
  auto reply = mail_record({"--origin", "scheduler", "--lane", "ops", "--reply-to", "m-1", "--node", "ab-1234"},
                           "Approval: an approval body from a sweep writes no ask\n");
  ASSERT_EQ(reply.code, 0) << reply.err;
  EXPECT_EQ(reply.out, "");
  // m-2 is on the bus but asks for nothing, and m-9 is not there at all. Both runs succeed without
  // a route.
  for (const char* other : {"m-2", "m-9"})
    EXPECT_EQ(mail_record({"--origin", "Operator", "--lane", "ops", "--reply-to", other}, "ok\n").code, 0);
  spans = events_of(project_journal(), "decision_span");
  ASSERT_EQ(spans.size(), 2u) << "no route for a reply to no ask, or to no message";
  const Json& route = spans[1]["data"];
  EXPECT_EQ(route["span_kind"], "route");
  EXPECT_EQ(route["trace"]["trace_id"], "ab-1234");
  EXPECT_EQ(route["trace"]["parent_span_id"], span);
  EXPECT_EQ(route["trace"]["actor_kind"], "sweep");
  // The route goes back to the sender of the ask, taken from the bus message, since this run named
  // no target session.
  EXPECT_EQ(route["trace"]["recipient_session"], "ab12cd34");
  EXPECT_EQ(route["route"], "self");
  EXPECT_EQ(route["class"], "none");
  EXPECT_EQ(route["msg_id"], "m-1");
  origins = events_of(home.events_jsonl(), "mail_origin_classified");
  // Two asks, the scheduler's reply and the two "Operator" replies make five rows, so index 3 is
  // the first "Operator" run.
  ASSERT_EQ(origins.size(), 5u);
  EXPECT_EQ(origins[3]["data"]["presumed_human"], false) << "only \"operator\" exactly is presumed human";

  // A route whose ask was never spanned has no parent at all.
  testing::write_file(bus, Json{{"id", "m-3"}, {"from", "q"}, {"to", "r"}, {"body", "Approval: unseen"}}.dump() + "\n");
  // m-3 is an approval request on the bus, but no run recorded it, so its key matches no span. The
  // route is still written, just without a parent.
  ASSERT_EQ(mail_record({"--origin", "peer", "--lane", "ops", "--reply-to", "m-3"}, "sure\n").code, 0);
  spans = events_of(project_journal(), "decision_span");
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_FALSE(spans[2]["data"]["trace"].contains("parent_span_id"));
  EXPECT_EQ(spans[2]["data"]["trace"]["actor_kind"], "user") << "no sender: the user";
}

}  // namespace
}  // namespace jiv::decision_trace
