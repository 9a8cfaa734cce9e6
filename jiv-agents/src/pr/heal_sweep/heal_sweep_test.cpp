/*
 * Checks the sweep memory against a real journal file and the listing and digest helpers against
 * literal JSON. The journal test appends ticks through the event emitter and reads them back with
 * last_sweep_states, so the order of the tick calls is part of what it proves. The digest test
 * compares hashes of check lists that differ in one respect at a time.
 */
#include "pr/heal_sweep/heal_sweep.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "journal/events/events.h"

namespace jiv::heal_sweep {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using json_text::Json;

// ASSERT_TRUE needs a function that returns void, and its failure leaves only this helper; the
// calling test goes on.
void tick(const fs::path& journal, const Json& data) {
  auto r = events::EventEmitter(journal, "pr-heal").emit("pr_heal_tick", data);
  ASSERT_TRUE(r) << r.error().message();
}

TEST(LastSweepStates, NewestTickOfTheRootWinsWhole) {
  const fs::path journal = t::tree() / "states" / "events.jsonl";
  fs::create_directories(journal.parent_path());
  EXPECT_TRUE(last_sweep_states(journal, "/r").empty()) << "a missing journal knows nothing";

  // Both entries are complete, so their absence from the final map can only come from the next
  // tick replacing this one.
  tick(journal, Json::parse(R"({"root":"/r","pr_states":{"1":{"head":"a","digest":"d1"},"2":{"head":"b","digest":"d2"}}})"));
  // Only "3" survives: "4" has no digest, the head of "5" is a number, and "6" is text instead of
  // an object.
  tick(journal, Json::parse(R"({"root":"/r","pr_states":{"3":{"head":"c","digest":"d3"},"4":{"head":"abc"},
                                "5":{"head":7,"digest":"x"},"6":"no"}})"));
  // Later rows that must not reset the root's map: another root, and a row of
  // the root without states.
  tick(journal, Json::parse(R"({"root":"/other","pr_states":{"9":{"head":"z","digest":"dz"}}})"));
  tick(journal, Json::parse(R"({"root":"/r","healed":1})"));
  // An array is no object, so the row is passed over; if it counted as an empty set of states, the
  // expected "3" would be lost.
  tick(journal, Json::parse(R"({"root":"/r","pr_states":[]})"));

  auto got = last_sweep_states(journal, "/r");
  EXPECT_EQ(got, (std::map<std::string, PrSweepState>{{"3", {"c", "d3"}}}))
      << "the later tick wins entirely; entries without both texts are left out";
  EXPECT_EQ(last_sweep_states(journal, "/other"), (std::map<std::string, PrSweepState>{{"9", {"z", "dz"}}}));
  EXPECT_TRUE(last_sweep_states(journal, "/nowhere").empty());
  EXPECT_EQ(to_json(PrSweepState{"h", "d"}).dump(), R"({"head":"h","digest":"d"})");
}

TEST(OpenPrSweeps, PagesAndElements) {
  std::vector<Json> pages = {
      Json::parse(R"([{"number":1,"head":{"sha":"s1"}},{"number":"2"},{"number":-3},{"number":4.5},{"number":5}])"),
      Json::parse(R"({"number":6,"head":{"sha":7}})"),
      Json::parse(R"([{"number":7,"head":{"sha":"s7"}}])"),
      Json::parse(R"("text")"),
  };
  auto entries = open_pr_sweeps(pages);
  // The first page yields 1 and 5, since a text number, a negative one and a fraction are dropped;
  // the bare object yields 6, the next page 7 and the text page nothing.
  EXPECT_EQ(open_pr_numbers(entries), (std::vector<std::string>{"1", "5", "6", "7"}));
  EXPECT_EQ(entries[0].head, "s1");
  // Number 5 was listed with no "head" at all.
  EXPECT_EQ(entries[1].head, std::nullopt);
  EXPECT_EQ(entries[2].head, std::nullopt) << "a head sha that is not text";
  EXPECT_EQ(entries[3].pr["head"]["sha"], "s7");
}

TEST(ChecksDigest, DependsOnlyOnNamesAndBuckets) {
  const auto a = checks_digest(Json::parse(R"([
    {"name":"lint","bucket":"pass","link":"l1","startedAt":"2026-01-01T00:00:00Z"},
    {"name":"test","bucket":"fail","link":"l2","startedAt":"2026-01-01T00:00:00Z"}])"));
  // The same names and buckets as `a`, with the order and the links changed; neither may reach the
  // hash.
  const auto reordered = checks_digest(Json::parse(R"([
    {"name":"test","bucket":"fail","link":"other","startedAt":"2026-01-01T00:00:00Z"},
    {"name":"lint","bucket":"pass","link":"l9","startedAt":"2026-01-01T00:00:00Z"}])"));
  // Only the bucket of "test" differs from `a`.
  const auto greener = checks_digest(Json::parse(R"([
    {"name":"lint","bucket":"pass","startedAt":"2026-01-01T00:00:00Z"},
    {"name":"test","bucket":"pass","startedAt":"2026-01-01T00:00:00Z"}])"));
  // An older failed attempt of "test" is superseded by its newer pass.
  const auto rerun = checks_digest(Json::parse(R"([
    {"name":"lint","bucket":"pass","startedAt":"2026-01-01T00:00:00Z"},
    {"name":"test","bucket":"fail","startedAt":"2026-01-01T00:00:00Z"},
    {"name":"test","bucket":"pass","startedAt":"2026-01-01T01:00:00Z"}])"));
  ASSERT_TRUE(a);
  // A SHA-256 is 32 bytes, written as two hex digits each.
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(a, reordered);
  EXPECT_NE(a, greener);
  EXPECT_EQ(greener, rerun);
  // A row without a bucket is its name and the separator alone: sha256("lint\x1f").
  EXPECT_EQ(checks_digest(Json::parse(R"([{"name":"lint"}])")), "4933aba483135107e2296f7f60b0f88ecda0f0bc6be2d4a13c0c343c4920d424");
  // A single check object is not a list, so there is no digest, even though the same row inside an
  // array has one.
  EXPECT_EQ(checks_digest(Json::parse(R"({"name":"lint"})")), std::nullopt);
}

}  // namespace
}  // namespace jiv::heal_sweep
