/*
 * Runs the verb with captured output streams against a fake app-server on the control socket and a
 * fake daemon callback, then compares exit codes, printed text and journal entries. ReviewApp must
 * be alive while a direct-route command runs, since it owns both the environment setting and the
 * server. The helpers at the top start the command and read events back; later tests also call the
 * sidecar, event-data and size-limiting functions directly.
 */
#include "drivers/codex/codex_review_start.h"

#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/captured.h"
#include "base/testkit/test_env.h"
#include "fakes/codex_app_server.h"
#include "home/paths/paths.h"
#include "journal/event_store/journal_text.h"
#include "registry/state/update.h"

namespace jiv::codex_inject::review_start_tests {
namespace {

using OJson = nlohmann::ordered_json;

namespace fs = std::filesystem;
using fakes::AppFrame;
using fakes::FakeAppServer;
using testing::tree;

// The app-server on the control socket the direct route dials, answering review/start with `reply` (none: silence).
struct ReviewApp {
  // Members are constructed in declaration order, so CODEX_HOME is set before the next member asks
  // for the socket path. Swapping the two would ask for the path under the old environment.
  testing::EnvScope env{{{"CODEX_HOME", (tree() / "codex").string()}}};
  FakeAppServer server{codex_app_server_socket_path()};
  explicit ReviewApp(std::optional<std::string> reply) {
    // The script keeps its own copy of the reply, because the constructor argument is gone by the
    // time requests arrive.
    server.set_script([reply](const std::string&, const std::string& method, const std::string& id) {
      if (method == "initialize") return std::vector<AppFrame>{AppFrame::of(R"({"id":"init","result":{}})")};
      // An empty frame list is how the server stays silent while keeping the request on record.
      if (method != "review/start" || !reply) return std::vector<AppFrame>{};
      std::string r = *reply;
      // Echoes the id of the request so that the client recognises the reply. The reply text must
      // contain "{id}": without it find returns npos and replace throws.
      r.replace(r.find("{id}"), 4, id);
      return std::vector<AppFrame>{AppFrame::of(r)};
    });
  }
  // Searches for the quoted method name, so handshake messages are not counted.
  size_t reviews() const {
    size_t n = 0;
    for (const auto& r : server.received()) n += r.find("\"review/start\"") != std::string::npos;
    return n;
  }
};

// Fails every call, so a test that reaches the daemon by mistake shows it in its result. The
// optional counter is held by pointer and must outlive the callback.
HostedReviewCall no_daemon(int* calls = nullptr) {
  return [calls](const OJson&) -> Result<OJson, ReviewStartError> {
    if (calls) ++*calls;
    return Err(ReviewStartError::server("no daemon in this test"));
  };
}

testing::Captured run(std::vector<std::string> args, const HostedReviewCall& hosted = no_daemon()) {
  return testing::captured(
      [&](std::ostream& out, std::ostream& err) { return run_review_start_to(args, hosted, out, err); });
}

// Returns just the "data" part of each event of the given type; lines that do not parse to an
// object are skipped.
std::vector<OJson> journal(const fs::path& path, const std::string& type) {
  std::istringstream in(event_store::journal_text(path, {type}));
  std::vector<OJson> out;
  for (std::string line; std::getline(in, line);)
    if (auto e = OJson::parse(line, nullptr, false); e.is_object()) out.push_back(e["data"]);
  return out;
}

TEST(ReviewStartVerb, UsageErrorsSendRecordAndJournalNothing) {
  const std::string session_usage = "review-start: --session is required (the codex threadId)\n";
  const std::string target_usage =
      "review-start: --target is required, one of: uncommittedChanges | baseBranch:<branch> | commit:<sha> | "
      "custom:<instructions>\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The first case expects two messages, as a trailing --session reports its missing value and
  // then fails the required check. The fourth shows a trailing --target discarding the earlier
  // "commit:a".
  const Case cases[] = {
      {{"--session"}, "review-start: --session needs a value\n" + session_usage},
      {{"--session", "s", "--delivery"},
       "review-start: --delivery must be inline or detached (detached forks a thread that inherits the session's "
       "ORIGINAL cwd, not the current one - verify the review thread's cwd before trusting its findings)\n"},
      {{"x", "--session", "s"}, "review-start: unknown flag: x\n"},
      {{"--session", "s", "--target", "commit:a", "--target"}, target_usage},
      {{"--session", "s", "--target", ""},
       "review-start: could not parse --target \"\" (expected uncommittedChanges | baseBranch:<branch> | "
       "commit:<sha> | custom:<text>)\n"},
  };
  int calls = 0;
  for (const auto& c : cases) {
    auto r = run(c.args, no_daemon(&calls));
    EXPECT_EQ(r.code, 2) << c.args.size();
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // The counter is shared by all the cases, so zero means that none of them got as far as the
  // daemon.
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(fs::exists(*review_invocation_sidecar("s")));
  EXPECT_TRUE(journal(paths::AgentsHome::from_env().events_jsonl(), "agent_raw_inject").empty());
}

TEST(ReviewStartVerb, TheDirectRouteReportsWhatTheAppServerSaid) {
  struct Case {
    const char* name;
    std::optional<std::string> reply;
    int code;
    std::string out;
  };
  const Case cases[] = {
      {"confirmed", R"({"id":{id},"result":{"turn":{"id":"t1"},"reviewThreadId":"rt"}})", 0,
       R"({"delivered":true,"turn_id":"t1","review_thread_id":"rt"})"},
      {"a server error", R"({"id":{id},"error":{"message":"no diff"}})", 1,
       R"({"delivered":false,"reason":"server-error: no diff"})"},
  };
  for (const auto& c : cases) {
    // A new server for each case starts with no recorded requests, which lets the check below
    // expect exactly one.
    ReviewApp app(c.reply);
    // Both JSON flags are given, at either end, to show that they are accepted and change nothing.
    auto r = run({"-J", "--session", "thr-1", "--target", "uncommittedChanges", "--json"});
    EXPECT_EQ(r.code, c.code) << c.name << r.err;
    EXPECT_EQ(r.out, c.out + "\n") << c.name;
    EXPECT_EQ(app.reviews(), 1u) << c.name;
  }
  // An app-server that takes the request and never answers: not confirmed within the bound.
  ReviewApp silent(std::nullopt);
  // Calls the round trip directly to set a bound of 300 ms; through the verb the test would wait
  // ten seconds.
  auto r = review_start_round_trip(silent.server.socket(), "thr-1", ReviewTarget{ReviewTarget::UncommittedChanges{}},
                                   false, std::chrono::milliseconds(300));
  ASSERT_FALSE(r);
  // The request had already been sent when time ran out, hence "not-confirmed" and not "io-error".
  EXPECT_EQ(r.error().message(), "not-confirmed");
}

TEST(ReviewStartVerb, AHostedThreadGoesToTheDaemonOnly) {
  ReviewApp app(R"({"id":{id},"result":{"turn":{"id":"t1"},"reviewThreadId":"rt"}})");
  state::RegistryEntry row;
  row.name = "cx";
  // The harness is left unset, so the row is recognised as Codex through its legacy provider.
  row.legacy_provider = "codex";
  row.host_mode = "interactive";
  row.harness_session_id = "thr-0123456789";
  ASSERT_TRUE(state::update_registry(paths::AgentsHome::from_env().registry_json(),
                                     [&](state::Registry& reg) { reg.agents.push_back(row); }));
  std::vector<OJson> asked;
  auto answer = OJson{{"turn_id", "t9"}};
  // Holds the answer by reference, so adding the thread id further down changes what the second
  // command receives.
  HostedReviewCall hosted = [&](const OJson& p) -> Result<OJson, ReviewStartError> {
    asked.push_back(p);
    return answer;
  };
  auto r = run({"--session", "cx", "--target", "commit:abc", "--delivery", "detached"}, hosted);
  // The first answer has a turn id but no review thread id, which is not enough for a confirmed
  // review.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "{\"delivered\":false,\"reason\":\"not-confirmed\"}\n");
  ASSERT_EQ(asked.size(), 1u);
  // The daemon is handed the name "cx" as typed, not the session id from the row.
  EXPECT_EQ(asked[0].dump(), R"({"thread_id":"cx","target":"commit:abc","delivery":"detached"})");
  EXPECT_EQ(app.reviews(), 0u) << "no fall-back to the app-server";
  answer["review_thread_id"] = "rt9";
  // The same row is found by its full session id this time, and with both ids in the answer the
  // review is delivered.
  r = run({"--session", "thr-0123456789", "--target", "commit:abc"}, hosted);
  EXPECT_EQ(r.out, "{\"delivered\":true,\"turn_id\":\"t9\",\"review_thread_id\":\"rt9\"}\n");
}

TEST(ReviewStartVerb, AttemptsOnOneSessionShareTheirInvocationId) {
  ReviewApp app(R"({"id":{id},"error":{"message":"busy"}})");
  const fs::path events = tree() / "events.jsonl";
  testing::EnvScope env({{"JIV_EVENTS_PATH", events.string()}});
  // The first run creates the record; the second consumes it and writes the same id back. Both
  // fail with "busy", so a failed attempt keeps its id.
  for (int i = 0; i < 2; ++i) run({"--session", "thr-1", "--target", "uncommittedChanges"});
  auto seen = journal(events, "review_invocation");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["invocation_id"], seen[1]["invocation_id"]);
  EXPECT_EQ(seen[0]["receipt"], "codex review/start failed: server-error: busy");
  // A record that is not JSON is replaced by one with a fresh id.
  testing::write_file(*review_invocation_sidecar("thr-1"), "not json");
  run({"--session", "thr-1", "--target", "uncommittedChanges"});
  seen = journal(events, "review_invocation");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_NE(seen[2]["invocation_id"], seen[0]["invocation_id"]);
  // Shows that the run left its new id pending. The call also removes the record.
  EXPECT_EQ(read_pending_review_invocation("thr-1"), seen[2]["invocation_id"].get<std::string>());
  // These events go to the agents home journal even while JIV_EVENTS_PATH redirects the other
  // kind.
  auto audit = journal(paths::AgentsHome::from_env().events_jsonl(), "agent_raw_inject");
  ASSERT_EQ(audit.size(), 3u);
  // No audit options were given, so the sender, origin and target_cwd keys are absent, and the
  // default payload has no leading slash to supply a verb.
  EXPECT_EQ(audit[0].dump(),
            R"({"target_session":"thr-1","payload":"review/start uncommittedChanges delivery=inline","harness":"codex",)"
            R"("lane":"codex-review-start","confirmed":false,"verb":null,"self_send":false,"reason":"server-error: busy"})");
}

TEST(ReviewStartVerb, ARecordNeverLandsOutsideItsDirectory) {
  // The last entry passes its length, because a plain literal would end at the NUL and become the
  // acceptable name "a".
  const std::string refused[] = {"", ".", "..", "a/b", "../x", std::string("a\0b", 3)};
  for (const auto& s : refused)
    EXPECT_FALSE(review_invocation_sidecar(s)) << s;
  testing::EnvScope env({{"JIV_HOME", (tree() / "jh").string()}});
  EXPECT_EQ(*review_invocation_sidecar("thr-1"), tree() / "jh" / "review-invocations" / "thr-1.json");
}

TEST(ReviewStartVerb, TheInvocationEventReadsThePayload) {
  ReviewAudit audit;
  audit.payload = "/review high --x";
  audit.origin = "peer";
  audit.sender = "lead-1";
  // A receipt of 300 one-byte characters is cut to 240, so its byte size can be checked directly.
  auto d = review_invocation_event_data("thr-1", audit, "ri-1", true, std::string(300, 'r'));
  EXPECT_EQ(d["verb"], "/review");
  EXPECT_EQ(d["args_raw"], "high --x");
  EXPECT_EQ(d["level"], "high");
  EXPECT_EQ(d["level_source"], "explicit");
  EXPECT_EQ(d["flags"].dump(), R"(["--x"])");
  EXPECT_EQ(d["initiator"], "lead");
  EXPECT_EQ(d["receipt"].get<std::string>().size(), 240u);
  EXPECT_EQ(d["initiator_session_id"], "lead-1");
  // With no audit options the payload defaults to "/review", leaving no arguments, no level and an
  // unknown initiator. The two-byte "é" must come through unescaped.
  auto bare = review_invocation_event_data("thr-1", ReviewAudit{}, "ri-1", false, "é");
  EXPECT_EQ(bare.dump(),
            R"({"invocation_id":"ri-1","stage":"sent","verb":"/review","args_raw":"","level":"unset",)"
            R"("level_source":"fallback","flags":[],"transport":"codex_rpc","initiator":"unknown",)"
            R"("target_session_id":"thr-1","submit_required":false,"submit_key":"none","submit_confirmed":false,)"
            R"("receipt":"é"})");
  audit.payload = "review high";
  EXPECT_EQ(review_invocation_event_data("s", audit, "i", true, "")["args_raw"], "high") << "the first word is dropped";
}

TEST(ReviewStartVerb, AnOversizedAuditShortensOnlyTheReason) {
  ReviewAudit audit;
  audit.sender = "snd";
  const std::string reason(5000, 'x');
  // The other fields fit in 400 bytes, so shortening the 5000-character reason is enough and the
  // sender must stay whole.
  auto d = review_start_audit_fields_with_origin_and_self("thr-1", "uncommittedChanges", false, audit, reason, 400);
  EXPECT_LE(review_start_audit_payload_len(d), 400u);
  EXPECT_EQ(d["reason_truncated"], true);
  EXPECT_EQ(d["sender"], "snd");
  EXPECT_FALSE(d.contains("sender_truncated"));
  const auto kept = d["reason"].get<std::string>().size();
  EXPECT_GT(kept, 0u);
  // One more character would not have fitted.
  d["reason"] = std::string(kept + 1, 'x');
  // Each "x" adds exactly one byte, so a longest fitting prefix must fill the limit to the last
  // byte.
  EXPECT_GT(review_start_audit_payload_len(d), 400u);
}

}  // namespace
}  // namespace jiv::codex_inject::review_start_tests
