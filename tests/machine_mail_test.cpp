// machine-mail-send as the system's machinery runs it: the send through the
// jiv stand-in, the receipt of a note-pointer send, and the exits of a send
// that hangs or cannot start.
#include "daemon_support.h"

namespace jiv::testing {
namespace {

using namespace daemon_support;

fs::path fake() { return tree() / "fake"; }

ProcResult send(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {}) {
  args.insert(args.begin(), {bin("jiv-agents").string(), "machine-mail-send"});
  RunOptions o;
  o.env = {{"JIV_BIN", fake_bin("jiv").string()}, {"JIV_FAKE_DIR", fake().string()}};
  for (auto& [k, v] : env) o.env[k] = v;
  return run(args, o);
}

std::vector<Json> calls() {
  std::vector<Json> out;
  std::ifstream in(fake() / "calls.jsonl");
  for (std::string line; std::getline(in, line);)
    if (auto v = json_text::parse(line)) out.push_back(*v);
  return out;
}

TEST(MachineMailVerb, NotePointerPrintsTheReceiptAndEventsPushPassesOutputThrough) {
  fs::create_directories(fake());
  const std::map<std::string, std::optional<std::string>> answer = {
      {"FAKE_JIV_EXIT", "0"}, {"FAKE_JIV_STDOUT", "routing\njvmail-abc appended (durable)\n\n"}, {"FAKE_JIV_STDERR", "note\n"}};
  auto note = send({"--to", "bob", "--arm", "note-pointer", "--", "--body"}, answer);
  EXPECT_EQ(note.exit_code, 0) << note.err;
  EXPECT_EQ(note.out, "durable jvmail-abc\n");
  EXPECT_EQ(note.err, "note\n");
  auto push = send({"--to", "bob", "--arm", "events-push", "--", "b"}, answer);
  EXPECT_EQ(push.exit_code, 0);
  EXPECT_EQ(push.out, "routing\njvmail-abc appended (durable)\n\n");
  auto c = calls();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0]["argv"].back(), "--body") << "the body is the last argv word";
  EXPECT_EQ(c[0]["argv"][3], "--from-name");
  EXPECT_EQ(c[1]["argv"][5], "--origin");
}

TEST(MachineMailVerb, ChildFailuresAndBounds) {
  fs::create_directories(fake());
  auto failed = send({"--to", "bob", "--arm", "note-pointer", "--", "b"},
                     {{"FAKE_JIV_EXIT", "3"}, {"FAKE_JIV_STDOUT", "x delivered (hosted)\n"}, {"FAKE_JIV_STDERR", "refused\n"}});
  EXPECT_EQ(failed.exit_code, 3);
  EXPECT_EQ(failed.out, "x delivered (hosted)\n") << "a failed send is passed through unshortened";
  EXPECT_EQ(failed.err, "refused\n");
  auto hung = send({"--to", "bob", "--arm", "events-push", "--timeout-secs", "1", "--", "b"},
                   {{"FAKE_JIV_HANG", "1"}, {"FAKE_JIV_STDOUT", "never shown"}});
  EXPECT_EQ(hung.exit_code, 124);
  EXPECT_EQ(hung.out, "");
  EXPECT_EQ(hung.err, "machine-mail-send: timed out after 1s\n");
  auto missing = send({"--to", "bob", "--arm", "events-push", "--", "b"}, {{"JIV_BIN", (tree() / "no-jiv").string()}});
  EXPECT_EQ(missing.exit_code, 127);
  EXPECT_EQ(missing.err.rfind("machine-mail-send: jiv unavailable: ", 0), 0u) << missing.err;
  auto usage = send({});
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_EQ(usage.err, "machine-mail-send: --arm is required\n");
  EXPECT_EQ(calls().size(), 2u) << "the refused and unstartable sends ran nothing";
}

}  // namespace
}  // namespace jiv::testing
