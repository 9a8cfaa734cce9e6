/*
 * Runs the backfill end to end on small transcripts written into a test tree, and checks its text,
 * time and block helpers directly. `send_row` and `block_row` build the two kinds of transcript
 * line, `args_for` the command line, and `run` captures status, parsed answer and error text. The
 * cases cover which sends find a partner, that a rerun or a message already logged adds nothing,
 * the 39 to 40 character limit, and argument errors.
 */
#include "mail/backfill/mail_backfill.h"

#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "mail/announce/announce.h"

namespace jiv::mail_backfill {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::tree;
using testing::write_file;

// 67 characters and 12 words; the tests below rely on both the length and the word count.
const std::string kLong = "please rebase the parser branch onto main and rerun the whole suite";  // > 40 characters

std::string send_row(const std::string& uuid, const Json& input, const std::string& ts = "2026-10-07T09:00:00Z") {
  Json row = {
      {"type", "assistant"},
      {"timestamp", ts},
      {"uuid", uuid},
      {"sessionId", "sender-1"},
      {"message", {{"content", Json::array({{{"type", "tool_use"}, {"name", "SendMessage"}, {"input", input}}})}}}};
  return row.dump() + "\n";
}

// `attrs` is glued straight to the tag name, so it has to bring its own leading blank. The row is
// five seconds later than the default send, which does not matter, as pairing goes by text alone.
std::string block_row(const std::string& body, const std::string& attrs = R"( from-name="ada")",
                      const std::string& session = "receiver-1") {
  Json row = {
      {"type", "user"},
      {"timestamp", "2026-10-07T09:00:05Z"},
      {"sessionId", session},
      {"message",
       {{"content",
         Json::array({{{"type", "text"},
                       {"text", "<cross-session-message" + attrs + ">" + body + "</cross-session-message>"}}})}}}};
  return row.dump() + "\n";
}

struct Out {
  int code;
  Json answer;
  std::string err;
};

Out run(std::vector<std::string> args) {
  std::ostringstream out, err;
  int code = run_mail_backfill(args, out, err);
  // Argument errors leave `out` empty, and parsing an empty text would throw, so the answer is
  // then a JSON null.
  Json answer = out.str().empty() ? Json() : Json::parse(out.str());
  return {code, answer, err.str()};
}

// The window is the whole of 2026-10-07 in UTC, and `--live` keeps the runs on a bus inside the
// test tree instead of the default one.
std::vector<std::string> args_for(const fs::path& root, bool apply) {
  std::vector<std::string> a = {"run",
                                "--root",
                                root.string(),
                                "--since",
                                "2026-10-07",
                                "--until",
                                "2026-10-08T00:00:00",
                                "--live",
                                (tree() / "bus" / "messages.jsonl").string()};
  if (apply) a.push_back("--apply");
  return a;
}

TEST(MailBackfill, PairsSendsWithTheirOneBlockAndAppliesOnce) {
  const fs::path root = tree() / "projects";
  // Of the five sends only u-1 pairs. u-2 has 31 characters and is too short, and u-4 reached two
  // transcripts, which makes the 2 skipped. u-3 is dropped while scanning because its `message` is
  // a number, and u-5 by its time, so neither is counted at all.
  write_file(
      root / "a" / "sender.jsonl",
      send_row("u-1", {{"message", kLong + "\n  now"}, {"summary", "rebase"}}) +
          send_row("u-2", {{"message", "too short to pair with anything"}}) +
          send_row("u-3", {{"message", 7}, {"content", kLong + " again"}}) +
          send_row("u-4", {{"content", "the same words were delivered twice, to two sessions, so nobody knows"}}) +
          // Outside the window: not scanned.
          send_row("u-5", {{"message", kLong + " late"}}, "2026-10-09T00:00:00Z") + "not json\n\n");
  // The repeated block counts once because both copies are in one transcript. Its " now" equals
  // the "\n  now" of the send after normalizing.
  write_file(root / "b" / "c" / "receiver.jsonl",
             block_row(kLong + " now") + block_row(kLong + " now") + block_row("too short to pair with anything") +
                 block_row("the same words were delivered twice, to two sessions, so nobody knows", ""));
  write_file(root / "d" / "other.jsonl",
             block_row("the same words were delivered twice, to two sessions, so nobody knows", "", "receiver-2"));
  // Four levels down is past the walk.
  write_file(root / "1" / "2" / "3" / "4" / "deep.jsonl", block_row("too short to pair with anything"));

  auto dry = run(args_for(root, false));
  ASSERT_EQ(dry.code, 0) << dry.err;
  // `body_head` is cut at 60 characters, which falls inside the word "whole". The comparison with
  // a literal also fixes the order of the keys.
  EXPECT_EQ(
      dry.answer.dump(),
      R"({"written":0,"joined":1,"skipped":2,"rows":[{"ts":"2026-10-07T09:00:00Z","from_session":"sender-1","to_session":"receiver-1","body_head":"please rebase the parser branch onto main and rerun the whol"}]})");
  EXPECT_FALSE(fs::exists(tree() / "bus" / "messages.jsonl")) << "a dry run writes nothing";

  auto applied = run(args_for(root, true));
  ASSERT_EQ(applied.code, 0) << applied.err;
  EXPECT_EQ(applied.answer["written"], 1);
  EXPECT_EQ(applied.answer["rows"], Json::array());
  auto lines = announce::read_bus_segments(tree() / "bus" / "messages.jsonl");
  ASSERT_EQ(lines.size(), 1u);
  const auto& line = lines[0];
  EXPECT_EQ(line["id"], backfilled_id("sender-1", "u-1"));
  EXPECT_EQ(line["thread"], line["id"]);
  // The block's `from-name` takes precedence over the session id `sender-1`.
  EXPECT_EQ(line["from"], "ada");
  EXPECT_EQ(line["to"], "receiver-1");
  EXPECT_EQ(line["delivery"], "cross-session");
  EXPECT_EQ(line["subject"], "rebase");
  // The 12 words of `kLong` and "now".
  EXPECT_EQ(line["word_count"], 13);
  // The original text with its line break is stored; normalizing serves the comparison only.
  EXPECT_EQ(line["body"], kLong + "\n  now");
  EXPECT_EQ(line["meta"]["sender_row"], "u-1");

  auto again = run(args_for(root, true));
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.answer["written"], 0);
  // Pairing does not look at the bus, so the pair is still found; only the write is held back, by
  // the id.
  EXPECT_EQ(again.answer["joined"], 1);
  EXPECT_EQ(announce::read_bus_segments(tree() / "bus" / "messages.jsonl").size(), 1u);
}

TEST(MailBackfill, AMessageAlreadyOnTheBusUnderAnotherIdIsNotWrittenAgain) {
  const fs::path root = tree() / "projects";
  write_file(root / "s.jsonl", send_row("u-9", {{"message", kLong}}));
  write_file(root / "r.jsonl", block_row(kLong, R"( from-name="")"));
  // The id differs from the one the backfill would derive, so only the head and the time can
  // match. The trailing blank in the body disappears in normalizing.
  write_file(tree() / "bus" / "messages.jsonl", Json{{"v", 1},
                                                     {"id", "jvmail-000000000001"},
                                                     {"ts", "2026-10-07T09:00:00Z"},
                                                     {"kind", "send"},
                                                     {"body", kLong + " "}}
                                                        .dump() +
                                                    "\n");
  auto r = run(args_for(root, true));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.answer["joined"], 1);
  EXPECT_EQ(r.answer["written"], 0);
  // A different time is a different message.
  write_file(tree() / "bus" / "messages.jsonl", "");
  // With the bus emptied there is nothing left to match, so the same send is now written.
  r = run(args_for(root, true));
  EXPECT_EQ(r.answer["written"], 1);
  EXPECT_EQ(announce::read_bus_segments(tree() / "bus" / "messages.jsonl").at(0)["from"], "")
      << "an empty from-name is the sender's name as given";
}

TEST(MailBackfill, AHeadOfThirtyNineCharactersIsTooShortToPair) {
  for (std::size_t n : {39u, 40u}) {
    // A directory for each length keeps the files of the first round out of the second.
    const fs::path root = tree() / ("p" + std::to_string(n));
    // `n - 2` letters, a blank and a "y" make `n` characters after normalizing, as the blank
    // between words counts too.
    const std::string body = std::string(n - 2, 'x') + " y";
    write_file(root / "s.jsonl", send_row("u", {{"message", body}}));
    write_file(root / "r.jsonl", block_row(body));
    auto r = run(args_for(root, false));
    EXPECT_EQ(r.answer["joined"], n == 40 ? 1 : 0) << n;
    EXPECT_EQ(r.answer["skipped"], n == 40 ? 0 : 1) << n;
  }
}

// Errors must match in status and exact text. `--root --apply` is refused because a path may not
// start with `--`, and month 13 shows that a time of the right shape still has to be valid.
TEST(MailBackfill, ArgumentErrorsAndTheEmptyScan) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{}, 2, "mail-backfill: unknown subcommand \"\" (expected run)\n"},
      {{"list"}, 2, "mail-backfill: unknown subcommand \"list\" (expected run)\n"},
      {{"run", "--root"}, 2, "mail-backfill run: --root needs a path\n"},
      {{"run", "--root", "--apply"}, 2, "mail-backfill run: --root needs a path\n"},
      {{"run", "--frob"}, 2, "mail-backfill run: unknown argument --frob\n"},
      {{"run", "--since", "tuesday"}, 2, "mail-backfill run: unparseable --since value \"tuesday\"\n"},
      {{"run", "--until", "2026-13-01"}, 2, "mail-backfill run: unparseable --until value \"2026-13-01\"\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.code, c.code) << c.err;
    EXPECT_EQ(r.err, c.err);
  }
  for (bool apply : {false, true}) {
    std::vector<std::string> a = {"run", "--live", (tree() / "bus.jsonl").string(), "--since"};
    // Inserted near the front so that `--since` stays the last word and gets an empty value,
    // meaning the default. Appended at the end, `--apply` would be taken as the value of
    // `--since`.
    if (apply) a.insert(a.begin() + 1, "--apply");
    auto r = run(a);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.answer.dump(), R"({"written":0,"joined":0,"skipped":0,"rows":[]})");
  }
}

TEST(MailBackfill, HeadsTimesAndBlocks) {
  EXPECT_EQ(norm_head("  a\t b\n\nc  ", 120), "a b c");
  // The limit counts characters, not bytes: four bytes would end after "äö".
  EXPECT_EQ(norm_head("äöü ß", 4), "äöü ");
  // 08:42:47 is 31367 seconds into the day, and 1791331200 + 31367 = 1791362567. The `+02:00` form
  // names the same instant, and a time without an offset is read as UTC.
  EXPECT_EQ(ts_epoch(" 2026-10-07T08:42:47Z "), 1791362567.0);
  EXPECT_EQ(ts_epoch("2026-10-07T10:42:47+02:00"), 1791362567.0);
  EXPECT_EQ(ts_epoch("2026-10-07T08:42:47.5"), 1791362567.5);
  EXPECT_EQ(ts_epoch("2026-10-07"), 1791331200.0);
  EXPECT_EQ(ts_epoch(""), std::nullopt);
  // Covers a repeated attribute, an empty value, a body starting with a line break, and a second
  // block without attributes directly after the first.
  auto blocks = parse_blocks(R"(x<cross-session-message a="1" a="2" from-name="">
 body </cross-session-message><cross-session-message>two</cross-session-message>)");
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].body, "\n body ");
  EXPECT_EQ(blocks[0].attributes, (std::vector<std::pair<std::string, std::string>>{{"a", "2"}, {"from-name", ""}}));
  EXPECT_EQ(blocks[1].body, "two");
  // There is no word boundary between "message" and the following "s", so this tag does not open a
  // block.
  EXPECT_TRUE(parse_blocks("<cross-session-messages>x</cross-session-message>").empty());
}

}  // namespace
}  // namespace jiv::mail_backfill
