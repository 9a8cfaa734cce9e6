/*
 * Runs the emit command in process with captured streams and checks exit codes, messages, stored
 * rows and calls to the first-check owner. Envelopes are written to files and passed as command
 * words, so option scanning is exercised as well. A fake owner binary, steered by environment
 * variables, writes a call log under the test tree; its lines show whether a birth was handed on.
 * The journal path is shared by the helpers, so rows add up within a test.
 */
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "doctor/event_cli/event_cli.h"
#include "doctor/event_cli/testing/std_capture.h"
#include "journal/event_store/query.h"

namespace jiv::event_cli {
namespace {

namespace fs = std::filesystem;
using jiv::testing::EnvScope;
using jiv::testing::read_file;
using jiv::testing::tree;
using jiv::testing::write_file;

using Emitted = testing::Ran;

// The options are scanned inside the captured call, so output from scanning is caught too. The
// bound limits the wait for the owner; the hanging case shortens it.
Emitted emit(const Words& words, std::chrono::milliseconds bound = std::chrono::milliseconds(10'000)) {
  return testing::run_captured([&] { return emit_envelope(scan_options("emit-envelope", words), bound); });
}

fs::path emit_journal() { return tree() / "proj" / "e.jsonl"; }

// Writes the envelope to a file of its own; the words that emit it.
Words emit_words(const std::string& text, Words extra = {}) {
  // Keeps counting across calls, so no envelope file is overwritten by a later one.
  static int n = 0;
  const fs::path file = tree() / ("env" + std::to_string(++n) + ".json");
  write_file(file, text);
  Words w = {"--events", emit_journal().string(), "--file", file.string()};
  w.insert(w.end(), extra.begin(), extra.end());
  return w;
}

// A failed query counts as no rows, so an expected count above zero also proves that the store
// could be read.
std::size_t stored_rows() {
  auto rows = event_store::query_events(emit_journal(), event_store::EventQuery{});
  return rows ? rows->size() : 0;
}

// Names a spawning session; without one, no handoff takes place.
const std::string kSpawn =
    R"({"ts":"2024-01-01T00:00:00Z","type":"agent_spawned","source":"agents","data":{"spawned_by_session":"s-1"}})";

// try_emplace keeps a knob that the test has set, while the log directory is always the one
// owner_calls reads. The nullopt defaults clear the fake's failure switches.
std::map<std::string, std::optional<std::string>> owner(std::map<std::string, std::optional<std::string>> knobs = {}) {
  knobs.try_emplace("JIV_AGENTS_BIN", jiv::testing::fake_bin("jiv-agents").string());
  knobs["JIV_FAKE_DIR"] = (tree() / "fake").string();
  knobs.try_emplace("FAKE_CLAIM_BIRTH_EXIT", std::nullopt);
  knobs.try_emplace("FAKE_CLAIM_BIRTH_HANG", std::nullopt);
  return knobs;
}

// The fake's log holds one line per call, so newlines are counted.
std::size_t owner_calls() {
  const std::string log = read_file(tree() / "fake" / "calls.jsonl");
  return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
}

// The type hint is compared before judging: "{oops" gives 2 alone but 1 with a hint, and the
// number 7 does not match the hint "7" because the type is no string. Blanks around the envelope
// and pretty-printing pass.
TEST(DoctorEventEmit, ValidateOnlyStatuses) {
  const std::string ok = R"({"ts":"2024-01-01T00:00:00Z","type":"x","source":"test","data":{}})";
  struct Case {
    std::string text;
    Words extra;
    int code;
    std::string err;
  } cases[] = {
      {ok, {}, 0, ""},
      {"\n  " + ok + "\n\n", {}, 0, ""},
      {R"({
  "ts": "2024-01-01T00:00:00Z",
  "type": "x",
  "source": "test",
  "data": {}
})", {}, 0, ""},
      {R"({"ts":"2024-01-01T00:00:00Z","type":"no_such_type","source":"test","data":{}})", {}, 1,
       "unknown event type: no_such_type\n"},
      {"", {}, 2, ""},
      {"{oops", {}, 2, ""},
      {"[1,2]", {}, 2, "payload must be a JSON object\n"},
      {"{oops", {"--expect-type", "agent_spawned"}, 1, "type hint does not match payload type: None\n"},
      {R"({"type":7})", {"--expect-type", "7"}, 1, "type hint does not match payload type: None\n"},
      {ok, {"--expect-type", "y"}, 1, "type hint does not match payload type: x\n"},
      {ok, {"--expect-type", "x"}, 0, ""},
  };
  for (const auto& c : cases) {
    Words w = emit_words(c.text, c.extra);
    w.push_back("--validate-only");
    const Emitted r = emit(w);
    EXPECT_EQ(r.code, c.code) << c.text;
    // Code 2 with no message in the table stands for a JSON syntax error, whose details come from
    // the parser; only the prefix is compared.
    if (c.code == 2 && c.err.empty())
      EXPECT_TRUE(r.err.starts_with("payload is not valid JSON: ")) << r.err;
    else
      EXPECT_EQ(r.err, c.err) << c.text;
    EXPECT_EQ(r.out, "");
  }
  // The words name a journal under this directory, so its absence shows that validating writes
  // nothing there.
  EXPECT_FALSE(fs::exists(tree() / "proj"));
  // An envelope that cannot be read.
  const Emitted missing = emit({"--file", (tree() / "absent").string(), "--validate-only"});
  EXPECT_EQ(missing.code, 2);
  EXPECT_TRUE(missing.err.starts_with("error: could not read the envelope: ")) << missing.err;
}

// One commit, then three failures: 3 for an event the rules refuse, 1 for a multi-line envelope
// and 1 for an unreadable file.
TEST(DoctorEventEmit, EmissionCommitsOrRefuses) {
  EnvScope env(owner());
  const std::string ok = R"({"ts":"2024-01-01T00:00:00Z","type":"x","source":"test","data":{"n":1}})";
  Emitted r = emit(emit_words(ok, {"--id", "ev-1"}));
  EXPECT_EQ(r.code, 0) << r.err;
  // Parsed as ordered_json because the plain type sorts its keys, which would hide the order
  // printed.
  const auto receipt = nlohmann::ordered_json::parse(r.out);
  std::vector<std::string> keys;
  for (const auto& [k, v] : receipt.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"success", "store", "event_id", "seq", "retention_class", "inserted",
                                            "suppressed", "pending_occurrences"}));
  EXPECT_EQ(receipt["event_id"], "ev-1");
  EXPECT_EQ(receipt["inserted"], true);
  EXPECT_EQ(stored_rows(), 1u);
  // The rules' refusal, without its prefix; nothing stored.
  r = emit(emit_words(R"({"ts":"2024-01-01T00:00:00Z","type":"no_such_type","source":"test","data":{}})"));
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.err, "error: unknown event type: no_such_type\n");
  // A pretty-printed envelope passes judging but is no single line.
  r = emit(emit_words("{\n\"ts\":\"2024-01-01T00:00:00Z\",\"type\":\"x\",\"source\":\"test\",\"data\":{}}"));
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("envelope must be a single line"), std::string::npos) << r.err;
  // An unreadable envelope.
  r = emit({"--events", emit_journal().string(), "--file", (tree() / "absent").string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("error: could not read the envelope: ")) << r.err;
  // Still the row of the first emission: none of the three failures stored anything.
  EXPECT_EQ(stored_rows(), 1u);
  // The committed event is no birth, so the owner was not called.
  EXPECT_EQ(owner_calls(), 0u);
}

// Each block replaces the owner's settings for its own scope, while the call log and the journal
// carry over from block to block.
TEST(DoctorEventEmit, ABirthIsHandedOnAfterEveryCommit) {
  {
    // The fake is set to fail here, yet both emissions succeed: a null or absent spawning session
    // means the owner is not called.
    EnvScope env(owner({{"FAKE_CLAIM_BIRTH_EXIT", "1"}}));
    for (const std::string data : {R"({"spawned_by_session":null})", R"({})"}) {
      const Emitted r = emit(emit_words(
          R"({"ts":"2024-01-01T00:00:00Z","type":"agent_spawned","source":"agents","data":)" + data + "}"));
      EXPECT_EQ(r.code, 0) << data << r.err;
    }
    EXPECT_EQ(owner_calls(), 0u);
  }
  {
    EnvScope env(owner());
    Emitted r = emit(emit_words(kSpawn));
    EXPECT_EQ(r.code, 0) << r.err;
    // The same birth again: not inserted, still handed on.
    r = emit(emit_words(kSpawn));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(nlohmann::json::parse(r.out)["inserted"], false);
    // Counts from the start of the test; the first block added no calls, so both come from this
    // one.
    EXPECT_EQ(owner_calls(), 2u);
  }
  {
    EnvScope env(owner({{"FAKE_CLAIM_BIRTH_EXIT", "2"}}));
    const Emitted r = emit(emit_words(kSpawn));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "error: birth committed, but first-check owner refused birth: exit status: 2\n");
    // The receipt is printed only after the handoff, so nothing appears here although the event is
    // stored.
    EXPECT_EQ(r.out, "");
  }
  {
    // The path leads to no file, so the owner cannot be started; that message differs from a
    // refusal by a running owner.
    EnvScope env(owner({{"JIV_AGENTS_BIN", (tree() / "no-owner").string()}}));
    const Emitted r = emit(emit_words(kSpawn));
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.starts_with("error: birth committed, but first-check owner unavailable: ")) << r.err;
  }
  {
    EnvScope env(owner({{"FAKE_CLAIM_BIRTH_HANG", "1"}}));
    // The fake hangs, so the one-second bound ends the wait and appears in the message as "1s".
    const Emitted r = emit(emit_words(kSpawn), std::chrono::milliseconds(1000));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "error: birth committed, but first-check owner timed out after 1s\n");
  }
  // Every emission committed its event; the births are one stored row.
  EXPECT_EQ(stored_rows(), 3u);
}

}  // namespace
}  // namespace jiv::event_cli
