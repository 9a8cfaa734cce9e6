/*
 * Checks the three pure steps of the verb from tables: reading the words, building the send's
 * arguments and shortening its output. No child process is started, so `run` and its exit codes
 * are not exercised here. Error texts are compared whole, which makes a change of wording a test
 * failure.
 */
#include "mail/machine_mail/machine_mail.h"

#include <gtest/gtest.h>

namespace jiv::machine_mail {
namespace machine_mail_test {

// The first three cases add one required part at a time and so pin the order in which missing
// parts are reported. The NUL case passes an explicit length of 3, since a plain literal would end
// at `a`.
TEST(MachineMail, ParseErrors) {
  struct Case {
    std::vector<std::string> words;
    std::string message;
  } cases[] = {
      {{}, "--arm is required"},
      {{"--arm", "note-pointer"}, "--to is required"},
      {{"--arm", "note-pointer", "--to", "a"}, "a fenced message body is required"},
      {{"--to"}, "--to needs a recipient"},
      {{"--arm"}, "--arm needs events-push or note-pointer"},
      {{"--arm", "push\n"}, "unknown arm \"push\\n\"; expected events-push or note-pointer"},
      {{"--timeout-secs"}, "--timeout-secs needs a number"},
      {{"--timeout-secs", "0"}, "--timeout-secs must be between 1 and 120"},
      {{"--timeout-secs", "121"}, "--timeout-secs must be between 1 and 120"},
      {{"--timeout-secs", "-5"}, "bad timeout: -5"},
      {{"--arm", "events-push", "--to", "a", "--"}, "-- needs a message body"},
      {{"--arm", "events-push", "--to", "a", "--", "body", "more"}, "unexpected arguments after the fenced message body"},
      {{"--bogus", "x"}, "unknown argument \"--bogus\""},
      {{"--arm", "events-push", "--to", "a", "--", std::string("a\0b", 3)}, "the fenced message body holds a NUL byte"},
  };
  for (const auto& c : cases) {
    auto r = parse_args(c.words);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error(), c.message);
  }
  // One call covers several rules: a leading plus is accepted, the second `--to` wins over the
  // first, and a body may begin with a dash.
  auto ok = parse_args({"--timeout-secs", "+7", "--to", "x", "--to", "bob", "--arm", "note-pointer", "--", "-dash"});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->timeout_secs, 7u);
  EXPECT_EQ(ok->to, "bob");
  EXPECT_EQ(ok->body, "-dash");
  EXPECT_EQ(ok->arm, Arm::note_pointer);
  // 120 is still inside the range, the neighbour of the refused 121.
  EXPECT_EQ(parse_args({"--timeout-secs", "120", "--to", "b", "--arm", "events-push", "--", "m"})->timeout_secs, 120u);
}

TEST(MachineMail, EachArmsArgv) {
  using V = std::vector<std::string>;
  // Upper case on purpose: the handle in the note-pointer case comes out as `abcdef12`, the first
  // group in lower case.
  const std::string sid = "ABCDEF12-aaaa-4aaa-8aaa-000000000000";
  EXPECT_EQ(mail_argv(Arm::events_push, sid, "bob", "-m"),
            (V{"agents", "mail", "send", "--origin", "scheduler", "--", "bob", "-m"}));
  EXPECT_EQ(mail_argv(Arm::events_push, std::nullopt, "bob", "m"),
            (V{"agents", "mail", "send", "--from-name", "events-push", "--origin", "scheduler", "--", "bob", "m"}));
  EXPECT_EQ(mail_argv(Arm::note_pointer, sid, "bob", "m"),
            (V{"agents", "mail", "send", "--from-name", "abcdef12", "--", "bob", "m"}));
  EXPECT_EQ(mail_argv(Arm::note_pointer, std::nullopt, "bob", "m"),
            (V{"agents", "mail", "send", "--from-name", "note-pointer", "--", "bob", "m"}));
}

// Covers trailing blank lines, a CRLF ending, a last line without a newline, and output with
// nothing but blanks, which gives an empty receipt. In the first case the earlier `working` line
// is ignored because only the last non-blank line counts.
TEST(MachineMail, NotePointerReceipt) {
  struct Case {
    std::string out, receipt;
  } cases[] = {
      {"working\njvmail-1 delivered (hosted) to bob\n", "hosted jvmail-1"},
      {"  jvmail-abc appended (durable)\r\n\n  \n", "durable jvmail-abc"},
      {"jvmail-q queued (durable)", "durable jvmail-q"},
      {"first\n  something else  \n", "  something else  "},
      {"\n \n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(note_pointer_receipt(c.out), c.receipt) << c.out;
}

}  // namespace machine_mail_test
}  // namespace jiv::machine_mail
