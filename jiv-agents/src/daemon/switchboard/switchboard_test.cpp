/*
 * Sends switchboard requests through handle_switchboard against fake workers and a fake app
 * server, then compares the answer with what the fakes received, what was journaled and what the
 * registry holds. A test stores its rows first, starts fakes on the socket paths derived from the
 * rows' short ids, and then sends turns built from identity snapshots of those rows. Registry and
 * journal live under the home taken from the environment, so they grow within a test and loops
 * need new row names or a baseline. Codex tests also connect a thread to the fake server, in the
 * same context, before sending. Two tests call the identity match and the orphan stamp directly.
 */
#include "daemon/switchboard/switchboard.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "daemon/context/registry_access.h"
#include "daemon/lane_ask/launch.h"
#include "daemon/lanes/testing/settled_ctx.h"
#include "daemon/lanes/thread_actors.h"
#include "fakes/codex_app_server.h"
#include "fakes/stream_worker.h"
#include "home/paths/paths_daemon.h"
#include "journal/event_store/journal_text.h"
#include "registry/state/update.h"

namespace jiv::daemon {
namespace {

namespace fs = std::filesystem;
using fakes::AppFrame;
using fakes::FakeAppServer;
using fakes::StreamWorker;
using testing::tree;
using OJson = nlohmann::ordered_json;

// Serves both as the Codex row's session id and as the thread id the fake server reports, so the
// two must stay the same value.
constexpr const char* kThread = "thr-0123456789";

// Each call makes a new actor table, so no thread carries over from another context. The emitter
// writes to the same events file that journaled() reads.
lane_testing::SettledCtx test_ctx() {
  auto home = paths::AgentsHome::from_env();
  return lane_testing::SettledCtx(Ctx{std::nullopt, home, Emitter{home.events_jsonl(), "daemon"}, {}, std::nullopt,
                                      {}, std::make_shared<ThreadActorTable>()});
}

// The last digit of created_at is the length of the short id modulo 10, so "sa" gives 00:00:02.
// Rows with short ids of equal length share a creation time and are told apart by the other
// identity fields.
state::RegistryEntry claude_row(const std::string& name, const std::string& short_id) {
  state::RegistryEntry e;
  e.name = name;
  e.harness = "claude";
  e.short_id = short_id;
  e.created_at = "2026-01-01T00:00:0" + std::to_string(short_id.size() % 10) + "Z";
  e.harness_session_id = "sess-" + name;
  e.status = state::AgentStatus::Live;
  return e;
}

// The working directory is created on disk before the row names it. The alias lets a test address
// the row by something other than its name.
state::RegistryEntry codex_row(const std::string& name = "cx") {
  state::RegistryEntry e;
  e.name = name;
  e.aliases = {"cx-alias"};
  e.harness = "codex";
  e.host_mode = "interactive";
  e.harness_session_id = kThread;
  fs::create_directories(tree() / "w");
  e.cwd = (tree() / "w").string();
  e.created_at = "2026-02-02T00:00:00Z";
  e.status = state::AgentStatus::Live;
  return e;
}

// Takes a snapshot of the row as passed in, so a later change to the stored row makes the identity
// stale. A missing session becomes null, which the matcher does not compare, and a missing harness
// becomes an empty string.
Json identity_of(const state::RegistryEntry& row) {
  return json_obj({{"harness", row.harness.value_or("")},
                   {"short_id", row.short_id},
                   {"created_at", row.created_at},
                   {"session_id", row.harness_session_id ? Json(*row.harness_session_id) : Json(nullptr)}});
}

// Appends to the registry and replaces nothing, so a second call with the same name would leave
// two rows.
void store_rows(const std::vector<state::RegistryEntry>& rows) {
  auto w = state::update_registry(paths::AgentsHome::from_env().registry_json(), [&](state::Registry& r) {
    for (const auto& e : rows) r.agents.push_back(e);
  });
  // A fatal assertion returns from this helper alone; the calling test goes on.
  ASSERT_TRUE(w) << w.error().message();
}

// Uses EXPECT because ASSERT needs a function returning void. A missing row is recorded as a
// failure and an empty entry is returned, so the caller can continue without a null pointer.
state::RegistryEntry stored(const std::string& name) {
  auto reg = load_registry_asserted(paths::AgentsHome::from_env().registry_json());
  EXPECT_TRUE(reg);
  const auto* r = reg ? reg->find(name) : nullptr;
  EXPECT_TRUE(r) << name;
  return r ? *r : state::RegistryEntry{};
}

// The journaled events of the deliveries, type and data, in order.
std::vector<OJson> journaled() {
  std::istringstream in(event_store::journal_text(
      paths::AgentsHome::from_env().events_jsonl(),
      {"agent_deliver_injected", "agent_deliver_demoted", "agent_deliver_status_write_failed"}));
  // Ordered JSON keeps the keys as they were written, which lets tests compare whole dump()
  // strings.
  std::vector<OJson> out;
  // Parsing runs with exceptions off, so a line that is not valid JSON gives a discarded value,
  // fails is_object and is skipped. Fields other than type and data are dropped.
  for (std::string line; std::getline(in, line);)
    if (auto e = OJson::parse(line, nullptr, false); e.is_object()) out.push_back({{"type", e["type"]}, {"data", e["data"]}});
  return out;
}

// The fixed request id 4 is what the parameter test expects to find on the response.
protocol::Request turn(Json params) { return protocol::Request{4, "agent.switchboard", std::move(params)}; }

// A fake has to listen on this path to be taken for the worker of the row with that short id.
fs::path worker_path(const std::string& short_id) {
  return *paths::worker_sock(paths::AgentsHome::from_env(), short_id);
}

// A worker that answers the ping and the cursor probe, then reports its child dead.
StreamWorker::Script dying_child() {
  return [](const std::string& method, const Json& params, const Json& id) -> std::optional<Json> {
    if (method != "stream.read_frames") return StreamWorker::result(id, Json::object());
    // The probe is recognised by a cursor of UINT64_MAX and is told that the next position is 1.
    // Later reads get no frames and child_alive false, so the turn ends without a result.
    if (params.value("cursor", uint64_t{0}) == UINT64_MAX) return StreamWorker::result(id, {{"next", 1}});
    return StreamWorker::result(id, {{"next", 1}, {"child_alive", false}, {"frames", Json::array()}});
  };
}

// A case supplies just enough to pass the checks before the one it is about. The empty request
// lacks everything yet hears of `to` alone, and a bad recipient identity is reported before the
// sender identity that is missing too.
TEST(Switchboard, RefusesBadParametersInOrderBeforeReadingTheRegistry) {
  // An unreadable registry: any request that got past its checks would say so.
  testing::write_file(paths::AgentsHome::from_env().registry_json(), "{not json");
  const Json id = json_obj({{"harness", "claude"}, {"short_id", "s"}, {"created_at", "c"}, {"session_id", nullptr}});
  struct Case {
    const char* name;
    Json params;
    std::string refusal;  // empty: the checks pass and the registry read fails
  };
  // The limit is inclusive: a body of 16777216 bytes goes on to the registry read, while 16777217
  // bytes is refused. Mirroring is turned off by the JSON value false, not by the string.
  const Case cases[] = {
      {"nothing", Json::object(), "missing `to`"},
      {"to not a string", {{"to", 3}, {"body", "b"}}, "missing `to`"},
      {"no body", {{"to", "a"}}, "missing `body`"},
      {"no recipient identity", {{"to", "a"}, {"body", "b"}, {"recipient_identity", "x"}},
       "missing `recipient_identity`"},
      {"mirroring by default wants a sender identity", {{"to", "a"}, {"body", "b"}, {"recipient_identity", id}},
       "missing `from_identity` for mirrored switchboard turn"},
      {"the string false keeps mirroring on",
       {{"to", "a"}, {"body", "b"}, {"recipient_identity", id}, {"mirror", "false"}},
       "missing `from_identity` for mirrored switchboard turn"},
      {"mirror off needs no sender identity",
       {{"to", "a"}, {"body", "b"}, {"recipient_identity", id}, {"mirror", false}}, ""},
      {"a body one byte too long",
       {{"to", "a"}, {"body", std::string(kSwitchboardMaxBody + 1, 'x')}, {"recipient_identity", id}, {"mirror", false}},
       "body too large: 16777217 bytes > 16777216"},
      {"a body of exactly the limit",
       {{"to", "a"}, {"body", std::string(kSwitchboardMaxBody, 'x')}, {"recipient_identity", id}, {"mirror", false}},
       ""},
  };
  auto ctx = test_ctx();
  for (const auto& c : cases) {
    auto r = handle_switchboard(ctx, turn(c.params));
    EXPECT_EQ(r.id, 4u) << c.name;
    ASSERT_TRUE(r.error) << c.name;
    // Searching backwards from position 0 can match at the start only, so this is a prefix test;
    // the rest of the message depends on how the read failed.
    if (c.refusal.empty()) {
      EXPECT_EQ(r.error->text.rfind("registry read failed: ", 0), 0u) << c.name << ": " << r.error->text;
    } else {
      EXPECT_EQ(r.error->code, protocol::ErrorCode::invalid_params) << c.name;
      EXPECT_EQ(r.error->text, c.refusal) << c.name;
    }
  }
  // Neither a refused parameter nor a failed registry read leaves a delivery event.
  EXPECT_TRUE(journaled().empty());
}

TEST(Switchboard, IdentityMatchesOnlyAWholeIdentityOfTheSameRow) {
  auto row = claude_row("a", "sa");
  // This row has no harness, just the older provider field, and must still match an identity that
  // says "claude".
  auto legacy = row;
  legacy.harness.reset();
  legacy.legacy_provider = "claude";
  // Starts from the complete matching identity and applies one edit, so a case that fails does so
  // because of that one field.
  auto id = [&](std::function<void(Json&)> edit) {
    Json j = identity_of(row);
    edit(j);
    return j;
  };
  struct Case {
    const char* name;
    // Held by reference, so the rows must outlive the table.
    const state::RegistryEntry& row;
    Json identity;
    bool want;
  };
  const Case cases[] = {
      {"the same row", row, identity_of(row), true},
      {"the legacy provider stands for the harness", legacy, identity_of(row), true},
      {"a null session is not compared", row, id([](Json& j) { j["session_id"] = nullptr; }), true},
      {"another session", row, id([](Json& j) { j["session_id"] = "other"; }), false},
      {"no session key", row, id([](Json& j) { j.erase("session_id"); }), false},
      {"a session of another type", row, id([](Json& j) { j["session_id"] = 5; }), false},
      {"a re-created row", row, id([](Json& j) { j["created_at"] = "2027-01-01T00:00:00Z"; }), false},
      {"another short id", row, id([](Json& j) { j["short_id"] = "sb"; }), false},
      {"another harness", row, id([](Json& j) { j["harness"] = "codex"; }), false},
      {"a harness that is no string", row, id([](Json& j) { j["harness"] = 1; }), false},
      {"not an object", row, Json::array({identity_of(row)}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(switchboard_identity_matches(c.row, c.identity), c.want) << c.name;
  // The session rule is one-sided. A null session in the identity skips the comparison, but an
  // identity naming "sess-a" does not match a row that has no session.
  auto no_session = row;
  no_session.harness_session_id.reset();
  EXPECT_FALSE(switchboard_identity_matches(no_session, identity_of(row)))
      << "a session named by the identity must be on the row";
}

TEST(Switchboard, StreamTurnReplyIsMirroredIntoTheSender) {
  // The second pass has an empty reply, which is still mirrored as a turn with empty text.
  for (std::string reply : {std::string("the answer"), std::string()}) {
    // The reply length keeps the rows of the two passes apart: "the answer" gives to-10 with short
    // id st10, the empty reply gives to-0 with st0.
    auto to = claude_row("to-" + std::to_string(reply.size()), "st" + std::to_string(reply.size()));
    auto from = claude_row("from-" + std::to_string(reply.size()), "sf" + std::to_string(reply.size()));
    store_rows({to, from});
    StreamWorker recipient(worker_path(to.short_id), StreamWorker::replying(reply));
    StreamWorker sender(worker_path(from.short_id), StreamWorker::replying("unused"));
    auto ctx = test_ctx();
    auto r = handle_switchboard(ctx, turn({{"to", to.name},
                                           {"from", from.name},
                                           {"body", "hello there"},
                                           {"recipient_identity", identity_of(to)},
                                           {"from_identity", identity_of(from)}}));
    ASSERT_TRUE(r.result) << r.error->text;
    EXPECT_EQ(r.result->dump(), R"({"delivered":true,"identity_verified":true,"transport":"switchboard","reply":")" +
                                    reply + R"(","is_error":false,"mirrored":true,"receipt":true})");
    // The recipient gets the body once and the sender gets the reply once; a mirror sent to the
    // wrong worker would change both counts.
    auto wrote = recipient.requests("stream.write_turn");
    ASSERT_EQ(wrote.size(), 1u);
    EXPECT_EQ(wrote[0]["params"].dump(), R"({"text":"hello there"})");
    auto mirrored = sender.requests("stream.write_turn");
    ASSERT_EQ(mirrored.size(), 1u);
    // The id 1 is the one mirror_into puts on its request, not the 4 of the switchboard request.
    EXPECT_EQ(mirrored[0].dump(), R"({"id":1,"method":"stream.write_turn","params":{"text":")" + reply + "\"}}");
    auto events = journaled();
    ASSERT_FALSE(events.empty());
    // The journal still holds the first pass's events during the second, so the newest event is
    // the one compared.
    EXPECT_EQ(events.back().dump(), R"({"type":"agent_deliver_injected","data":{"name":")" + to.name +
                                        R"(","from_name":")" + from.name +
                                        R"(","provider":"claude","transport":"switchboard","mirrored":true,"is_error":false}})");
  }
}

TEST(Switchboard, MirrorIsSkippedOrDemotedWithoutUndoingTheDelivery) {
  auto to = claude_row("to", "st");
  auto from = claude_row("from", "sf");
  store_rows({to, from});
  StreamWorker recipient(worker_path(to.short_id), StreamWorker::replying("r"));
  auto ctx = test_ctx();
  // Keys in `extra` replace the defaults, so a case states just what differs from an ordinary turn
  // between the two rows.
  auto send = [&](Json extra) {
    Json p = {{"to", "to"}, {"from", "from"}, {"body", "b"}, {"recipient_identity", identity_of(to)},
              {"from_identity", identity_of(from)}};
    for (auto& [k, v] : extra.items()) p[k] = v;
    return handle_switchboard(ctx, turn(p));
  };
  {
    // Sending to oneself never mirrors, even with a live worker and mirroring on.
    StreamWorker self(worker_path(from.short_id), StreamWorker::replying("x"));
    auto r = send({{"from", "to"}, {"from_identity", identity_of(to)}});
    ASSERT_TRUE(r.result);
    EXPECT_EQ((*r.result)["mirrored"], false);
    // Sender and recipient are the same row here, so a mirror would have shown up as a second
    // write on this worker.
    EXPECT_EQ(recipient.requests("stream.write_turn").size(), 1u);
    // A sender identity from another incarnation is skipped in silence.
    Json old = identity_of(from);
    old["created_at"] = "2020-01-01T00:00:00Z";
    r = send({{"from_identity", old}});
    EXPECT_EQ((*r.result)["mirrored"], false);
    // Covers both sends above: the worker on the sender's socket was live and still got no write.
    EXPECT_TRUE(self.requests("stream.write_turn").empty());
  }
  {
    // The other methods are answered normally so that the sender passes as a live stream and the
    // refusal comes from the write itself. The blocks reuse one socket path, so a worker's scope
    // ends before the next one starts.
    StreamWorker refusing(worker_path(from.short_id), [](const std::string& m, const Json&, const Json& id) {
      return m == "stream.write_turn" ? StreamWorker::error(id, "busy") : StreamWorker::result(id, Json::object());
    });
    auto r = send(Json::object());
    ASSERT_TRUE(r.result);
    EXPECT_EQ((*r.result)["delivered"], true);
    EXPECT_EQ((*r.result)["mirrored"], false);
  }
  {
    // A sender that takes the mirror but never acknowledges it.
    StreamWorker silent(worker_path(from.short_id),
                        [](const std::string& m, const Json&, const Json& id) -> std::optional<Json> {
                          // No answer is sent, so mirror_into waits until its deadline runs out
                          // and this block lasts as long as that wait.
                          if (m == "stream.write_turn") return std::nullopt;
                          return StreamWorker::result(id, Json::object());
                        });
    auto r = send(Json::object());
    ASSERT_TRUE(r.result);
    EXPECT_EQ((*r.result)["delivered"], true);
    EXPECT_EQ((*r.result)["mirrored"], false);
  }
  std::vector<std::string> lines;
  for (auto& e : journaled()) lines.push_back(e.dump());
  // In a mirror event the roles are reversed: the name is the sender, which was to receive the
  // reply, and from_name is the recipient.
  const std::string demoted = R"({"type":"agent_deliver_demoted","data":{"name":"from","from_name":"to",)"
                              R"("transport":"switchboard-mirror","reason":)";
  const std::string injected =
      R"({"type":"agent_deliver_injected","data":{"name":"to","from_name":"from","provider":"claude",)"
      R"("transport":"switchboard","mirrored":false,"is_error":false}})";
  const std::string injected_self =
      R"({"type":"agent_deliver_injected","data":{"name":"to","from_name":"to","provider":"claude",)"
      R"("transport":"switchboard","mirrored":false,"is_error":false}})";
  // Four sends give six events. The self-send and the stale sender identity add just their
  // delivery event, while the refused and the unacknowledged mirror each add a demotion, journaled
  // before the delivery it belongs to.
  EXPECT_EQ(lines, (std::vector<std::string>{injected_self, injected, demoted + R"("mirror rejected: busy"}})",
                                             injected, demoted + R"("mirror timed out"}})", injected}));
}

// Three ways of having no live stream give the same answer: a harness other than claude, a row
// with no worker listening, and a worker that refuses the ping.
TEST(Switchboard, RecipientsWithoutALiveStreamAreNotDeliverable) {
  auto gemini = claude_row("gem", "sg");
  gemini.harness = "gemini";
  auto quiet = claude_row("quiet", "sq");
  auto refusing = claude_row("refusing", "sr");
  store_rows({gemini, quiet, refusing});
  // The Gemini row has a worker that would answer; it is still no stream lane.
  StreamWorker gem_worker(worker_path("sg"), StreamWorker::replying("x"));
  StreamWorker ping_refused(worker_path("sr"), [](const std::string&, const Json&, const Json& id) {
    return StreamWorker::error(id, "no");
  });
  auto ctx = test_ctx();
  for (const auto* row : {&gemini, &quiet, &refusing}) {
    auto r = handle_switchboard(
        ctx, turn({{"to", row->name}, {"body", "b"}, {"recipient_identity", identity_of(*row)}, {"mirror", false}}));
    ASSERT_TRUE(r.result) << row->name;
    // This is a successful response saying delivered false, unlike the unknown name further down,
    // which is an error response.
    EXPECT_EQ(r.result->dump(), R"({"delivered":false,"reason":"not-a-live-stream-thread"})") << row->name;
  }
  EXPECT_TRUE(gem_worker.requests("stream.write_turn").empty());
  // A re-created row and an unknown name are answered before any lane is tried.
  Json changed = identity_of(quiet);
  changed["created_at"] = "2030-01-01T00:00:00Z";
  auto r = handle_switchboard(ctx, turn({{"to", "quiet"}, {"body", "b"}, {"recipient_identity", changed}, {"mirror", false}}));
  // The same row was answered "not-a-live-stream-thread" above, so the different reason shows that
  // the identity is checked before the stream.
  EXPECT_EQ(r.result->dump(), R"({"delivered":false,"reason":"recipient-identity-changed"})");
  r = handle_switchboard(ctx, turn({{"to", "nobody"}, {"body", "b"}, {"recipient_identity", changed}, {"mirror", false}}));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, protocol::ErrorCode::agent_not_found);
  EXPECT_EQ(r.error->text, "agent 'nobody' not found");
  // None of the five requests got as far as a turn, and none of them is journaled.
  EXPECT_TRUE(journaled().empty());
}

// The worker reports its child dead in every case, so the answer is the same throughout; the cases
// differ in the stored status and the events.
TEST(Switchboard, AFailedStreamTurnStampsOnlyALiveRowStillAddressed) {
  struct Case {
    const char* name;
    state::AgentStatus status;
    bool recreate_during_turn;
    state::AgentStatus want;
    std::vector<std::string> want_types;
  };
  const Case cases[] = {
      {"live becomes orphaned", state::AgentStatus::Live, false, state::AgentStatus::Orphaned,
       {"agent_deliver_demoted"}},
      {"busy stays busy", state::AgentStatus::Busy, false, state::AgentStatus::Busy, {"agent_deliver_demoted"}},
      {"a re-created row is not stamped", state::AgentStatus::Live, true, state::AgentStatus::Live,
       {"agent_deliver_status_write_failed", "agent_deliver_demoted"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Rows stay in the registry between cases, so each one gets its own name: r1 with short id
    // sr1, then r2, then r3.
    const std::string name = "r" + std::to_string(++n);
    auto row = claude_row(name, "s" + name);
    row.status = c.status;
    store_rows({row});
    const auto registry = paths::AgentsHome::from_env().registry_json();
    // Events of earlier cases are still in the journal, so the types are collected from this
    // position on.
    const size_t before = journaled().size();
    StreamWorker worker(worker_path(row.short_id),
                        [&, script = dying_child()](const std::string& m, const Json& p, const Json& id) {
                          // The row is replaced under the same name while its turn runs.
                          if (c.recreate_during_turn && m == "stream.write_turn") {
                            // Changing created_at is enough to make the stored row a different
                            // agent. The request's identity was taken from the local copy, which
                            // keeps the old time, so the turn starts normally and the stamp
                            // afterwards is refused.
                            auto w = state::update_registry(registry, [&](state::Registry& r) {
                              r.find_mut(name)->created_at = "2031-01-01T00:00:00Z";
                            });
                            EXPECT_TRUE(w);
                          }
                          return script(m, p, id);
                        });
    auto ctx = test_ctx();
    auto r = handle_switchboard(
        ctx, turn({{"to", name}, {"body", "b"}, {"recipient_identity", identity_of(row)}, {"mirror", false}}));
    ASSERT_TRUE(r.result) << c.name;
    EXPECT_EQ(r.result->dump(), R"x({"delivered":false,"reason":"target child exited before result (orphaned)"})x")
        << c.name;
    EXPECT_EQ(stored(name).status, c.want) << c.name;
    auto events = journaled();
    std::vector<std::string> types;
    for (size_t i = before; i < events.size(); ++i) types.push_back(events[i]["type"]);
    EXPECT_EQ(types, c.want_types) << c.name;
    // The request has no `from`, which is why the event says "unknown".
    EXPECT_EQ(events.back()["data"].dump(),
              R"({"name":")" + name +
                  R"x(","from_name":"unknown","provider":"claude","transport":"switchboard",)x"
                  R"x("reason":"target child exited before result (orphaned)"})x")
        << c.name;
    if (c.recreate_during_turn) {
      // The failed stamp is journaled before the demotion, so its reason sits in the second-last
      // event.
      EXPECT_EQ(events[events.size() - 2]["data"]["reason"], "recipient-identity-changed") << c.name;
    }
  }
}

// A row that no longer matches and a row that is gone both answer false without an error; true
// means the row was stamped.
TEST(Switchboard, StampOrphanedAnswersWhetherTheRowWasStillTheAgent) {
  auto row = claude_row("a", "sa");
  store_rows({row});
  const auto registry = paths::AgentsHome::from_env().registry_json();
  Json other_session = identity_of(row);
  other_session["session_id"] = "someone-else";
  ASSERT_OK_AND_ASSIGN(bool changed, stamp_orphaned(registry, "a", other_session));
  EXPECT_FALSE(changed);
  EXPECT_EQ(stored("a").status, state::AgentStatus::Live);
  ASSERT_OK_AND_ASSIGN(bool missing, stamp_orphaned(registry, "gone", identity_of(row)));
  EXPECT_FALSE(missing);
  Json no_session = identity_of(row);
  // A null session is not compared, so the remaining fields are enough to find the row.
  no_session["session_id"] = nullptr;
  ASSERT_OK_AND_ASSIGN(bool hit, stamp_orphaned(registry, "a", no_session));
  EXPECT_TRUE(hit);
  auto after = stored("a");
  EXPECT_EQ(after.status, state::AgentStatus::Orphaned);
  // The stamp changes the status and leaves the row's two time fields as they were.
  EXPECT_EQ(after.exited_at, row.exited_at);
  EXPECT_EQ(after.last_reconciled_at, row.last_reconciled_at);
}

// An app-server that accepts every turn, after `delay_ms`, naming it turn-<n>.
struct TurnServer {
  FakeAppServer server{tree() / "app" / "control.sock"};
  // Atomic because the test sets the delay and reads the turn count while the script may be
  // running for the server.
  std::atomic<int> delay_ms{0};
  std::atomic<int> turns{0};
  // The script captures `this`, so the object has to stay where it was built for as long as the
  // server runs.
  TurnServer() {
    server.set_script([this](const std::string& request, const std::string& method, const std::string& id) {
      if (method == "initialize") return std::vector<AppFrame>{AppFrame::of(R"({"id":"init","result":{}})")};
      if (method == "thread/resume") {
        // The request id is spliced in as raw JSON text, without added quotes. The thread id
        // equals the row's session id, so the resume answers for the thread that was asked for.
        return std::vector<AppFrame>{
            AppFrame::of(R"({"id":)" + id + R"(,"result":{"thread":{"id":")" + kThread + R"(","path":"/r/x.jsonl"}}})")};
      }
      if (method == "turn/start") {
        // Counted when the request arrives, before the acceptance goes out, so a turn whose
        // acceptance is still delayed is already included.
        const int n = ++turns;
        // The turn's own text comes back as the agent message of the completed turn.
        auto text = OJson::parse(request)["params"]["input"][0]["text"].get<std::string>();
        AppFrame accept = AppFrame::of(R"({"id":)" + id + R"(,"result":{"turn":{"id":"turn-)" + std::to_string(n) +
                                       R"(","status":"inProgress"}}})");
        // The delay is set on the acceptance frame alone, since that is what the Codex lane waits
        // for.
        accept.delay_ms = delay_ms.load();
        AppFrame done = AppFrame::of(std::string(R"({"method":"turn/completed","params":{"threadId":")") + kThread +
                                     R"(","turn":{"id":"turn-)" + std::to_string(n) +
                                     R"(","status":"completed","items":[{"type":"agentMessage","text":")" + text +
                                     R"("}]}}})");
        return std::vector<AppFrame>{accept, done};
      }
      return std::vector<AppFrame>{AppFrame::of(R"({"id":)" + id + R"(,"result":{}})")};
    });
  }
  // The launcher keeps a pointer to this object and connects to its socket, so it must be used
  // while the server is alive.
  lane_ask::internal::ThreadLauncher launcher() {
    return [this](const fs::path& cwd) { return lanes::LaneThread::connect(server.socket(), cwd, std::nullopt); };
  }
};

TEST(Switchboard, CodexTurnIsAnsweredOnceTheThreadAcceptsIt) {
  TurnServer s;
  auto row = codex_row();
  store_rows({row});
  auto ctx = test_ctx();
  // Connects the thread through the fake in the same context that the request uses, because the
  // actor table belongs to the context.
  ASSERT_OK(lane_ask::internal::ensure_codex_thread_handle_with(ctx, row, s.launcher()));
  // Addressed by its alias; the events name the row.
  auto r = handle_switchboard(ctx, turn({{"to", "cx-alias"}, {"from", "me"}, {"body", "go"},
                                         {"recipient_identity", identity_of(row)}, {"mirror", false}}));
  ASSERT_TRUE(r.result) << r.error->text;
  // The reply is null because the answer is given at acceptance; turn-1 is the name the fake gives
  // its first turn.
  EXPECT_EQ(r.result->dump(),
            R"({"delivered":true,"identity_verified":true,"transport":"switchboard","turn_id":"turn-1","reply":null})");
  auto events = journaled();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].dump(), R"({"type":"agent_deliver_injected","data":{"name":"cx","from_name":"me",)"
                              R"("provider":"codex","transport":"switchboard","turn_id":"turn-1"}})");
}

TEST(Switchboard, CodexAcceptanceWaitIsTheTurnBudget) {
  TurnServer s;
  // With the acceptance 300 ms late, a budget of 0 runs out first, while the default budget
  // outlasts it.
  s.delay_ms = 300;
  auto row = codex_row();
  store_rows({row});
  auto ctx = test_ctx();
  ASSERT_OK(lane_ask::internal::ensure_codex_thread_handle_with(ctx, row, s.launcher()));
  struct Case {
    const char* name;
    Json timeout;
    bool delivered;
  };
  // Only an unsigned integer is a budget; anything else is the default, long enough for the late acceptance.
  const Case cases[] = {{"zero", 0, false}, {"negative", -1, true}, {"fractional", 1.5, true}, {"text", "30000", true}};
  // The cases share one thread, so the turn that timed out must not keep the three after it from
  // being accepted.
  for (const auto& c : cases) {
    auto r = handle_switchboard(ctx, turn({{"to", "cx"}, {"body", "b"}, {"recipient_identity", identity_of(row)},
                                           {"mirror", false}, {"timeout_ms", c.timeout}}));
    ASSERT_TRUE(r.result) << c.name;
    EXPECT_EQ((*r.result)["delivered"], c.delivered) << c.name;
    if (!c.delivered) {
      EXPECT_EQ(r.result->dump(), R"({"delivered":false,"reason":"turn acceptance timed out"})");
    }
  }
  auto events = journaled();
  // One event per request: the demotion for the zero budget, then three deliveries.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].dump(), R"({"type":"agent_deliver_demoted","data":{"name":"cx","from_name":"unknown",)"
                              R"("provider":"codex","transport":"switchboard","reason":"turn acceptance timed out"}})");
}

TEST(Switchboard, ConcurrentCodexTurnsAreEachAnsweredOnce) {
  TurnServer s;
  auto row = codex_row();
  store_rows({row});
  auto ctx = test_ctx();
  ASSERT_OK(lane_ask::internal::ensure_codex_thread_handle_with(ctx, row, s.launcher()));
  constexpr int kTurns = 16;
  // Sized before the threads start, so each one writes its own element and the vector never
  // reallocates; no lock is needed.
  std::vector<protocol::Response> answers(kTurns);
  std::vector<std::thread> senders;
  for (int i = 0; i < kTurns; ++i) {
    // The index is captured by value because the loop changes it while the threads run.
    senders.emplace_back([&, i] {
      answers[i] = handle_switchboard(ctx, turn({{"to", "cx"}, {"body", "m" + std::to_string(i)},
                                                 {"recipient_identity", identity_of(row)}, {"mirror", false}}));
    });
  }
  for (auto& t : senders) t.join();
  std::set<std::string> turn_ids;
  for (const auto& a : answers) {
    ASSERT_TRUE(a.result);
    ASSERT_EQ((*a.result)["delivered"], true) << a.result->dump();
    turn_ids.insert((*a.result)["turn_id"].get<std::string>());
  }
  std::set<std::string> event_ids;
  auto events = journaled();
  for (const auto& e : events) event_ids.insert(e["data"]["turn_id"].get<std::string>());
  // The sets below would hide a repeated event, so the number of events is checked separately: 16
  // turns, 16 events.
  EXPECT_EQ(events.size(), static_cast<size_t>(kTurns));
  EXPECT_EQ(event_ids, turn_ids);
}

// A removal that lands between the identity re-check and the queueing still
// lets that one turn in (the removal does not stop the thread actor), so the
// race is held to what the lane does promise: a refused turn never reaches the
// thread, and a delivered one reaches it exactly once.
TEST(Switchboard, ACodexTurnRacingTheRemovalIsEitherRefusedOrDeliveredOnce) {
  TurnServer s;
  auto row = codex_row();
  store_rows({row});
  auto ctx = test_ctx();
  ASSERT_OK(lane_ask::internal::ensure_codex_thread_handle_with(ctx, row, s.launcher()));
  const auto registry = paths::AgentsHome::from_env().registry_json();
  // Stays at -1 until the removal's callback has run; afterwards it holds the number of turns the
  // server had seen at that moment.
  std::atomic<int> removed_after_turns{-1};
  std::thread rm([&] {
    auto w = state::update_registry(registry, [&](state::Registry& r) {
      r.agents.clear();
      removed_after_turns = s.turns.load();
    });
    EXPECT_TRUE(w);
  });
  auto r = handle_switchboard(
      ctx, turn({{"to", "cx"}, {"body", "b"}, {"recipient_identity", identity_of(row)}, {"mirror", false}}));
  // Joined before the checks, so the removal is over and its count is set whichever side won.
  rm.join();
  // The branches follow where the removal landed: after the queueing the turn is delivered,
  // between the first lookup and the re-check it is refused for its identity, and before the
  // lookup the name is not found.
  if (r.result && (*r.result)["delivered"] == true) {
    // Shows no more than that the removal ran. Both 0 and 1 are possible, since an accepted turn
    // may reach the server before or after the removal.
    EXPECT_GE(removed_after_turns.load(), 0);
    EXPECT_EQ(s.turns.load(), 1);
  } else if (r.result) {
    EXPECT_EQ(r.result->dump(), R"({"delivered":false,"reason":"recipient-identity-changed"})");
    EXPECT_EQ(s.turns.load(), 0);
  } else {
    EXPECT_EQ(r.error->code, protocol::ErrorCode::agent_not_found);
    EXPECT_EQ(s.turns.load(), 0);
  }
}

}  // namespace
}  // namespace jiv::daemon
