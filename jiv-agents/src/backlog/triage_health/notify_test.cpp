// The notifications: which breaches are due under the throttle, each surface,
// the alert log and its fallback, the throttle file, and the webhook and
// Discord payloads as a real curl posts them to a loopback HTTPS receiver.
#include "backlog/triage_health/notify.h"

#include <fcntl.h>
#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backlog/triage_health/breach.h"
#include "backlog/triage_health/hm_config.h"
#include "base/testkit/test_env.h"
#include "base/time_text/testing/fixed_clock.h"
#include "fakes/tls_receiver.h"

namespace jiv::backlog::triage_health {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using Json = json_text::Json;
using time_text::testing::FixedClock;

// 2026-01-31T09:00:00Z
const time_text::Clock::time_point kNotifyNow{std::chrono::seconds(1'769'850'000)};

// The fixture keeps the state root under the test tree and reads back the two files written there,
// the throttle stamps and the alert log. Tests drive the code through dispatch() and compare its
// standard error and these files.
class Notify : public ::testing::Test {
 protected:
  fs::path state() { return t::tree() / "state"; }
  fs::path throttle() { return state() / "state" / "health-throttle.json"; }
  fs::path alerts() { return state() / "logs" / "health-alerts.log"; }
  Json report() { return Json::parse(R"({"scope":"proj","idle":1,"totals":{"pending":3}})"); }
  // Sets the severity after breach() has built the rest, so a test picks it freely, whatever the
  // numbers passed here would give.
  static Json b(const char* key, const char* severity) {
    Json r = breach(key, "presence", "", 1, 0);
    r["severity"] = severity;
    return r;
  }
  // Splices a JSON text in as the "notifications" member and merges it over the defaults, so a
  // case names just the settings it changes. The text has to be valid JSON, as the parse throws
  // otherwise.
  Json config(const std::string& notifications) {
    Json c = hm_defaults();
    deep_merge_health(c, Json::parse(R"({"notifications":)" + notifications + "}"));
    return c;
  }
  // Returns what one run wrote to standard error. The order differs from the function under test:
  // breaches first and the report last, so that the shorter overload can leave the report out.
  std::string dispatch(const std::vector<Json>& breaches, const Json& cfg, const Json& rep) {
    ::testing::internal::CaptureStderr();
    dispatch_notifications(rep, breaches, cfg);
    return ::testing::internal::GetCapturedStderr();
  }
  std::string dispatch(const std::vector<Json>& breaches, const Json& cfg) { return dispatch(breaches, cfg, report()); }
  // Counts runs logged, not breaches: a header starts with the stamp and a breach line with a tab,
  // so one header followed by two breach lines counts as 1. The scan relies on the log ending in a
  // line feed.
  std::size_t alert_entries() {
    if (!fs::exists(alerts())) return 0;
    std::string text = t::read_file(alerts());
    std::size_t n = 0;
    for (std::size_t at = 0; at < text.size(); at = text.find('\n', at) + 1)
      if (text[at] != '\t') ++n;
    return n;
  }
  // curl honours these proxy variables, and a proxy set on the developer's machine would take the
  // requests meant for the loopback receiver.
  t::EnvScope env_{{{"JIV_STATE_DIR", (t::tree() / "state").string()},
                    {"https_proxy", std::nullopt},
                    {"HTTPS_PROXY", std::nullopt},
                    {"all_proxy", std::nullopt},
                    {"ALL_PROXY", std::nullopt},
                    {"PATH", "/usr/bin:/bin"}}};
};

TEST_F(Notify, SurfacesAndTheFallback) {
  FixedClock clock(kNotifyNow);
  const std::vector<Json> one{b("k", "alert")};
  const std::string line = breach_line(one[0]);
  struct Case {
    const char* why;
    const char* notifications;
    std::string err;
    std::size_t log_entries;
  };
  // Standard error is compared whole, so an extra message fails a case as much as a missing one.
  // The count tells the log surface from the fallback: "log_only" must give 1 entry, not 2, and a
  // surface that delivered must give 0.
  for (const Case& c : std::vector<Case>{
           {"terminal by default", "{}", "Backlog health breach in proj:\n  " + line + "\n", 0},
           {"terminal twice", R"({"surfaces":["terminal","terminal"]})",
            "Backlog health breach in proj:\n  " + line + "\nBacklog health breach in proj:\n  " + line + "\n", 0},
           {"a single text is no list", R"({"surfaces":"log_only"})", "Backlog health breach in proj:\n  " + line + "\n", 0},
           {"numbers only", R"({"surfaces":[1,2]})", "Backlog health breach in proj:\n  " + line + "\n", 0},
           {"log only, no fallback on top", R"({"surfaces":["log_only"]})", "", 1},
           {"an unknown name, quoted, then the fallback", R"({"surfaces":["Terminal"]})",
            "health_monitor: unknown notification surface \"Terminal\"\n", 1},
           {"webhook without a url", R"({"surfaces":["webhook"]})",
            "health_monitor: webhook surface requested but webhook_url is unset\n", 1},
           {"discord with a number", R"({"surfaces":["discord"],"discord_channel":5})",
            "health_monitor: discord surface requested but discord_channel is unset\n", 1},
           {"discord without https", R"({"surfaces":["discord"],"discord_channel":"#ops\nx"})",
            "health_monitor: discord surface configured with channel \"#ops\\nx\" but no helper is wired; configure a "
            "Discord webhook URL or use the webhook surface instead. Falling through.\n",
            1},
           {"plain http posts nothing", R"({"surfaces":["webhook"],"webhook_url":"http://127.0.0.1:1/"})",
            "health_monitor: webhook surface needs an https:// webhook_url without control characters; nothing posted\n",
            1},
           {"a bare https:// reaches curl, which fails", R"({"surfaces":["webhook"],"webhook_url":"https://"})", "", 1},
           {"a refused connection", R"({"surfaces":["webhook"],"webhook_url":"https://127.0.0.1:1/"})", "", 1},
       }) {
    // Entries from the case before would add to the count, as the log is appended to.
    fs::remove_all(state());
    EXPECT_EQ(dispatch(one, config(c.notifications)), c.err) << c.why;
    EXPECT_EQ(alert_entries(), c.log_entries) << c.why;
  }
  // The entry: a stamped header with the scope, then a tab and the line per breach.
  fs::remove_all(state());
  // Two breaches in one run share a single header.
  dispatch({b("a", "alert"), b("b", "alert")}, config(R"({"surfaces":["log_only"]})"));
  EXPECT_EQ(t::read_file(alerts()), "2026-01-31T09:00:00Z\tproj\n\t" + breach_line(b("a", "alert")) + "\n\t" +
                                        breach_line(b("b", "alert")) + "\n");
  // Readable and writable by the owner alone.
  EXPECT_EQ(t::mode_of(alerts()) & 0777, 0600u);
  // Without a scope the header's field is empty and the terminal names nothing.
  fs::remove_all(state());
  EXPECT_EQ(dispatch(one, config(R"({"surfaces":["terminal","log_only"]})"), Json::object()),
            "Backlog health breach in :\n  " + line + "\n");
  // 22 characters are the 20 of the stamp, the tab and the line feed, which shows that nothing
  // stands between the last two.
  EXPECT_EQ(t::read_file(alerts()).substr(0, 22), "2026-01-31T09:00:00Z\t\n");
  // Switched off: nothing at all.
  fs::remove_all(state());
  // The switch sits at the top of the configuration, beside "notifications" and not inside it, so
  // it is set after the merge.
  Json off = config("{}");
  off["enabled"] = false;
  EXPECT_EQ(dispatch(one, off), "");
  // Even a run with alerts alone writes a throttle file, so its absence shows that the run ended
  // before the stamping.
  EXPECT_FALSE(fs::exists(throttle()));
}

TEST_F(Notify, ThrottleWindowAndStamps) {
  auto quiet_log = R"({"surfaces":["log_only"],"throttle_minutes":60})";
  FixedClock clock(kNotifyNow);
  // Alerts are never throttled and leave no stamp; the file is still rewritten.
  dispatch({b("a", "alert")}, config(quiet_log));
  EXPECT_EQ(t::read_file(throttle()), "{}");
  dispatch({b("a", "alert")}, config(quiet_log));
  // Both runs happen at the same instant, and the second alert is still logged.
  EXPECT_EQ(alert_entries(), 2u);

  // A warning is sent once per window, and the same key twice in one run gives one stamp.
  fs::remove_all(state());
  // Both breaches are judged against the stamps as they were before the run; if the first one's
  // stamp counted at once, the second would be held back.
  dispatch({b("w", "warn"), b("w", "info")}, config(quiet_log));
  EXPECT_EQ(t::read_file(throttle()), "{\n  \"w\": \"2026-01-31T09:00:00Z\"\n}");
  EXPECT_EQ(t::read_file(alerts()).find("\t[INFO]") != std::string::npos, true) << "both were due";
  clock.advance(std::chrono::minutes(59) + std::chrono::seconds(59));
  dispatch({b("w", "warn")}, config(quiet_log));
  EXPECT_EQ(alert_entries(), 1u) << "held back a second before the window ends";
  // This also shows that the held-back run left the stamp alone: had it written 09:59:59, the
  // breach would stay quiet until 10:59:59. With the stamp still at 09:00:00, exactly 60 minutes
  // have passed at 10:00:00, and that is enough.
  clock.advance(std::chrono::seconds(1));
  dispatch({b("w", "warn")}, config(quiet_log));
  EXPECT_EQ(alert_entries(), 2u) << "due again exactly one window later";

  struct Case {
    const char* why;
    // Spliced into the JSON as it stands, so a text value brings its own quotes.
    std::string throttle_minutes;
    std::string state;  // the throttle file before, stamped at the fixed now unless said
    bool due;
  };
  // The 08:20 stamps are 40 minutes old, which tells the readings apart: held back under 60
  // minutes, but due if "30" were taken as a number. 9223372036854775808 is one more than the
  // largest signed 64-bit value. The offset stamp, 10:30 at +02:00, is 08:30 UTC and so 30 minutes
  // old.
  for (const Case& c : std::vector<Case>{
           {"zero sends every time", "0", R"({"w":"2026-01-31T09:00:00Z"})", true},
           {"negative too", "-5", R"({"w":"2026-01-31T09:00:00Z"})", true},
           {"a fraction reads as 60", "1.5", R"({"w":"2026-01-31T09:00:00Z"})", false},
           {"a text reads as 60", "\"30\"", R"({"w":"2026-01-31T08:20:00Z"})", false},
           {"beyond the signed range reads as 60", "9223372036854775808", R"({"w":"2026-01-31T08:20:00Z"})", false},
           {"an hour ago under 60", "60", R"({"w":"2026-01-31T08:00:00Z"})", true},
           {"a stamp ahead of the clock stays quiet", "60", R"({"w":"2026-01-31T10:00:00Z"})", false},
           {"an offset stamp is its instant", "60", R"({"w":"2026-01-31T10:30:00+02:00"})", false},
           {"a stamp that does not parse", "60", R"({"w":"soon"})", true},
           {"a number is no stamp", "60", R"({"w":5})", true},
           {"a file that is not an object", "60", R"(["w"])", true},
       }) {
    fs::remove_all(state());
    t::write_file(throttle(), c.state);
    // The outer clock has been advanced to 10:00 by now; a new one puts each case back at 09:00,
    // the time its stamp is reckoned from.
    FixedClock at(kNotifyNow);
    dispatch({b("w", "warn")},
             config(R"({"surfaces":["log_only"],"throttle_minutes":)" + c.throttle_minutes + "}"));
    EXPECT_EQ(alert_entries(), c.due ? 1u : 0u) << c.why;
    if (c.due) {
      // A bad stamp, or a file of the wrong shape, is replaced by a good one, so it cannot cause a
      // resend on every later run.
      EXPECT_EQ(t::read_file(throttle()), "{\n  \"w\": \"2026-01-31T09:00:00Z\"\n}") << c.why;
    } else {
      // The prepared text is compact while a written file is indented, so even a rewrite with the
      // same stamps would show here.
      EXPECT_EQ(t::read_file(throttle()), c.state) << c.why << ": nothing due, nothing rewritten";
    }
  }
  // Members that are not text disappear at the next write; the rest stay, sorted.
  fs::remove_all(state());
  FixedClock again(kNotifyNow);
  t::write_file(throttle(), R"({"z":"2020-01-01T00:00:00Z","n":7})");
  dispatch({b("a", "info")}, config(quiet_log));
  // The stamp from 2020 ended its window long ago and is kept all the same: a write does not clear
  // out old keys. The number under "n" is gone.
  EXPECT_EQ(t::read_file(throttle()), "{\n  \"a\": \"2026-01-31T09:00:00Z\",\n  \"z\": \"2020-01-01T00:00:00Z\"\n}");
}

// The whole of a small /proc file, or empty when the process is gone.
std::string proc_file(const fs::path& p) {
  std::string out;
  // Close-on-exec keeps the descriptor out of any curl started meanwhile.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  // Reads until end of file instead of asking for the size, which /proc files commonly report as
  // 0. A read error ends the loop too and leaves what was read so far.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// The children of this process running curl, with their command lines.
std::vector<std::string> curl_children() {
  std::vector<std::string> out;
  // With the error code, a /proc that cannot be opened gives an empty range instead of an
  // exception.
  std::error_code ec;
  for (const auto& d : fs::directory_iterator("/proc", ec)) {
    const std::string name = d.path().filename().string();
    // Process directories are named by number alone; the other entries of /proc are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string s = proc_file(d.path() / "stat");
    // The command name stands in parentheses and may itself hold spaces or a parenthesis, so the
    // fields are counted from the last one. In "42 (curl) S 17 ..." the text after ") " gives the
    // state "S" and then the parent, 17.
    auto close = s.rfind(')');
    if (close == std::string::npos || s.find("(curl)") == std::string::npos) continue;
    std::istringstream rest(s.substr(close + 2));
    std::string st;
    long ppid = 0;
    rest >> st >> ppid;
    // The parent check leaves out a curl that some other program on the machine is running.
    if (ppid == ::getpid()) out.push_back(proc_file(d.path() / "cmdline"));
  }
  return out;
}

TEST_F(Notify, WebhookAndDiscordPayloadsAtTheReceiver) {
  fakes::TlsReceiver rx(t::tree() / "rx");
  ASSERT_TRUE(rx.ok()) << rx.error;
  // Makes curl accept the receiver's certificate, so that the real TLS check stays switched on.
  t::EnvScope ca("CURL_CA_BUNDLE", rx.ca_bundle().string());
  std::vector<std::string> seen_cmdlines;
  // Taken while curl waits for its answer, since its command line is gone from /proc once it has
  // exited. Each call replaces the list.
  rx.on_request([&] { seen_cmdlines = curl_children(); });
  FixedClock clock(kNotifyNow);
  const std::string target = rx.url("/hook?token=s3cret");
  Json cfg = config(R"({"surfaces":["webhook","discord"]})");
  // The receiver's addresses are known only at run time, so they are set after the merge.
  cfg["notifications"]["webhook_url"] = target;
  cfg["notifications"]["discord_channel"] = rx.url("/discord");
  const std::vector<Json> due{b("a", "alert"), b("k\u00e9", "warn")};
  EXPECT_EQ(dispatch(due, cfg), "");
  auto reqs = rx.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/hook?token=s3cret");
  EXPECT_EQ(reqs[0].headers["content-type"], "application/json");
  // Compared as text, so member order and spacing count as well. Of the report, just the scope and
  // the totals are sent; "idle" is not.
  EXPECT_EQ(reqs[0].body, R"({"scope":"proj","breaches":[)" + json_text::compact_dumps(due[0], false) + "," +
                              json_text::compact_dumps(due[1], false) +
                              R"(],"report_summary":{"pending":3},"timestamp":"2026-01-31T09:00:00Z"})");
  EXPECT_EQ(reqs[1].path, "/discord");
  Json content = Json::object();
  content["content"] = "**Backlog health breach** (proj)\n- " + breach_line(due[0]) + "\n- " + breach_line(due[1]);
  EXPECT_EQ(reqs[1].body, json_text::compact_dumps(content, false));
  // One child, although two surfaces were posted to: the first curl had ended before the second
  // one started.
  ASSERT_EQ(seen_cmdlines.size(), 1u) << "curl was running while the receiver held its request";
  EXPECT_EQ(seen_cmdlines[0].find("127.0.0.1"), std::string::npos) << "the target never reaches the command line";
  // /proc separates arguments with null bytes. The length 10 is 8 for "--config", 1 for the null
  // and 1 for "-"; without it the string would stop at the null. The "-" makes curl read its
  // options from standard input.
  EXPECT_NE(seen_cmdlines[0].find(std::string("--config\0-", 10)), std::string::npos);
  EXPECT_EQ(alert_entries(), 0u) << "delivered: no fallback";

  // A payload without a scope or totals carries nulls.
  dispatch({b("a", "alert")}, config(std::string(R"({"surfaces":["webhook"],"webhook_url":")") + target + "\"}"),
           Json::object());
  reqs = rx.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].body.substr(0, 26), R"({"scope":null,"breaches":[)");
  EXPECT_NE(reqs[2].body.find(R"("report_summary":null,)"), std::string::npos);

  // A target with a line feed would carry more curl options: it is never posted.
  dispatch({b("a", "alert")},
           config(std::string(R"({"surfaces":["webhook"],"webhook_url":")") + target + R"(\n-o /tmp/x"})"));
  // The raw string leaves \n to the JSON parser, which turns it into a real line feed. The count
  // stays at the 3 requests from before, and the refused run writes this test's first log entry.
  EXPECT_EQ(rx.requests().size(), 3u);
  EXPECT_EQ(alert_entries(), 1u);
}

// Delivery means that curl got an answer, not that the receiver was content: a status of 500
// brings no fallback.
TEST_F(Notify, AnErrorAnswerStillCountsAsDelivered) {
  fakes::TlsReceiver rx(t::tree() / "rx", 500);
  ASSERT_TRUE(rx.ok()) << rx.error;
  t::EnvScope ca("CURL_CA_BUNDLE", rx.ca_bundle().string());
  dispatch({b("a", "alert")}, config(std::string(R"({"surfaces":["webhook"],"webhook_url":")") + rx.url() + "\"}"));
  EXPECT_EQ(rx.requests().size(), 1u);
  EXPECT_EQ(alert_entries(), 0u);
}

// The run waits for as long as curl's own limit, and so does this test.
TEST_F(Notify, AReceiverThatNeverAnswersEndsInTheFallback) {
  fakes::TlsReceiver rx(t::tree() / "rx", 200, fakes::TlsReceiver::Mode::never_answer);
  ASSERT_TRUE(rx.ok()) << rx.error;
  t::EnvScope ca("CURL_CA_BUNDLE", rx.ca_bundle().string());
  dispatch({b("a", "alert")}, config(std::string(R"({"surfaces":["webhook"],"webhook_url":")") + rx.url() + "\"}"));
  EXPECT_EQ(alert_entries(), 1u) << "curl gave up at its --max-time, which is no delivery";
}

TEST_F(Notify, WithoutAStateRootBreachesAreSentButNotThrottled) {
  // Declared after the fixture's scope, so it overrides the state directory set there; with all
  // three unset, no state root is found.
  t::EnvScope none({{"JIV_STATE_DIR", std::nullopt}, {"HOME", std::nullopt}, {"JIV_CONFIG", std::nullopt}});
  const std::string err = dispatch({b("w", "warn")}, config("{}"));
  EXPECT_NE(err.find("Backlog health breach in proj:"), std::string::npos);
  // Equal output from the second run shows that the warning was sent again within the window.
  EXPECT_EQ(dispatch({b("w", "warn")}, config("{}")), err) << "no stamp held it back";
  EXPECT_FALSE(fs::exists(state()));
}

}  // namespace
}  // namespace jiv::backlog::triage_health
