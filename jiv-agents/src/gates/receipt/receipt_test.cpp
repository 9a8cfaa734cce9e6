/*
 * Runs the receipt decision over small journals and pins down its answers, some to the exact JSON
 * text. The cases start from one receipt the gate counts, change a copy and write it to a journal
 * under the test tree, so the change is what moves the result. Rules about pools and mirrors go
 * through receipt_decision, rules about a single line through receipt_decision_all and its
 * malformed count. Eligibility and stamps are tested directly, without a journal.
 */
#include "gates/receipt/receipt.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "journal/event_store/schema.h"

namespace jiv::verification_receipt {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using jiv::testing::tree;
using jiv::testing::write_file;

const std::string kSha = "0123456789abcdef0123456789abcdef01234567";
const std::string kOther = "fedcba9876543210fedcba9876543210fedcba98";

// Seven labels, as many as the step counts receipt() writes. "smoke" has to stay first: the
// eligibility test overwrites element 0 to lose a required step.
Json scope7() {
  return Json::array({"smoke", "fmt:jiv-agents", "fmt:jiv", "test:jiv-agents-unit", "test:jiv-agents-e2e",
                      "test:jiv-unit", "test:jiv-e2e"});
}

// A receipt the gate counts: a full, passed preflight run of the seven required steps.
Json receipt(const std::string& sha = kSha, int generation = 1) {
  // The fields agree with each other, and the tests break these agreements: both step counts equal
  // the number of scope labels, the command path ends in the runner, and the producer id is the
  // host, a colon and a number.
  Json data = Json::object();
  data["candidate_sha"] = sha;
  data["mode"] = "full";
  data["result"] = "passed";
  data["steps_expected"] = 7;
  data["steps_executed"] = 7;
  data["generation"] = generation;
  data["scope"] = scope7();
  data["command"] = Json::array({"/repo/scripts/ci/preflight.sh", "--full"});
  data["environment"] = Json{{"host", "box"}, {"platform", "linux"}, {"runner", "scripts/ci/preflight.sh"}};
  data["producer"] = Json{{"kind", "preflight"}, {"id", "box:1234"}};
  // Start, finish and ts rise: 03:04:05, 03:09:05.123456, 03:09:06. The clock must be past that
  // day when the tests run, since a stamp in the future makes a line malformed.
  data["started_at"] = "2026-01-02T03:04:05Z";
  data["finished_at"] = "2026-01-02T03:09:05.123456Z";
  Json e = Json::object();
  e["type"] = "verification_receipt";
  e["source"] = "target";
  e["ts"] = "2026-01-02T03:09:06Z";
  e["data"] = std::move(data);
  return e;
}

Json with(Json e, const std::function<void(Json&)>& change) {
  change(e);
  return e;
}

// Writes one compact JSON line per event, then `extra` as raw text, which is how blank or broken
// lines get in. Names must differ within a test so that each journal keeps its own file.
fs::path journal(const std::string& name, const std::vector<Json>& events, const std::string& extra = "") {
  fs::path p = tree() / "journals" / name;
  std::string text;
  for (const auto& e : events) text += e.dump() + "\n";
  write_file(p, text + extra);
  return p;
}

TEST(ReceiptDecision, FullPassedPreflightSatisfies) {
  auto canonical = journal("full.jsonl", {receipt()});
  Json d = receipt_decision(kSha, {canonical});
  EXPECT_TRUE(d["satisfied"].get<bool>()) << d.dump();
  EXPECT_EQ(d["mode"], "full");
  EXPECT_EQ(d["result"], "passed");
  EXPECT_EQ(d["receipt"], receipt());
  EXPECT_EQ(d["coverage"].dump(), R"({"complete":true,"malformed_lines":0,"unreadable_paths":0,"deduped_events":1})");
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"satisfied", "mode", "result", "receipt", "coverage"}));
  // The candidate is compared ignoring case.
  std::string upper = kSha;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(receipt_decision(upper, {canonical})["satisfied"].get<bool>());
}

TEST(ReceiptDecision, PoolRules) {
  // Eight steps with "smoke" twice: a valid receipt the gate does not count.
  Json doubled = with(receipt(), [](Json& e) {
    // Both counts rise with the extra label so that counts and scope still agree; the repeated
    // label alone keeps the gate from counting the receipt.
    e["data"]["steps_expected"] = 8;
    e["data"]["steps_executed"] = 8;
    e["data"]["scope"].push_back("smoke");
  });
  Json d = receipt_decision(kSha, {journal("doubled.jsonl", {doubled})});
  EXPECT_FALSE(d["satisfied"].get<bool>());
  EXPECT_EQ(d["result"], "passed");
  EXPECT_TRUE(d["coverage"]["complete"].get<bool>());

  // Two different receipts at one generation conflict; the same line twice is one.
  Json a = with(receipt(kSha, 3), [](Json& e) { e["data"]["command"].push_back("a"); });
  Json b = with(receipt(kSha, 3), [](Json& e) { e["data"]["command"].push_back("b"); });
  // Three lines give two distinct events. Both hold generation 3, so neither is chosen: mode and
  // receipt are null and complete is false.
  d = receipt_decision(kSha, {journal("conflict.jsonl", {a, b, a})});
  EXPECT_EQ(d.dump(), R"({"satisfied":false,"mode":null,"result":"unavailable","receipt":null,)"
                      R"("coverage":{"complete":false,"malformed_lines":0,"unreadable_paths":0,"deduped_events":2,)"
                      R"("conflicting_latest":2}})");

  // A newer generation wins over an older one.
  Json older = with(receipt(kSha, 1), [](Json& e) { e["data"]["result"] = "failed"; });
  // The older, failed receipt is the last line, so a reader that simply took the last line would
  // fail here.
  d = receipt_decision(kSha, {journal("generations.jsonl", {receipt(kSha, 2), older})});
  EXPECT_TRUE(d["satisfied"].get<bool>());

  // Receipts only for another commit: stale, the newest shown.
  Json old_other = with(receipt(kOther), [](Json& e) { e["ts"] = "2026-01-01T00:00:00Z"; });
  // Both receipts are generation 1, so the later ts decides: 2026-01-02 beats 2026-01-01 although
  // it stands on the earlier line.
  Json new_other = with(receipt(kOther), [](Json& e) { e["data"]["mode"] = "subset"; });
  d = receipt_decision(kSha, {journal("stale.jsonl", {new_other, old_other})});
  EXPECT_FALSE(d["satisfied"].get<bool>());
  EXPECT_EQ(d["result"], "stale");
  EXPECT_EQ(d["mode"], "subset");
  EXPECT_EQ(d["receipt"], new_other);
  EXPECT_EQ(d["coverage"]["canonical_required"], true);

  // A canonical journal that does not exist: nothing, and the canonical journal is required.
  d = receipt_decision(kSha, {tree() / "journals" / "none.jsonl"});
  EXPECT_EQ(d.dump(), R"({"satisfied":false,"mode":null,"result":"unavailable","receipt":null,)"
                      R"("coverage":{"complete":true,"malformed_lines":0,"unreadable_paths":0,"deduped_events":0,)"
                      R"("canonical_required":true}})");

  // Lines of other types are neither receipts nor malformed; one malformed line blocks.
  Json other_type = Json{{"type", "child_promise"}, {"data", Json::object()}};
  // The extra text is an empty line and a line of blanks with a carriage return. If either counted
  // as malformed, satisfied would be false.
  d = receipt_decision(kSha, {journal("mixed.jsonl", {other_type, receipt()}, "\n   \r\n")});
  EXPECT_TRUE(d["satisfied"].get<bool>()) << d.dump();
  d = receipt_decision(kSha, {journal("broken.jsonl", {receipt()}, "{not json\n")});
  EXPECT_FALSE(d["satisfied"].get<bool>());
  EXPECT_EQ(d["coverage"]["malformed_lines"], 1);
  EXPECT_EQ(d["coverage"]["complete"], false);
  EXPECT_EQ(d["result"], "passed");
}

TEST(ReceiptDecision, MalformedReceipts) {
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    bool malformed;
  };
  std::string big(65536, 'x');
  // Two rows are valid and mark the edge of a rule: +00:00 is taken like Z, and 4.0 is a whole
  // count while 2.5 is not. Others sit just past a limit: a finish one second before the start, or
  // 9007199254740992, which is 2^53.
  const Case cases[] = {
      {"seven fraction digits", [](Json& e) { e["ts"] = "2026-01-02T03:09:06.1234567Z"; }, true},
      {"sixty seconds", [](Json& e) { e["ts"] = "2026-01-02T03:09:60Z"; }, true},
      {"an hour offset", [](Json& e) { e["ts"] = "2026-01-02T04:09:06+01:00"; }, true},
      {"a zero offset", [](Json& e) { e["ts"] = "2026-01-02T03:09:06+00:00"; }, false},
      {"year 0000", [](Json& e) { e["data"]["started_at"] = "0000-01-02T03:04:05Z"; }, true},
      {"the thirtieth of February", [](Json& e) { e["data"]["started_at"] = "2024-02-30T03:04:05Z"; }, true},
      {"a stamp in the future", [](Json& e) { e["ts"] = "2999-01-01T00:00:00Z"; }, true},
      {"finished before started", [](Json& e) { e["data"]["finished_at"] = "2026-01-02T03:04:04Z"; }, true},
      {"2.5 steps executed", [](Json& e) { e["data"]["steps_executed"] = 2.5; }, true},
      {"4.0 steps over four labels",
       [](Json& e) {
         e["data"]["steps_expected"] = 4.0;
         e["data"]["steps_executed"] = 4.0;
         e["data"]["scope"] = Json::array({"a", "b", "c", "d"});
       },
       false},
      {"more executed than expected", [](Json& e) { e["data"]["steps_executed"] = 8; }, true},
      {"scope shorter than the steps", [](Json& e) { e["data"]["scope"].erase(0); }, true},
      {"generation 0", [](Json& e) { e["data"]["generation"] = 0; }, true},
      {"generation past 2^53-1", [](Json& e) { e["data"]["generation"] = 9007199254740992.0; }, true},
      {"a 39-digit candidate", [](Json& e) { e["data"]["candidate_sha"] = kSha.substr(1); }, true},
      {"an unknown source", [](Json& e) { e["source"] = "agent"; }, true},
      {"a blank host", [](Json& e) { e["data"]["environment"]["host"] = "  "; }, true},
      {"void passed", [](Json& e) { e["data"]["mode"] = "void"; }, true},
      {"full passed with a step short", [](Json& e) { e["data"]["steps_executed"] = 6; }, true},
      {"no data", [](Json& e) { e.erase("data"); }, true},
      {"data over 65536 bytes",
       [&](Json& e) {
         // One piece here and sixteen from the loop make 17 * 4096 = 69632 bytes, past 65536
         // before the other fields are added.
         e["data"]["command"].push_back(big.substr(0, 4096));
         for (int i = 0; i < 16; ++i) e["data"]["command"].push_back(big.substr(0, 4096));
       },
       true},
  };
  for (const auto& c : cases) {
    Json e = with(receipt(), c.change);
    Json d = receipt_decision_all(kSha, {journal(std::string("m-") + c.name + ".jsonl", {e})});
    EXPECT_EQ(d["coverage"]["malformed_lines"].get<int>(), c.malformed ? 1 : 0) << c.name;
  }
}

// The data's size counts U+007F and every other character below U+10000 as
// six bytes, an astral character as twelve.
TEST(ReceiptDecision, DataSizeMeasure) {
  // Builds a receipt whose data measures exactly 65536. `room` is what remains after the other
  // fields and an empty pad, whose key must be counted too; the base is plain ASCII, so its dump
  // length is its measure. Three DELs count 18, so room - 18 x's follow; three astral characters
  // count 36.
  auto fill = [](const std::string& unit, size_t units) {
    return with(receipt(), [&](Json& e) {
      Json base = e["data"];
      base["pad"] = "";
      size_t room = 65536 - base.dump().size();
      std::string pad;
      for (size_t i = 0; i < units; ++i) pad += unit;
      e["data"]["pad"] = pad + std::string(room - units * (unit == "\x7f" || unit == "\xc3\xa9" ? 6 : 12), 'x');
    });
  };
  for (const auto& [unit, name] : {std::pair<std::string, const char*>{"\x7f", "DEL"},
                                   {"\xc3\xa9", "e acute"},
                                   {"\xf0\x9f\x98\x80", "an astral character"}}) {
    Json exact = fill(unit, 3);
    EXPECT_EQ(receipt_decision_all(
                  kSha, {journal(std::string("fit-") + name + ".jsonl", {exact})})["coverage"]["malformed_lines"],
              0)
        << name;
    // One more x makes 65537, the smallest size that is refused.
    Json over = with(exact, [](Json& e) { e["data"]["pad"] = e["data"]["pad"].get<std::string>() + "x"; });
    EXPECT_EQ(receipt_decision_all(
                  kSha, {journal(std::string("over-") + name + ".jsonl", {over})})["coverage"]["malformed_lines"],
              1)
        << name;
  }
}

TEST(ReceiptDecision, Mirrors) {
  auto canonical = journal("canon.jsonl", {receipt(kSha, 2)});
  auto ahead = journal("ahead.jsonl", {receipt(kSha, 3)});
  // The mirror's generation 3 is above the canonical 2, so no receipt is given at all, even though
  // complete stays true.
  Json d = receipt_decision(kSha, {canonical, ahead});
  EXPECT_EQ(d.dump(), R"({"satisfied":false,"mode":null,"result":"unavailable","receipt":null,)"
                      R"("coverage":{"complete":true,"malformed_lines":0,"unreadable_paths":0,"deduped_events":2,)"
                      R"("mirror_ahead":true}})");

  // A mirror never written is skipped; the same receipt in a mirror is one.
  auto same = journal("same.jsonl", {receipt(kSha, 2)});
  d = receipt_decision(kSha, {canonical, tree() / "journals" / "missing.jsonl", same});
  EXPECT_TRUE(d["satisfied"].get<bool>()) << d.dump();
  EXPECT_EQ(d["coverage"]["deduped_events"], 1);

  // A mirror whose store is corrupt is counted and leaves the canonical answer.
  auto corrupt = journal("corrupt.jsonl", {receipt(kSha, 5)});
  auto store = event_store::try_store_path(corrupt);
  ASSERT_TRUE(store);
  write_file(*store, "this is no sqlite store at all, only text that is long enough to be read as a header");
  d = receipt_decision(kSha, {canonical, corrupt});
  EXPECT_TRUE(d["satisfied"].get<bool>()) << d.dump();
  EXPECT_EQ(d["coverage"]["unavailable_mirrors"], 1);
  EXPECT_EQ(d["coverage"]["unreadable_paths"], 0);

  // A malformed line in a mirror takes the satisfaction away.
  auto damaged = journal("damaged.jsonl", {}, "{oops\n");
  d = receipt_decision(kSha, {canonical, damaged});
  EXPECT_FALSE(d["satisfied"].get<bool>());
  EXPECT_EQ(d["result"], "passed");
  EXPECT_EQ(d["coverage"]["malformed_lines"], 1);

  // Conflicting latest receipts across the mirrors are the mirrors ahead.
  auto rival = journal("rival.jsonl", {with(receipt(kSha, 2), [](Json& e) { e["data"]["command"].push_back("x"); })});
  d = receipt_decision(kSha, {canonical, rival});
  EXPECT_EQ(d["coverage"]["mirror_ahead"], true);
  EXPECT_EQ(d["coverage"]["conflicting_latest"], 2);
}

// Calls the rule on events directly, without the checks made on reading a journal. That is why a
// row can add a label and leave the step counts at seven.
TEST(ReceiptDecision, GateEligibility) {
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    bool eligible;
  };
  // The look-alike command contains the script's path with other characters joined to both ends,
  // so a substring search would accept it. Likewise "box1234" starts with the host but lacks the
  // colon.
  const Case cases[] = {
      {"the preflight run", [](Json&) {}, true},
      {"a bare command path", [](Json& e) { e["data"]["command"][0] = "scripts/ci/preflight.sh"; }, true},
      {"allowed extra steps", [](Json& e) { e["data"]["scope"].push_back("lead-arms:jiv"); }, true},
      {"a hook source", [](Json& e) { e["source"] = "hook"; }, false},
      {"another producer kind", [](Json& e) { e["data"]["producer"]["kind"] = "ci"; }, false},
      {"an id of another host", [](Json& e) { e["data"]["producer"]["id"] = "other:1"; }, false},
      {"an id without the colon", [](Json& e) { e["data"]["producer"]["id"] = "box1234"; }, false},
      {"another runner", [](Json& e) { e["data"]["environment"]["runner"] = "make"; }, false},
      {"a look-alike command", [](Json& e) { e["data"]["command"][0] = "/x/notscripts/ci/preflight.sh.bak"; }, false},
      {"a required step missing", [](Json& e) { e["data"]["scope"][0] = "lint"; }, false},
      {"an unknown label", [](Json& e) { e["data"]["scope"].push_back("deploy:jiv"); }, false},
  };
  for (const auto& c : cases) EXPECT_EQ(gate_eligible_receipt(with(receipt(), c.change)), c.eligible) << c.name;
}

TEST(ReceiptDecision, StrictTimestamps) {
  EXPECT_TRUE(receipt_timestamp("2026-02-28T23:59:59.5Z"));
  // One second and one microsecond after the epoch are 1000001 microseconds, so the sixth fraction
  // digit is kept.
  EXPECT_EQ(receipt_timestamp("1970-01-01T00:00:01.000001Z")->time_since_epoch().count(), 1000001);
  for (const char* bad : {"2026-02-28 23:59:59Z", "2026-02-28T23:59:59", "2026-02-28T24:00:00Z", "2026-13-01T00:00:00Z",
                          "2026-02-28T23:59:59.Z", "2026-02-28T23:59:59z"})
    EXPECT_FALSE(receipt_timestamp(bad)) << bad;
  // A JSON value that is not a string gives none instead of throwing.
  EXPECT_FALSE(receipt_timestamp(Json(5)));
}

}  // namespace
}  // namespace jiv::verification_receipt
