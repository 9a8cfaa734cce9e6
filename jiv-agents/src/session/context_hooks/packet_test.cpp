/*
 * Runs `collect` on hand-made producer results and checks the two things it yields, the hook
 * answer as exact text and the snapshot as JSON. The cases go from all sources failing, through a
 * full packet, to message-only, timed-out and empty runs. Some snapshots are also appended to an
 * event file through the journal's own function, so its rules are tested against what is built
 * here. A fixed clock value keeps the timestamps predictable.
 */
#include "session/context_hooks/packet.h"

#include <regex>

#include <gtest/gtest.h>

#include "base/digest/sha256.h"
#include "base/testkit/test_env.h"
#include "claims/store/audit_events.h"

namespace jiv::context_hooks {
namespace {

namespace t = jiv::testing;
using json_text::Json;

// The placeholder in `argv` is left unexpanded, and the expected `carrier` below shows it joined
// as it stands.
Producer producer(const char* id, bool deliver = true) {
  Producer p;
  p.id = id;
  p.argv = {"${PLUGIN_ROOT}/bin/p", "--flag"};
  p.deliver = deliver;
  return p;
}

ProducerOut seen(std::string text, std::string message = "") {
  return ProducerOut{"observed", std::move(text), std::move(message), std::nullopt};
}

ProducerOut failed(std::string error) { return ProducerOut{"unreadable", "", "", std::move(error)}; }

Group group() {
  Group g;
  g.harness = "claude";
  g.event = "SessionStart";
  return g;
}

// A non-zero microsecond part makes the timestamp prove all six decimal digits.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::microseconds(1767225600123456));

TEST(ContextHooksPacket, AllProducersFailing) {
  // Producer "b" has no result at all, which is how a lost thread appears to `collect`.
  RunOutput r = collect(group(), "startup", "s1", NativeCells{},
                        {{producer("a"), failed("hook exited 1")}, {producer("b"), std::nullopt}}, kNow);
  EXPECT_EQ(r.text, "");
  ASSERT_TRUE(r.snapshot);
  const Json& d = (*r.snapshot)["data"];
  EXPECT_EQ(d["measurement_complete"], false);
  EXPECT_EQ(d["measurement_errors"], Json::parse(R"(["a: hook exited 1","b: runner lost the producer result"])"));
  // Failed sources add no bytes and no hash, so the digest over the hashes is null and not the
  // digest of an empty string.
  EXPECT_EQ(d["context_bytes"], 0);
  EXPECT_EQ(d["source_hashes"], Json::array());
  EXPECT_TRUE(d["content_hash"].is_null());
  // The failed source still has its place in the manifest, with zero counts and its error.
  EXPECT_EQ(d["source_manifest"][1].dump(),
            R"({"source_id":"b","carrier":"${PLUGIN_ROOT}/bin/p --flag","status":"unreadable","error":"runner lost the producer result","bytes":0,"estimated_tokens":0,"content_hash":null})");
}

TEST(ContextHooksPacket, PacketAndSnapshot) {
  Json native_cell = Json::parse(
      R"({"source_id":"n","carrier":null,"status":"observed","error":null,"bytes":4,"estimated_tokens":1,"content_hash":"nh"})");
  RunOutput r = collect(group(), "resume", "s1", NativeCells{{native_cell}, {}},
                        {{producer("a"), seen("abc", "hi")},
                         {producer("quiet", false), seen("held back")},
                         {producer("c"), seen("second")}},
                        kNow);
  // The text of "quiet" is missing here because its `deliver` is false, although its bytes are
  // counted further down.
  EXPECT_EQ(r.text,
            R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":"abc\n\nsecond"},"systemMessage":"hi"})");
  ASSERT_TRUE(r.snapshot);
  const Json& env = *r.snapshot;
  EXPECT_EQ(env["ts"], "2026-01-01T00:00:00.123456Z");
  const Json& d = env["data"];
  // Index 1, because the native cell precedes those of the producers.
  const Json& a = d["source_manifest"][1];
  // "abc" and "hi" make 5 bytes, which round up to 2 tokens.
  EXPECT_EQ(a["bytes"], 5);
  EXPECT_EQ(a["estimated_tokens"], 2);
  EXPECT_EQ(a["content_hash"], digest::hex(digest::sha256("abchi")));
  // Native 4, "abc" with "hi" 5, "held back" 9 and "second" 6 make 24 bytes, hence the 6 tokens on
  // the next line.
  EXPECT_EQ(d["context_bytes"], 4 + 5 + 9 + 6);
  EXPECT_EQ(d["estimated_tokens"], 6);
  EXPECT_EQ(d["source_hashes"].size(), 4u);
  EXPECT_EQ(d["source_hashes"][0], "nh");
  // Rebuilds the digest input by hand: the hashes in manifest order with a newline between them
  // and none at the end.
  std::string joined = "nh";
  for (std::size_t i = 1; i < 4; ++i) joined += "\n" + d["source_hashes"][i].get<std::string>();
  EXPECT_EQ(d["content_hash"], digest::hex(digest::sha256(joined)));
  EXPECT_EQ(d["measurement_complete"], true);
  // Iteration follows insertion order, so this pins the key order of the written event as well as
  // the set of keys.
  std::vector<std::string> keys;
  for (const auto& [k, v] : env.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ts", "type", "source", "data"}));
  keys.clear();
  for (const auto& [k, v] : d.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"session_id", "harness", "entry_state", "context_bytes", "estimated_tokens",
                                            "content_hash", "context_hash", "source_hashes", "source_manifest",
                                            "measurement_complete", "measurement_timeouts", "measurement_errors"}));

  // The journal takes it as it is.
  EXPECT_TRUE(claims::append_event_line(t::tree() / "events.jsonl", env));
}

TEST(ContextHooksPacket, MessagesTimeoutsAndNoSession) {
  // An observed producer with empty text adds no `hookSpecificOutput`, and its message is
  // delivered although the native measurement and the other producer failed.
  RunOutput only = collect(group(), "startup", "", std::string("timed out after 3s"),
                           {{producer("a"), seen("", "note")}, {producer("b"), failed("timed out after 45s")}}, kNow);
  EXPECT_EQ(only.text, R"({"systemMessage":"note"})");
  EXPECT_FALSE(only.snapshot) << "no session, no snapshot";

  // One timeout comes from the native side and one from a producer, and both count because their
  // messages share the same phrase.
  RunOutput timed = collect(group(), "startup", "s", std::string("timed out after 3s"),
                            {{producer("b"), failed("timed out after 45s")}}, kNow);
  ASSERT_TRUE(timed.snapshot);
  const Json& d = (*timed.snapshot)["data"];
  EXPECT_EQ(d["measurement_timeouts"], 2);
  EXPECT_EQ(d["measurement_errors"][0], "native-manifest: timed out after 3s");
  EXPECT_EQ(d["measurement_errors"][1], "b: timed out after 45s");
  EXPECT_TRUE(std::regex_match((*timed.snapshot)["ts"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)")));

  // Nothing measured at all is no complete measurement.
  RunOutput empty = collect(group(), "startup", "s", NativeCells{}, {}, kNow);
  // The error list is empty here, so only the lack of cells makes this incomplete. The journal
  // still accepts the event, since it does not claim to be complete.
  EXPECT_EQ((*empty.snapshot)["data"]["measurement_complete"], false);
  EXPECT_TRUE(claims::append_event_line(t::tree() / "events.jsonl", *empty.snapshot));
}

}  // namespace
}  // namespace jiv::context_hooks
