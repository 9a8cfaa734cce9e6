/*
 * Tests the session cost from transcript lines on disk to the JSON members that are served. Each
 * case builds a state directory with a small catalog, appends lines to a transcript, measures and
 * then reads the result through the serving functions or straight from the shared map. That map
 * lives as long as the process, so tests use session ids of their own. Times are passed in as
 * text, which makes stamps and pruning independent of the clock.
 */
#include "session/model_price/session_cost.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/testkit/test_env.h"

namespace jiv::model_price {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

// The pruning cases are placed around this time minus one day.
constexpr const char* kNow = "2025-03-02T12:00:00Z";

// A state directory whose catalog prices `m3` (input 3, output 15), `m-no-out`
// (input only) and the Codex model `gpt-x` (input 1, output 10, cache read 0.5).
fs::path priced_state(const std::string& name) {
  auto dir = t::tree() / "cost" / name;
  fs::remove_all(dir);
  t::write_file(dir / "cache" / "models-dev.json", R"({"anthropic": {"models": {
      "m3": {"cost": {"input": 3, "output": 15, "cache_read": 0.3, "cache_write": 3.75}},
      "m-no-out": {"cost": {"input": 1}}}},
    "openai": {"models": {"gpt-x": {"cost": {"input": 1, "output": 10, "cache_read": 0.5}}}}})");
  return dir;
}

// Opens in append mode, so a transcript grows between passes while the bytes already consumed stay
// in place.
void append(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::app | std::ios::binary) << text;
}

// An empty `id` leaves the member out, which exempts the line from the once-per-id rule. The
// newline at the end makes it a whole line; without it the line would not be folded.
std::string assistant(const std::string& id, const std::string& model, const std::string& usage) {
  std::string idpart = id.empty() ? "" : R"("id":")" + id + R"(",)";
  return R"({"type":"assistant","message":{)" + idpart + R"("model":")" + model + R"(","usage":)" + usage + "}}\n";
}

// A session id of its own per test, so folds of other tests never meet it.
std::string session_for(const char* name) { return std::string("cost-test-") + name; }

// The pointer leads into the map after the lock is released. Use it before the next measurement of
// the session, which moves the entry out, and before a prune that may erase it.
const RunningCost* fold_of(const std::string& session) {
  auto& f = FOLDS();
  std::lock_guard lock(f.mutex);
  auto it = f.by_session.find(session);
  return it == f.by_session.end() ? nullptr : &it->second.first;
}

state::RegistryEntry row_for(const std::string& session) {
  state::RegistryEntry r;
  r.name = "w";
  r.cwd = "/";
  r.session_id = session;
  return r;
}

TEST(SessionCost, OneMessageIdIsCountedOnceAndPricedInCents) {
  auto state = priced_state("once");
  auto tr = t::tree() / "cost" / "once.jsonl";
  fs::remove(tr);
  append(tr, assistant("msg1", "m3", R"({"input_tokens":500000})"));
  append(tr, assistant("msg1", "m3", R"({"input_tokens":500000})"));
  // The negative output and the fractional cache read count as 0, so this message adds 500,000
  // tokens and no more.
  append(tr, assistant("msg2", "m3", R"({"input_tokens":500000,"output_tokens":-4,"cache_read_input_tokens":1.5})"));
  auto s = session_for("once");
  measure_session_cost(state, s, tr, std::nullopt, std::nullopt, kNow);
  auto cost = served_session_cost(s);
  ASSERT_TRUE(cost);
  EXPECT_EQ(cost->tokens, 1'000'000u);
  // The second "msg1" is ignored, which leaves 500,000 + 500,000 input tokens at 3 per million: 3
  // dollars, or 300 cents.
  EXPECT_EQ(cost->cost_cents, 300u);
  EXPECT_EQ(cost->measured_at, kNow);
  EXPECT_EQ(fold_of(s)->by_model.at("m3").input, 1'000'000u);
}

TEST(SessionCost, AnUnfinishedLastLineWaitsForItsEnd) {
  auto state = priced_state("partial");
  auto tr = t::tree() / "cost" / "partial.jsonl";
  fs::remove(tr);
  std::string first = assistant("a", "m3", R"({"input_tokens":10})");
  std::string second = assistant("b", "m3", R"({"input_tokens":20})");
  // The second message stops after 12 bytes with no newline, so the offset must end right behind
  // the first line.
  append(tr, first + second.substr(0, 12));
  auto s = session_for("partial");
  measure_session_cost(state, s, tr, std::nullopt, std::nullopt, kNow);
  EXPECT_EQ(fold_of(s)->offset, first.size());
  EXPECT_EQ(served_session_cost(s)->tokens, 10u);
  append(tr, second.substr(12));
  measure_session_cost(state, s, tr, std::nullopt, std::nullopt, kNow);
  // A further pass with nothing appended must add nothing: the total stays at 10 + 20.
  measure_session_cost(state, s, tr, std::nullopt, std::nullopt, kNow);
  EXPECT_EQ(fold_of(s)->offset, first.size() + second.size());
  EXPECT_EQ(served_session_cost(s)->tokens, 30u);
}

// Tokens are reported in all four cases, but cents only where each counter above 0 has a rate. The
// second case has 2,000,000 input tokens at 1, so 200 cents, and its zero output needs no rate.
TEST(SessionCost, UnpricedUsage) {
  struct Case {
    const char* what;
    std::string line;
    std::optional<std::uint64_t> cents;
    std::uint64_t tokens;
  } cases[] = {
      {"output without an output rate", assistant("", "m-no-out", R"({"output_tokens":10})"), std::nullopt, 10},
      {"no output, missing output rate", assistant("", "m-no-out", R"({"input_tokens":2000000,"output_tokens":0})"), 200,
       2'000'000},
      {"a model the catalog lacks", assistant("", "unknown-model", R"({"input_tokens":5})"), std::nullopt, 5},
      {"no model at all", R"({"message":{"role":"assistant","usage":{"input_tokens":7}}})" "\n", std::nullopt, 7},
  };
  auto state = priced_state("unpriced");
  int i = 0;
  for (const auto& c : cases) {
    auto tr = t::tree() / "cost" / ("unpriced" + std::to_string(i) + ".jsonl");
    fs::remove(tr);
    append(tr, c.line);
    // The index gives each case a fresh fold; with a shared session the counts and the offset
    // would carry over.
    auto s = session_for("unpriced") + std::to_string(i++);
    measure_session_cost(state, s, tr, std::nullopt, std::nullopt, kNow);
    auto cost = served_session_cost(s);
    ASSERT_TRUE(cost) << c.what;
    EXPECT_EQ(cost->cost_cents, c.cents) << c.what;
    EXPECT_EQ(cost->tokens, c.tokens) << c.what;
    auto keys = served_session_metrics_keys(row_for(s));
    EXPECT_EQ(keys["session_tokens"], c.tokens) << c.what;
    EXPECT_EQ(keys["session_cost_cents"].is_null(), !c.cents) << c.what;
  }
}

TEST(SessionCost, CodexTotalsPriceTheUncachedInputOnly) {
  auto state = priced_state("codex");
  auto tr = t::tree() / "cost" / "codex.jsonl";
  fs::remove(tr);
  auto total = [](int in, int cached, int out) {
    return R"({"type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":)" +
           std::to_string(in) + R"(,"cached_input_tokens":)" + std::to_string(cached) + R"(,"output_tokens":)" +
           std::to_string(out) + "}}}}\n";
  };
  // Two events in one pass, of which the later one stands. Its cached count exceeds its input on
  // purpose, so the uncached input must come out as 0 and not wrap.
  append(tr, total(10, 0, 1) + total(1000, 1200, 50));
  auto s = session_for("codex");
  measure_session_cost(state, s, tr, std::nullopt, std::string("openai"), kNow);
  EXPECT_EQ(served_session_cost(s)->cost_cents, std::nullopt) << "no model for the session";
  // Nothing was appended, yet the result changes: the stored totals are priced again, now with a
  // model name.
  measure_session_cost(state, s, tr, std::string("gpt-x"), std::string("openai"), kNow);
  auto cost = served_session_cost(s);
  ASSERT_TRUE(cost);
  // 1000 input, 1200 cached and 50 output add up to 2250; the reported input is not reduced here
  // as it is for the price.
  EXPECT_EQ(cost->tokens, 2250u) << "the last totals, replacing the earlier ones";
  // 0 uncached input, 50 output at 10, 1200 cached at 0.5: 0.0011 dollars.
  EXPECT_EQ(cost->cost_cents, 0u);
  append(tr, total(0, 0, 1'000'000));
  measure_session_cost(state, s, tr, std::string("gpt-x"), std::string("openai"), kNow);
  // The new totals hold only 1,000,000 output tokens, which at 10 per million make 10 dollars.
  EXPECT_EQ(served_session_cost(s)->cost_cents, 1000u);
}

TEST(SessionCost, BadLinesShorterFilesAndTheUnavailableMark) {
  auto state = priced_state("lines");
  auto tr = t::tree() / "cost" / "lines.jsonl";
  fs::remove(tr);
  std::string boundary = R"({"type":"system","subtype":"compact_boundary","timestamp":"2025-03-02T11:00:00Z"})" "\n";
  // Two boundary lines without a message, then one priced message: the compaction count is 2 and
  // the cost 300 cents.
  append(tr, boundary + boundary + assistant("x", "m3", R"({"input_tokens":1000000})"));
  auto s = session_for("lines");
  auto row = row_for(s);
  measure_session_cost(state, s, tr, std::nullopt, std::nullopt, kNow);
  EXPECT_EQ(served_session_metrics_keys(row)["compaction_count"], 2);

  // The mark hides the compaction count and leaves the last cost served.
  mark_session_transcript_unavailable(s, kNow);
  auto marked = served_session_metrics_keys(row);
  EXPECT_TRUE(marked["compaction_count"].is_null());
  EXPECT_EQ(marked["session_cost_cents"], 300);
  measure_session_cost(state, s, tr, std::nullopt, std::nullopt, kNow);
  EXPECT_EQ(served_session_metrics_keys(row)["compaction_count"], 2) << "a clean pass serves it again";

  // One line is valid UTF-8 but no JSON, the other is not UTF-8; both spoil the fold without
  // stopping the pass.
  append(tr, "not json\n" + std::string("\xff\xfe\n"));
  measure_session_cost(state, s, tr, std::nullopt, std::nullopt, kNow);
  auto after_bad = served_session_metrics_keys(row);
  EXPECT_TRUE(after_bad["compaction_count"].is_null());
  EXPECT_EQ(after_bad["session_cost_cents"], 300);
  EXPECT_EQ(fold_of(s)->offset, fs::file_size(tr)) << "bad lines are consumed";
  // A good line read afterwards does not bring the count back, because the bad line mark stays
  // with the fold.
  append(tr, boundary);
  measure_session_cost(state, s, tr, std::nullopt, std::nullopt, kNow);
  EXPECT_TRUE(served_session_metrics_keys(row)["compaction_count"].is_null()) << "for the rest of the fold";

  fs::remove(tr);
  // The new file is shorter than the stored offset, so the fold is reset and the bad line mark
  // goes with it.
  append(tr, assistant("y", "m3", R"({"input_tokens":10})"));
  measure_session_cost(state, s, tr, std::nullopt, std::nullopt, kNow);
  auto fresh = served_session_metrics_keys(row);
  EXPECT_EQ(fresh["compaction_count"], 0) << "a shorter transcript starts a fresh fold";
  EXPECT_EQ(fresh["session_tokens"], 10);

  fs::remove(tr);
  measure_session_cost(state, s, tr, std::nullopt, std::nullopt, kNow);
  EXPECT_TRUE(served_session_metrics_keys(row)["compaction_count"].is_null()) << "a missing transcript is no clean pass";
  // The fold survives a missing file and is priced again from the counters it holds.
  EXPECT_EQ(served_session_metrics_keys(row)["session_tokens"], 10);
}

TEST(SessionCost, WithoutAPriceBookThePreviousCostStays) {
  auto state = priced_state("nobook");
  auto tr = t::tree() / "cost" / "nobook.jsonl";
  fs::remove(tr);
  append(tr, assistant("a", "m3", R"({"input_tokens":1000000})"));
  auto s = session_for("nobook");
  auto empty_state = t::tree() / "cost" / "no-catalog";
  measure_session_cost(empty_state, s, tr, std::nullopt, std::nullopt, kNow);
  EXPECT_FALSE(served_session_cost(s));
  // The pass itself was clean, so the compaction count is served although nothing could be priced.
  EXPECT_EQ(served_compaction_count(s), 0u);
  append(tr, assistant("b", "m3", R"({"input_tokens":1000000})"));
  measure_session_cost(state, s, tr, std::nullopt, std::nullopt, kNow);
  // Both messages are charged, including the one folded before there was a book: 2,000,000 tokens
  // at 3 make 6 dollars.
  EXPECT_EQ(served_session_cost(s)->cost_cents, 600u) << "priced in full once the book is there";
  append(tr, assistant("c", "m3", R"({"input_tokens":1000000})"));
  measure_session_cost(empty_state, s, tr, std::nullopt, std::nullopt, kNow);
  // The third message is folded but not priced, so the cost remains that of the first two.
  EXPECT_EQ(served_session_cost(s)->cost_cents, 600u);
}

TEST(SessionCost, PruneDropsFoldsADayOld) {
  auto state = priced_state("prune");
  auto tr = t::tree() / "cost" / "prune.jsonl";
  fs::remove(tr);
  append(tr, assistant("a", "m3", R"({"input_tokens":1})"));
  struct Case {
    const char* session;
    const char* measured;
    bool kept;
  } cases[] = {{"prune-old", "2025-03-01T11:59:59Z", false},
               {"prune-edge", "2025-03-01T12:00:00Z", false},
               {"prune-fresh", "2025-03-01T12:00:01Z", true}};
  // Each measurement prunes by its own time. These lie within two seconds of each other, so none
  // of the three removes another.
  for (const auto& c : cases) measure_session_cost(state, c.session, tr, std::nullopt, std::nullopt, c.measured);
  {
    // The lock is confined to this block because the next measurement takes the same mutex. The
    // entry added here has neither stamp.
    auto& f = FOLDS();
    std::lock_guard lock(f.mutex);
    f.by_session["prune-unstamped"] = {};
  }
  // Measuring another session at `kNow` sets the cutoff to 2025-03-01T12:00:00Z. The stamp equal
  // to it is dropped, and the one a second later is kept.
  measure_session_cost(state, session_for("prune"), tr, std::nullopt, std::nullopt, kNow);
  for (const auto& c : cases) EXPECT_EQ(served_session_cost(c.session).has_value(), c.kept) << c.session;
  EXPECT_FALSE(fold_of("prune-unstamped"));
  mark_session_transcript_unavailable("nobody", "not a time");
  EXPECT_TRUE(served_session_cost("prune-fresh")) << "an unparsable time prunes nothing";
}

TEST(SessionCost, ServedKeysInOrderAndNullsWithoutASession) {
  state::RegistryEntry row;
  row.context_used_pct = 42;
  row.context_used_tokens = 84000;
  row.context_window_tokens = 200000;
  row.context_measured_at = kNow;
  auto keys = served_session_metrics_keys(row);
  // Comparing the dumped text checks the order of the members as well as their values, and that
  // missing ones appear as null instead of being left out.
  EXPECT_EQ(json_text::compact_dumps(keys),
            R"({"context_used_pct":42,"context_used_tokens":84000,"context_window_tokens":200000,)"
            R"("context_measured_at":"2025-03-02T12:00:00Z","session_cost_cents":null,"session_tokens":null,)"
            R"("cost_measured_at":null,"compaction_count":null})");
  row.session_id = "";
  EXPECT_TRUE(served_session_metrics_keys(row)["compaction_count"].is_null());
}

}  // namespace
}  // namespace jiv::model_price
