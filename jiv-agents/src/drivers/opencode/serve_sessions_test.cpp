/*
 * Exercises the serve-daemon sessions end to end, from pure helpers to real spawns, asks and
 * steers. The helper tests work on hand-built message lists; the rest run on a fixture whose fake
 * OpenCode server and writer record what they receive and are steered through knobs. A typical
 * test spawns an agent, reads its session id back from the registry, waits until the spawn's seed
 * text has been answered, then sends its own text and checks the reply, the recorded requests or
 * the journal. Knobs have to be set before the call they are meant to affect.
 */
#include "drivers/opencode/serve_sessions.h"

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "drivers/opencode/opencode_route.h"
#include "drivers/opencode/session_archive.h"
#include "drivers/opencode/testing/serve_fixture.h"
#include "home/paths/paths.h"
#include "registry/row/registry_doc.h"
#include "registry/state/decode.h"
#include "registry/state/update.h"

namespace jiv::opencode_serve {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

// Builds one entry in the server's message-list shape: "info" with id and role, next to "parts".
// Leaving `parent` out omits "parentID" altogether instead of writing null, which is how a server
// without parent ids looks.
Json msg(const std::string& id, const std::string& role, Json parts, std::optional<std::string> parent = {}) {
  Json m = {{"info", {{"id", id}, {"role", role}}}, {"parts", std::move(parts)}};
  if (parent) m["info"]["parentID"] = *parent;
  return m;
}
Json text_part(const std::string& s) { return Json{{"type", "text"}, {"text", s}}; }

// Works on bytes, not characters: "ü" is two bytes in UTF-8 and becomes %C3%BC. The slash stays
// readable, while ?, &, = and # must be escaped or they would end or split the query value.
TEST(PercentEncodePath, UnreservedBytesStay) {
  EXPECT_EQ(percent_encode_path("/tmp/a b/ü-x_y.z~"), "/tmp/a%20b/%C3%BC-x_y.z~");
  EXPECT_EQ(percent_encode_path("a?b&c=d#"), "a%3Fb%26c%3Dd%23");
}

TEST(PermissionRules, TwoPatternsPerDirectoryInBothShapes) {
  const std::vector<std::string> dirs = {"/a", "", "/b"};
  EXPECT_EQ(permission_rules_for(dirs).dump(),
            R"([{"permission":"external_directory","pattern":"/a","action":"allow"},)"
            R"({"permission":"external_directory","pattern":"/a/*","action":"allow"},)"
            R"({"permission":"external_directory","pattern":"/b","action":"allow"},)"
            R"({"permission":"external_directory","pattern":"/b/*","action":"allow"}])");
  EXPECT_EQ(permission_rules_for_v2({"/a"}).dump(),
            R"([{"action":"external_directory","resource":"/a","effect":"allow"},)"
            R"({"action":"external_directory","resource":"/a/*","effect":"allow"}])");
}

// The list mixes two conversations on purpose: m3, m4 and m6 belong to the mail, m5 and m7 to the
// ask. Each helper must pick a different message from the same pair of lists.
TEST(MessageLists, NewTextNewIdAndTheReplyToWhatWasDelivered) {
  const Json before = Json::array({msg("m1", "user", Json::array({text_part("old")})),
                                   msg("m2", "assistant", Json::array({text_part("old reply")}))});
  Json after = before;
  // Another writer's text and its answer land before ours.
  after.push_back(msg("m3", "user", Json::array({text_part("mail for you")})));
  // The text sits in the second part, behind a "step-start" without text, so the reader has to
  // look past parts[0].
  after.push_back(
      msg("m4", "assistant", Json::array({Json{{"type", "step-start"}}, text_part("about the mail")}), "m3"));
  after.push_back(msg("m5", "user", Json::array({text_part("[from: boss]\n\nmy question")})));
  // An answer to the mail that arrives late names its own parent.
  after.push_back(msg("m6", "assistant", Json::array({text_part("more about the mail")}), "m3"));
  after.push_back(msg("m7", "assistant", Json::array({Json{{"type", "reasoning"}}, text_part("my answer")}), "m5"));

  // The first two helpers only ask what is new, so they land on the mail: m3 is the first unseen
  // id and m4 the first unseen assistant text. Only the third ties the answer to the text sent: it
  // finds m5, passes over m6 because its parent is m3, and takes m7.
  EXPECT_EQ(new_message_id_after(before, after), std::optional<std::string>("m3"));
  EXPECT_EQ(new_assistant_text_after(before, after), std::optional<std::string>("about the mail"));
  EXPECT_EQ(reply_to_delivered(before, after, "[from: boss]\n\nmy question"), std::optional<std::string>("my answer"));
  // Not yet answered: nothing, however many other answers there are.
  after.erase(after.size() - 1);
  // With m7 erased, m6 is still a new assistant message after m5, but its parent m3 rules it out.
  // A caller that polls must get nullopt here and keep waiting.
  EXPECT_EQ(reply_to_delivered(before, after, "[from: boss]\n\nmy question"), std::nullopt);
  // A server without parent ids: the first answer after the delivered text.
  Json plain = Json::array(
      {msg("u", "user", Json::array({text_part("q")})), msg("a", "assistant", Json::array({text_part("")}))});
  // An empty reply is still a reply: the optional holds "" and is not nullopt, so an agent that
  // answers with no text does not look like one that has not answered.
  EXPECT_EQ(reply_to_delivered(Json::array(), plain, "q"), std::optional<std::string>(""));
  // A `before` that is no array counts as having no known ids, so the first message of `after` is
  // new.
  EXPECT_EQ(new_message_id_after(Json("not a list"), plain), std::optional<std::string>("u"));
}

// Shared base for the tests that need a daemon. It adds a working directory and readers for the
// three places where results show up: the registry file, the event journal and the session's
// message list.
class Sessions : public opencode_testing::ServeFixture {
 protected:
  // The base class goes first, before the tree is used. The space in "work dir" is deliberate: it
  // makes the percent-encoding of the directory query visible in the spawn test.
  void SetUp() override {
    ServeFixture::SetUp();
    work_ = t::tree() / "work dir";
    fs::create_directories(work_);
  }
  // The smallest valid spawn. The empty prompt makes the spawn deliver its own seed text, and
  // model, effort and node stay unset so that a test can switch on just the one it is about.
  SpawnInputs inputs(const std::string& name) const {
    SpawnInputs in;
    in.home = home();
    in.name = name;
    in.prompt = "";
    in.from_name = "boss";
    in.cwd = work_.string();
    return in;
  }
  // Loads the file afresh on each call, so a result is a snapshot that later spawns do not change.
  // EXPECT is used since ASSERT cannot return from a non-void function; a failed load is reported
  // and yields an empty registry.
  state::Registry registry() const {
    auto r = state::load_registry(paths::AgentsHome::at(home()).registry_json());
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : state::Registry{};
  }
  // Reads the journal through its own read-only connection and returns the events of one type in
  // rowid order, so index 0 is the earliest row. A missing database gives an empty list, which the
  // callers' size checks then catch.
  std::vector<nlohmann::json> events(const std::string& type) const {
    std::vector<nlohmann::json> out;
    sqlite3* c = nullptr;
    if (sqlite3_open_v2((home() / "events.db").c_str(), &c, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(c, "SELECT line FROM events ORDER BY rowid", -1, &st, nullptr) == SQLITE_OK)
        while (sqlite3_step(st) == SQLITE_ROW) {
          // Parsing without exceptions turns a malformed line into a discarded value, which
          // is_object() rejects, so one bad row cannot abort the test.
          auto j = nlohmann::json::parse(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), nullptr, false);
          if (j.is_object() && j.value("type", "") == type) out.push_back(j);
        }
      sqlite3_finalize(st);
    }
    // Closed even when opening failed, because SQLite may hand back a handle along with the error.
    sqlite3_close(c);
    return out;
  }
  // Waits (bounded by attempts, not time) until the session shows `n` messages.
  Json wait_messages(const std::string& sid, size_t n) const {
    // `n` is a lower bound, as an answer may land between two polls. The pauses add up to 400 × 25
    // ms, about 10 seconds, and after that the result is an empty array, even if some messages
    // were there, so a caller's size check fails clearly.
    auto serve = ensure_serve(home());
    Json list = Json::array();
    for (int i = 0; i < 400; ++i) {
      if (auto l = fetch_messages(serve->base_url, serve->token, sid); l && l->size() >= n) return *l;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return list;
  }
  fs::path work_;
};

// Follows one spawn through all its traces: printed result, HTTP requests, delivered text, writer
// command line, registry row and journal event. The session id in the printed result is the key
// that links them.
TEST_F(Sessions, SpawnCreatesGrantsStartsTheWriterAndRecordsTheRow) {
  // The doubled and the trailing colon produce empty entries, which must be dropped: only /x/one
  // and /x/two appear in the PATCH body checked below.
  t::EnvScope env("JIV_WORKER_ADD_DIRS", std::string("/x/one::/x/two:"));
  auto out = dispatch_opencode_serve(inputs("w1"));
  ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
  auto ok = nlohmann::ordered_json::parse(out.stdout_text);
  // The ordered JSON type keeps the keys as printed, so this comparison fixes their order as well
  // as their names.
  std::vector<std::string> keys;
  for (auto it = ok.begin(); it != ok.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "name", "session_id", "short_id", "serve_url", "permission_posture",
                                            "durability", "incarnation", "endpoint", "log_path"}));
  const std::string sid = ok["session_id"];
  EXPECT_EQ(sid.rfind("ses_", 0), 0u);
  EXPECT_EQ(ok["permission_posture"], "explicit allow-all (serve config permission.{*}=allow)");
  EXPECT_EQ(ok["log_path"], (home() / "agents/logs/w1.jsonl").string());

  auto reqs = requests();
  std::vector<std::string> lines;
  // Health probes are left out so that the first two remaining requests can be checked by
  // position. The session has to exist before its grants can be patched, hence POST, then PATCH.
  // More requests may follow, since the writer runs on its own.
  for (const auto& r : reqs)
    if (r["target"] != "/global/health")
      lines.push_back(r["method"].get<std::string>() + " " + r["target"].get<std::string>());
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "POST /session?directory=" + percent_encode_path(work_.string()));
  EXPECT_NE(lines[0].find("work%20dir"), std::string::npos);
  EXPECT_EQ(lines[1], "PATCH /session/" + sid);
  for (const auto& r : reqs) {
    if (r["method"] == "POST" && r["target"].get<std::string>().rfind("/session?", 0) == 0) {
      EXPECT_EQ(r["body"], R"({"title":"w1"})");
    }
    if (r["method"] == "PATCH") {
      EXPECT_EQ(r["body"], R"({"permission":)" + permission_rules_for({"/x/one", "/x/two"}).dump() + "}");
    }
  }

  // The writer delivers the seed for "hello" in the sender's envelope.
  auto list = wait_messages(sid, 2);
  // Entry 0 is the seed and entry 1 its answer. The seed is read from entry 0, where the envelope
  // with the sender's name must open the text.
  ASSERT_EQ(list.size(), 2u);
  const std::string delivered = list[0]["parts"][0]["text"];
  EXPECT_EQ(delivered.rfind("[from: boss]\n\n", 0), 0u) << delivered;
  EXPECT_NE(delivered.find("hello"), std::string::npos) << delivered;
  bool saw_writer = false;
  // Other invocations of the fake binary may be recorded too, so only those starting with "run"
  // are checked. The recorded argv leaves out the program name, which puts the subcommand at index
  // 0.
  for (const auto& c : lines_of_calls()) {
    const auto& argv = c["argv"];
    if (argv.size() > 1 && argv[0] == "run") {
      saw_writer = true;
      EXPECT_EQ(argv[1], "--attach");
      EXPECT_EQ(argv[2], ok["serve_url"]);
      EXPECT_EQ(argv[3], "--session");
      EXPECT_EQ(argv[4], sid);
      EXPECT_EQ(argv[5], "--dangerously-skip-permissions");
      EXPECT_EQ(c["cwd"], work_.string());
    }
  }
  EXPECT_TRUE(saw_writer);

  auto reg = registry();
  const auto* row = reg.find("w1");
  ASSERT_NE(row, nullptr);
  // All three id fields hold the same full session id for a serve agent, so a lookup by any of
  // them leads to the same session.
  EXPECT_EQ(row->short_id, sid);
  EXPECT_EQ(row->session_id, sid);
  EXPECT_EQ(row->harness_session_id, sid);
  EXPECT_EQ(row->harness, std::optional<std::string>("opencode"));
  EXPECT_EQ(row->provider, std::optional<std::string>("opencode"));
  EXPECT_EQ(row->substrate, std::optional<std::string>("thread"));
  EXPECT_EQ(row->status, state::AgentStatus::Live);
  EXPECT_EQ(row->route_provider_id, std::optional<std::string>("opencode"));
  EXPECT_EQ(row->account_record_id, std::optional<std::string>("default"));
  EXPECT_EQ(row->origin, std::optional<std::string>("spawn"));
  EXPECT_EQ(row->cwd, work_.string());
  // Unset means the caller named no model; the row does not fill in a default. No pid is recorded
  // either, since the agent is a session on the shared daemon and not a process of its own.
  EXPECT_FALSE(row->model);
  EXPECT_FALSE(row->pid);

  auto born = events("agent_spawned");
  ASSERT_EQ(born.size(), 1u);
  EXPECT_EQ(born[0]["data"]["session_id"], sid);
  EXPECT_EQ(born[0]["data"]["serve_url"], ok["serve_url"]);
  EXPECT_EQ(born[0]["data"]["node"], "");

  // A second spawn of the name is refused before anything is created.
  auto again = dispatch_opencode_serve(inputs("w1"));
  EXPECT_EQ(again.exit_code, 2);
  EXPECT_EQ(again.stderr_text, "agent \"w1\" already exists; use 'jiv agents rm w1' first or pick another name\n");
}

// Effort reaches the writer through the model state file in the home directory, not through an
// argument. The value must be in place while the writer reads it and gone again when the spawn
// returns.
TEST_F(Sessions, EffortIsSeenByTheWriterAndRestoredAfterwards) {
  const fs::path model_state = fs::path(::getenv("HOME")) / ".local/state/opencode/model.json";
  t::write_file(model_state, R"({"recent":[],"variant":{"other/m":"low"}})");
  auto in = inputs("w2");
  in.effort = "high";
  auto out = dispatch_opencode_serve(in);
  ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
  // Read without any waiting, so the spawn may not return before the writer has looked at the
  // file. Returning sooner could let the restore win and show the writer the old state.
  auto seen = lines("run-seen.jsonl");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["model"], "zai-coding-plan/glm-5.3");
  EXPECT_EQ(seen[0]["variant"], "high");
  // A byte-for-byte comparison: the user's entry for "other/m" survives and no "high" entry is
  // left behind.
  EXPECT_EQ(t::read_file(model_state), R"({"recent":[],"variant":{"other/m":"low"}})");
  auto reg = registry();
  const auto* row = reg.find("w2");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->effort, std::optional<std::string>("high"));
  EXPECT_EQ(row->requested_effort, std::optional<std::string>("high"));
  // The writer saw a concrete model, yet the row keeps model unset, because only the effort was
  // requested.
  EXPECT_FALSE(row->model);
  EXPECT_FALSE(row->requested_model);
}

// The id decides, not the status: "abc" lacks the prefix and "ses_" has nothing after it, so both
// fail under 200 and 201, whereas "ses_Mixed9" passes under 500.
TEST_F(Sessions, SessionCreateFailuresAreJournaled) {
  struct Case {
    std::string id, status, error;
  };
  const Case cases[] = {
      {"abc", "200", "opencode serve returned 200 with no usable session id (\"abc\")"},
      {"ses_", "201", "opencode serve returned 201 with no usable session id (\"ses_\")"},
  };
  int n = 0;
  for (const auto& c : cases) {
    knob("FAKE_OPENCODE_SESSION_ID", c.id);
    knob("FAKE_OPENCODE_SESSION_STATUS", c.status);
    // Each case gets its own name, bad0 and bad1, so the check for an existing name can never be
    // what refuses the second one.
    auto out = dispatch_opencode_serve(inputs("bad" + std::to_string(n++)));
    EXPECT_EQ(out.exit_code, 12);
    EXPECT_EQ(out.stderr_text, c.error + "\n");
  }
  auto failed = events("agent_ask_failed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0]["data"]["stage"], "session-create");
  EXPECT_EQ(failed[0]["data"]["provider"], "opencode");
  EXPECT_EQ(failed[0]["data"]["error"], cases[0].error);
  // A usable id under an error status still goes on.
  knob("FAKE_OPENCODE_SESSION_ID", "ses_Mixed9");
  knob("FAKE_OPENCODE_SESSION_STATUS", "500");
  auto out = dispatch_opencode_serve(inputs("ok500"));
  EXPECT_EQ(out.exit_code, 0) << out.stderr_text;
}

// The fake answers by echoing the delivered text, envelope included, so the output shows which
// message was answered. The seed is not waited for here: its answer may arrive during the ask and
// must not be taken for the reply.
TEST_F(Sessions, AskGetsTheReplyToItsOwnMessage) {
  ASSERT_EQ(dispatch_opencode_serve(inputs("w3")).exit_code, 0);
  auto out =
      ask_registered_session(home(), "w3", "what is two and two", "boss", std::nullopt, std::chrono::seconds(30));
  ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
  EXPECT_EQ(out.stdout_text, "answer to: [from: boss]\n\nwhat is two and two");
  EXPECT_TRUE(out.stderr_text.empty());
}

// The 400 ms reply delay keeps the first ask open long enough for the second to overlap it. Either
// thread may win the lock, so the checks hold for both orders.
TEST_F(Sessions, TwoAsksToOneAgentAreSerialisedAndEachGetsItsOwnReply) {
  ASSERT_EQ(dispatch_opencode_serve(inputs("w4")).exit_code, 0);
  ASSERT_EQ(wait_messages(registry().agents.at(0).session_id.value(), 2).size(), 2u);  // the seed is answered
  knob("FAKE_OPENCODE_REPLY_DELAY_MS", "400");
  AskOutcome a, b;
  std::thread ta(
      [&] { a = ask_registered_session(home(), "w4", "first", "boss", std::nullopt, std::chrono::seconds(30)); });
  std::thread tb(
      [&] { b = ask_registered_session(home(), "w4", "second", "boss", std::nullopt, std::chrono::seconds(30)); });
  ta.join();
  tb.join();
  ASSERT_EQ(a.exit_code, 0) << a.stderr_text;
  ASSERT_EQ(b.exit_code, 0) << b.stderr_text;
  EXPECT_EQ(a.stdout_text, "answer to: [from: boss]\n\nfirst");
  EXPECT_EQ(b.stdout_text, "answer to: [from: boss]\n\nsecond");
  // No text was delivered while another ask's text still waited for its answer.
  int deliveries = 0;
  // "pending" is recorded with a delivery and counts the texts still unanswered at that moment;
  // POSTs without it, such as session creation, are skipped. Had both asks been delivered
  // together, the second would show 1.
  for (const auto& r : requests()) {
    if (r["method"] != "POST" || !r.contains("pending")) continue;
    ++deliveries;
    EXPECT_EQ(r["pending"], 0) << r.dump();
  }
  EXPECT_EQ(deliveries, 3);  // the spawn's seed and the two asks
}

// Separates three ends of an ask: no row gives 13, while a text that never shows up and a text
// that is never answered both give 12 and differ in wording ("steering" against "ask").
TEST_F(Sessions, AskRefusalsAndTimeouts) {
  ASSERT_EQ(dispatch_opencode_serve(inputs("w5")).exit_code, 0);
  auto none = ask_registered_session(home(), "ghost", "q", "boss", std::nullopt, std::chrono::seconds(5));
  EXPECT_EQ(none.exit_code, 13);
  EXPECT_EQ(none.stderr_text, "agent \"ghost\" has no registry row\n");
  const std::string sid = registry().agents.at(0).session_id.value();
  auto zero = ask_registered_session(home(), "w5", "q", "boss", std::nullopt, std::chrono::seconds(0));
  EXPECT_EQ(zero.exit_code, 12);
  EXPECT_EQ(
      zero.stderr_text.rfind("opencode serve steering UNKNOWN for session " + sid + ": no new message within 0s", 0),
      0u)
      << zero.stderr_text;
  knob("FAKE_OPENCODE_SILENT", "1");
  // Addresses the agent by its full session id, where the ask above used the name; both must reach
  // the same row.
  auto silent = ask_registered_session(home(), sid, "q", "boss", std::nullopt, std::chrono::seconds(1));
  EXPECT_EQ(silent.exit_code, 12);
  EXPECT_EQ(silent.stderr_text,
            "opencode serve ask UNKNOWN for session " + sid + ": no new assistant reply within 1s\n");
}

// The bad ids cover an empty tail, a hyphen, an upper-case prefix, a path after a good start and a
// missing prefix. "ses_nobody" has the right shape and so gets as far as the registry lookup,
// which finds no row.
TEST_F(Sessions, SteeringChecksTheSessionIdShapeFirst) {
  for (std::string id : {"ses_", "ses_a-b", "SES_abc", "ses_abc/../x", "abc"}) {
    auto r = steer_existing_session(home(), id, "hi", std::nullopt, work_, std::chrono::seconds(1));
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error(), "opencode serve steering refused session \"" + id + "\": expected a full ses_<alnum> id");
  }
  EXPECT_TRUE(serve_pids().empty());  // refused before any server was needed
  auto none = steer_registered_session("ses_nobody", "hi", std::chrono::seconds(1));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "opencode serve steering refused: no row for session ses_nobody");
}

TEST_F(Sessions, SteerDeliversAndAnswersTheNewMessageId) {
  ASSERT_EQ(dispatch_opencode_serve(inputs("w6")).exit_code, 0);
  const std::string sid = registry().agents.at(0).session_id.value();
  // Without this wait the seed or its answer could still arrive after the steer, and the steered
  // text would not be the third message, index 2, as checked below.
  auto before = wait_messages(sid, 2);
  auto id = steer_registered_session(sid, "mail body", std::chrono::seconds(30));
  ASSERT_TRUE(id) << id.error();
  auto after = wait_messages(sid, 3);
  EXPECT_EQ(*id, after[2]["info"]["id"]);
  // Steering passes the text on as it is, whereas an ask wraps it in the "[from: ...]" envelope.
  EXPECT_EQ(after[2]["parts"][0]["text"], "mail body");
  EXPECT_TRUE(fs::exists(home() / "agents/logs" / ("steer-" + sid + ".jsonl")));
}

// Runs one session through archive, repeat and unknown id, then a second through the failures. The
// order matters: s2 must remain unarchived until the 409 case, or the first GET would end the call
// before any PATCH.
TEST_F(Sessions, ArchiveAndDeleteOutcomes) {
  auto serve = ensure_serve(home());
  ASSERT_TRUE(serve) << serve.error();
  // Creates a bare session over HTTP, with no agent, writer or registry row, since archiving and
  // deleting need only the id.
  auto create = [&] {
    auto r = http_json(serve->base_url, "POST", "/session?directory=%2F", std::string(R"({"title":"a"})"), serve->token,
                       std::chrono::seconds(5));
    return nlohmann::json::parse(r->body)["id"].get<std::string>();
  };
  const std::string s1 = create();
  auto a = archive_session(serve->base_url, serve->token, s1);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(*a, ArchiveOutcome::Archived);
  EXPECT_EQ(*archive_session(serve->base_url, serve->token, s1), ArchiveOutcome::AlreadyArchived);
  EXPECT_EQ(*archive_session(serve->base_url, serve->token, "ses_unknown"), ArchiveOutcome::NotFound);
  const std::string s2 = create();
  knob("FAKE_OPENCODE_DROP_ARCHIVE", "1");
  // The PATCH is accepted but the mark is not stored, which only the readback can reveal.
  EXPECT_EQ(*archive_session(serve->base_url, serve->token, s2), ArchiveOutcome::NotApplied);
  knob("FAKE_OPENCODE_PATCH_STATUS", "409");
  auto conflict = archive_session(serve->base_url, serve->token, s2);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error(), "PATCH archive answered 409: HTTP 409: conflict");
  EXPECT_TRUE(delete_session(serve->base_url, serve->token, s2));
  // Deleting twice is an error with the server's 404, unlike archiving, where an unknown session
  // is an ordinary outcome.
  auto gone = delete_session(serve->base_url, serve->token, s2);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "DELETE session answered 404: HTTP 404: {\"name\":\"NotFoundError\"}");
  EXPECT_FALSE(delete_session(serve->base_url, serve->token, "ses_x/../../global"));
  // Zero counts as archived: the test is for a value that is present and not null, not for a
  // plausible time.
  EXPECT_TRUE(is_archived(R"({"time":{"archived":0}})"));
  EXPECT_FALSE(is_archived(R"({"time":{"archived":null}})"));
  EXPECT_FALSE(is_archived("not json"));
}

class AskRoute : public Sessions {};

// Checks who takes an ask. `handled` false leaves it to the caller; true means it was answered or
// refused here, with `code` as the exit status.
TEST_F(AskRoute, ThreadsAreAskedOthersRefusedNonOpencodeDeclined) {
  ASSERT_EQ(dispatch_opencode_serve(inputs("w7")).exit_code, 0);
  auto upd = state::update_registry(paths::AgentsHome::at(home()).registry_json(), [&](state::Registry& r) {
    // Rows are copied by value, so a push_back that reallocates `agents` cannot disturb them. Name
    // and ids are replaced and jiv_id is cleared so that the copies do not share an identity with
    // w7.
    auto pane = *r.find("w7");
    pane.name = "pane7";
    pane.session_id = "ses_pane7";
    pane.harness_session_id = "ses_pane7";
    pane.short_id = "ses_pane7";
    pane.jiv_id.reset();
    pane.substrate = "pane";
    r.agents.push_back(pane);
    auto other = pane;
    other.name = "claude7";
    other.harness = "claude";
    other.session_id = "s-claude";
    other.harness_session_id = "s-claude";
    other.short_id = "s-claude";
    r.agents.push_back(other);
  });
  ASSERT_TRUE(upd) << upd.error().message();
  struct Case {
    std::string target;
    Json params;
    bool handled;
    int code;
    std::string err_prefix;
  };
  // The row outranks the parameter: claude7 is declined although "provider" says opencode. The
  // parameter counts only when no row exists, as for "nobody". An empty err_prefix matches any
  // text, so the declined cases do not check stderr.
  const Case cases[] = {
      {"nobody", Json::object(), false, 0, ""},
      {"claude7", Json{{"provider", "opencode"}}, false, 0, ""},
      {"nobody", Json{{"provider", "opencode"}}, true, 2, "jiv-agents: opencode has no stateful 'ask' resume"},
      {"pane7", Json::object(), true, 2, "jiv-agents: opencode has no stateful 'ask' resume"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    auto [handled, code] = opencode_ask::maybe_run_opencode_ask(home(), c.params, c.target);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(handled, c.handled) << c.target;
    EXPECT_EQ(code, c.code) << c.target;
    EXPECT_EQ(err.rfind(c.err_prefix, 0), 0u) << err;
  }
  ::testing::internal::CaptureStdout();
  // The thread row is really asked: "from_name" ends up in the envelope, and stdout carries the
  // reply alone, with no newline added.
  auto [handled, code] = opencode_ask::maybe_run_opencode_ask(
      home(), Json{{"message", "ping"}, {"from_name", "ops"}, {"timeout", 30}}, "w7");
  std::string said = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(handled);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(said, "answer to: [from: ops]\n\nping");
}

}  // namespace
}  // namespace jiv::opencode_serve
