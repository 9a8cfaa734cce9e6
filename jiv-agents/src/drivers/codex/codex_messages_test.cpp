/*
 * Pins the texts the Codex client sends and how it reads the answers: thread listing and reads,
 * goals, thread confirmation, compaction events, server info and the refusal of native commands.
 * Most tests are tables that feed literal JSON to a parser and compare the result flattened to a
 * string. The goal exchanges and the probe go through a scripted fake server instead, so request
 * ids and connection failures are covered too. Requests are compared as whole strings, which makes
 * member order part of the expectation.
 */
#include <string>

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "drivers/codex/codex_goal.h"
#include "drivers/codex/codex_inject.h"
#include "drivers/codex/codex_thread_messages.h"
#include "fakes/codex_app_server.h"

namespace jiv::codex_thread {
namespace {

using namespace std::chrono_literals;
using fakes::AppFrame;
using fakes::FakeAppServer;
using jiv::testing::tree;
namespace ci = jiv::codex_inject;
namespace fs = std::filesystem;

// Throws on malformed text, so it serves only literals that are well-formed. Parsers that must
// cope with bad JSON are given the raw text instead.
Json doc_of(const char* text) { return Json::parse(text); }

TEST(ThreadListing, RequestsAsSent) {
  // The first page carries a null cursor, not a missing one. The next two requests check that a
  // quote and a backslash inside a value are escaped on the way out.
  EXPECT_EQ(ci::loaded_list_request_json(2, std::nullopt),
            R"({"id":2,"method":"thread/loaded/list","params":{"cursor":null,"limit":100}})");
  EXPECT_EQ(ci::loaded_list_request_json(3, "c\"1"),
            R"({"id":3,"method":"thread/loaded/list","params":{"cursor":"c\"1","limit":100}})");
  EXPECT_EQ(ci::thread_read_request_json(4, "t\\x"),
            R"({"id":4,"method":"thread/read","params":{"threadId":"t\\x","includeTurns":false}})");
  EXPECT_EQ(ci::thread_resume_probe_json(5, "t"),
            R"({"id":5,"method":"thread/resume","params":{"threadId":"t","excludeTurns":true}})");
}

TEST(ThreadListing, PagesAndRefusals) {
  struct Case {
    const char* reply;
    const char* ids;  // joined by ",", or nullptr for "rpc-error"
    // A nullptr here means no next page is expected; on refused rows it is not looked at.
    const char* cursor;
  };
  // Repeated ids pass through untouched, and an empty cursor reads as the last page. One empty id
  // spoils its whole page, and a null error member refuses a reply whose result is otherwise good.
  const Case cases[] = {
      {R"({"id":2,"result":{"data":[],"nextCursor":null}})", "", nullptr},
      {R"({"id":2,"result":{"data":["a","b","a"],"nextCursor":"n2"}})", "a,b,a", "n2"},
      {R"({"id":2,"result":{"data":["a"],"nextCursor":""}})", "a", nullptr},
      {R"({"id":2,"result":{"data":["a"]}})", "a", nullptr},
      {R"({"id":2,"result":{"data":["a","","b"]}})", nullptr, nullptr},
      {R"({"id":2,"error":null,"result":{"data":["a"]}})", nullptr, nullptr},
      {R"({"id":2,"result":{"data":["a"],"nextCursor":5}})", nullptr, nullptr},
      {R"({"id":2,"result":{"data":{}}})", nullptr, nullptr},
      {R"({"id":2,"result":[]})", nullptr, nullptr},
      {"not json", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto page = ci::parse_loaded_list_response(c.reply);
    if (!c.ids) {
      ASSERT_FALSE(page) << c.reply;
      EXPECT_EQ(page.error(), "rpc-error");
      continue;
    }
    ASSERT_OK(page);
    std::string joined;
    // The comma goes in only once something has been joined, so a,b,a compares cleanly and an
    // empty page gives an empty string.
    for (const auto& id : page->ids) joined += (joined.empty() ? "" : ",") + id;
    EXPECT_EQ(joined, c.ids) << c.reply;
    EXPECT_EQ(page->next_cursor, c.cursor ? std::optional<std::string>(c.cursor) : std::nullopt) << c.reply;
  }
}

TEST(ThreadRead, DirectoryAndStatus) {
  // An empty directory is a value of its own and must not turn into nullopt, which is kept for a
  // member that is missing or not a string.
  EXPECT_EQ(ci::parse_thread_read_cwd(R"({"result":{"thread":{"cwd":""}}})"), std::optional<std::string>(""));
  // The error member beside a usable result does not stop the read.
  EXPECT_EQ(ci::parse_thread_read_cwd(R"({"result":{"thread":{"cwd":"/w"}},"error":{}})"),
            std::optional<std::string>("/w"));
  EXPECT_EQ(ci::parse_thread_read_cwd(R"({"result":{"thread":{"cwd":3}}})"), std::nullopt);
  // A result that is an array has no named members, so the path lookup ends there without a value.
  EXPECT_EQ(ci::parse_thread_read_cwd(R"({"result":[{"thread":1}]})"), std::nullopt);
  EXPECT_EQ(ci::parse_thread_read_status(R"({"result":{"thread":{"status":{"type":"systemError"}}}})"),
            std::optional<std::string>("systemError"));
  EXPECT_EQ(ci::parse_thread_read_status(R"({"result":{"thread":{"status":{}}}})"), std::nullopt);
  EXPECT_EQ(ci::parse_thread_read_status(R"({"result":{"thread":{"status":{"type":1}}}})"), std::nullopt);
}

TEST(GoalReply, Parsing) {
  // The usage part shared by the rows that fail or pass on other fields. A null budget is valid
  // and means that none is set.
  const char* usage = R"("tokenBudget":null,"tokensUsed":0,"timeUsedSeconds":0)";
  // Wraps the fields in a reply; the three closing braces end the goal, the result and the reply
  // itself.
  auto goal = [&](const std::string& fields) { return R"({"id":2,"result":{"goal":{)" + fields + "}}}"; };
  const std::string base = std::string(R"("threadId":"t","objective":"o",)");
  // A missing or null goal is a valid answer of none, not an error. The row with the goal at the
  // top level shows a second accepted form, with underscored names, the objective under "goal",
  // and "done" read as Completed.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"id":2,"result":{"goal":null}})", "none"},
      {R"({"id":2,"result":{}})", "none"},
      {R"({"id":2})", "none"},
      {R"({"id":2,"goal":{"thread_id":"t","goal":"o","status":"done","token_budget":5,"tokens_used":1,"time_used_seconds":2}})",
       "ok:Completed"},
      {R"({"id":2,"error":{"message":"no"}})", "no"},
      {R"({"id":2,"error":{}})", "unknown app-server error"},
      {R"({"id":2,"result":{"goal":"x"}})", "thread/goal response carried a non-object goal"},
      {goal(R"("threadId":1,"thread_id":"t","objective":"o","status":"active",)" + std::string(usage)),
       "thread/goal response has no thread id"},
      {goal(R"("threadId":"  ","objective":"o","status":"active",)" + std::string(usage)),
       "thread/goal response has no thread id"},
      {goal(R"("threadId":"t","status":"active",)" + std::string(usage)), "thread/goal response has no objective"},
      {goal(base + R"("status":1,)" + usage), "thread/goal response has no status"},
      {goal(base + R"("status":"Active",)" + usage), "thread/goal response has unknown status \"Active\""},
      {goal(base + R"("status":"usage_limited",)" + usage), "ok:UsageLimited"},
      {goal(base + R"("status":"paused","tokensUsed":0,"timeUsedSeconds":0)"),
       "thread/goal response has no token budget"},
      {goal(base + R"("status":"paused","tokenBudget":-1,"tokensUsed":0,"timeUsedSeconds":0)"),
       "thread/goal token budget is invalid"},
      {goal(base + R"("status":"paused","tokenBudget":1.5,"tokensUsed":0,"timeUsedSeconds":0)"),
       "thread/goal token budget is invalid"},
      {goal(base + R"("status":"paused","tokenBudget":null,"timeUsedSeconds":0)"),
       "thread/goal response has no valid tokens used"},
      {goal(base + R"("status":"paused","tokenBudget":null,"tokensUsed":0,"timeUsedSeconds":-3)"),
       "thread/goal response has no valid time used"},
  };
  for (const auto& [reply, want] : cases) {
    auto r = parse_goal_value(doc_of(reply.c_str()));
    // Three outcomes share one string: the error text, "none" for a success without a goal, or
    // "ok:" and the status name. The outer result is tested before the inner optional, as the
    // latter exists only on success.
    std::string got = !r ? r.error() : !*r ? "none" : "ok:" + std::string(goal_status_name((*r)->status));
    EXPECT_EQ(got, want) << reply;
  }
  // An unset budget is written as null and not left out, so the receipt has the same three keys in
  // every case.
  const GoalUsage usage_of{std::nullopt, 3, 4};
  EXPECT_EQ(usage_of.receipt_value().dump(), R"({"token_budget":null,"tokens_used":3,"time_used_seconds":4})");
}

TEST(LeadGoal, ObjectiveAndTakeOver) {
  // The given name is trimmed before the prefix is added, so stray blanks and newlines do not end
  // up in the objective.
  EXPECT_EQ(lead_objective("  backlog/a \n"), "$jiv:lead backlog/a");
  EXPECT_TRUE(is_lead_objective("$jiv:lead backlog/a", " backlog/a"));
  // Trimming applies to the name only. The stored objective is compared exactly, so its trailing
  // space makes it a different goal.
  EXPECT_FALSE(is_lead_objective("$jiv:lead backlog/a ", "backlog/a"));
  NativeGoal g{{}, "t", "$jiv:lead s", GoalStatus::Paused};
  // Taking over is allowed when no goal exists, and also when the goal has the expected objective
  // and is merely paused.
  EXPECT_TRUE(ensure_lead_goal(std::nullopt, "s", "lead").has_value());
  EXPECT_TRUE(ensure_lead_goal(g, "s", "lead").has_value());
  g.status = GoalStatus::UsageLimited;
  EXPECT_EQ(ensure_lead_goal(g, "s", "lead").error(), "refusing to reactivate native goal with status UsageLimited");
  // The status is still UsageLimited here, yet the error speaks of the objective, so the objective
  // is checked first.
  g.objective = "other";
  EXPECT_EQ(ensure_lead_goal(g, "s", "the lead").error(),
            "refusing native goal \"other\"; expected \"$jiv:lead s\"; continuation owner the lead");
}

// A connection to a server that answers goal requests with the given reply (its
// id taken from the request).
struct GoalLane {
  // Sits where the client looks when CODEX_HOME is the "codex" directory of the test tree, so a
  // test can also reach this server through the environment.
  FakeAppServer server{tree() / "codex" / "app-server-control" / "app-server-control.sock"};
  // Read afresh for each request, so a test can change the answer between two calls on the same
  // connection.
  std::string goal_fields =
      R"("threadId":"th","objective":"o","status":"active","tokenBudget":null,"tokensUsed":1,"timeUsedSeconds":2)";
  // Empty when the connect failed. A constructor cannot use the fatal assertions, so a test that
  // needs the thread checks it first.
  std::optional<CodexThread> thread;
  GoalLane() {
    server.set_script([this](const std::string&, const std::string& method, const std::string& id) {
      if (method == "initialize") return std::vector<AppFrame>{AppFrame::of(R"({"id":"init","result":{}})")};
      // A notification goes out ahead of the reply, so each goal call also has to skip a message
      // that is not its answer.
      return std::vector<AppFrame>{AppFrame::of(R"({"method":"item/started","params":{}})"),
                                   AppFrame::of("{\"id\":" + id + ",\"result\":{\"goal\":{" + goal_fields + "}}}")};
    });
    auto conn = ci::connect_app_server(server.socket());
    // The connection is moved into the thread, which owns it from then on.
    if (conn) thread.emplace(std::move(*conn), "th");
  }
};

TEST(GoalExchange, TypedGetAndSet) {
  GoalLane lane;
  ASSERT_TRUE(lane.thread);
  CodexThread& t = *lane.thread;
  auto got = goal_get_typed(t);
  ASSERT_OK(got);
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->usage.tokens_used, 1);
  // The blanks around the objective are sent as they are. Only an objective that is blank
  // throughout is refused, as the loop further down shows.
  auto set = goal_set_typed(t, "  o  ", GoalStatus::Paused);
  ASSERT_OK(set);
  // The four messages are initialize, the initialized notification, the get and the set, so the
  // goal requests sit at indexes 2 and 3.
  auto sent = lane.server.received_at_least(4);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[2], R"({"id":2,"method":"thread/goal/get","params":{"threadId":"th"}})");
  EXPECT_EQ(sent[3],
            R"({"id":3,"method":"thread/goal/set","params":{"threadId":"th","objective":"  o  ","status":"paused"}})");
  // Refused before anything is sent: no id is used.
  for (auto [objective, status] : {std::pair{"o", GoalStatus::Completed}, std::pair{"   ", GoalStatus::Active}}) {
    auto r = goal_set_typed(t, objective, status);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "codex app-server protocol: typed goal set needs a non-empty active or paused objective");
  }
  // The get took id 2 and the set id 3, so 4 is next. A refusal that used up an id would show
  // here.
  EXPECT_EQ(t.next_id, 4u);
  // The reply carries the right request id but names another thread. Matching the request is not
  // enough: the goal must belong to the thread asked about.
  lane.goal_fields =
      R"("threadId":"other","objective":"o","status":"active","tokenBudget":null,"tokensUsed":1,"timeUsedSeconds":2)";
  EXPECT_EQ(goal_get_typed(t).error().message(),
            "codex app-server protocol: thread/goal/get returned a different thread id");
}

TEST(GoalExchange, StopReadOnItsOwnConnection) {
  jiv::testing::EnvScope home("CODEX_HOME", (tree() / "codex").string());
  // No server is running yet, and still the complaint is about the arguments, so they are checked
  // before any connection failure is reported. A blank id and a zero timeout share one message.
  EXPECT_EQ(read_goal_for_stop("  ", 500ms).error().message(),
            "codex app-server protocol: Stop goal read needs an exact thread id and positive timeout");
  EXPECT_EQ(read_goal_for_stop("th", 0ms).error().message(),
            "codex app-server protocol: Stop goal read needs an exact thread id and positive timeout");
  // With valid arguments the connect is tried and its reason is carried inside the goal error.
  EXPECT_EQ(read_goal_for_stop("th", 500ms).error().message(),
            "codex app-server protocol: Codex goal connection unavailable: no-daemon");
  // Created only now, since the case above needs the socket to be absent. The reads below open
  // connections of their own and leave the lane's thread unused.
  GoalLane lane;
  auto got = read_goal_for_stop("th", 5s);
  ASSERT_OK(got);
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->objective, "o");
  // The underscored spelling of the id does not count for this read, which reports it as missing.
  lane.goal_fields =
      R"("thread_id":"th","objective":"o","status":"active","tokenBudget":null,"tokensUsed":1,"timeUsedSeconds":2)";
  EXPECT_EQ(read_goal_for_stop("th", 5s).error().message(),
            "codex app-server protocol: Codex goal response has no thread id");
  // A mismatch names both ids here, unlike the typed get, whose message leaves them out.
  lane.goal_fields =
      R"("threadId":"x","objective":"o","status":"active","tokenBudget":null,"tokensUsed":1,"timeUsedSeconds":2)";
  EXPECT_EQ(read_goal_for_stop("th", 5s).error().message(),
            "codex app-server protocol: Codex goal response returned x, expected th");
}

TEST(ThreadConfirmation, RepliesAndSandbox) {
  struct Case {
    const char* reply;
    const char* want;  // "id|path" or the error's text
  };
  // An id of one blank is accepted while an empty one is not, so the check is for emptiness and
  // not for blanks. An error wins over a complete thread beside it, and an error without a message
  // gets a stock text.
  const Case cases[] = {
      {R"({"id":1,"result":{"thread":{"id":" ","path":"/r.jsonl"}}})", " |/r.jsonl"},
      {"nope", "invalid thread response"},
      {R"({"id":1,"error":{"message":"gone"},"result":{"thread":{"id":"t","path":"/p"}}})", "server-error: gone"},
      {R"({"id":1,"error":1})", "server-error: unknown app-server error"},
      {R"({"id":1,"result":{"thread":{"id":"t"}}})", "thread identity was not confirmed"},
      {R"({"id":1,"result":{"thread":{"id":"t","path":""}}})", "thread identity was not confirmed"},
      {R"({"id":1,"result":{"thread":{"id":"","path":"/p"}}})", "thread identity was not confirmed"},
      {R"({"id":1,"result":{"thread":[]}})", "thread identity was not confirmed"},
  };
  for (const auto& c : cases) {
    auto r = parse_thread_start_response(c.reply);
    EXPECT_EQ(r ? r->thread_id + "|" + r->path : r.error().message(), c.want) << c.reply;
  }
  // A sandbox that is null is present and comes back as JSON null, whereas a missing one gives
  // nullopt. The type reader beneath treats both as having no type, and an empty type likewise.
  EXPECT_EQ(parse_resolved_sandbox(R"({"result":{"sandbox":null}})"), std::optional<Json>(Json(nullptr)));
  EXPECT_EQ(parse_resolved_sandbox(R"({"result":{}})"), std::nullopt);
  EXPECT_EQ(parse_resolved_sandbox_type(R"({"result":{"sandbox":null}})"), std::nullopt);
  EXPECT_EQ(parse_resolved_sandbox_type(R"({"result":{"sandbox":{"type":"workspaceWrite"}}})"),
            std::optional<std::string>("workspaceWrite"));
  EXPECT_EQ(parse_resolved_sandbox_type(R"({"result":{"sandbox":{"type":""}}})"), std::nullopt);
  // The same text as the resume probe with the working directory added as the last member.
  EXPECT_EQ(thread_resume_control_request_json(1, "t", "/w/x"),
            R"({"id":1,"method":"thread/resume","params":{"threadId":"t","excludeTurns":true,"cwd":"/w/x"}})");
  EXPECT_EQ(thread_compact_start_request_json(7, "t"),
            R"({"id":7,"method":"thread/compact/start","params":{"threadId":"t"}})");
}

TEST(Compaction, Lifecycle) {
  struct Case {
    const char* message;
    const char* want;  // "<kind> turn item", or "" for none
  };
  // The thread id may stand beside params for an item event, but a compacted message needs both
  // ids inside params. Another item type, another thread or a blank turn id gives no event. A
  // completed item also needs completedAtMs, and a negative value is refused.
  const Case cases[] = {
      {R"({"method":"item/started","params":{"threadId":"t","turnId":"u","item":{"type":"contextCompaction","id":"i"}}})",
       "started u i"},
      {R"({"method":"item/started","threadId":"t","params":{"turnId":"u","item":{"type":"contextCompaction","id":"i"}}})",
       "started u i"},
      {R"({"method":"item/started","params":{"threadId":"t","turnId":"u","item":{"type":"commandExecution","id":"i"}}})",
       ""},
      {R"({"method":"item/started","params":{"threadId":"x","turnId":"u","item":{"type":"contextCompaction","id":"i"}}})",
       ""},
      {R"({"method":"item/started","params":{"threadId":"t","turnId":" ","item":{"type":"contextCompaction","id":"i"}}})",
       ""},
      {R"({"method":"item/completed","params":{"threadId":"t","turnId":"u","item":{"type":"contextCompaction","id":"i"},"completedAtMs":9}})",
       "completed u i"},
      {R"({"method":"item/completed","params":{"threadId":"t","turnId":"u","item":{"type":"contextCompaction","id":"i"}}})",
       ""},
      {R"({"method":"item/completed","params":{"threadId":"t","turnId":"u","item":{"type":"contextCompaction","id":"i"},"completedAtMs":-1}})",
       ""},
      {R"({"method":"thread/compacted","params":{"threadId":"t","turnId":"u"}})", "compacted u "},
      {R"({"method":"thread/compacted","threadId":"t","turnId":"u"})", ""},
  };
  for (const auto& c : cases) {
    auto e = parse_compaction_lifecycle(doc_of(c.message), "t");
    std::string got;
    if (e) {
      // The last branch takes whatever is neither started nor completed, so a new kind would show
      // up as "compacted" and needs a branch of its own.
      const char* kind = e->kind == CompactionEvent::Kind::Started         ? "started"
                         : e->kind == CompactionEvent::Kind::ItemCompleted ? "completed"
                                                                           : "compacted";
      // A compacted event has no item id, so its text ends in the blank after the turn, as the
      // table's "compacted u " does.
      got = std::string(kind) + " " + e->turn_id + " " + e->item_id;
    }
    EXPECT_EQ(got, c.want) << c.message;
  }
  auto done = parse_compaction_lifecycle(
      doc_of(
          R"({"method":"item/completed","params":{"threadId":"t","turnId":"u","item":{"type":"contextCompaction","id":"i"},"completedAtMs":9}})"),
      "t");
  ASSERT_TRUE(done);
  // The receipt is built anew and is not the message passed on: turnId becomes turn, the item's id
  // becomes item, and a status is added.
  EXPECT_EQ(
      done->receipt.dump(),
      R"({"threadId":"t","turn":"u","item":"i","type":"contextCompaction","status":"completed","completedAtMs":9})");
  auto compacted = parse_compaction_lifecycle(
      doc_of(R"({"method":"thread/compacted","params":{"threadId":"t","turnId":"u"}})"), "t");
  ASSERT_TRUE(compacted);
  // Without an item or a completion time those two keys are left out instead of being written as
  // null.
  EXPECT_EQ(compacted->receipt.dump(),
            R"({"threadId":"t","turn":"u","type":"contextCompaction","status":"completed"})");
}

TEST(Probe, AnswersAndServerInfo) {
  fs::path sock = tree() / "p.sock";
  // With no socket file both calls fail quietly, one with false and the other with nullopt.
  EXPECT_FALSE(ci::probe_codex_app_server(sock));
  EXPECT_EQ(ci::initialize_server_info_inner(sock), std::nullopt);
  FakeAppServer server(sock);
  std::string init = R"({"id":"init","result":{"serverInfo":{"name":"codex","version":"9.1"}}})";
  // Captures the reply text by reference, so assigning to it below changes what the next
  // connection is told. The note sent first makes both readers skip a message before they find the
  // reply.
  server.set_script([&](const std::string&, const std::string& method, const std::string&) {
    return method == "initialize" ? std::vector<AppFrame>{AppFrame::of(R"({"method":"note"})"), AppFrame::of(init)}
                                  : std::vector<AppFrame>{};
  });
  EXPECT_TRUE(ci::probe_codex_app_server(sock));
  EXPECT_EQ(ci::initialize_server_info_inner(sock), std::optional<Json>(doc_of(R"({"name":"codex","version":"9.1"})")));
  // This reply tells the two readers apart. The probe goes through the full handshake and fails on
  // the error, while the server info reader ignores the error and returns what the result holds,
  // here a string and not an object.
  init = R"({"id":"init","error":{"code":1},"result":{"serverInfo":"codex 9"}})";
  EXPECT_FALSE(ci::probe_codex_app_server(sock));
  EXPECT_EQ(ci::initialize_server_info_inner(sock), std::optional<Json>(Json("codex 9")));
  init = R"({"id":"init","result":{}})";
  // The reply is matched by its id, but it has no serverInfo, so the answer is nullopt.
  EXPECT_EQ(ci::initialize_server_info_inner(sock), std::nullopt);
}

}  // namespace
}  // namespace jiv::codex_thread

namespace jiv::codex_inject {
namespace {

TEST(NativeCommand, FirstWordAgainstTheCodexRow) {
  struct Case {
    const char* text;
    bool refused;
  };
  // Leading white space is skipped, the ideographic space U+3000 included, and then the whole
  // first word is compared with case. So "/models" and "/Model" pass, as does a command further
  // into the text. "/review" is a slash word that is not refused.
  const Case cases[] = {
      {"", false},
      {" \t\n", false},
      {"/model", true},
      {"/model gpt-5 please", true},
      {"   /compact", true},
      {"\u3000/goal now", true},
      {"/status", true},
      {"/review", false},
      {"/code-review main", false},
      {"/jiv:mail", false},
      {"please run /model", false},
      {"/Model", false},
      {"/models", false},
      {"$model", false},
      {"hello", false},
  };
  for (const auto& c : cases) {
    auto r = codex_native_command_refusal(c.text);
    EXPECT_EQ(r.kind, c.refused ? NativeCommandCheck::Kind::Refused : NativeCommandCheck::Kind::None) << c.text;
    if (c.refused) {
      // The text is compared only on a refusal, and it is the same for every refused command.
      EXPECT_EQ(r.text, kNativeCommandRefusal);
    }
  }
  // Counts bytes, not characters. Any edit to the refusal text that changes its length has to
  // update this number.
  EXPECT_EQ(kNativeCommandRefusal.size(), 97u);
}

}  // namespace
}  // namespace jiv::codex_inject
