#include "mail/receipt/mail_receipt.h"

#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <vector>

#include "base/testkit/test_env.h"

namespace jiv::mail_receipt {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

struct Out {
  int code;
  std::string out, err;
};

Out receipt(std::vector<std::string> args) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const int code = run_mail_receipt(args);
  std::fflush(stdout);
  std::string out = ::testing::internal::GetCapturedStdout();
  return {code, out, ::testing::internal::GetCapturedStderr()};
}

const std::string kLadder =
    "    jiv agents peek ada     # did it land? a busy peer may have queued it\n"
    "    jiv agents resume ada   # wakes it (claude) or resumes it (other harnesses), then re-send\n"
    "    jiv agents attach ada   # drive it yourself (claude)\n"
    "    jiv agents mail withdraw <id>      # none of the above? retract it";

TEST(MailReceipt, RendersEachSubcommandFromItsFlags) {
  const std::string window2h = " - typically drains within ~2h - an empty unread before then is not a failure";
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"json"}, R"({"msg_id":"","subject":null,"to":"","status":""})"},
      {{"--to", "b\xc3\xa9", "json", "--msg-id", "jvmail-0123456789ab", "--status", "ok", "extra"},
       R"({"msg_id":"jvmail-0123456789ab","subject":null,"to":"bé","status":"ok"})"},
      // A flag last is present with the empty value.
      {{"json", "--subject"}, R"({"msg_id":"","subject":"","to":"","status":""})"},
      // Three hyphens name the same key; the value is taken whatever it looks like.
      {{"json", "---to", "--status"}, R"({"msg_id":"","subject":null,"to":"--status","status":""})"},
      {{"story"}, ""},
      {{"story", "--reason", "busy"}, ""},
      {{"story", "--reason", "busy;io-error"}, "live leg unconfirmed; durable leg holds"},
      {{"story", "--reason", "mux-send-failed;waited-30s"}, "live leg unconfirmed after 30s; durable leg holds"},
      {{"story", "--reason", "io-error;waited-"}, "live leg unconfirmed after ; durable leg holds"},
      {{"story", "--reason", "mux-send-failed-5"}, "live leg unconfirmed; durable leg holds"},
      {{"story", "--reason", "mux-send-fail"}, ""},
      {{"story", "--reason", "not-confirmed", "--suffix", " (3m old)"}, "live leg unconfirmed; durable leg holds"},
      {{"story", "--reason", "not-confirmed", "--suffix", " (3m old)", "--age-of", "x"},
       "live leg unconfirmed (3m old); durable leg holds"},
      {{"window", "--ttl-hours", "0.25"},
       " - typically drains within ~15m - an empty unread before then is not a failure"},
      {{"window", "--ttl-hours", "0.5"},
       " - typically drains within ~30m - an empty unread before then is not a failure"},
      {{"window", "--ttl-hours", "2.5"}, window2h},
      {{"window", "--ttl-hours", "3.5"},
       " - typically drains within ~4h - an empty unread before then is not a failure"},
      {{"window", "--ttl-hours", "-1"}, ""},
      {{"window", "--ttl-hours", "soon"}, ""},
      {{"window"}, ""},
      {{"demotion", "--target", "ada", "--ttl-hours", "2"},
       R"({"msg_id":"","subject":null,"to":"ada","status":"queued (durable) [live-miss])" + window2h + "\"}"},
      {{"demotion", "--reason", "transcript-stale", "--suffix", " 40m", "--age-of", "1"},
       R"({"msg_id":"","subject":null,"to":"","status":"queued (durable) [transcript-stale 40m]"})"},
      {{"demotion", "--reason", "busy", "--suffix", " 40m", "--age-of", "1"},
       R"({"msg_id":"","subject":null,"to":"","status":"queued (durable) [busy]"})"},
      {{"demotion", "--msg-id", "m", "--reason", "io-error", "--target", "ada", "--project", "p", "--subject", "s"},
       R"({"msg_id":"m","subject":"s","to":"ada","status":"queued (durable) [live leg unconfirmed; durable leg holds] [project p]"})"},
      {{"demotion", "--project", "p"},
       R"({"msg_id":"","subject":null,"to":"p","status":"queued (durable) [live-miss] [project p]"})"},
      {{"not-landed", "--msg-id", "m1", "--pane", "+7", "--target", "ada", "--harness", "codex", "--session-id", "s"},
       "m1 NOT LANDED - not claimed on the bus, not in the recipient transcript\n"
       "  read the frame:         jiv mux pane read 7\n"
       "  envelope in composer?   jiv mux pane send 7 --raw --submit   # presses Enter\n"
       "  then verify:            jiv agents peek ada --grep m1"},
      {{"not-landed", "--msg-id", "m1", "--pane", "x7", "--target", "ada", "--harness", "codex", "--session-id", ""},
       "m1 NOT LANDED - not claimed on the bus, not in the recipient transcript\n"
       "  jiv cannot inject a codex thread with no pane; the session's own\n"
       "  surface (the user's Codex window) must receive it. The durable copy\n"
       "  drains on the recipient's next `jiv agents mail unread` poll.\n"
       "  verify later:           jiv agents peek ada --grep m1"},
      {{"not-landed", "--msg-id", "m1", "--target", "ada", "--harness", "codex"},
       "m1 NOT LANDED - not claimed on the bus, not in the recipient transcript\n"
       "  verify:                 jiv agents peek ada --grep m1"},
      {{"warn-deferred", "--target", "ada", "--head", "mail: jvmail-1"},
       "mail: jvmail-1  live delivery NOT confirmed - do not wait for a reply, recover:\n" + kLadder},
      {{"warn-deferred", "--arm", "live", "--target", "ada"},
       "mail: live delivery to ada not confirmed (); queued durably as recovery only - the recipient was live and "
       "reachable, so the message may still land past the confirm window or sit until the recipient drains its "
       "inbox\n  live delivery NOT confirmed - do not wait for a reply, recover:\n" +
           kLadder},
      {{"warn-deferred", "--arm", "project", "--target", "{REASON}", "--reason", "r"},
       "mail: project inbox r has no live drain; queued durably as recovery only - a session must drain the "
       "project inbox to read this, and may never do so\n  this is NOT delivery. Address a live session instead: "
       "`jiv agents top` to find one, then `jiv agents mail send <short-id>`"},
      {{"warn-deferred", "--arm", "lock", "--target", "ada"},
       "mail: live delivery to ada was not attempted (another verb held ada's agent lock past the wait); queued "
       "durably. That holder is any verb on this agent - a send, an ask, a spawn, a stop, an rm - so the token "
       "proves nothing about the recipient in either direction. Do not resurrect it on this evidence, and do not "
       "read it as healthy either: check it.\n"
       "  a busy peer may not drain soon, so the rungs that stay open,\n"
       "  in this order - a bare re-send DOUBLE-DELIVERS, since the queued\n"
       "  copy still lands at the recipient's next drain:\n"
       "    jiv agents peek ada     # still taking turns, or just stopped?\n"
       "    jiv agents mail withdraw <id>      # retract the queued copy FIRST\n"
       "    jiv agents mail send ada '<message>'  # then retry live\n"
       "  a withdraw that refuses because the recipient already claimed\n"
       "  the message is telling you it LANDED. Stop there: re-sending on\n"
       "  top of that is the double delivery this ladder exists to avoid."},
  };
  for (const auto& c : cases) {
    auto r = receipt(c.args);
    EXPECT_EQ(r.code, 0) << c.args[0];
    EXPECT_EQ(r.out, c.want + "\n") << c.args[0] << " " << (c.args.size() > 2 ? c.args[2] : "");
    EXPECT_EQ(r.err, "");
  }
}

TEST(MailReceipt, UnknownOrMissingSubcommandIsAUsageError) {
  for (auto [args, word] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{}, "\"\""}, {{"--msg-id", "json"}, "\"\""}, {{"Json"}, "\"Json\""}}) {
    auto r = receipt(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "mail-receipt: unknown subcommand " + word + "\n");
  }
}

TEST(MailReceipt, ManifestFieldsAreReadLiterallyByName) {
  t::write_file(t::tree() / ".jiv/target-state.md",
                "epic:  \"E-12\"\nnode: null\na.b: dotted\naxb: wrong\nplain : 'x' \nempty:\n");
  const fs::path before = fs::current_path();
  fs::current_path(t::tree());
  auto r = receipt({"manifest", "--names", "epic,node,a.b,,plain,epic,missing"});
  auto none = receipt({"manifest", "--names", ",,"});
  fs::current_path(t::tree() / ".jiv");  // no manifest below here
  auto absent = receipt({"manifest", "--names", "epic"});
  fs::current_path(before);
  EXPECT_EQ(r.out, R"({"epic":"E-12","node":null,"a.b":"dotted","plain":"x","missing":null})"
                   "\n");
  EXPECT_EQ(none.out, "{}\n");
  EXPECT_EQ(absent.out, "{\"epic\":null}\n");
}

TEST(MailReceipt, AttendedOnlyForAnOperatorOriginRow) {
  const fs::path home = t::tree() / "agents";
  t::EnvScope env("JIV_AGENTS_HOME", home.string());
  t::write_file(home / "registry.json",
                R"({"schema_version":40,"agents":[{"name":"ada","origin":"operator","harness_session_id":"s1"},)"
                R"({"name":"bo","origin":"agent"},{"name":"cy","origin":1},{"name":"di"}]})");
  for (auto [who, want] : std::vector<std::pair<std::string, std::string>>{
           {"ada", "true"}, {"s1", "true"}, {"bo", "false"}, {"cy", "false"}, {"di", "false"}, {"zed", "false"}})
    EXPECT_EQ(receipt({"attended", "--recipient", who}).out, want + "\n") << who;
}

TEST(MailReceipt, DebounceClaimsOncePerWindow) {
  const fs::path dir = t::tree() / "markers" / "deep";
  const std::string d = dir.string();
  auto ask = [&](const std::string& pair, const std::string& window) {
    return receipt({"debounce", "--marker-dir", d, "--pair", pair, "--window-secs", window}).out;
  };
  EXPECT_EQ(ask("ada:bo", "300"), "claim\n");
  EXPECT_EQ(ask("ada:bo", "+300"), "debounced\n");
  EXPECT_EQ(ask("ada:bo", "0"), "claim\n");  // a zero window always claims
  EXPECT_EQ(ask("ada:bo", "junk"), "debounced\n");  // unparsable: the default 300 s
  // Past the window the claim restarts it.
  struct utimbuf old {};
  old.actime = old.modtime = std::time(nullptr) - 400;
  ASSERT_EQ(::utime((dir / "ada:bo").c_str(), &old), 0);
  EXPECT_EQ(ask("ada:bo", "300"), "claim\n");
  EXPECT_EQ(ask("ada:bo", "300"), "debounced\n");
  // A pair that would name a file elsewhere touches nothing and claims every time.
  for (const std::string pair : {"../escape", "a/b", "..", ".", ""}) {
    EXPECT_EQ(ask(pair, "300"), "claim\n") << pair;
    EXPECT_EQ(ask(pair, "300"), "claim\n") << pair;
  }
  EXPECT_FALSE(fs::exists(t::tree() / "markers" / "escape"));
  EXPECT_FALSE(fs::exists(dir / "a"));
  // A marker directory that cannot be made claims.
  t::write_file(t::tree() / "file", "x");
  EXPECT_EQ(receipt({"debounce", "--marker-dir", (t::tree() / "file").string(), "--pair", "p"}).out, "claim\n");
}

TEST(MailReceipt, WindowClauseRoundsHalvesToEven) {
  EXPECT_EQ(window_clause(0), "");
  EXPECT_NE(window_clause(1.5).find("~2h"), std::string::npos);
  EXPECT_NE(window_clause(0.5 / 60).find("~0m"), std::string::npos);
  EXPECT_NE(window_clause(1.5 / 60).find("~2m"), std::string::npos);
}

}  // namespace
}  // namespace jiv::mail_receipt
