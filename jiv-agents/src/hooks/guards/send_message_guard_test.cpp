/*
 * Runs the `send-message-guard` verb as a child process against a registry and journal inside the
 * test tree, then checks standard output, the trace on standard error and the journaled events.
 * The `Guard` fixture holds the paths and the child's environment, and each test alters these
 * before calling. The order matters: the registry file has to be written before the first call
 * that opens the registry store of that home.
 */
#include "hooks/guards/send_message_guard.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "home/paths/paths.h"
#include "hooks/core/outputs.h"
#include "journal/event_store/query.h"
#include "mail/control_drain/mail_control_drain.h"

namespace jiv::send_message_guard {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::tree;

// `env` is initialised from `journal`, so it must stay declared after it. Pointing JIV_EVENTS_PATH
// at that file makes the child write where `events` reads.
struct Guard {
  fs::path home = paths::AgentsHome::from_env().path();
  fs::path cwd = tree() / "project";
  fs::path journal = tree() / "events.jsonl";
  std::map<std::string, std::optional<std::string>> env = {{"JIV_GUARD_TRACE", std::nullopt},
                                                            {"JIV_EVENTS_PATH", journal.string()},
                                                            {"JIV_BUS_DIR", std::nullopt},
                                                            {"JIV_INBOX_ROOT", std::nullopt}};
  Guard() { fs::create_directories(cwd); }
  void registry(const Json& agents) {
    testing::write_file(home / "registry.json", Json{{"schema_version", 40}, {"agents", agents}}.dump());
  }
  // The surplus "extra" argument must not disturb the verb. Exit status 0 is expected for allow
  // and block alike, because the verdict is carried by standard output.
  testing::ProcResult call(const std::string& input) {
    testing::RunOptions o;
    o.env = env;
    o.input = input;
    o.cwd = cwd;
    auto r = testing::run({testing::bin("jiv-agents").string(), "hook", "send-message-guard", "extra"}, o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r;
  }
  // Takes JSON instead of a string so that a test can send a recipient of the wrong type, such as
  // the number 5.
  static std::string to(const Json& recipient) {
    return Json{{"tool_name", "SendMessage"}, {"session_id", "me"}, {"tool_input", {{"to", recipient}}}}.dump();
  }
  // Yields an empty list when the query fails, so a test that needs events must check the size
  // before indexing.
  std::vector<Json> events() {
    std::vector<Json> out;
    auto rows = event_store::query_events(
        journal, event_store::EventQuery::of_types({"sendmessage_fallback", "guard_decision"}));
    if (!rows) return out;
    for (const auto& r : *rows) out.push_back(Json::parse(r.line));
    return out;
  }
};

// Gives every identifier its own prefix, so a match in the tests shows which field the lookup
// used.
Json row(const std::string& name) {
  return {{"name", name},
          {"jiv_id", "jiv-" + name},
          {"session_id", "sid-" + name},
          {"harness_session_id", "h-" + name},
          {"aliases", Json::array({"alias-" + name})},
          {"cwd", "/w"},
          {"harness", "claude"},
          {"status", "idle"},
          {"created_at", "2026-01-01T00:00:00Z"}};
}

TEST(SendMessageGuard, AllowsWhatItCannotActOnAndSaysWhyUnderTheTrace) {
  Guard g;
  // An empty value is enough to turn the trace on, since the guard asks only whether the variable
  // is set.
  g.env["JIV_GUARD_TRACE"] = "";
  // The registry store, once opened, no longer imports the legacy file; the
  // cases without a registry use a home of their own.
  g.env["JIV_AGENTS_HOME"] = (tree() / "empty-home").string();
  struct Case {
    std::string input;
    std::string reason;
  };
  // The cases get one step further each time: unparsable or null input, then a recipient that is
  // blank or not text, then a usable recipient with no registry rows.
  const std::vector<Case> before_registry = {
      {"", "payload-null"}, {"null", "payload-null"}, {"{", "payload-null"},
      {Guard::to("   "), "no-target"}, {Guard::to(5), "no-target"}, {Guard::to("worker"), "registry-empty"},
  };
  for (const auto& c : before_registry) {
    auto r = g.call(c.input);
    EXPECT_EQ(r.out, "{}\n") << c.input;
    EXPECT_EQ(r.err, "send-message-guard: allow at " + c.reason + "\n") << c.input;
  }
  g.env.erase("JIV_AGENTS_HOME");
  g.registry(Json::array({row("worker")}));
  // The lookup is case-sensitive: "Worker" does not match the registered "worker".
  auto r = g.call(Guard::to("Worker"));
  EXPECT_EQ(r.out, "{}\n");
  EXPECT_EQ(r.err, "send-message-guard: allow at not-registered\n");
  // These early allows return before any journaling, so neither event type may appear.
  EXPECT_TRUE(g.events().empty());
}

TEST(SendMessageGuard, RefusesEveryNameOfARegisteredSession) {
  Guard g;
  g.registry(Json::array({row("worker")}));
  // The padded form is trimmed by the hook, so its refusal must name plain "worker"; the other
  // names are quoted back as they were sent.
  for (std::string name : {"worker", "jiv-worker", "sid-worker", "h-worker", "alias-worker", "  worker "}) {
    auto r = g.call(Guard::to(name));
    const std::string trimmed = "worker" == name || name == "  worker " ? "worker" : name;
    EXPECT_EQ(r.out, hook::block_json(refusal(trimmed)) + "\n") << name;
    EXPECT_EQ(r.err, "");
  }
  const std::string text = refusal("w1");
  EXPECT_NE(text.find("`w1` is an jiv-registered session"), std::string::npos);
  EXPECT_NE(text.find("jiv agents mail send \"w1\" \"<message>\" --subject \"<one line>\""), std::string::npos);
  auto ev = g.events();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back().at("type"), "guard_decision");
}

TEST(SendMessageGuard, ABrokenBusLetsTheSendThroughAndJournalsTheFallback) {
  Guard g;
  g.registry(Json::array({row("worker")}));
  // The bus log is located from the parent of the agents home, the same base that `outage` uses.
  fs::path bus = mail_control_drain::bus_log_path(g.home.parent_path());
  // A missing bus log is no outage.
  ASSERT_FALSE(fs::exists(bus));
  EXPECT_NE(g.call(Guard::to("worker")).out, "{}\n");

  // Root may open a read-only file for writing, so the log is a directory here:
  // its open for appending fails the same way for every user.
  fs::create_directories(bus);
  g.env["JIV_GUARD_TRACE"] = "";
  // Built by hand because `Guard::to` would add a session id, and this case needs it absent to see
  // null in the event.
  auto r = g.call(Json{{"tool_name", "SendMessage"}, {"tool_input", {{"to", "worker"}}}}.dump());
  EXPECT_EQ(r.out, "{}\n");
  EXPECT_EQ(r.err.rfind("send-message-guard: outage fallback (bus log not writable: ", 0), 0u) << r.err;
  auto ev = g.events();
  ASSERT_GE(ev.size(), 2u);
  // The fallback is second to last because the guard decision follows it; the refusal earlier in
  // this test has already journaled its own events.
  const Json& fallback = ev[ev.size() - 2];
  EXPECT_EQ(fallback.at("type"), "sendmessage_fallback");
  EXPECT_EQ(fallback.at("source"), "hook");
  EXPECT_EQ(fallback.at("data").at("to"), "worker");
  EXPECT_EQ(fallback.at("data").at("reason").get<std::string>().rfind("bus log not writable: ", 0), 0u);
  EXPECT_TRUE(fallback.at("data").at("session_id").is_null());
  std::vector<std::string> keys;
  for (auto& [k, v] : fallback.items()) keys.push_back(k);
  // The written key order is part of the check, which works because the line is parsed into an
  // ordered JSON type.
  EXPECT_EQ(keys, (std::vector<std::string>{"ts", "type", "data", "source"}));
  EXPECT_EQ(ev.back().at("type"), "guard_decision");
}

}  // namespace
}  // namespace jiv::send_message_guard
