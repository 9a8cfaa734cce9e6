// The reseat verb's registry half and its reading of the registry: which row a
// name answers, every failure's words and code, and the clearing of the mux
// reference in the legacy file and through the store's committer.
#include "mux/cli/thread_reseat.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"

namespace jiv::mux_cli::thread_reseat {
namespace {

using Json = nlohmann::ordered_json;
using K = ReseatFail::Kind;

// Results as text: their equality is not one comparison.
std::string shown(const Result<ReseatTarget, ReseatFail>& r) {
  // A row without a name prints an empty first part, which is why the "sid-only" case expects "
  // dev 5" with a leading space.
  if (r) return r->name + " " + r->session + " " + std::to_string(r->pane_id);
  return "fail " + std::to_string(static_cast<int>(r.error().kind)) + " " + r.error().text + " " +
         std::to_string(r.error().code);
}
std::string shown(const Result<uint64_t, std::string>& r) { return r ? "ok " + std::to_string(*r) : "err " + r.error(); }
// Expected failures go through the same `shown` as the actual ones, so the cases don't depend on
// the numeric value of a kind.
std::string fail(K kind, std::string text, int code) { return shown(Err(ReseatFail{kind, std::move(text), {}, code})); }

TEST(ReseatTarget, TheFirstRowByNameOrSessionIdAndItsMuxReference) {
  // The rows "neg", "frac", "str" and "nosession" each have a mux object that can't be used: a
  // pane id that is negative, fractional or a string, or an empty session.
  const std::string rows = R"({"agents":[
    {"name":"a","harness_session_id":"s-b","mux":{"session":"dev","pane_id":3}},
    {"name":"s-b","mux":{"session":"other","pane_id":9}},
    {"name":"bare"},
    {"name":"neg","mux":{"session":"dev","pane_id":-1}},
    {"name":"frac","mux":{"session":"dev","pane_id":1.5}},
    {"name":"str","mux":{"session":"dev","pane_id":"4"}},
    {"name":"nosession","mux":{"session":"","pane_id":4}},
    {"harness_session_id":"sid-only","mux":{"session":"dev","pane_id":5}}
  ]})";
  struct Case {
    std::string target;
    std::string want;
  };
  // A row with an unusable mux reference gets the same answer as "bare", which has none:
  // NotPaneHosted with code 16.
  const Case cases[] = {
      {"a", "a dev 3"},
      {"s-b", "a dev 3"},  // the earlier row's session id before the later row's name
      {"sid-only", " dev 5"},
      {"nobody", fail(K::UnknownRow, "nobody", 16)},
      {"bare", fail(K::NotPaneHosted, "bare", 16)},
      {"neg", fail(K::NotPaneHosted, "neg", 16)},
      {"frac", fail(K::NotPaneHosted, "frac", 16)},
      {"str", fail(K::NotPaneHosted, "str", 16)},
      {"nosession", fail(K::NotPaneHosted, "nosession", 16)},
  };
  for (const Case& c : cases) EXPECT_EQ(shown(resolve_reseat_target(c.target, rows)), c.want) << c.target;
  // Valid JSON without an `agents` array is unreadable too, with code 1 where an unknown name
  // gives 16.
  EXPECT_EQ(shown(resolve_reseat_target("a", R"({"rows":[]})")), fail(K::RegistryUnreadable, "no agents array", 1));
  // For text that does not parse, only the kind and the code are checked, which leaves the
  // parser's wording free to vary.
  const auto bad = resolve_reseat_target("a", "{not json");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, K::RegistryUnreadable);
  EXPECT_EQ(bad.error().code, 1);
}

TEST(ReseatTarget, EachFailureSaysWhatHappened) {
  struct Case {
    ReseatFail fail;
    std::string detail;
  };
  // The quote inside `w"1` is printed as it stands, without escaping. RegistryFlipFailed is the
  // one case here with a landing, since by then the pane has moved and the message must say where.
  const Case cases[] = {
      {{K::UnknownRow, "w\"1", {}, 16}, R"(unknown row: no registry row answers "w\"1")"},
      {{K::NotPaneHosted, "w", {}, 16}, R"(not_pane_hosted: "w" carries no mux ref; only a pane-hosted row can re-seat)"},
      {{K::RegistryUnreadable, "gone", {}, 16}, "registry_unreadable: gone"},
      {{K::MuxUnreachable, "refused", {}, 24}, "mux_unreachable: refused"},
      {{K::ServerRefused, "no such pane: 4", {}, 1}, "server_refused: no such pane: 4"},
      {{K::RegistryFlipFailed, "write: x", "reseat -> w (portal 1, pane 4)", 1},
       "registry_flip_failed: the pane moved (reseat -> w (portal 1, pane 4)) but the ref was not cleared (write: x); "
       "re-run this verb, both halves are idempotent"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.fail.detail(), c.detail);
}

// `value` falls back to "" for a row without a name, but it throws on anything that is not an
// object, so this predicate must not be handed the "odd" string entry in the file below.
bool named_w(const Json& row) { return row.value("name", "") == "w"; }

TEST(ReseatRegistryHalf, TheLegacyFileIsRewrittenUnderItsLockWithTheRefsNulled) {
  const auto path = jiv::testing::tree() / "home" / "registry.json";
  // Four kinds of entry: a matching row with a reference, a matching row without one, a row of
  // another name, and an entry that is not an object. The last two must come out unchanged.
  jiv::testing::write_file(path, R"({"agents":[{"mux":{"session":"dev","pane_id":1},"name":"w","cwd":"/a"},)"
                                 R"({"name":"w"},{"name":"x","mux":{"session":"dev","pane_id":2}},"odd"],"v":1})");
  // This committer refuses every request, so a successful clear shows that the legacy file was
  // edited without it.
  auto never = [](const Json&) -> Result<Json, CommitFailure> { return Err(CommitFailure{-1, "not asked"}); };
  auto count = clear_mux_refs(path, named_w, never);
  ASSERT_TRUE(count.has_value()) << count.error();
  // The count is of rows matched, not of references removed: the second "w" had no mux member and
  // still counts.
  EXPECT_EQ(*count, 2u);
  // `ordered_json` keeps the order of members, so the dump shows where `mux` ended up in each row.
  const Json after = Json::parse(jiv::testing::read_file(path));
  EXPECT_EQ(after.dump(),
            R"({"agents":[{"mux":null,"name":"w","cwd":"/a"},{"name":"w","mux":null},)"
            R"({"name":"x","mux":{"session":"dev","pane_id":2}},"odd"],"v":1})")
      << "an existing member keeps its place, a missing one comes last";
  // The lock is a file in a `locks` directory beside the registry, and it stays there after the
  // call.
  EXPECT_TRUE(std::filesystem::exists(path.parent_path() / "locks" / "_registry.lock"));
  // Nothing matching still rewrites the file, as pretty JSON.
  jiv::testing::write_file(path, R"({"agents":[]})");
  EXPECT_EQ(*clear_mux_refs(path, named_w, never), 0u);
  EXPECT_EQ(jiv::testing::read_file(path), "{\n  \"agents\": []\n}");
  jiv::testing::write_file(path, R"({"rows":[]})");
  EXPECT_EQ(shown(clear_mux_refs(path, named_w, never)), "err no agents array");
}

TEST(ReseatRegistryHalf, TheCommitterIsAskedAgainOnlyForConflictsAndBusyStores) {
  struct Case {
    std::vector<CommitFailure> commits;  // the failures before a success; more than five never succeed
    std::string want;
    size_t commit_calls;
  };
  // A conflict is recognised by exit code 3 and its text together, and a busy store comes with
  // code 1; the last two cases below break one half of the conflict pair.
  const CommitFailure conflict{3, "revision_conflict: moved"}, busy{1, "store stayed busy past 5s"};
  // With {conflict, busy}, commits one and two fail and the third succeeds, so three are counted.
  // Five conflicts use up the limit. Code 3 with other text, or the conflict text with code 2,
  // stops after one commit.
  const Case cases[] = {
      {{}, "ok 1", 1},
      {{conflict, busy}, "ok 1", 3},
      {{conflict, conflict, conflict, conflict, conflict}, "err write: the registry kept changing under the reseat", 5},
      {{CommitFailure{3, "bad schema"}}, "err write: bad schema", 1},
      {{CommitFailure{2, "revision_conflict"}}, "err write: revision_conflict", 1},
  };
  for (const Case& c : cases) {
    size_t reads = 0, commits = 0;
    // Plays the store: a request with op "read" gets revision 7 and one row "w", and anything else
    // is taken as a commit.
    Committer commit = [&](const Json& request) -> Result<Json, CommitFailure> {
      if (request.value("op", "") == "read") {
        ++reads;
        // The extra pair of braces makes `agents` an array holding one object, not an object.
        return Json{{"revision", 7}, {"schema_version", 2}, {"document", {{"agents", {{{"name", "w"}}}}}}};
      }
      // The commit must carry back the schema version and the revision from the read; the revision
      // is what lets the store notice a change made in between.
      EXPECT_EQ(request.dump(), R"({"path":"/r/registry.json","schema_version":2,"agents":[{"name":"w","mux":null}],"revision":7})");
      // The increment happens in the comparison, so `commits - 1` is the index of the current
      // attempt. Once the listed failures are used up, the commit succeeds.
      if (commits++ < c.commits.size()) return Err(c.commits[commits - 1]);
      return Json::object();
    };
    EXPECT_EQ(shown(clear_through_committer("/r/registry.json", named_w, commit)), c.want);
    EXPECT_EQ(commits, c.commit_calls);
    // Reads equal commits because each retry reads afresh; committing the old rows at the old
    // revision would only conflict again.
    EXPECT_EQ(reads, c.commit_calls);
  }
  // A failed read is never retried; a reply without a revision or agents stops the edit; no match writes nothing.
  size_t calls = 0;
  auto replying = [&](Json reply) {
    // The reply is captured by value because the committer outlives the parameter it came from;
    // the counter is captured by reference so that all calls add to it.
    return Committer([&calls, reply](const Json&) -> Result<Json, CommitFailure> {
      ++calls;
      return reply;
    });
  };
  EXPECT_EQ(shown(clear_through_committer("/r", named_w,
                                          [&](const Json&) -> Result<Json, CommitFailure> {
                                            ++calls;
                                            return Err(CommitFailure{1, "locked"});
                                          })),
            "err read: locked");
  EXPECT_EQ(shown(clear_through_committer("/r", named_w, replying(Json{{"document", {{"agents", Json::array()}}}}))),
            "err read: no revision");
  EXPECT_EQ(shown(clear_through_committer("/r", named_w, replying(Json{{"revision", 1}, {"document", nullptr}}))),
            "err no agents array");
  // The row is named "x", so nothing matches and the result is zero rows with no commit sent.
  EXPECT_EQ(shown(clear_through_committer(
                "/r", named_w, replying(Json{{"revision", 1}, {"document", {{"agents", {{{"name", "x"}}}}}}}))),
            "ok 0");
  // Four clears, one request each: the failed read was not repeated, and the clear without a match
  // did not go on to commit.
  EXPECT_EQ(calls, 4u);
}

}  // namespace
}  // namespace jiv::mux_cli::thread_reseat
