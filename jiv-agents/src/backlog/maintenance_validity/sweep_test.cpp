// The sweep: its bounds and selection, the watermarks of earlier ledgers, the
// aggregate budget, the staleness re-check, the deck and ledger it writes, a
// degraded run, and a node edited while the model thinks.
#include "backlog/maintenance_validity/sweep.h"

#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/digest/sha256.h"
#include "base/testkit/test_env.h"
#include "graph/store/testing/graph_test_util.h"

namespace jiv::backlog::validity {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using json_text::Json;

// Tests measure ages back from this instant instead of the wall clock, so an idea made 60 days old
// is exactly 60 days old on every run.
constexpr std::int64_t kSweepNow = 1'767'225'600'000;  // 2026-01-01T00:00:00Z
constexpr std::int64_t kSweepDay = 86'400'000;

// Formats epoch milliseconds as a UTC stamp. The integer division drops the milliseconds, so two
// ages that differ by less than a second can give the same stamp.
std::string iso(std::int64_t ms) {
  const std::time_t s = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::gmtime_r(&s, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Builds an idea row created `age_ms` before kSweepNow. The members of `extra` are written last,
// so they can replace a default as well as add a field.
Json idea(const std::string& id, std::int64_t age_ms, Json extra = Json::object()) {
  Json row{{"id", id}, {"title", "idea " + id}, {"status", "idea"}, {"created_at", iso(kSweepNow - age_ms)}};
  for (auto& [k, v] : extra.items()) row[k] = v;
  return row;
}

// Sources that record the packets the analyzer was handed and answer `verdicts`.
struct Recorder {
  // One entry per analyzer call, holding the node ids in packet order. The entry is pushed before
  // `fail` is looked at, so failed calls are counted too.
  std::vector<std::vector<std::string>> calls;
  // When set, each analysis answers this text as its error instead of the verdicts.
  std::optional<std::string> fail;
  // Handed back keyed by `node_id`. Left empty, the analyzer still succeeds, with a map that holds
  // no verdict.
  std::vector<Json> verdicts;
  // The lambda keeps a pointer to this Recorder, so the Recorder must outlive the Sources. `fail`
  // and `verdicts` are read when the analyzer is called, so a test may still change them after
  // calling this.
  Sources sources() {
    Sources s;
    s.analysis = [this](const std::vector<EvidencePacket>& packets,
                        std::optional<double>) -> Result<VerdictMap, std::string> {
      std::vector<std::string> ids;
      for (const auto& p : packets) ids.push_back(p.node_id);
      calls.push_back(ids);
      if (fail) return tl::unexpected(*fail);
      VerdictMap map;
      for (const auto& v : verdicts) map[v["node_id"].get<std::string>()] = v;
      return map;
    };
    return s;
  }
};

// Sets just the rows, the deck directory and the clock. Bounds, exclusions, recheck and the reread
// hook stay at their defaults until a test sets them.
SweepInputs inputs(std::vector<Json> rows, const fs::path& decks) {
  SweepInputs in;
  in.rows = std::move(rows);
  in.deck_dir = decks;
  in.now_ms = kSweepNow;
  return in;
}

// A valid number passes, a batch above 100 is cut to 100, and anything else falls back to 60 days
// or 25 ideas. Text, zero, negatives, fractions, booleans, arrays and null all count as invalid,
// even the text '30'. Each correction leaves a note that shows the value in Python's spelling
// (None, True, 'x'), the note on days before the one on the batch.
TEST(ValiditySweep, Bounds) {
  struct Case {
    // Held as JSON because the settings may arrive with any type, not just as integers.
    Json days, batch;
    std::int64_t want_days, want_batch;
    std::vector<std::string> notes;
  };
  const std::vector<Case> cases = {
      {60, 25, 60, 25, {}},
      {7, 250, 7, 100, {"validity_batch_size 250 clamped to 100"}},
      {"30", 100, 60, 100, {"validity_days '30' invalid; using 60"}},
      {0, 1, 60, 1, {"validity_days 0 invalid; using 60"}},
      {2.5, Json(), 60, 25, {"validity_days 2.5 invalid; using 60", "validity_batch_size None invalid; using 25"}},
      {true, -4, 60, 25, {"validity_days True invalid; using 60", "validity_batch_size -4 invalid; using 25"}},
      {Json::array({1}), "x", 60, 25, {"validity_days [1] invalid; using 60", "validity_batch_size 'x' invalid; using 25"}},
  };
  for (const auto& c : cases) {
    const Bounds b = clamp_validity_bounds(c.days, c.batch);
    EXPECT_EQ(b.days, c.want_days) << c.days.dump();
    EXPECT_EQ(b.batch, c.want_batch) << c.batch.dump();
    EXPECT_EQ(b.notes, c.notes) << c.days.dump() << " " << c.batch.dump();
  }
}

TEST(ValiditySweep, SelectionAndOrder) {
  const fs::path decks = t::tree() / "decks";
  // idea() always writes a stamp, so a row without one is made by erasing it afterwards.
  Json no_stamp = idea("none", 0);
  no_stamp.erase("created_at");
  Json bad_stamp = idea("bad", 0);
  bad_stamp["created_at"] = "last spring";
  Json ready = idea("ready", 90 * kSweepDay);
  ready["status"] = "ready";
  // The retro-triage marker in `details` lets an idea in whatever its age, but a readable stamp is
  // still needed: the copy that loses its stamp below is not selected.
  const Json retro_no_stamp = idea("retro-x", 0, {{"details", "<!-- retro-triage source_pr=1 finding_hash=ab -->"}});
  Json retro_unstamped = retro_no_stamp;
  retro_unstamped.erase("created_at");
  // Four rows are eligible: older-b, older-a, oldest and retro-new. The idea aged exactly 60 days
  // is not, since the age must exceed the limit. The others fall out for an excluded id, a missing
  // or unreadable stamp, a status other than idea, or an id that is a number.
  const std::vector<Json> rows = {
      idea("exact", 60 * kSweepDay),
      idea("older-b", 61 * kSweepDay),
      idea("older-a", 61 * kSweepDay),
      idea("oldest", 400 * kSweepDay),
      idea("retro-new", 3600 * 1000, {{"details", "<!-- retro-triage source_pr=None finding_hash=ab -->"}}),
      idea("claimed", 300 * kSweepDay),
      no_stamp,
      bad_stamp,
      ready,
      retro_unstamped,
      Json{{"id", 5}, {"status", "idea"}, {"created_at", iso(kSweepNow - 90 * kSweepDay)}},
  };
  Recorder rec;
  SweepInputs in = inputs(rows, decks);
  in.excluded_ids = {"claimed"};
  // Three places for four eligible ideas shows that the cut comes after the ordering. The retro
  // idea leads although it is one hour old, then the 400-day idea, and the tie at 61 days goes to
  // older-a by id, which leaves older-b out.
  in.validity_batch_size = 3;
  const SweepResult r = run_validity_sweep(in, rec.sources());
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(rec.calls[0], (std::vector<std::string>{"retro-new", "oldest", "older-a"}));
  EXPECT_EQ(r.selected, 3u);

  in.validity_batch_size = 25;
  // A fresh directory is needed here: the first sweep's ledger in `decks` would mark its three
  // ideas as reviewed and hide them from this run.
  in.deck_dir = t::tree() / "decks2";
  run_validity_sweep(in, rec.sources());
  EXPECT_EQ(rec.calls[1], (std::vector<std::string>{"retro-new", "oldest", "older-a", "older-b"}));
}

// The order is flagged candidates first, then the smaller second field, then the id. So (true, 9)
// comes before (false, 1), and the two entries at 5 are settled as a before b.
TEST(ValiditySweep, CandidateOrderIsStable) {
  std::vector<Candidate> c = {{false, 5, "b", Json()}, {false, 5, "a", Json()}, {true, 9, "z", Json()},
                              {false, 1, "y", Json()}, {true, 9, "c", Json()}};
  order_candidates(c);
  std::vector<std::string> ids;
  // Element 2 of the candidate tuple is the id.
  for (const auto& x : c) ids.push_back(std::get<2>(x));
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "z", "y", "a", "b"}));
}

TEST(ValiditySweep, WatermarksFromEarlierLedgers) {
  const fs::path decks = t::tree() / "decks";
  const Json a = idea("a", 90 * kSweepDay), b = idea("b", 91 * kSweepDay), c = idea("c", 92 * kSweepDay), d = idea("d", 93 * kSweepDay);
  // Builds a ledger with just the two row fields that matter to the reader, the fingerprint and
  // the watermark.
  auto ledger = [](std::vector<std::pair<Json, Json>> marks) {
    Json rows = Json::array();
    for (auto& [node, mark] : marks) rows.push_back({{"fingerprint", node_fingerprint(node)}, {"watermark", mark}});
    return Json{{"rows", rows}}.dump();
  };
  // A mark counts when it is the boolean true in a file whose name ends in lower-case .json. So b
  // (false) and d (the number 1) stay unmarked, and so does c, whose marks sit in files named
  // .JSON, .md and .tmp. The unparsable file is passed over without spoiling the others, which
  // leaves a alone in the set.
  t::write_file(decks / "one.json", ledger({{a, true}, {b, false}}));
  t::write_file(decks / "two.json", ledger({{b, false}, {d, 1}}));
  t::write_file(decks / "three.JSON", ledger({{c, true}}));
  t::write_file(decks / "four.md", ledger({{c, true}}));
  t::write_file(decks / ".five.json.tmp", ledger({{c, true}}));
  t::write_file(decks / "broken.json", "{");
  EXPECT_EQ(read_watermarked_fingerprints(decks), std::set<std::string>{node_fingerprint(a)});
  // A directory that does not exist yet reads as no marks, so a first sweep needs no setup.
  EXPECT_TRUE(read_watermarked_fingerprints(t::tree() / "nowhere").empty());

  Recorder rec;
  SweepInputs in = inputs({a, b, c, d}, decks);
  run_validity_sweep(in, rec.sources());
  // a is held back by its mark in one.json; the rest come oldest first, at 93, 92 and 91 days.
  EXPECT_EQ(rec.calls.back(), (std::vector<std::string>{"d", "c", "b"}));
  // With recheck on, marks are ignored. That brings back a, and also b, c and d, which the sweep
  // just above has marked in its own ledger.
  in.recheck = true;
  run_validity_sweep(in, rec.sources());
  EXPECT_EQ(rec.calls.back(), (std::vector<std::string>{"d", "c", "b", "a"}));
  // The sweeps' own ledgers now mark every one of them reviewed.
  in.recheck = false;
  const SweepResult none = run_validity_sweep(in, rec.sources());
  EXPECT_EQ(none.selected, 0u);
  // The count stays at two because a sweep that selects nothing does not call the analyzer.
  EXPECT_EQ(rec.calls.size(), 2u);
}

TEST(ValiditySweep, CountsAndLedgerRows) {
  // The four known classes are present in a fixed order even at zero, so a deck can print each
  // section. A class outside the four gets its own key after them, as `odd` does below.
  EXPECT_EQ(category_counts({}).dump(), R"({"promote":0,"keep":0,"supersede":0,"needs-human":0})");
  EvidencePacket p;
  p.node_id = "n";
  std::vector<ValidityRow> rows = {ValidityRow::make(p, "keep", "", 0), ValidityRow::make(p, "odd", "", 0),
                                   ValidityRow::make(p, "keep", "", 0)};
  EXPECT_EQ(category_counts(rows).dump(), R"({"promote":0,"keep":2,"supersede":0,"needs-human":0,"odd":1})");

  // JSON has no way to write NaN or infinity, so both must reach the ledger as null for the file
  // to stay parsable. An ordinary 0.0 remains a number.
  rows[0].confidence = std::nan("");
  rows[1].confidence = INFINITY;
  const fs::path decks = t::tree() / "d";
  auto path = write_validity_deck(decks, "x", "c", "md\n", rows, false);
  ASSERT_TRUE(path) << path.error();
  const Json ledger = Json::parse(t::read_file(decks / "x.json"));
  EXPECT_TRUE(ledger["rows"][0]["confidence"].is_null());
  EXPECT_TRUE(ledger["rows"][1]["confidence"].is_null());
  EXPECT_EQ(ledger["rows"][2]["confidence"], 0.0);
}

TEST(ValiditySweep, StampsAndDeckId) {
  // A fraction is printed as six digits of microseconds and left out when it is zero. 7 ms becomes
  // .007000, so the leading zeros have to be kept.
  EXPECT_EQ(created_stamp(1'767'323'045'250), "2026-01-02T03:04:05.250000+00:00");
  EXPECT_EQ(created_stamp(1'767'323'045'000), "2026-01-02T03:04:05+00:00");
  EXPECT_EQ(created_stamp(1'767'323'045'007), "2026-01-02T03:04:05.007000+00:00");
  EvidencePacket a, b;
  a.node_id = "ab-2";
  b.node_id = "ab-1";
  // SHA-256 of "ab-1|ab-2": the ids sorted whatever the packet order.
  EXPECT_EQ(deck_id(1'767'323'045'250, {a, b}), "validity-20260102T030405Z-47414986");
}

// The budget is 512 KiB, or 524,288 bytes. Counting the details alone, 17 ideas take 17 * 29,700 =
// 504,900 bytes and an 18th would make 534,600, so three of the twenty are dropped.
TEST(ValiditySweep, TheAggregateBudgetDropsTheTail) {
  std::vector<Json> rows;
  for (int i = 0; i < 20; ++i) {
    // Ids and ages rise together, so n19 at 119 days is the oldest and goes first, and the dropped
    // tail is the youngest ideas.
    Json r = idea(fmt::format("n{:02}", i), (100 + i) * kSweepDay);
    r["details"] = std::string(29'700, 'x');
    rows.push_back(r);
  }
  Recorder rec;
  const SweepResult r = run_validity_sweep(inputs(rows, t::tree() / "decks"), rec.sources());
  ASSERT_EQ(rec.calls.size(), 1u);
  ASSERT_EQ(rec.calls[0].size(), 17u);
  EXPECT_EQ(rec.calls[0][0], "n19");
  // `selected` counts the ideas before the budget is applied, while the deck below reports the 17
  // that were really reviewed.
  EXPECT_EQ(r.selected, 20u);
  EXPECT_EQ(r.notes,
            std::vector<std::string>{"3 packet(s) dropped to fit the 512 KiB aggregate budget; they re-enter the next sweep"});
  ASSERT_TRUE(r.deck_path);
  EXPECT_NE(t::read_file(*r.deck_path).find("- ideas reviewed: 17\n"), std::string::npos);

  // One oversized packet still goes alone.
  Json huge = idea("huge", 100 * kSweepDay);
  // The title alone is larger than the whole budget. Both ideas are 100 days old, so the id
  // decides the order: huge sorts before n00, takes the first place, and n00 is dropped.
  huge["title"] = std::string(600'000, 't');
  Recorder alone;
  run_validity_sweep(inputs({huge, rows[0]}, t::tree() / "decks2"), alone.sources());
  EXPECT_EQ(alone.calls[0], std::vector<std::string>{"huge"});
}

TEST(ValiditySweep, DeckAndLedgerOfAFixedClock) {
  const fs::path decks = t::tree() / "state" / "validity-decks";
  const std::vector<Json> rows = {
      Json{{"id", "ab-1"}, {"title", "Promote me"}, {"status", "idea"}, {"created_at", "2025-01-01T00:00:00Z"},
           {"plan_path", "plans/a.md"}},
      Json{{"id", "ab-2"}, {"title", "Edited meanwhile"}, {"status", "idea"}, {"created_at", "2025-01-02T00:00:00Z"},
           {"plan_path", "plans/b.md"}},
  };
  Recorder rec;
  // Both verdicts are the same class and cite evidence each row has through its `plan_path`, so
  // the only cause for a different outcome is the reread.
  rec.verdicts = {
      {{"node_id", "ab-1"}, {"classification", "promote"}, {"confidence", 0.75}, {"rationale", "worth it"},
       {"evidence_ids", {"pr:plan"}}},
      {{"node_id", "ab-2"}, {"classification", "promote"}, {"confidence", 0.9}, {"rationale", "also"},
       {"evidence_ids", {"pr:plan"}}},
  };
  SweepInputs in = inputs(rows, decks);
  // Replaces the shared clock with one that has a fraction of a second, to show it kept in the
  // created stamp and dropped from the deck id.
  in.now_ms = 1'767'323'045'250;
  in.reread_rows = [&]() -> Result<std::vector<Json>, std::string> {
    // Each id twice: the later copy decides (ab-1 fresh after an edited copy, ab-2 edited after a fresh one).
    std::vector<Json> fresh = {rows[0], rows[1], rows[0], rows[1]};
    // Index 0 is the earlier copy of ab-1 and index 3 the later copy of ab-2, so only the second
    // edit may count.
    fresh[0]["details"] = "changed";
    fresh[3]["details"] = "changed";
    return fresh;
  };
  const SweepResult r = run_validity_sweep(in, rec.sources());
  ASSERT_TRUE(r.deck_path);
  EXPECT_FALSE(r.error || r.degraded);
  EXPECT_EQ(r.stale, 1u);
  EXPECT_EQ(*r.deck_path, (decks / "validity-20260102T030405Z-47414986.md").string());
  // A stale row keeps its classification, so it is still counted under promote.
  EXPECT_EQ(r.counts.dump(), R"({"promote":2,"keep":0,"supersede":0,"needs-human":0})");
  const std::string md = t::read_file(*r.deck_path);
  // Compared as a whole, so a change in wording, order or blank lines shows up here. The stale
  // entry has a warning in place of its suggested command, and empty sections are still printed,
  // with _none_.
  EXPECT_EQ(md,
            "# Validity sweep deck `validity-20260102T030405Z-47414986`\n"
            "\n"
            "- created: 2026-01-02T03:04:05.250000+00:00\n"
            "- ideas reviewed: 2\n"
            "- analysis: ok\n"
            "\n"
            "Proposal-only. Nothing here mutated graph state; apply a command below by hand.\n"
            "\n"
            "## Promote (2)\n"
            "\n"
            "### ab-1 - Promote me\n"
            "- confidence: 0.75\n"
            "- rationale: worth it\n"
            "- evidence: pr:plan\n"
            "- suggested: `jiv backlog update ab-1 --priority p3`\n"
            "\n"
            "### ab-2 - Edited meanwhile\n"
            "- confidence: 0.90\n"
            "- **STALE: node state changed during analysis - no command emitted**\n"
            "- rationale: also\n"
            "- evidence: pr:plan\n"
            "\n"
            "## Keep / Cool-Later (0)\n"
            "\n"
            "_none_\n"
            "\n"
            "## Supersede (0)\n"
            "\n"
            "_none_\n"
            "\n"
            "## Needs Human (0)\n"
            "\n"
            "_none_\n");
  const std::string text = t::read_file(decks / "validity-20260102T030405Z-47414986.json");
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  const Json ledger = Json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : ledger.items()) keys.push_back(k);
  // The Json type keeps members in the order they were written, so this checks the order in the
  // file and not just which keys exist.
  EXPECT_EQ(keys, (std::vector<std::string>{"deck_id", "created", "degraded", "md_hash", "counts", "rows"}));
  // The hash covers the exact bytes of the deck file, so a later edit of the Markdown can be told
  // from the ledger.
  EXPECT_EQ(ledger["md_hash"], digest::hex(digest::sha256(md)));
  EXPECT_EQ(ledger["created"], "2026-01-02T03:04:05.250000+00:00");
  // Comparing dumps checks the order of the row's keys too. The fingerprint is that of the row the
  // sweep was given.
  EXPECT_EQ(ledger["rows"][0].dump(),
            Json({{"node_id", "ab-1"}, {"fingerprint", node_fingerprint(rows[0])}, {"classification", "promote"},
                  {"confidence", 0.75}, {"target", nullptr}, {"command", "jiv backlog update ab-1 --priority p3"},
                  {"watermark", true}, {"stale", false}, {"note", nullptr}})
                .dump());
  EXPECT_EQ(ledger["rows"][1]["stale"], true);
  EXPECT_TRUE(ledger["rows"][1]["command"].is_null());
  // The indented layout, two spaces a level.
  EXPECT_EQ(text.rfind("{\n  \"deck_id\": \"validity-20260102T030405Z-47414986\",\n  \"created\"", 0), 0u);
  // Owner-only: the directory and both files.
  EXPECT_EQ(t::mode_of(decks), 0700u);
  // The mask 077 picks out the group and other bits; the owner's bits are left unchecked.
  EXPECT_EQ(t::mode_of(*r.deck_path) & 077u, 0u);
  EXPECT_EQ(t::mode_of(decks / "validity-20260102T030405Z-47414986.json") & 077u, 0u);
  // No temporary file may be left beside the finished deck.
  EXPECT_FALSE(fs::exists(decks / ".validity-20260102T030405Z-47414986.md.tmp"));
}

// A failed analyzer does not fail the sweep: a deck is still written, each idea is filed under
// needs-human, and the error reread marks nothing stale.
TEST(ValiditySweep, DegradedRunAndUnreadableReread) {
  Recorder rec;
  rec.fail = "claude -p exited 1: down";
  // Only a second old, so it is eligible through its marker alone. It also brings out the extra
  // enrichment line that the deck prints for retro ideas.
  const Json retro = idea("r", 1000, {{"details", "<!-- retro-triage source_pr=None finding_hash=ab -->"}});
  SweepInputs in = inputs({idea("a", 90 * kSweepDay), retro}, t::tree() / "decks");
  in.reread_rows = []() -> Result<std::vector<Json>, std::string> { return tl::unexpected(std::string("gone")); };
  const SweepResult r = run_validity_sweep(in, rec.sources());
  EXPECT_TRUE(r.degraded);
  EXPECT_EQ(r.stale, 0u);
  EXPECT_EQ(r.counts["needs-human"], 2);
  ASSERT_TRUE(r.deck_path);
  const std::string md = t::read_file(*r.deck_path);
  EXPECT_NE(md.find("- analysis: DEGRADED (evidence-only, analyzer unavailable)\n"), std::string::npos);
  EXPECT_NE(md.find("### r - idea r\n- confidence: 0.00\n- rationale: analyzer unavailable; evidence-only\n"
                    "- **enrichment unavailable (retro): kept on base evidence only**\n- note: degraded: analyzer failed\n"),
            std::string::npos);
  // The analyzer's own error text must not leak into the deck, which carries a fixed phrase
  // instead.
  EXPECT_EQ(md.find("down"), std::string::npos);
  // Not reviewed: the next sweep offers both again.
  EXPECT_EQ(run_validity_sweep(in, rec.sources()).selected, 2u);
}

TEST(ValiditySweep, NothingEligibleWritesNothingAndAFailedWriteSaysWhy) {
  Recorder rec;
  SweepInputs in = inputs({idea("young", kSweepDay)}, t::tree() / "decks");
  // A bad setting is reported even when no idea is selected, so its note must come through without
  // a deck.
  in.validity_days = "x";
  const SweepResult none = run_validity_sweep(in, rec.sources());
  EXPECT_EQ(none.selected, 0u);
  EXPECT_TRUE(none.counts.empty());
  EXPECT_EQ(none.notes, std::vector<std::string>{"validity_days 'x' invalid; using 60"});
  EXPECT_FALSE(none.deck_path || none.error);
  EXPECT_TRUE(rec.calls.empty());
  // The deck directory is created only when there is a deck to write.
  EXPECT_FALSE(fs::exists(t::tree() / "decks"));

  // A regular file in the parent's place makes creating the directory fail whatever rights the
  // test runs with, which removing permissions would not do for root.
  t::write_file(t::tree() / "blocked", "a file where the decks directory goes");
  in = inputs({idea("old", 90 * kSweepDay)}, t::tree() / "blocked" / "decks");
  const SweepResult failed = run_validity_sweep(in, rec.sources());
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->rfind("deck write failed: ", 0), 0u) << *failed.error;
  // The selection had already happened when the write failed, so `selected` keeps its value while
  // the counts and the deck path stay empty.
  EXPECT_EQ(failed.selected, 1u);
  EXPECT_TRUE(failed.counts.empty());
  EXPECT_FALSE(failed.deck_path || failed.degraded);
}

// A writer edits one idea's details while the model holds its answer: that row
// is stale and has no command, the others keep theirs.
TEST(ValiditySweep, AnIdeaEditedWhileTheModelThinks) {
  const fs::path graph = graph_test::graph();
  std::vector<Json> rows;
  for (const char* id : {"ab-000001", "ab-000002", "ab-000003"}) {
    // The plan path gives each row the `pr:plan` evidence that the prepared verdicts cite.
    Json r = idea(id, 120 * kSweepDay, {{"plan_path", std::string("plans/") + id + ".md"}});
    r["type"] = "task";
    rows.push_back(r);
  }
  graph_test::seed(rows);
  const fs::path fake = t::tree() / "fake";
  Json verdicts = Json::array();
  for (const auto& r : rows)
    verdicts.push_back({{"node_id", r["id"]}, {"classification", "promote"}, {"confidence", 0.9},
                        {"rationale", "r"}, {"evidence_ids", {"pr:plan"}}});
  t::write_file(fake / "validity-model" / "results.json", verdicts.dump());
  // Points the analysis at the fake model and its prepared answer, and has it hold that answer.
  // The scope is opened before the writer thread starts and lasts until the test ends.
  t::EnvScope env{{{"JIV_LLM_STUB", t::fake_bin("validity-model").string()},
                   {"JIV_FAKE_DIR", fake.string()},
                   {"FAKE_LLM_HOLD", "1"}}};

  // Two files order the threads: the writer waits for `started`, edits the graph, and creates
  // `release` only afterwards. The edit therefore lands after the sweep has taken its rows and
  // before the model answers.
  std::thread writer([&] {
    ASSERT_TRUE(t::eventually([&] { return fs::exists(fake / "validity-model" / "started"); }));
    graph_store::MutationStep step = [](graph_store::Rows& all) -> Result<graph_store::StepAnswer, graph_store::StoreError> {
      for (auto& r : all)
        if (r["id"] == "ab-000002") r["details"] = "rewritten while the model thought";
      return graph_store::StepAnswer::write;
    };
    auto out = graph_store::mutate_rows(graph, std::chrono::seconds(10), std::nullopt, nullptr, step);
    EXPECT_TRUE(out) << out.error().message();
    t::write_file(fake / "validity-model" / "release", "");
  });
  // Read before the sweep starts the model, and so before the writer may edit: these rows hold the
  // old details of ab-000002.
  auto read = graph_store::read_rows_strict(graph);
  ASSERT_TRUE(read) << read.error().message();
  SweepInputs in = inputs(*read, t::tree() / "decks");
  // Goes back to the graph on each call instead of reusing the first read; otherwise the edit
  // would never be seen.
  in.reread_rows = [&]() -> Result<std::vector<Json>, std::string> {
    auto again = graph_store::read_rows_strict(graph);
    if (!again) return tl::unexpected(again.error().message());
    return std::move(*again);
  };
  Sources sources = default_sources();
  // The default analysis is kept, since that is what reaches the fake model; these two lookups are
  // turned off.
  sources.exists_for = nullptr;
  sources.search = nullptr;
  const SweepResult r = run_validity_sweep(in, sources);
  // Joined before the assertions below, because an ASSERT leaves the test at once and destroying a
  // thread that is still joinable ends the process.
  writer.join();
  ASSERT_TRUE(r.deck_path) << (r.error ? *r.error : "");
  EXPECT_FALSE(r.degraded);
  EXPECT_EQ(r.stale, 1u);
  // The ledger has the deck's name with another extension.
  const Json ledger = Json::parse(t::read_file(fs::path(*r.deck_path).replace_extension(".json")));
  ASSERT_EQ(ledger["rows"].size(), 3u);
  for (const auto& row : ledger["rows"]) {
    const bool edited = row["node_id"] == "ab-000002";
    EXPECT_EQ(row["stale"], edited) << row.dump();
    EXPECT_EQ(row["command"].is_null(), edited) << row.dump();
    EXPECT_EQ(row["classification"], "promote");
  }
}

}  // namespace
}  // namespace jiv::backlog::validity
