// Which teams contest a territory, in row order, and what they share.
#include "board/rivals/rivals.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::org_rivals {
namespace {

namespace t = jiv::testing;
using json_text::Json;

// Folds both outcomes into one string, so that successes and failures can share a table of plain
// texts; the "failure: " prefix keeps an error text from passing for an answer. The parse result
// is dereferenced at once, so each payload must be valid JSON.
std::string answer(const char* payload) {
  auto r = resolve(*json_text::parse(payload));
  return r ? json_text::compact_dumps(*r) : "failure: " + r.error();
}

// In the overlap case q is common to all three teams, so three rows give three pairs: t1 with t2,
// t1 with t3, t2 with t3, the earlier row first among the holders.
TEST(Rivals, PairsInRowOrderWithTheirSharedMembers) {
  const struct {
    const char* name;
    const char* payload;
    const char* want;
  } cases[] = {
      {"two teams on alpha",
       R"({"projects":{"alpha":"alpha","a":"alpha"},"rows":[)"
       R"({"name":"one","role_scope":"alpha","role_level":1},)"
       R"({"name":"two","role_scope":" a ","role_level":1}]})",
       R"({"pairs":[{"scope":"alpha","holders":["one","two"]}]})"},
      {"a blank scope takes no part",
       R"({"projects":{"alpha":"alpha"},"rows":[{"name":"one","role_scope":"alpha"},)"
       R"({"name":"blank","role_scope":" \t "},{"name":"none"},)"
       R"({"name":"num","role_scope":7},"x"]})",
       R"({"pairs":[]})"},
      {"three overlapping teams",
       R"({"projects":{"p":"p","q":"q","r":"r"},"rows":[)"
       R"({"name":"t1","role_scope":"p,q"},{"name":"t2","role_scope":"q,p"},)"
       R"({"name":"t3","role_scope":"q,r"}]})",
       R"({"pairs":[{"scope":"p,q","holders":["t1","t2"]},{"scope":"q","holders":["t1","t3"]},)"
       R"({"scope":"q","holders":["t2","t3"]}]})"},
      {"a nameless team shows empty",
       R"({"projects":{"alpha":"alpha"},"rows":[{"role_scope":"alpha"},)"
       R"({"name":"two","role_scope":"alpha"}]})",
       R"({"pairs":[{"scope":"alpha","holders":["","two"]}]})"},
      {"projects not an object is an empty map",
       R"({"projects":3,"rows":[{"name":"a","role_scope":"e1"},)"
       R"({"name":"b","role_scope":"e1,e2"}]})",
       R"({"pairs":[{"scope":"e1","holders":["a","b"]}]})"},
      {"rows not an array", R"({"rows":{"name":"x"}})", "failure: team-rivals: payload needs a rows array"},
      {"no rows", R"({"projects":{}})", "failure: team-rivals: payload needs a rows array"},
  };
  // All cases share this source line, so the appended name tells which one failed.
  for (const auto& c : cases) EXPECT_EQ(answer(c.payload), c.want) << c.name;
}

// Both payloads carry the same rows and differ only in `projects`, which shows that the file is
// read only when that key is absent.
TEST(Rivals, TheConfigurationMapOnlyWithoutAGivenOne) {
  const auto cfg = t::tree() / "config.toml";
  t::write_file(cfg, "[work.workspaces.w]\nprojects = [{name = \"alpha\", short_name = \"al\"}]\n");
  // Must stay in scope until both answers are computed, since the map is looked up through
  // JIV_CONFIG while resolve runs.
  t::EnvScope env({{"JIV_CONFIG", cfg.string()}});
  const char* rows = R"("rows":[{"name":"one","role_scope":"al"},{"name":"two","role_scope":"alpha"}])";
  // Here al becomes alpha through the short name in the file, so both rows hold the same member.
  EXPECT_EQ(answer((std::string("{") + rows + "}").c_str()),
            R"({"pairs":[{"scope":"alpha","holders":["one","two"]}]})");
  // A given map, even an empty one, stands alone: al and alpha are then two
  // different members.
  EXPECT_EQ(answer((std::string(R"({"projects":{},)") + rows + "}").c_str()), R"({"pairs":[]})");
}

}  // namespace
}  // namespace jiv::org_rivals
