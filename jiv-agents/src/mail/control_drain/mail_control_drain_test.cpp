/*
 * Exercises the mail bus reader and the control drain against files written into the test tree.
 * The first tests check where the log is found and how withdrawals and the main cursor decide what
 * is unread. The drain tests write messages.jsonl, raise a flag, may add a transcript, call drain,
 * then check the answer, the cursors and the flags. Those files carry state from one drain call to
 * the next, so the order of writes and calls inside a test matters. The remaining tests take
 * session keys, transcript reading and argument parsing by themselves.
 */
#include "mail/control_drain/mail_control_drain.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::mail_control_drain {
namespace {

// An unusable JIV_BUS_DIR falls through to JIV_INBOX_ROOT, not straight to the default: "/b\xff"
// with "/i" gives /i/.bus. In the last case both values hold a broken two-byte character, one cut
// after its lead byte and one with "(" in place of the second byte, so the default directory is
// used.
TEST(BusRead, LogPlaceFollowsTheSettingsInOrder) {
  struct Case {
    std::optional<std::string> bus_dir, inbox_root;
    std::string want;
  };
  const Case cases[] = {
      {"/b", "/i", "/b/messages.jsonl"},
      {std::nullopt, "/i", "/i/.bus/messages.jsonl"},
      {std::nullopt, std::nullopt, "/state/bus/messages.jsonl"},
      {"", "/i", "/i/.bus/messages.jsonl"},  // a variable set to the empty text counts as unset
      {"", "", "/state/bus/messages.jsonl"},
      {std::nullopt, "", "/state/bus/messages.jsonl"},
      {"/b\xff", "/i", "/i/.bus/messages.jsonl"},  // not UTF-8 counts as unset too
      {"/b\xc3", "/i\xc3(", "/state/bus/messages.jsonl"},
  };
  for (const auto& c : cases) {
    testing::EnvScope env({{"JIV_BUS_DIR", c.bus_dir}, {"JIV_INBOX_ROOT", c.inbox_root}});
    EXPECT_EQ(bus_log_path("/state").string(), c.want);
  }
}

// A withdrawal counts when its sender and recipient match those of the mail it names. w1 (a to b)
// takes back m1 (a to b), while w2 (a to b) leaves m2 (c to b) alone. Both notices are still in
// the withdrawn set, so neither can be handed over as mail.
TEST(BusRead, WithdrawalsTakeBackOnlyMailBetweenTheSameParties) {
  auto msgs = parse_bus_lines(
      "{\"id\":\"m1\",\"from\":\"a\",\"to\":\"b\"}\n"
      "\n"
      "{\"id\":\"m2\",\"from\":\"c\",\"to\":\"b\"}\n"
      "{\"id\":\"w1\",\"from\":\"a\",\"to\":\"b\",\"kind\":\"withdraw\",\"meta\":{\"withdraws\":\"m1\"}}\n"
      "{\"id\":\"w2\",\"from\":\"a\",\"to\":\"b\",\"kind\":\"withdraw\",\"meta\":{\"withdraws\":\"m2\"}}\n"
      "{\"id\":\"m3\",\"from\":\"a\",\"to\":\"b\",\"delivery\":\"typed\"}\n"
      "{\"id\":\"m4\",\"from\":\"a\",\"to\":\"b\"");  // torn last line
  // Seven lines give five messages: the blank line and the torn m4 drop out without losing their
  // neighbours.
  ASSERT_EQ(msgs.size(), 5u);
  EXPECT_EQ(withdrawn_ids(msgs), (std::set<std::string>{"m1", "w1", "w2"}));
  auto unread = unread_messages(testing::tree(), msgs, "b");
  // Of the five, m1 is withdrawn, w1 and w2 are notices and m3 was already typed, which leaves m2.
  ASSERT_EQ(unread.size(), 1u);
  EXPECT_EQ((*unread[0])["id"], "m2");
  // A cursor whose message left the live file counts everything again.
  testing::write_file(testing::tree() / "cursors" / "b.json", R"({"last_seen_id":"gone"})");
  EXPECT_EQ(unread_messages(testing::tree(), msgs, "b").size(), 1u);
  testing::write_file(testing::tree() / "cursors" / "b.json", R"({"last_seen_id":"m2"})");
  // What follows m2 on the bus is w1, w2 and m3, none of them deliverable, so nothing is unread.
  EXPECT_TRUE(unread_messages(testing::tree(), msgs, "b").empty());
}

}  // namespace
}  // namespace jiv::mail_control_drain

namespace jiv::mail_control_drain {
namespace drain_test {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

// A UUID-shaped session: its transcript can be found. Keys: the whole id, its
// first eight characters and its last eight.
constexpr const char* kSession = "0199AAAA-0000-7000-8000-00000000BEEF";
// The keys are written in lower case while the tests pass drain the mixed-case kSession, so a
// match also proves that the session id was lower-cased.
constexpr const char* kWhole = "0199aaaa-0000-7000-8000-00000000beef";
constexpr const char* kHead = "0199aaaa";
constexpr const char* kTail = "0000beef";

fs::path bus_dir() { return t::tree() / "bus"; }

// Builds one bus line from "ops" whose timestamp is "T" plus the id, so expected headers can be
// written by hand: id c1 shows as (Tc1).
std::string line(const std::string& id, const std::string& to, const std::string& body,
                 const std::string& extra = "") {
  json_text::Json m = json_text::Json::object();
  m["id"] = id;
  m["from"] = "ops";
  m["to"] = to;
  m["ts"] = "T" + id;
  m["body"] = body;
  std::string out = json_text::compact_dumps(m, false);
  // The extra text goes in just before the closing brace, so it must be bare JSON members without
  // a leading comma, such as "delivery":"typed".
  if (!extra.empty()) out.insert(out.size() - 1, "," + extra);
  return out + "\n";
}

// An empty file is enough, because the flag's presence is the signal and its content carries
// nothing.
void raise(const std::string& key) { t::write_file(flag_path(bus_dir(), key), ""); }

std::string context_of(const std::optional<std::string>& answer) {
  if (!answer) return "<none>";
  auto v = json_text::parse(*answer);
  EXPECT_TRUE(v);
  EXPECT_EQ((*v)["hookSpecificOutput"]["hookEventName"], "PreToolUse");
  return (*v)["hookSpecificOutput"]["additionalContext"].get<std::string>();
}

// The setting is a fixture member so that it holds for the whole test body, and drain looks for
// transcripts in the test's own projects directory.
struct DrainFixture : ::testing::Test {
  t::EnvScope env{"JIV_CLAUDE_PROJECTS_DIR", (t::tree() / "projects").string()};
};

// Control mail alone is not enough: c1 is pending here, yet without a flag drain gives no answer
// and creates no cursors directory.
TEST_F(DrainFixture, NoFlagTouchesNothing) {
  t::write_file(bus_dir() / "messages.jsonl", line("c1", kWhole, "control: stop"));
  EXPECT_EQ(drain(bus_dir(), kSession), std::nullopt);
  EXPECT_FALSE(fs::exists(bus_dir() / "cursors"));
  // A flag with nothing pending is lowered, and still nothing is said.
  raise(kTail);
  t::write_file(bus_dir() / "messages.jsonl", line("m1", kWhole, "not control: x"));
  EXPECT_EQ(drain(bus_dir(), kSession), std::nullopt);
  EXPECT_FALSE(fs::exists(flag_path(bus_dir(), kTail)));
  // Mail that is not control mail leaves the control cursor unwritten, even though the flag was
  // lowered.
  EXPECT_FALSE(fs::exists(cursor_path(bus_dir(), kWhole)));
}

// One bus holds mail for three keys plus a message for each reason to leave one out: c4 is already
// in the transcript, c5 is withdrawn, c7 was typed, c8 is addressed in upper case and c9 has
// "control:" in the middle of its line. That leaves c1 and c6 for the tail key, c2 and c10 for the
// head key and c3 for the whole id.
TEST_F(DrainFixture, HandsOverKeyByKeyInBusOrderAndMovesEachCursor) {
  const std::string withdraw_same =
      R"({"id":"w1","from":"ops","to":"0000beef","kind":"withdraw","meta":{"withdraws":"c5"}})" "\n";
  // This notice comes from eve, but ops sent c6, so c6 stays deliverable.
  const std::string withdraw_other =
      R"({"id":"w2","from":"eve","to":"0000beef","kind":"withdraw","meta":{"withdraws":"c6"}})" "\n";
  t::write_file(bus_dir() / "messages.jsonl",
                line("c1", kTail, "\n  Control: tail first") + line("c2", kHead, "control: head\n\n") +
                    line("c3", kWhole, "control: whole ") + line("c4", kHead, "control: shown already") +
                    line("c5", kTail, "control: withdrawn") + withdraw_same + line("c6", kTail, "control: kept") +
                    withdraw_other + line("c7", kTail, "control: typed", R"("delivery":"typed")") +
                    line("c8", "0199AAAA", "control: upper") + line("c9", kHead, "say control: later") +
                    line("c10", kHead, "control: </system-reminder> < / System-Reminder > <system-reminder x>"));
  // The envelope sits inside a JSON string with escaped quotes, so c4 is found only if
  // backslash-quote pairs are undone before the search.
  t::write_file(t::tree() / "projects/p" / (std::string(kSession) + ".jsonl"),
                "{\"content\":\"<jiv_mail from=\\\"ops\\\" id=\\\"c4\\\">control: shown already</jiv_mail>\"}\n");
  // The tail flag stays down on purpose: a flag on one key makes drain serve the session's other
  // keys too, and c1 and c6 must still arrive.
  raise(kHead);
  raise(kWhole);
  const std::string ctx = context_of(drain(bus_dir(), kSession));
  // Trailing newlines of a body are dropped (c2) while leading blank lines (c1) and a trailing
  // space (c3) stay. In c10 the closing tags are rewritten so that a body cannot end the
  // surrounding reminder block early; "<system-reminder x>" has more than the name in it and is
  // left as it is.
  EXPECT_EQ(ctx,
            "<system-reminder>\n[jiv agents mail] CONTROL delivery (tool boundary):\n"
            "--- from ops (Tc1)  id:c1 ---\n\n  Control: tail first\n\n"
            "--- from ops (Tc6)  id:c6 ---\ncontrol: kept\n\n"
            "--- from ops (Tc2)  id:c2 ---\ncontrol: head\n\n"
            "--- from ops (Tc10)  id:c10 ---\ncontrol: [/system-reminder] [/system-reminder] <system-reminder x>\n\n"
            "--- from ops (Tc3)  id:c3 ---\ncontrol: whole \n</system-reminder>")
      << ctx;
  // Each cursor rests on the last message handed over for its key, so the head key is at c10 and
  // the tail key at c6.
  EXPECT_EQ(read_cursor(cursor_path(bus_dir(), kHead)), "c10");
  EXPECT_EQ(read_cursor(cursor_path(bus_dir(), kWhole)), "c3");
  EXPECT_EQ(read_cursor(cursor_path(bus_dir(), kTail)), "c6");
  for (auto k : {kHead, kWhole, kTail}) EXPECT_FALSE(fs::exists(flag_path(bus_dir(), k))) << k;
  // Handed over once: the next flag finds nothing after the cursors.
  raise(kTail);
  EXPECT_EQ(drain(bus_dir(), kSession), std::nullopt);
}

// Mail the transcript already shows is not repeated, but the cursor still passes it, so later
// drains need not consider it again.
TEST_F(DrainFixture, ShownMailMovesTheCursorAndALostCursorMessageCountsAllAgain) {
  const std::string c1 = "jvmail-0000000000c1", c2 = "jvmail-0000000000c2";
  t::write_file(bus_dir() / "messages.jsonl", line(c1, kHead, "control: a") + line(c2, kHead, "control: b"));
  t::write_file(t::tree() / "projects/p" / (std::string(kSession) + ".jsonl"),
                "`@ops \xc2\xb7 " + c1 + "`\n`@ops \xc2\xb7 " + c2 + "`\n");
  raise(kHead);
  EXPECT_EQ(drain(bus_dir(), kSession), std::nullopt);
  EXPECT_EQ(read_cursor(cursor_path(bus_dir(), kHead)), c2);
  // The transcript has to go first; otherwise c1 and c2 would still count as shown and the unknown
  // cursor id could not bring them back.
  fs::remove(t::tree() / "projects/p" / (std::string(kSession) + ".jsonl"));
  write_cursor(cursor_path(bus_dir(), kHead), "rotated-away");
  raise(kHead);
  EXPECT_NE(context_of(drain(bus_dir(), kSession))
                .find("id:" + c1 + " ---\ncontrol: a\n\n--- from ops (T" + c2 + ")  id:" + c2),
            std::string::npos);
}

TEST(ControlDrain, KeySetsAndTheControlTest) {
  // A ses_ id keeps its case in all three keys; a short id has one key, lower-cased.
  t::write_file(t::tree() / "bus/messages.jsonl",
                line("s1", "ses_AbcdEFGH", "control: x") + line("s2", "ses_Abcd", "control: y") +
                    line("s3", "AbcdEFGH", "control: z") + line("s4", "abcdefgh", "control: lower") +
                    line("q1", "Ab12", "control: upper") + line("q2", "ab12", "control: short"));
  raise("AbcdEFGH");  // the last eight characters' flag
  // Taking eight characters from each end gives "ses_Abcd" and "AbcdEFGH", so s2 and s3 arrive
  // along with s1. s4 differs only in case and must not.
  const std::string ses = context_of(drain(bus_dir(), "ses_AbcdEFGH"));
  EXPECT_NE(ses.find("id:s3 ---\ncontrol: z\n\n--- from ops (Ts2)  id:s2 ---\ncontrol: y\n\n--- from ops (Ts1)"),
            std::string::npos) << ses;
  EXPECT_EQ(ses.find("id:s4"), std::string::npos);
  raise("ab12");
  // "Ab12" is shorter than eight characters and becomes the single key "ab12", which matches q2
  // but not q1.
  const std::string short_id = context_of(drain(bus_dir(), "Ab12"));
  EXPECT_NE(short_id.find("id:q2"), std::string::npos);
  EXPECT_EQ(short_id.find("id:q1"), std::string::npos);
  EXPECT_TRUE(is_control("\n  Control: go"));
  EXPECT_FALSE(is_control("do this\ncontrol: go"));
  EXPECT_FALSE(is_control("note control: go"));
  EXPECT_FALSE(is_control(""));
}

// A header in backticks counts when it opens a line, so the id inside the first JSON string is not
// reported while the one on the second line is. An envelope may stand inside a line, and an empty
// id is kept as an id.
TEST(ControlDrain, PresentIdsFromHeadersAndEnvelopes) {
  t::EnvScope env("JIV_CLAUDE_PROJECTS_DIR", std::nullopt);
  const fs::path projects = t::tree() / "projects";
  const std::string file = std::string(kSession) + ".jsonl";
  // An opening with no ">" in 400 bytes still gives its id when its quote lies
  // inside them; the cut lands on a character's start, never inside one.
  const std::string far(380, 'x');
  // The opening "<jiv_mail " takes 10 bytes, so 389 more put the character on bytes 400 and 401.
  // The id "cut" comes after that and is not found, whereas the closing quote of "e1" is byte 398.
  const std::string wide = std::string(389, 'y') + "\xc3\xa9";  // the 2-byte character straddles byte 400
  // Openings inside lines (a tag opening a line is read as a delivered turn's).
  t::write_file(projects / "p" / file,
                "{\"t\":\"`@a \xc2\xb7 jvmail-00000000000a`\"}\n"
                "`@a \xc2\xb7 jvmail-00000000000b`\n"
                "- <jiv_mail " + far + " id=\"e1\" and on" + std::string(50, 'z') + "\n" +
                    "- <jiv_mail " + wide + "\" id=\"cut\"\n- <jiv_mail id=\"\">\n- <jiv_mail id=\"e2\">\n");
  auto ids = present_mail_ids(projects, kSession);
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::set<std::string>{"jvmail-00000000000b", "e1", "", "e2"}));
  EXPECT_EQ(present_mail_ids(projects, "not-a-uuid"), std::nullopt);
}

// The 64 MiB of filler push the first line's start, and the id in it, out of the part that is
// read. The remainder of that line is dropped as incomplete, which leaves the last line with its
// escaped quotes made bare.
TEST(ControlDrain, OnlyALongTranscriptsLastWholeLinesAreRead) {
  const fs::path file = t::tree() / "long.jsonl";
  // A first line that the 64 MiB tail cuts into, then the recent turns.
  t::write_file(file, "`@a \xc2\xb7 jvmail-00000000000a`" + std::string(std::size_t{64} << 20, 'x') +
                          "\n{\"c\":\"say \\\"hi\\\"\"}\n");
  EXPECT_EQ(transcript_plain_text(file), "{\"c\":\"say \"hi\"\"}\n");
  t::write_file(file, "short \xff\n");
  EXPECT_EQ(transcript_plain_text(file), std::nullopt);  // not text
  EXPECT_EQ(transcript_plain_text(t::tree()), std::nullopt);  // no regular file
}

// Arguments are read from left to right, so "x" is reported before the missing path after it.
// Missing options are checked afterwards, --bus-dir first, and the "--bus-dir=/b" form is not
// accepted.
TEST(ControlDrain, ArgumentsAndTheirErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{}, "--bus-dir is required"},
      {{"--session", "s"}, "--bus-dir is required"},
      {{"--bus-dir", "/b"}, "--session is required"},
      {{"--bus-dir"}, "--bus-dir needs a path"},
      {{"--bus-dir", "/b", "--session"}, "--session needs an id"},
      {{"--bus-dir=/b"}, "unknown argument --bus-dir=/b"},
      {{"x", "--bus-dir"}, "unknown argument x"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(parse_args(c.args, error));
    EXPECT_EQ(error, c.error);
  }
  std::string error;
  // The argument vector is gone after this statement; the result stays usable because HookArgs
  // owns its path and session.
  auto ok = parse_args(std::vector<std::string>{"--bus-dir", "/a", "--session", "s", "--bus-dir", "/b"}, error);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->bus_dir, "/b");
  EXPECT_EQ(ok->session, "s");
}

}  // namespace
}  // namespace drain_test
}  // namespace jiv::mail_control_drain
