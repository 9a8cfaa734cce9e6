// The remote mail verb's pieces: the target and tail grammar, the sender
// identity, ssh's argument vector, the outbox line, and the store road against
// the stand-in shared store (real SQLite behind a real HTTP exchange). The roads
// as a whole, with their child programs, are exercised through the built
// program in tests/mail_remote_test.cpp.
#include "mail/remote/mail_remote.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/testkit/test_env.h"
#include "fakes/hrana_server.h"
#include "journal/store_remote/store_remote.h"
#include "mail/remote_bus/mail_bus.h"

namespace jiv::mail_remote {
namespace {

namespace fs = std::filesystem;
using fakes::HranaServer;
using jiv::testing::EnvScope;
using jiv::testing::read_file;
using jiv::testing::tree;
using Strings = std::vector<std::string>;

// The part of split_target's refusal that follows the quoted word.
constexpr const char* kTargetHelp =
    ": the form is <name>@<host>, one @, both sides nonempty; a host alias in ssh_config covers user@host spellings";

// A want of nullopt marks a word that must be refused. Spaces and capitals have to survive the
// split, because normalising belongs to the later host comparison and the sender id.
TEST(MailRemoteTarget, OneAtWithBothSidesKeptAsWrittenAndNoHostThatSshTakesForAnOption) {
  struct Case {
    std::string word;
    std::optional<Target> want;
  } cases[] = {
      {"bob@build", Target{"bob", "build"}},
      {" bob @ Build.LOCAL ", Target{" bob ", " Build.LOCAL "}},  // no trimming
      {"bob@ -x", Target{"bob", " -x"}},  // ssh takes this as a host name, not an option
      {"ann@bob@build", std::nullopt},
      {"@build", std::nullopt},
      {"bob@", std::nullopt},
      {"bob", std::nullopt},
      {"", std::nullopt},
      {"bob@-oProxyCommand=touch here", std::nullopt},
      {"bob@-", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = split_target(c.word);
    if (c.want) {
      // ASSERT ends the test here on a refusal, so the next line does not read a value that is
      // absent.
      ASSERT_TRUE(got) << c.word;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got) << c.word;
    }
  }
  // The quote and the tab must come out as escapes inside the quoted word.
  EXPECT_EQ(split_target("a\"b\t@").error().message(), std::string("cross-host target \"a\\\"b\\t@\"") + kTargetHelp);
}

TEST(MailRemoteTail, FlagsAreReadAnywhereAndEveryOtherWordIsPositional) {
  // Flags are compared as whole words, so the look-alikes --urgent=1, a lone - and --from-names
  // stay positional, in their order.
  std::vector<std::string> words = {"--from-name", "ann", "hi", "--raw", "--urgent=1", "-", "--from-name", "bo",
                                    "--from-self", "--from-names"};
  auto tail = parse_send_tail(words);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->positional, (Strings{"hi", "--urgent=1", "-", "--from-names"}));
  EXPECT_EQ(tail->from_name, std::optional<std::string>("bo"));  // the later one replaces the earlier
  EXPECT_TRUE(tail->raw);
  EXPECT_TRUE(tail->from_self);

  auto empty = parse_send_tail({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->positional.empty());
  EXPECT_FALSE(empty->from_name || empty->raw || empty->from_self);

  // The flag is the last of two words: at i = 1, i + 1 equals the size, so there is no value to
  // take.
  std::vector<std::string> dangling = {"hi", "--from-name"};
  ASSERT_FALSE(parse_send_tail(dangling));
  EXPECT_EQ(parse_send_tail(dangling).error().message(), "--from-name needs a value");
}

TEST(MailRemoteSender, TheAmbientIdentityWinsThenTheGivenNameThenTheLoginName) {
  // The two variables differ so that a result shows which one was read.
  EnvScope env({{"USER", "opal"}, {"LOGNAME", "other"}});
  const std::string refusal =
      "--from-self: no ambient jiv session identity in this shell (exit 2, the same floor the local verb applies)";
  // This tail carries a given name as well, so its refusal rows also show that --from-self does
  // not fall back to --from-name.
  SendTail self{{}, std::string("given"), true, false};
  SendTail named{{}, std::string("given"), false, false};
  SendTail plain{};
  // The second row has an em space and a no-break space around the name, which an ASCII trim would
  // leave in place. The byte \xff cannot occur in UTF-8, so that identity is refused like a
  // missing one.
  struct Case {
    std::optional<std::string> agent_self;
    SendTail tail;
    std::string want;  // the name, or the refusal
  } cases[] = {
      {std::string("  lead-a\n"), self, "lead-a"},
      {std::string("\u2003lead-b\u00a0"), self, "lead-b"},
      {std::nullopt, self, refusal},
      {std::string(" \t "), self, refusal},
      {std::string("\xff"), self, refusal},
      {std::string("lead-a"), named, "given"},
      {std::string("lead-a"), plain, "opal"},
  };
  for (const auto& c : cases) {
    auto got = resolve_from_name_with(c.agent_self, c.tail);
    // A name and a refusal share the want column, so a refusal where a name was expected fails
    // with its text shown.
    EXPECT_EQ(got ? *got : got.error().message(), c.want) << c.agent_self.value_or("<unset>");
  }
}

TEST(MailRemoteSender, TheLoginNameFallsBackThroughLognameToUnknown) {
  // \xc3 opens a two-byte UTF-8 sequence that never ends, so the value is invalid and the search
  // moves on to the next variable.
  struct Case {
    std::optional<std::string> user, logname;
    std::string want;
  } cases[] = {
      {"opal", "other", "opal"},
      {"", "other", ""},  // an empty value is used unchanged
      {std::nullopt, "other", "other"},
      {"\xc3", "other", "other"},
      {std::nullopt, "\xc3", "unknown"},
      {std::nullopt, std::nullopt, "unknown"},
  };
  for (const auto& c : cases) {
    // Set anew for each case, with nullopt standing for a variable that is not set.
    EnvScope env({{"USER", c.user}, {"LOGNAME", c.logname}});
    EXPECT_EQ(os_user(), c.want) << c.user.value_or("<unset>");
  }
  // Only the host is normalised: " WS.Local " loses its spaces, its capitals and its .local
  // ending.
  EXPECT_EQ(sender_id("opal", " WS.Local ", "lead-a"), "opal@ws/lead-a");
}

TEST(MailRemoteSsh, TheHostAsWrittenThenALoginShellExecingJivWithEachWordQuoted) {
  // The remote shell must hand back these exact words. In it's the quote is closed, an escaped
  // quote added and the quote reopened; $HOME stays unexpanded inside single quotes; and the empty
  // word needs '' or it would vanish when ssh joins the words.
  EXPECT_EQ(ssh_argv("Build.LOCAL", {"agents", "mail", "send", "bob", "it's \"$HOME\"", ""}),
            (Strings{"Build.LOCAL", "--", "sh", "-lc", "'exec jiv \"$@\"'", "sh", "'agents'", "'mail'", "'send'",
                     "'bob'", "'it'\\''s \"$HOME\"'", "''"}));
}

TEST(MailRemoteOutbox, OneCompactLineWithTheDaemonsKeysInOrder) {
  // The payload's newline must become an escape, since a real one would split the message over two
  // lines of the outbox. The accented letters stay as UTF-8, and the target keeps its capitals.
  Outgoing m{"opal@ws/lead-a", "ws", "Bob", "Build.LOCAL", "say \"hi\"\n\u00e9t\u00e9", true};
  EXPECT_EQ(outbox_line("jvmail-0123456789ab", m),
            "{\"msg_id\":\"jvmail-0123456789ab\",\"from_id\":\"opal@ws/lead-a\",\"from_host\":\"ws\","
            "\"to_name\":\"Bob\",\"to_host\":\"Build.LOCAL\",\"payload\":\"say \\\"hi\\\"\\n\u00e9t\u00e9\","
            "\"raw\":true}\n");
  m.raw = false;
  EXPECT_TRUE(outbox_line("jvmail-0123456789ab", m).ends_with(",\"raw\":false}\n"));
}

struct Printed {
  int code;
  std::string out, err;
};

// Runs f with both streams captured and ends both captures before returning, because gtest allows
// one capture per stream at a time and a test may call this twice.
template <class F>
Printed printed(F&& f) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  int code = f();
  std::string out = ::testing::internal::GetCapturedStdout();
  return {code, out, ::testing::internal::GetCapturedStderr()};
}

// JIV_AGENTS_HOME must be set when this is called, since a path cannot be built from a null
// pointer. It is read on each call, so it follows the home of the running test.
fs::path outbox() { return fs::path(std::getenv("JIV_AGENTS_HOME")) / "mail_outbox.jsonl"; }

// The mixed-case host lets the tests see whether the report keeps it as written.
const Outgoing kMessage{"opal@ws/opal", "ws", "bob", "Build.local", "hello", false};

TEST(MailRemoteStore, ASendBecomesAPendingRowAndIsReportedWithItsSeqAndTheHostAsWritten) {
  HranaServer server(tree() / "shared.db");
  auto remote = *store_remote::Remote::parse(server.url());
  auto r = printed([&] { return send_via_store(remote, kMessage); });
  EXPECT_EQ(r.code, 0) << r.err;
  // The id differs from run to run, so the length is compared against a sample: "jvmail-" and 12
  // more characters make 19, the count that substr takes below.
  ASSERT_EQ(r.out.size(), std::string("jvmail-0123456789ab queued (store seq=1, host Build.local)\n").size()) << r.out;
  EXPECT_TRUE(r.out.starts_with("jvmail-"));
  EXPECT_TRUE(r.out.ends_with(" queued (store seq=1, host Build.local)\n")) << r.out;
  // Asked for as WS although the row was sent from ws, so the lookup has to match hosts regardless
  // of case.
  auto rows = mail_bus::sent_rows(remote, "WS");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0], (mail_bus::SentRow{r.out.substr(0, 19), "pending"}));
  // A message that reached the store must not be queued too, or it would be delivered from both
  // places.
  EXPECT_FALSE(fs::exists(outbox()));
}

TEST(MailRemoteStore, UnreachableAtTheSchemaQueuesTheMessageLocallyUnderAnOwnerOnlyFile) {
  HranaServer server(tree() / "shared.db");
  // The server does answer, but a 503 is expected to count as unreachable, unlike the 400 in the
  // next test.
  server.answer_status(503, "down for maintenance");
  auto remote = *store_remote::Remote::parse(server.url());
  auto r = printed([&] { return send_via_store(remote, kMessage); });
  EXPECT_EQ(r.code, 0) << r.err;
  ASSERT_TRUE(r.out.ends_with(" queued (local, store unreachable)\n")) << r.out;
  // Comparing the whole file shows that it holds one line and that its id is the one printed.
  EXPECT_EQ(read_file(outbox()), outbox_line(r.out.substr(0, 19), kMessage));
  EXPECT_EQ(jiv::testing::mode_of(outbox()), 0600u);
  EXPECT_EQ(server.requests().size(), 1u) << "nothing after the failed schema statement";
}

TEST(MailRemoteStore, FailuresOfAReachableStoreAndOfTheOutboxAreReportedAndExitOne) {
  HranaServer server(tree() / "shared.db");
  // A 400 means that the store was reached and refused the statement, so the error is reported and
  // no outbox may appear.
  server.answer_status(400, "{\"error\":\"no writes today\"}");
  auto remote = *store_remote::Remote::parse(server.url());
  auto refused = printed([&] { return send_via_store(remote, kMessage); });
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_TRUE(refused.err.starts_with("jiv agents mail send: bus schema: remote store ")) << refused.err;
  EXPECT_FALSE(fs::exists(outbox()));

  // The outbox's place is a directory: the store's text and the write's, together.
  fs::create_directories(outbox());
  // Called directly with a made-up store error, so the only real failure here is the outbox write.
  auto failed = printed([&] { return queue_and_report(kMessage, "remote store X is unreachable"); });
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_TRUE(failed.err.starts_with(
      "jiv agents mail send: remote store X is unreachable; and the local queue write failed: "))
      << failed.err;
}

}  // namespace
}  // namespace jiv::mail_remote
