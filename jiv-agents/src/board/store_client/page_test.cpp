/*
 * Checks the two readers of store answers against JSON literals. The first test runs `read_page`
 * over a table in which a row holds either the wanted page or a part of the error text. The second
 * checks which members `effective_priorities` keeps.
 */
#include <gtest/gtest.h>

#include "board/store_client/store_client.h"

namespace jiv::store_client {
namespace {

TEST(StorePage, ObjectsArraysAndOtherShapes) {
  struct Case {
    // A null pointer here differs from the text `null`: the first expects the missing-field error,
    // the second the type error.
    const char* info;  // nullptr: no page_info at all
    std::optional<Page> want;
    const char* error_part = "";
  } cases[] = {
      {R"({"has_next_page":false,"has_previous_page":false})", Page{false, false, std::nullopt}},
      {R"({"end_cursor":"c9","has_previous_page":true,"has_next_page":true})", Page{true, true, "c9"}},
      {R"({"has_next_page":true,"has_previous_page":false,"end_cursor":null,"total":7})", Page{true, false, std::nullopt}},
      {nullptr, std::nullopt, "has_next_page"},
      {R"({"has_next_page":false})", std::nullopt, "has_previous_page"},
      {R"({"has_next_page":"false","has_previous_page":false})", std::nullopt, "has_next_page"},
      {R"({"has_next_page":false,"has_previous_page":false,"end_cursor":3})", std::nullopt, "end_cursor"},
      {R"([false,true])", std::nullopt, "struct Page with 3 elements"},
      {R"([false,true,"c1"])", Page{false, true, "c1"}},
      {R"([false,true,null])", Page{false, true, std::nullopt}},
      {R"([false,true,null,1])", std::nullopt, "fewer elements in array"},
      {R"([1,true,null])", std::nullopt, "has_next_page"},
      {R"("page")", std::nullopt, "expected struct Page"},
      {R"(null)", std::nullopt, "expected struct Page"},
  };
  for (const auto& c : cases) {
    // Stays empty for a row without text, so that `read_page` gets a null pointer and not a parsed
    // JSON null.
    std::optional<Json> info;
    if (c.info) info = Json::parse(c.info);
    auto got = read_page(info ? &*info : nullptr);
    const char* label = c.info ? c.info : "(missing)";
    if (c.want) {
      ASSERT_TRUE(got) << label << ": " << got.error();
      EXPECT_EQ(*got, *c.want) << label;
    } else {
      ASSERT_FALSE(got) << label;
      // A substring is enough, so a row pins the field or rule at fault and not the whole wording.
      EXPECT_NE(got.error().find(c.error_part), std::string::npos) << label << ": " << got.error();
    }
  }
}

TEST(StorePage, EffectivePrioritiesKeepOnlyTexts) {
  // The number under `n2` and the null under `n3` are dropped without harm to their neighbours.
  EXPECT_EQ(effective_priorities(Json::parse(R"({"n1":"p1","n2":1,"n3":null,"n4":"p0"})")),
            (std::map<std::string, std::string>{{"n1", "p1"}, {"n4", "p0"}}));
  EXPECT_TRUE(effective_priorities(Json::parse(R"(["n1","p1"])")).empty());
  EXPECT_TRUE(effective_priorities(Json(nullptr)).empty());
}

}  // namespace
}  // namespace jiv::store_client
