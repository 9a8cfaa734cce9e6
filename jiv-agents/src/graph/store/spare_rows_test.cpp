/*
 * Checks two things about reused rows: that assigning over an old JSON value leaves exactly the
 * source's values in the expected member order, and that one large set of rows is kept for a later
 * taker. The table tests assign twice, first over an unrelated target and then over the result,
 * because a target that already lines up takes another path. The kept set outlives a call, so its
 * test clears it first.
 */
#include "graph/store/internal/spare_rows.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace jiv::graph_store {
namespace {

// The text shows each object's member order, which equality alone does not.
void expect_same(const Json& got, const Json& want, const char* what) {
  EXPECT_EQ(got, want) << what;
  EXPECT_EQ(got.dump(), want.dump()) << what;
}

TEST(SpareRows, AssignGivesTheSourceWhateverTheTargetHeld) {
  const struct {
    const char* what;
    const char* dst;
    const char* src;
  } cases[] = {
      {"same keys, new values", R"({"id":"a","title":"old title that is long","tags":["x"],"n":1})",
       R"({"id":"a","title":"new","tags":["y","z"],"n":2.5})"},
      {"keys reordered", R"({"a":1,"b":"two","c":[3],"d":{"e":4}})", R"({"d":{"e":5},"b":"dos","a":1,"c":[]})"},
      {"members gained and lost", R"({"a":1,"gone":"x","b":2})", R"({"b":2,"new":[1,2],"a":null})"},
      {"types change", R"({"a":"text","b":[1],"c":{"d":1},"e":null,"f":true})",
       R"({"a":[1],"b":{"x":"y"},"c":"text","e":7,"f":"no"})"},
      {"lists shrink and grow", R"({"l":[1,2,3,{"k":"v"}],"m":["a"]})", R"({"l":[{"k":"w"}],"m":["a","b",["c"]]})"},
      {"nested objects reordered", R"({"o":{"x":1,"y":{"p":1,"q":2}}})", R"({"o":{"y":{"q":3,"p":1},"x":"1"}})"},
      {"empty target", "null", R"({"a":{"b":[]}})"},
      {"empty source object", R"({"a":1})", "{}"},
      {"scalars", R"("text")", "42"},
      {"a string over a string", R"("a long string that does not fit inline")", R"("short")"},
  };
  for (const auto& c : cases) {
    Json dst = Json::parse(c.dst);
    Json src = Json::parse(c.src);
    spare_rows::assign(dst, src, 2);
    expect_same(dst, src, c.what);
    // Assigning again over the result (the aligned path) must keep it.
    spare_rows::assign(dst, Json::parse(c.src));
    expect_same(dst, src, c.what);
  }
}

TEST(SpareRows, AssignKeepsAKeyHeldTwice) {
  // Parsing keeps one member a key; a row built member by member can hold two.
  Json src = Json::object();
  // The object is a vector of pairs underneath, and its emplace_back appends without looking for
  // the key, which is how a second "a" gets in.
  auto& members = src.get_ref<Json::object_t&>();
  members.emplace_back("a", "x");
  members.emplace_back("b", 2);
  members.emplace_back("a", "y");
  Json dst = Json::parse(R"({"a":"first","b":1})");
  spare_rows::assign(dst, src);
  // The target held two members, so matching by key alone would stop at two; the second "a" has to
  // be added as a member of its own.
  ASSERT_EQ(dst.size(), 3u);
  EXPECT_EQ(dst.dump(), src.dump());
}

TEST(SpareRows, KeepsOneGraphsWorthAndHandsItOverOnce) {
  spare_rows::clear();
  spare_rows::keep(Rows(3, Json::object()));
  EXPECT_TRUE(spare_rows::take().empty()) << "a handful of rows is freed, not kept";
  spare_rows::keep(Rows(300, Json("a")));
  // Offered while a set is still held, so it is dropped; sizes and contents differ to show which
  // of the two comes back.
  spare_rows::keep(Rows(400, Json("b")));
  Rows got = spare_rows::take();
  ASSERT_EQ(got.size(), 300u) << "the first set kept stays kept";
  EXPECT_EQ(got.front(), "a");
  // Empty shows both that taking clears the set and that the 400 rows were not queued behind it.
  EXPECT_TRUE(spare_rows::take().empty());
}

TEST(SpareRows, AssignInOrderLaysTheSourcesMembersOutInTheOrderGiven) {
  const struct {
    const char* what;
    const char* dst;
    const char* src;
    // Entry k is the index of the source member that goes in place k: for a, b, c and {2, 0, 1},
    // place 0 gets c, place 1 a and place 2 b.
    std::vector<std::uint32_t> places;
    const char* want;
  } cases[] = {
      {"a target already in the new order",
       R"({"b":"old","a":[1],"c":null})",
       R"({"a":[2,3],"b":"new","c":1})",
       {1, 0, 2},
       R"({"b":"new","a":[2,3],"c":1})"},
      {"a target in the source's order",
       R"({"a":1,"b":2,"c":3})",
       R"({"a":"x","b":"y","c":"z"})",
       {2, 0, 1},
       R"({"c":"z","a":"x","b":"y"})"},
      {"a target with other members",
       R"({"gone":1,"b":{"k":1}})",
       R"({"a":1,"b":{"k":2,"l":3}})",
       {1, 0},
       R"({"b":{"k":2,"l":3},"a":1})"},
      {"an empty target", "null", R"({"a":1,"b":2})", {0, 1}, R"({"a":1,"b":2})"},
      {"a target of fewer members", R"({"a":"first"})", R"({"a":"x","b":2})", {1, 0}, R"({"b":2,"a":"x"})"},
  };
  for (const auto& c : cases) {
    Json dst = Json::parse(c.dst);
    const Json src = Json::parse(c.src);
    // The places go in as a bare pointer with no length, so there must be one for each source
    // member.
    spare_rows::assign_in_order(dst, src, c.places.data(), 2);
    expect_same(dst, Json::parse(c.want), c.what);
    // Again over the result: the target is then laid out as asked already.
    spare_rows::assign_in_order(dst, src, c.places.data());
    expect_same(dst, Json::parse(c.want), c.what);
  }
}

}  // namespace
}  // namespace jiv::graph_store
