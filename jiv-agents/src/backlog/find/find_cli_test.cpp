#include "backlog/find/find_cli.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace jiv::backlog::find_cli {
namespace {

using json_text::Json;
using V = std::vector<std::string>;

V ids(const std::vector<Json>& rows) {
  V out;
  for (const auto& r : rows) out.push_back(r["id"].get<std::string>());
  return out;
}

const std::vector<Json> kRows = {
    Json{{"id", "ab-12ab34cd"}, {"slug", "fix-login"}, {"title", "Fix the login"}, {"status", "done"}},
    Json{{"id", "ab-12ab9999"}, {"slug", "login-page"}, {"title", "Login page"}, {"details", "mentions ab-12ab34cd"},
         {"status", "ready"}},
    Json{{"id", "ab-0000ffff"}, {"title", "Cache warmup"}, {"details", "the login cache"}, {"status", "ready"}},
    Json{{"id", "ab-77770000"}, {"title", "Other"}, {"status", "ready"}},
};

TEST(FindResolve, ExactFormsThenPrefixThenText) {
  struct Case {
    std::string query;
    std::optional<std::vector<std::string>> fts;
    V want;
  };
  for (const auto& c : std::vector<Case>{
           {"ab-12ab34cd", std::nullopt, {"ab-12ab34cd"}},  // exact id, though another row mentions it
           {"FIX-LOGIN", std::nullopt, {"ab-12ab34cd"}},    // a slug in any case
           {"0000ffff", std::nullopt, {"ab-0000ffff"}},     // bare hex suffix
           {"0000FFFF", std::nullopt, {}},                  // upper-case hex is free text
           {"ab-12ab", std::nullopt, {"ab-12ab34cd", "ab-12ab9999"}},
           {"ab-12AB", std::nullopt, {}},  // a well-formed prefix, but ids are compared byte for byte
           {"ab-12ab34ce", std::nullopt, {}},  // eight digits that are no id
           {"ab-login", std::nullopt, {}},     // free text behind the prefix finds nothing
           {"ab-", std::nullopt, {}},
           {"login", std::nullopt, {"ab-12ab9999", "ab-0000ffff", "ab-12ab34cd"}},  // open before done
           {"login cache", std::nullopt, {"ab-0000ffff"}},                         // title and details together
           {"login nowhere", std::nullopt, {}},
           {"login", V{"ab-77770000", "ab-gone", "ab-0000ffff"}, {"ab-77770000", "ab-0000ffff"}},  // rank order
           {"login", V{"ab-gone"}, {"ab-12ab9999", "ab-0000ffff", "ab-12ab34cd"}},  // none in the set: substring
           {"  ", std::nullopt, {}},
       })
    EXPECT_EQ(ids(resolve_against(kRows, c.query, c.fts)), c.want) << c.query;
}

TEST(FindFilters, ExactAndOrganicByDefault) {
  Json row{{"domain", "code"}, {"project", "jiv"}, {"status", "ready"}};
  Filters f;
  EXPECT_TRUE(passes_filters(row, f));
  f.source_kind = "organic";
  EXPECT_TRUE(passes_filters(row, f));
  f.domain = "Code";
  EXPECT_FALSE(passes_filters(row, f));
  Filters kind;
  kind.source_kind = "from_inbox";
  EXPECT_FALSE(passes_filters(row, kind));
  row["source_kind"] = "from_inbox";
  EXPECT_TRUE(passes_filters(row, kind));
}

TEST(FindModelOrder, KeysAndMissingValues) {
  Json row{{"zzz", 1}, {"status", "ready"}, {"id", "ab-1"}, {"title", "T"}};
  Json out = model_order(row);
  V keys;
  for (auto& [k, v] : out.items()) keys.push_back(k);
  EXPECT_EQ(keys.front(), "id");
  EXPECT_EQ(keys.back(), "zzz");  // keys outside the model follow, in the row's order
  EXPECT_EQ(keys[keys.size() - 2], "status");
  EXPECT_EQ(keys.size(), 75u - 8u + 1u);  // eight left-out keys are missing; title and id are present
  EXPECT_EQ(out["tags"], Json::array());
  EXPECT_TRUE(out["rank"].is_null());
  EXPECT_EQ(out["reverted"], false);
  EXPECT_EQ(out["has_brief"], false);
  EXPECT_EQ(out["source_kind"], "organic");
  EXPECT_EQ(out["persisted_status"], "ready");
  EXPECT_FALSE(out.contains("slug"));
  EXPECT_TRUE(model_order(Json{{"x", 1}})["persisted_status"].is_null());
  EXPECT_EQ(model_order(Json(3)), Json(3));
}

}  // namespace
}  // namespace jiv::backlog::find_cli
