/*
 * Drives the announcement mail code against real files in a test tree: an agent registry, a bus of
 * JSON lines and the chats filed from it. Tests put rows in the registry or lines on the bus, call
 * an append or send, then read back the bus file and its rotated generations. The bus tests cover
 * locking, rotation and torn lines, with forked processes where rivalry or a crash matters. The
 * send tests follow one path: registry rows settle who may send and who hears it, while earlier
 * bus lines settle the hourly limit and what gets superseded. Bus state therefore carries from one
 * send to the next within a test.
 */
#include "mail/announce/announce.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>

#include "base/testkit/child_processes.h"
#include "base/testkit/test_env.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "mail/chats/chats.h"
#include "mail/control_drain/mail_control_drain.h"

namespace jiv::announce {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using json_text::Json;

// The helpers below and the tests call this afresh each time instead of keeping a copy, so they
// agree only while the tree stays the same through a test.
AnnouncePaths paths() {
  const fs::path root = t::tree() / "state";
  return AnnouncePaths{root / "bus/messages.jsonl", root / "agents/registry.json", root / "chats", root};
}

fs::path bus_file() { return paths().bus; }

// Writes the registry as one whole document, so a test lists its rows in one call and patches the
// parsed document afterwards if a row needs a different field.
void write_rows(const Json& agents) {
  t::write_file(paths().registry, json_text::compact_dumps(Json{{"schema_version", 40}, {"agents", agents}}));
}

// Carries no role fields, so a sender found under such a row holds no team. The session argument
// is the value that audiences on the bus are made of.
Json row(const char* name, const char* status, const char* session) {
  return Json{{"name", name}, {"status", status}, {"cwd", "/w"}, {"log_path", nullptr}, {"harness", "codex"},
              {"harness_session_id", session}, {"created_at", "2026-01-01T00:00:00Z"}};
}

// The level and scope added here are what set a sender allowed to announce apart from a plain row.
// A scope may list several names, as "E1,E2" does. The status is fixed at idle, so a dead lead has
// to be patched in later.
Json lead(const char* name, const char* session, const char* scope, const char* cwd = "/w") {
  Json r = row(name, "idle", session);
  r["role_level"] = 1;
  r["role_scope"] = scope;
  r["cwd"] = cwd;
  return r;
}

// A bus that cannot be read counts as empty, which lets a test take a line count before the first
// append.
std::vector<Json> bus() { return mail_control_drain::read_bus(bus_file()).value_or(std::vector<Json>{}); }

SendArgs args(const std::string& scope, const std::string& from, const std::string& kind = "operator") {
  SendArgs a;
  a.scope = scope;
  a.from = from;
  a.sender_kind = kind;
  return a;
}

// Passes the caller flag as false instead of using send_announcement, whose answer depends on the
// environment, so these tests do not change when they are run from inside an agent's session.
Result<SendReceipt, SendError> send_as_operator(const SendArgs& a, const std::optional<TeamMap>& teams = std::nullopt) {
  return send_announcement_from(a, "body text", paths(), teams, false);
}

// Returns the keys in the object's own order, so comparing the result with a list checks the order
// of the fields as well as their presence.
std::vector<std::string> keys(const Json& o) {
  std::vector<std::string> out;
  for (auto it = o.begin(); it != o.end(); ++it) out.push_back(it.key());
  return out;
}

// A negative argument gives a time ahead of now: -600 is ten minutes in the future.
std::string ts_ago(int secs) {
  return time_text::rfc3339_seconds(time_text::now() - std::chrono::seconds(secs));
}

// ---- the bus file ----

TEST(BusAppend, CompactLinesInWriterOrderInAPrivateFile) {
  // The keys are set out of alphabetical order, at both levels, so an object that sorted them
  // would fail the comparison. The accented letter must come out as itself and not as an escape.
  Json line = Json::object();
  line["v"] = 1;
  line["zeta"] = "z";
  line["alpha"] = Json{{"b", 1}, {"a", "é"}};
  ASSERT_TRUE(append_line(bus_file(), line, paths().chats));
  EXPECT_EQ(t::read_file(bus_file()), "{\"v\":1,\"zeta\":\"z\",\"alpha\":{\"b\":1,\"a\":\"é\"}}\n");
  EXPECT_EQ(t::mode_of(bus_file()), 0600u);
  fs::path lock = bus_file();
  // The += joins text to the file name itself; the / operator would name an entry below the bus
  // file instead.
  lock += ".lock";
  EXPECT_TRUE(fs::exists(lock));
}

TEST(BusAppend, SendsAndTheirDeliveriesAreFiledIntoTheirChat) {
  Json sent{{"v", 1}, {"id", "jvmail-0000000000a1"}, {"ts", "2026-01-01T00:00:00Z"}, {"from", "ada"},
            {"to", "bo"},  {"kind", "send"},                {"body", "hi"}};
  ASSERT_TRUE(append_line(bus_file(), sent, paths().chats));
  // Same id and same pair, but the added delivery field makes the chat record it as a delivery and
  // not as a second message.
  Json delivered = sent;
  delivered["delivery"] = "pane";
  ASSERT_TRUE(append_line(bus_file(), delivered, paths().chats));
  // With no sender or recipient this line belongs to no pair, so it raises the bus count to three
  // while the chat keeps one message and one delivery.
  ASSERT_TRUE(append_line(bus_file(), Json{{"kind", "note"}, {"id", "jvmail-0000000000a2"}}, paths().chats));
  EXPECT_EQ(mail_control_drain::parse_bus_lines(t::read_file(bus_file())).size(), 3u);

  const fs::path chat = paths().chats / chats::chat_id_for_pair("ada", "bo") / "messages.jsonl";
  const auto rows = chats::read_chat_lines(chat);
  ASSERT_EQ(rows.messages.size(), 1u);
  EXPECT_EQ(rows.messages[0]["id"], "jvmail-0000000000a1");
  ASSERT_EQ(rows.deliveries.size(), 1u);
  EXPECT_EQ(rows.deliveries[0]["how"], "pane");
  // Both values are taken over from the bus line: "how" is its delivery field, and "session" here
  // matches its recipient.
  EXPECT_EQ(rows.deliveries[0]["session"], "bo");
}

TEST(BusAppend, TheBareSystemNameIsNoSender) {
  // The first flag is the result expected of append_line, the second that of append_line_open,
  // which takes the bare name too.
  struct Case {
    const char* from;
    bool checked_ok, open_ok;
  } cases[] = {{"jiv", false, true}, {"jiv/pr-nudge", true, true}, {"ada", true, true}};
  for (const auto& c : cases) {
    // Counted anew in each pass because the open append at the end of the loop body adds a line as
    // well. The check on the count has to stay ahead of that append.
    const auto before = bus().size();
    auto checked = append_line(bus_file(), Json{{"from", c.from}}, paths().chats);
    EXPECT_EQ(bool(checked), c.checked_ok) << c.from;
    if (!checked) {
      EXPECT_EQ(checked.error(),
                "mail sender 'jiv' is not a name: pass --from-name jiv/<arm> (the daemon arm or verb that sends), "
                "or send from a session");
    }
    EXPECT_EQ(bus().size(), before + (c.checked_ok ? 1 : 0)) << c.from;
    EXPECT_EQ(bool(append_line_open(bus_file(), Json{{"from", c.from}}, paths().chats)), c.open_ok) << c.from;
  }
}

TEST(BusAppend, SizeLimitSettingsAndTheirFallbacks) {
  // A live file of 200 bytes rotates only under a limit at or below its size.
  struct Case {
    // No value stands for the variable being unset, which is a different case from an empty
    // string.
    std::optional<std::string> max;
    bool rotates;
  } cases[] = {{"+100", true}, {"200", true}, {"201", false}, {"0", false},
               {"abc", false}, {"-5", false}, {"", false},    {std::nullopt, false},
               {"99999999999999999999999", false}};
  // A bus line of 200 bytes with its line end.
  const std::string padded = "{\"p\":\"" + std::string(191, ' ') + "\"}";
  for (const auto& c : cases) {
    // Clears the whole directory, since a ".1" left by an earlier case would make the next one
    // look as if it had rotated.
    fs::remove_all(bus_file().parent_path());
    // The length adds up as 6 bytes before the padding, 191 spaces, 2 closing bytes and the line
    // end: 200. That is why a limit of 200 rotates and 201 does not.
    t::write_file(bus_file(), padded + "\n");
    t::EnvScope env("JIV_BUS_MAX_BYTES", c.max);
    ASSERT_TRUE(append_line_open(bus_file(), Json{{"n", 1}}, paths().chats));
    fs::path first = bus_file();
    first += ".1";
    EXPECT_EQ(fs::exists(first), c.rotates) << c.max.value_or("(unset)");
    // Rotation comes before the write: the old content moves away whole and the new line starts a
    // fresh file. Without rotation the line lands after the old content.
    EXPECT_EQ(t::read_file(bus_file()), c.rotates ? "{\"n\":1}\n" : padded + "\n{\"n\":1}\n")
        << c.max.value_or("(unset)");
  }
}

TEST(BusAppend, TheDefaultLimitIsFiveMebibytes) {
  // 6 + 5,242,871 + 2 + 1 bytes make exactly 5,242,880, so this also pins that a file equal to the
  // limit rotates.
  t::write_file(bus_file(), "{\"p\":\"" + std::string(5'242'871, ' ') + "\"}\n");
  ASSERT_TRUE(append_line_open(bus_file(), Json{{"n", 1}}, paths().chats));
  fs::path first = bus_file();
  first += ".1";
  EXPECT_EQ(fs::file_size(first), 5'242'880u);
  EXPECT_EQ(t::read_file(bus_file()), "{\"n\":1}\n");
  // The mode is checked again here because the live file was newly made by the rotation.
  EXPECT_EQ(t::mode_of(bus_file()), 0600u);
}

TEST(BusAppend, RotationKeepsTheRetainedGenerations) {
  t::EnvScope env({{"JIV_BUS_MAX_BYTES", "5"}, {"JIV_BUS_RETAIN", "2"}});
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(append_line_open(bus_file(), Json{{"n", i}}, paths().chats));
  std::vector<int> seen;
  for (const auto& l : read_bus_segments(bus_file())) seen.push_back(l["n"].get<int>());
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));  // every append rotates; a third generation (line 0) is not kept
  fs::path third = bus_file();
  third += ".3";
  EXPECT_FALSE(fs::exists(third));
}

TEST(ReadBusSegments, HighestGenerationFirstThenTheLiveFile) {
  const fs::path dir = bus_file().parent_path();
  t::write_file(dir / "messages.jsonl.1", "{\"g\":1}\n");
  // Holds a blank line, a line that is not complete JSON and one with a carriage return. The two
  // bad ones are passed over without losing what follows, so 3 and 3.5 both appear.
  t::write_file(dir / "messages.jsonl.3", "{\"g\":3}\n\n{\n{\"g\":3.5}\r\n");
  t::write_file(dir / "messages.jsonl.lock", "{\"g\":\"lock\"}\n");
  t::write_file(dir / "messages.jsonl.x", "{\"g\":\"x\"}\n");
  t::write_file(dir / "messages.jsonl.", "{\"g\":\"dot\"}\n");
  // The suffix is read as a number with an optional plus sign, so this is generation 7 and comes
  // before 3. The "x" and empty suffixes are no numbers and their files are left out.
  t::write_file(dir / "messages.jsonl.+7", "{\"g\":7}\n");
  t::write_file(dir / "other.jsonl.2", "{\"g\":\"other\"}\n");
  t::write_file(dir / "messages.jsonl.0", std::string("{\"g\":0}\n{\"g\":\"bad\xff\"}\n"));  // not UTF-8: all skipped
  // Trailing spaces do no harm, while the unfinished last line is dropped.
  t::write_file(bus_file(), "{\"g\":\"live\"}  \n{\"g\":\"torn");
  std::vector<std::string> seen;
  // Dumping each value to text lets numbers and strings share one list, which is why "live" is
  // expected with its quotes.
  for (const auto& l : read_bus_segments(bus_file())) seen.push_back(l["g"].dump());
  EXPECT_EQ(seen, (std::vector<std::string>{"7", "3", "3.5", "1", "\"live\""}));
}

TEST(BusAppend, ALockHeldPastItsTimeOutWritesNothing) {
  fs::path lock = bus_file();
  lock += ".lock";
  t::write_file(lock, "");
  t::ChildProcesses children;
  pid_t holder = children.lock_holder(lock.string());
  ASSERT_GT(holder, 0);
  // The setting is in seconds and takes fractions; the error gives the same wait as 200ms.
  t::EnvScope env("JIV_BUS_LOCK_TIMEOUT_SECS", "0.2");
  auto r = append_line_open(bus_file(), Json{{"n", 1}}, paths().chats);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "bus lock timeout after 200ms at " + lock.string());
  // The lock comes before the bus file is opened for writing, so a time-out must not even leave an
  // empty file behind.
  EXPECT_FALSE(fs::exists(bus_file()));
  // The lock goes with the process that held it. The append below still runs under the short
  // time-out.
  children.kill_one(holder);
  EXPECT_TRUE(append_line_open(bus_file(), Json{{"n", 1}}, paths().chats));
}

TEST(BusAppend, ATimeOutThatIsNoPositiveNumberWaitsTheDefaultFiveSeconds) {
  fs::path lock = bus_file();
  lock += ".lock";
  t::write_file(lock, "");
  t::ChildProcesses children;
  ASSERT_GT(children.lock_holder(lock.string()), 0);
  // Each setting waits in a child of its own, so the three waits overlap.
  const std::vector<std::string> settings = {"0", "-1", "x"};
  std::vector<std::pair<pid_t, int>> waiters;
  for (const auto& setting : settings) {
    int answer[2];
    ASSERT_EQ(::pipe(answer), 0);
    pid_t p = ::fork();
    if (p == 0) {
      ::close(answer[0]);
      ::setenv("JIV_BUS_LOCK_TIMEOUT_SECS", setting.c_str(), 1);
      auto r = append_line_open(bus_file(), Json{{"n", 1}}, paths().chats);
      const std::string said = r ? "appended" : r.error();
      (void)!::write(answer[1], said.data(), said.size());
      ::_exit(0);
    }
    ::close(answer[1]);
    children.adopt(p);
    waiters.emplace_back(p, answer[0]);
  }
  for (std::size_t i = 0; i < waiters.size(); ++i) {
    std::string said;
    char buf[512];
    // Reads until end of file, which comes when the child exits. That works because the parent
    // closes its own write end before it forks the next child; a copy held open elsewhere would
    // leave this loop hanging.
    for (ssize_t n; (n = ::read(waiters[i].second, buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
    ::close(waiters[i].second);
    // Zero, a negative number and a non-number all give the same message, so none of them means
    // "do not wait" or "wait for ever".
    EXPECT_EQ(said, "bus lock timeout after 5s at " + lock.string()) << settings[i];
  }
  EXPECT_FALSE(fs::exists(bus_file()));
}

TEST(BusAppend, TwentyProcessesAppendingAtOnceGiveTwentyWholeLines) {
  const std::string body(3000, 'b');  // longer than one pipe-sized write would need to be whole
  std::vector<pid_t> pids;
  for (int i = 0; i < 20; ++i) {
    pid_t p = ::fork();
    if (p == 0) {
      // The child reports through its exit status, since a failed expectation inside a forked
      // process would not reach the parent's test result.
      auto r = append_line_open(bus_file(), Json{{"n", i}, {"body", body}}, paths().chats);
      ::_exit(r ? 0 : 1);
    }
    pids.push_back(p);
  }
  for (pid_t p : pids) {
    int status = 0;
    // Every writer is reaped before the bus is read, so the counts below see finished work only.
    ASSERT_EQ(::waitpid(p, &status, 0), p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::set<int> seen;
  for (const auto& l : bus()) {
    EXPECT_EQ(l["body"], body);
    seen.insert(l["n"].get<int>());
  }
  EXPECT_EQ(seen.size(), 20u);
  const std::string text = t::read_file(bus_file());
  // Twenty distinct numbers show that no line was lost, and twenty line ends show that none was
  // split or written twice.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 20);
}

TEST(BusAppend, AWriterKilledMidLineDoesNotDamageTheNextMessage) {
  ASSERT_TRUE(append_line_open(bus_file(), Json{{"id", "before"}}, paths().chats));
  // The child writes half a line and dies before its line end.
  pid_t p = ::fork();
  if (p == 0) {
    // Writes straight to the file, past the lock and the append code, to leave what a dying writer
    // would: 16 bytes with no line end.
    int fd = ::open(bus_file().c_str(), O_WRONLY | O_APPEND);
    (void)!::write(fd, "{\"id\":\"torn\",\"bo", 16);
    ::kill(::getpid(), SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(p, &status, 0), p);
  // Confirms that the child died by a signal and did not simply exit, so the scene is the one
  // meant.
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_TRUE(append_line_open(bus_file(), Json{{"id", "after"}}, paths().chats));
  std::vector<std::string> ids;
  for (const auto& l : bus()) ids.push_back(l["id"].get<std::string>());
  EXPECT_EQ(ids, (std::vector<std::string>{"before", "after"}));
  // The next append saw that the last byte was no line end and put one in first. The fragment
  // becomes a line of its own, which the reader skips, instead of swallowing "after".
  EXPECT_EQ(t::read_file(bus_file()), "{\"id\":\"before\"}\n{\"id\":\"torn\",\"bo\n{\"id\":\"after\"}\n");
}

TEST(NewMsgId, TwelveLowercaseHexDigits) {
  const std::regex form("jvmail-[0-9a-f]{12}");
  std::set<std::string> ids;
  for (int i = 0; i < 64; ++i) {
    auto id = new_msg_id();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    ids.insert(id);
  }
  // Twelve hex digits give 2^48 values, so a repeat among 64 ids points to a broken generator and
  // not to bad luck.
  EXPECT_EQ(ids.size(), 64u);
}

// ---- announcements ----

TEST(AnnounceAll, ReachesEveryLiveSessionOnce) {
  // Covers the session rules at once: exited and orphaned rows are left out, "ABC-1" is lowered to
  // "abc-1", and "ses_XyZ" keeps its capitals.
  write_rows(Json::array({row("a", "idle", "ABC-1"), row("b", "busy", "ses_XyZ"), row("c", "exited", "dead-1"),
                          row("d", "live", "abc-1"), row("e", "orphaned", "orph")}));
  auto id = announce_all("Vera", "succession: ep-1", "one two  three", paths());
  ASSERT_TRUE(id) << id.error();
  auto lines = bus();
  ASSERT_EQ(lines.size(), 1u);
  const Json& l = lines[0];
  // There is no from_session key here, because "Vera" matches no row; an announcement from a known
  // session carries one.
  EXPECT_EQ(keys(l), (std::vector<std::string>{"v", "id", "ts", "thread", "from", "to", "kind", "to_kind",
                                               "word_count", "meta", "body"}));
  EXPECT_EQ(keys(l["meta"]),
            (std::vector<std::string>{"scope", "audience", "subject", "expires_at", "urgent", "supersedes"}));
  EXPECT_EQ(l["id"], *id);
  EXPECT_EQ(l["thread"], *id);
  EXPECT_EQ(l["to"], "fleet:all");
  // The double space in the body does not count as an extra word.
  EXPECT_EQ(l["word_count"], 3);
  EXPECT_EQ(l["meta"]["audience"], Json::array({"abc-1", "abc-1", "ses_XyZ"}));  // two names share one session
  EXPECT_EQ(l["meta"]["urgent"], true);
  EXPECT_EQ(l["meta"]["supersedes"], Json::array());
  auto ts = time_text::parse_rfc3339(l["ts"].get<std::string>());
  auto expires = time_text::parse_rfc3339(l["meta"]["expires_at"].get<std::string>());
  ASSERT_TRUE(ts && expires);
  // 86,400 seconds is the 24-hour life given when the caller names none; one second of slack
  // allows for rounding.
  EXPECT_NEAR(std::chrono::duration_cast<std::chrono::seconds>(*expires - *ts).count(), 86'400, 1);
}

TEST(SendAnnouncement, TheAudienceOfEachScope) {
  write_rows(Json::array({
      lead("ld-web", "s-web", "web"),
      lead("ld-epics", "s-epics", "E1,E2"),
      row("w-app", "busy", "s-app"),
      row("w-webapp", "busy", "s-webapp"),
      row("gone", "failed", "s-gone"),
      Json{{"name", "nosession"}, {"status", "idle"}, {"cwd", "/w"}, {"log_path", nullptr}, {"harness", "codex"}},
  }));
  {
    // Workers' working directories put them in projects.
    auto doc = json_text::parse(t::read_file(paths().registry));
    (*doc)["agents"][2]["cwd"] = "/Users/x/code/web/app";
    (*doc)["agents"][3]["cwd"] = "/Users/x/webapp";
    t::write_file(paths().registry, json_text::compact_dumps(*doc));
  }
  struct Case {
    const char* scope;
    // Listed in sorted order, since the bus holds the audience sorted by session and the
    // comparison is exact.
    std::vector<std::string> audience;
  } cases[] = {
      {"all", {"s-app", "s-epics", "s-web", "s-webapp"}},
      {"leads", {"s-epics", "s-web"}},
      {"web", {"s-web"}},
      {"E2", {"s-epics"}},            // an epic lead holds the narrower scope with the map given
      {"project:web", {"s-app"}},     // a path component, not a substring
      {"project:", {}},
      {"nobody", {}},
  };
  for (const auto& c : cases) {
    // "op" matches no row, so nobody is left out as the sender. Five of these cases are sent, one
    // short of the hourly limit, so adding two more that succeed would need a second sender name.
    auto sent = send_as_operator(args(c.scope, "op"), TeamMap{});
    if (c.audience.empty()) {
      ASSERT_FALSE(sent) << c.scope;
      // Code 1 means that nobody would hear it; a refused sender or a bad expiry gives 2 and an
      // unusable registry 12.
      EXPECT_EQ(sent.error().code, 1);
      EXPECT_EQ(sent.error().text, "announce send: no live recipients in scope " + text::debug_quoted(c.scope));
      continue;
    }
    ASSERT_TRUE(sent) << c.scope << ": " << sent.error().text;
    EXPECT_EQ(sent->audience, c.audience.size()) << c.scope;
    EXPECT_EQ(bus().back()["meta"]["audience"], Json(c.audience)) << c.scope;
    EXPECT_EQ(bus().back()["to"], std::string("fleet:") + c.scope);
  }
}

TEST(SendAnnouncement, OnlyTeamedLeadsAndTheTrueOperatorMaySend) {
  write_rows(Json::array({row("plain", "idle", "aaaaaaaa-0000-4000-8000-000000000001"),
                          lead("ld", "bbbbbbbb-0000-4000-8000-000000000002", "web"),
                          lead("ld-dead", "cccccccc-0000-4000-8000-000000000003", "web"),
                          row("w", "idle", "dddddddd-0000-4000-8000-000000000004")}));
  {
    // The lead helper makes only idle rows, so "ld-dead" gets its status here. The index follows
    // the order of the rows above.
    auto doc = json_text::parse(t::read_file(paths().registry));
    (*doc)["agents"][2]["status"] = "exited";
    t::write_file(paths().registry, json_text::compact_dumps(*doc));
  }
  struct Case {
    const char* from;
    const char* kind;
    bool caller_is_agent;
    bool sent;
  } cases[] = {
      {"plain", "agent", true, false},  // live, but holds no team
      {"ld", "agent", true, true},
      {"bbbbbbbb", "agent", true, true},  // its session handle names the row
      {"ld-dead", "agent", true, false},
      {"anyone", "operator", false, true},
      {"anyone", "operator", true, false},  // an agent calling itself the operator is checked like any agent
      {"ld", "operator", true, true},
      {"plain", "", true, false},
  };
  for (const auto& c : cases) {
    auto sent = send_announcement_from(args("all", c.from, c.kind), "b", paths(), std::nullopt, c.caller_is_agent);
    EXPECT_EQ(bool(sent), c.sent) << c.from << " " << c.kind;
    // Reached only when a send that should have passed was refused; it adds the reason, which the
    // check above does not show.
    if (!sent && c.sent) ADD_FAILURE() << sent.error().text;
    if (!sent && !c.sent) {
      EXPECT_EQ(sent.error().code, 2);
      EXPECT_EQ(sent.error().text, std::string("announce: refused: sender \"") + c.from +
                                       "\" holds no team; fleet announcements are operator- or teamed-lead-only");
    }
  }
}

TEST(SendAnnouncement, TheSenderDoesNotHearItself) {
  write_rows(Json::array({lead("ld", "bbbbbbbb-0000-4000-8000-000000000002", "web"),
                          row("w", "idle", "dddddddd-0000-4000-8000-000000000004"),
                          row("v", "idle", "eeeeeeee-0000-4000-8000-000000000005")}));
  // The sender is given by name only. Its session is looked up in its row, written to the line and
  // then taken out of the audience.
  auto by_row = send_announcement_from(args("all", "ld", "agent"), "b", paths(), std::nullopt, true);
  ASSERT_TRUE(by_row) << by_row.error().text;
  EXPECT_EQ(bus().back()["from_session"], "bbbbbbbb-0000-4000-8000-000000000002");
  EXPECT_EQ(bus().back()["meta"]["audience"],
            Json::array({"dddddddd-0000-4000-8000-000000000004", "eeeeeeee-0000-4000-8000-000000000005"}));

  auto a = args("all", "op");
  // The operator has no row, so the session given here is what gets excluded.
  a.from_session = "eeeeeeee-0000-4000-8000-000000000005";
  auto given = send_as_operator(a);
  ASSERT_TRUE(given) << given.error().text;
  EXPECT_EQ(bus().back()["from_session"], "eeeeeeee-0000-4000-8000-000000000005");
  EXPECT_EQ(bus().back()["meta"]["audience"],
            Json::array({"bbbbbbbb-0000-4000-8000-000000000002", "dddddddd-0000-4000-8000-000000000004"}));
}

TEST(SendAnnouncement, SixPerRollingHourFromOneSender) {
  write_rows(Json::array({row("a", "idle", "s-1")}));
  // Hand-made lines let the test choose the time stamp, which a real send takes from the clock.
  auto announce_line = [](const std::string& from, const std::string& ts) {
    return Json{{"v", 1}, {"id", "m"}, {"ts", ts}, {"from", from}, {"kind", "announce"}};
  };
  ASSERT_TRUE(append_line_open(bus_file(), announce_line("Vera", ts_ago(3700)), paths().chats));  // too old
  ASSERT_TRUE(append_line_open(bus_file(), announce_line("Vera", "not a time"), paths().chats));
  ASSERT_TRUE(append_line_open(bus_file(), announce_line("Other", ts_ago(10)), paths().chats));
  ASSERT_TRUE(append_line_open(bus_file(), Json{{"ts", ts_ago(10)}, {"from", "Vera"}, {"kind", "send"}}, paths().chats));
  ASSERT_TRUE(append_line_open(bus_file(), announce_line("Vera", ts_ago(-600)), paths().chats));  // future counts
  ASSERT_TRUE(append_line_open(bus_file(), announce_line("Vera", ts_ago(3500)), paths().chats));
  // Two of the lines above count, the future one and the one 3,500 seconds old; the others fail on
  // age, time format, sender or kind. These four bring the total to six, so the next send is
  // refused.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(send_as_operator(args("all", "Vera")));
  auto a = args("all", "Vera");
  a.expires = "bogus";  // the rate limit is checked before the expiry
  auto limited = send_as_operator(a);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().code, 2);
  EXPECT_EQ(limited.error().text,
            "announce: refused: rate limit is 6 announcements per rolling hour and \"Vera\" already sent 6");
  // The limit is kept per sender, so another name may still announce.
  EXPECT_TRUE(send_as_operator(args("all", "Other")));
}

TEST(SendAnnouncement, ExpiresForms) {
  write_rows(Json::array({row("a", "idle", "s-1")}));
  struct Case {
    // The maximum is 7 days, 604,800 seconds: 168h equals it and passes, while 169h is 608,400 and
    // does not. A number too large to hold counts as beyond the maximum, not as malformed.
    const char* expires;
    int64_t secs;  // -1 malformed, -2 beyond the maximum
  } cases[] = {
      {"7d", 604'800}, {"168h", 604'800}, {"0m", 0},  {"+2h", 7'200}, {"90m", 5'400},
      {"8d", -2},      {"169h", -2},      {"99999999999999999999999d", -2},
      {"24", -1},      {"h", -1},         {"-1h", -1}, {"", -1},       {"1.5h", -1}, {"2H", -1}, {"+h", -1},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new name for each case keeps the hourly limit out of this test, however many cases are
    // added.
    auto a = args("all", "sender-" + std::to_string(n++));
    a.expires = c.expires;
    auto sent = send_as_operator(a);
    if (c.secs >= 0) {
      ASSERT_TRUE(sent) << c.expires << ": " << sent.error().text;
      // Copied on purpose: bus() returns a temporary vector, and a reference to its last element
      // would dangle after this statement.
      const Json l = bus().back();
      auto ts = time_text::parse_rfc3339(l["ts"].get<std::string>());
      auto at = time_text::parse_rfc3339(l["meta"]["expires_at"].get<std::string>());
      EXPECT_NEAR(std::chrono::duration_cast<std::chrono::seconds>(*at - *ts).count(), c.secs, 1) << c.expires;
      continue;
    }
    ASSERT_FALSE(sent) << c.expires;
    EXPECT_EQ(sent.error().code, 2);
    EXPECT_EQ(sent.error().text, c.secs == -2 ? std::string("announce send: --expires beyond the 7d maximum")
                                              : "announce send: bad --expires \"" + std::string(c.expires) +
                                                    "\": use m/h/d (e.g. 24h)")
        << c.expires;
  }
}

TEST(SendAnnouncement, SupersedesTheActiveAnnouncementOfTheSameSubjectAndScope) {
  write_rows(Json::array({row("a", "idle", "s-1")}));
  auto with = [](const char* subject, const char* expires, const char* scope = "all") {
    auto a = args(scope, "op");
    a.subject = subject;
    a.expires = expires;
    return a;
  };
  auto first = send_as_operator(with("s", "1h"));
  // A life of zero is accepted but over at once, so this one must not appear in the list of the
  // second send.
  auto expired = send_as_operator(with("s", "0m"));
  auto other_scope = send_as_operator(with("s", "1h", "leads"), std::nullopt);
  ASSERT_TRUE(first && expired);
  EXPECT_FALSE(other_scope);  // no lead: no audience
  auto second = send_as_operator(with("s", "1h"));
  ASSERT_TRUE(second);
  // Only the first is listed, even though the expired one with the same subject and scope was sent
  // after it.
  EXPECT_EQ(second->superseded, std::vector<std::string>{first->id});
  EXPECT_EQ(bus().back()["meta"]["supersedes"], Json::array({first->id}));
  auto other = send_as_operator(with("t", "1h"));
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->superseded.empty());
  // An empty subject matches another empty one like any other text. These two are the fifth and
  // sixth lines from "op", as the refused send left none, so one more send here would hit the
  // hourly limit.
  auto blank1 = send_as_operator(with("", "1h"));
  auto blank2 = send_as_operator(with("", "1h"));
  ASSERT_TRUE(blank1 && blank2);
  EXPECT_EQ(blank2->superseded, std::vector<std::string>{blank1->id});
}

TEST(SendAnnouncement, AnUnreadableRegistryIsCodeTwelve) {
  t::write_file(paths().registry, "{\"schema_version\": 0, \"agents\": []}");
  auto sent = send_as_operator(args("all", "op"));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().code, 12);
  // A reverse search limited to position 0 succeeds only if the text starts with the prefix.
  EXPECT_EQ(sent.error().text.rfind("announce send: ", 0), 0u) << sent.error().text;
  EXPECT_NE(sent.error().text.find("schema_version"), std::string::npos) << sent.error().text;
  // The registry is read before anything is written, so the failure leaves no bus file.
  EXPECT_FALSE(fs::exists(bus_file()));
}

TEST(CallerIdentity, AHarnessSessionVariableMakesTheCallerAnAgent) {
  t::EnvScope env("CODEX_THREAD_ID", "0199aaaa-0000-7000-8000-000000000001");
  EXPECT_TRUE(caller_has_agent_identity());
  // Through the public send, "operator" is then checked against the team rows.
  write_rows(Json::array({row("a", "idle", "s-1")}));
  // This entry point works out for itself whether the caller is an agent. With the variable set,
  // the "operator" claim is not enough, and "op" has no team row to fall back on.
  auto sent = send_announcement(args("all", "op"), "b", paths(), std::nullopt);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().code, 2);
}

}  // namespace
}  // namespace jiv::announce
