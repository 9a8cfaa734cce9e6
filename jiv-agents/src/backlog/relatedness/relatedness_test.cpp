/*
 * Exercises the tokeniser, the scoring, the id and lineage lookups, the ranked searches and the
 * filing selection on small JSON rows built in place. The pure functions are checked with tables
 * of inputs and exact expected values. The searches are checked through the ids they return, in
 * order, so filtering and ranking are tested together. The filing test also writes a sidecar file
 * and sets its modification time, since the selection depends on both its contents and its age.
 */
#include "backlog/relatedness/relatedness.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::backlog::relatedness {
namespace {

namespace fs = std::filesystem;

// Starting from an empty object makes row({}) an object without keys and not a null value.
Json row(std::initializer_list<std::pair<const char*, Json>> fields) {
  Json r = Json::object();
  for (const auto& [k, v] : fields) r[k] = v;
  return r;
}

// The set sorts and removes duplicates, so the words can be listed in any order.
TokenSet toks(std::initializer_list<const char*> words) { return TokenSet(words.begin(), words.end()); }

TEST(Relatedness, Tokens) {
  struct Case {
    Json row;
    TokenSet want;
  };
  // In the first case "fix", "the", "for" and "in" are stopwords, 17 is too short and 2024 has no
  // letter, leaving "api" and "ios". "Café crème" keeps only "caf", because the accented letters
  // end runs and "cr" and "me" are under 3 bytes. "alp" with slug "ha" shows that the joining
  // space prevents "alpha". Non-string fields and a row that is a bare string give no tokens.
  for (const Case& c : std::vector<Case>{
           {row({{"title", "Fix the API for iOS 17 in 2024"}}), toks({"api", "ios"})},
           {row({{"title", "GPU/2-render_cache"}}), toks({"cache", "gpu", "render"})},
           {row({{"title", "Café crème"}}), toks({"caf"})},
           {row({{"title", "abc123 007"}}), toks({"abc123"})},
           {row({{"title", "alp"}, {"slug", "ha"}}), toks({"alp"})},
           {row({{"title", "Update the API"}}), toks({"api"})},
           {row({{"title", "Add build step for 2024 x86-64 ci"}}), toks({"build", "step", "x86"})},
           {row({{"title", "Café menu"}}), toks({"caf", "menu"})},
           // The full Unicode lower case: the Kelvin sign is a k, and capital I with a dot is i and a mark.
           {row({{"title", "\u212Aiwi \u0130ndex"}}), toks({"kiwi", "ndex"})},
           {row({{"title", "MAKE Proxy proxy"}, {"slug", "proxy-layer"}, {"details", "From the layer"}}),
            toks({"layer", "proxy"})},
           {row({{"title", 5}, {"slug", nullptr}, {"details", Json::array({"x"})}}), toks({})},
           {row({}), toks({})},
           {Json("title words"), toks({})},
       })
    EXPECT_EQ(tokens(c.row), c.want) << c.row.dump();
  // Adding or removing a stopword must be matched here.
  EXPECT_EQ(stopwords().size(), 31u);
}

TEST(Relatedness, EpicKey) {
  struct Case {
    Json row;
    std::optional<std::string> key;
  };
  // The padded " R1 " is returned with its spaces, while a roadmap_id of spaces alone falls
  // through to the parent. A number and an empty string both count as no key.
  for (const Case& c : std::vector<Case>{
           {row({{"roadmap_id", " R1 "}, {"parent", "E1"}}), "roadmap_id: R1 "},
           {row({{"roadmap_id", "R1"}}), "roadmap_id:R1"},
           {row({{"roadmap_id", "   "}, {"parent", "E1"}}), "parent:E1"},
           {row({{"roadmap_id", 3}, {"parent", ""}}), std::nullopt},
           {row({}), std::nullopt},
       })
    EXPECT_EQ(epic_key(c.row), c.key) << c.row.dump();
}

// Score is compared with plain double equality. This holds because the rounded result is a whole
// number divided by 10000, such as 3333 / 10000, which gives the same double as the literal
// 0.3333.
TEST(Relatedness, Scores) {
  const Json none = row({});
  struct Case {
    Json a, b;
    TokenSet ta, tb;
    bool same_epic;
    double threshold;
    Score want;
  };
  const Json code = row({{"domain", "code"}});
  // The second case has 7 and 8 tokens sharing 5, so the union is 10 and the score is 0.5 plus 0.1
  // for the domain; the reason counts all 5 terms but names the first three. Four and four tokens
  // sharing one give 1/7, rounded to 0.1429. Equal empty domains and domains that differ in case
  // add nothing. The maximum is 1 + 0.1 + 0.25 = 1.35.
  for (const Case& c : std::vector<Case>{
           {none,
            none,
            toks({"api", "cache", "proxy"}),
            toks({"cache", "layer", "proxy"}),
            false,
            0.0,
            {0.5, "2 shared terms (cache, proxy)"}},
           {code,
            code,
            toks({"alpha", "beta", "delta", "gamma", "omega", "a1", "a2"}),
            toks({"alpha", "beta", "delta", "gamma", "omega", "b1", "b2", "b3"}),
            false,
            0.0,
            {0.6, "5 shared terms (alpha, beta, delta); shared domain 'code'"}},
           {none, none, toks({"aaa", "bbb"}), toks({"aaa", "ccc"}), false, 0.0, {0.3333, "1 shared terms (aaa)"}},
           {none,
            none,
            toks({"aaa", "bbb", "ccc"}),
            toks({"aaa", "bbb"}),
            false,
            0.0,
            {0.6667, "2 shared terms (aaa, bbb)"}},
           {none,
            none,
            toks({"aaa", "b1", "b2", "b3"}),
            toks({"aaa", "c1", "c2", "c3"}),
            false,
            0.0,
            {0.1429, "1 shared terms (aaa)"}},
           {row({{"domain", ""}}), row({{"domain", ""}}), toks({}), toks({}), false, 0.0, {0.0, ""}},
           {code, row({{"domain", "Code"}}), toks({}), toks({}), false, 0.0, {0.0, ""}},
           {row({{"parent", "E1"}}),
            row({{"parent", "E1"}}),
            toks({"aaa"}),
            toks({"bbb"}),
            true,
            0.0,
            {0.25, "same epic (parent:E1)"}},
           {row({{"parent", "E1"}}), row({{"parent", "E1"}}), toks({"aaa"}), toks({"bbb"}), false, 0.0, {0.0, ""}},
           {row({{"roadmap_id", "E1"}}), row({{"parent", "E1"}}), toks({}), toks({}), true, 0.0, {0.0, ""}},
           {row({{"roadmap_id", " R1 "}}), row({{"roadmap_id", "R1"}}), toks({}), toks({}), true, 0.0, {0.0, ""}},
           {none, none, toks({}), toks({"aaa"}), false, 0.0, {0.0, ""}},
           // Below the threshold (unrounded) the clauses go too.
           {none, none, toks({"aaa", "b1", "b2"}), toks({"aaa"}), false, 0.34, {0.0, ""}},
           {none, none, toks({"aaa", "b1", "b2"}), toks({"aaa"}), false, 0.3333, {0.3333, "1 shared terms (aaa)"}},
           // The largest score.
           {row({{"domain", "d"}, {"parent", "E"}}),
            row({{"domain", "d"}, {"parent", "E"}}),
            toks({"aaa"}),
            toks({"aaa"}),
            true,
            0.0,
            {1.35, "1 shared terms (aaa); shared domain 'd'; same epic (parent:E)"}},
       }) {
    EXPECT_EQ(score(c.a, c.b, c.ta, c.tb, c.same_epic, c.threshold), c.want) << c.a.dump() << c.b.dump();
    // Symmetric.
    EXPECT_EQ(score(c.b, c.a, c.tb, c.ta, c.same_epic, c.threshold), c.want);
  }
  // Each title yields 3 tokens and they share 2, so the score is 2 / (3 + 3 - 2) = 0.5.
  EXPECT_EQ(score_pair(row({{"title", "proxy cache api"}}), row({{"title", "proxy layer cache"}}), false),
            (Score{0.5, "2 shared terms (cache, proxy)"}));
}

// Keeps the result order, so comparing the ids also checks the ranking.
std::vector<std::string> ids_of(const std::vector<Candidate>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.push_back(c.id);
  return out;
}

TEST(Relatedness, SimilarNodes) {
  // Shared words over the union: 3 of 10 is exactly 0.3, kept; 2 of 7 (0.2857) dropped.
  const Json subject = row({{"id", "s"}, {"title", "aaa bbb ccc ddd eee"}, {"parent", "P"}});
  // P and G are the subject's parent and grandparent and are left out despite their identical
  // titles. The numeric id is skipped, and so is the superseded row.
  std::vector<Json> rows = {
      row({{"id", "s"}, {"title", "aaa bbb ccc ddd eee"}}),  // the subject itself
      row({{"id", "P"}, {"title", "aaa bbb ccc ddd eee"}, {"parent", "G"}}),
      row({{"id", "G"}, {"title", "aaa bbb ccc ddd eee"}}),
      row({{"id", "exact"}, {"title", "aaa bbb ccc fff ggg hhh iii jjj"}}),
      row({{"id", "under"}, {"title", "aaa bbb fff ggg"}}),
      row({{"id", "b-2"}, {"title", "aaa bbb ccc ddd"}}),
      row({{"id", "a-9"}, {"title", "aaa bbb ccc ddd"}}),
      row({{"id", "gone"}, {"title", "aaa bbb ccc ddd eee"}, {"status", "superseded"}}),
      row({{"id", "done"}, {"title", "aaa bbb ccc ddd eee"}, {"status", "done"}}),
      row({{"id", 7}, {"title", "aaa bbb ccc ddd eee"}}),
  };
  auto all = similar_nodes(subject, rows);
  // "done" scores 1.0 and stays, since only superseded rows are dropped by status. a-9 and b-2
  // both share 4 of 5 words (0.8), so the id decides and a-9 comes first although it is later in
  // the input.
  EXPECT_EQ(ids_of(all), (std::vector<std::string>{"done", "a-9", "b-2", "exact"}));
  // 3.0 / 10.0 is the same double as the default floor 0.3, so the row passes both threshold
  // checks.
  EXPECT_EQ(all.back(), (Candidate{"exact", 0.3, "3 shared terms (aaa, bbb, ccc)"}));
  // The limit applies after ranking, so the two best rows remain and not the first two found.
  EXPECT_EQ(ids_of(similar_nodes(subject, rows, 2)), (std::vector<std::string>{"done", "a-9"}));
  EXPECT_TRUE(similar_nodes(subject, rows, 0).empty());
  // Without P among the rows the walk stops there, and G is no longer excluded.
  std::vector<Json> no_parent(rows.begin() + 2, rows.begin() + 3);
  EXPECT_EQ(ids_of(similar_nodes(subject, no_parent)), (std::vector<std::string>{"G"}));
  // A probe with no id excludes nothing by id; a cycle ends the walk.
  const Json probe = row({{"title", "aaa bbb ccc ddd eee"}, {"parent", "A"}});
  // The walk goes from the probe to A, then B, then A again, where the repeated insert stops it.
  std::vector<Json> cycle = {row({{"id", "A"}, {"parent", "B"}}), row({{"id", "B"}, {"parent", "A"}}),
                             row({{"id", "x"}, {"title", "aaa bbb ccc ddd eee"}})};
  EXPECT_EQ(lineage_ids(probe, index_by_id(cycle)), (std::set<std::string>{"A", "B"}));
  EXPECT_EQ(ids_of(similar_nodes(probe, cycle)), (std::vector<std::string>{"x"}));
}

// Of two rows with the same id the second is the one found, and the row without an id gets no
// entry.
TEST(Relatedness, IndexKeepsTheLaterRow) {
  std::vector<Json> rows = {row({{"id", "a"}, {"n", 1}}), row({{"id", "a"}, {"n", 2}}), row({{"n", 3}})};
  auto ids = index_by_id(rows);
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ((*ids.at("a"))["n"], 2);
}

TEST(Relatedness, EpicCandidates) {
  const Json subject = row({{"id", "s"}, {"title", "aaa"}, {"parent", "E0"}, {"domain", "d"}});
  // E0 gets 1/2 for "aaa" out of "aaa bbb" and no epic bonus, because it has no parent of its own
  // to compare with the subject's.
  std::vector<Json> rows = {
      row({{"id", "sib"}, {"type", "epic"}, {"title", "zzz"}, {"parent", "E0"}}),       // 0.25, same epic
      row({{"id", "dom"}, {"type", "epic"}, {"title", "zzz"}, {"domain", "d"}}),        // 0.1, dropped
      row({{"id", "Cap"}, {"type", "Epic"}, {"title", "aaa"}}),                         // not an epic
      row({{"id", "fin"}, {"type", "epic"}, {"title", "aaa"}, {"status", "done"}}),     // closed
      row({{"id", "s"}, {"type", "epic"}, {"title", "aaa"}}),                           // the subject
      row({{"id", "words"}, {"type", "epic"}, {"title", "aaa"}}),                       // 1.0
      row({{"id", "E0"}, {"type", "epic"}, {"title", "aaa bbb"}, {"status", "open"}}),  // its parent, 0.5
  };
  auto got = epic_candidates(subject, rows);
  // The subject's current parent E0 is expected in the list: this search excludes the subject's
  // own id but not its ancestors.
  ASSERT_EQ(ids_of(got), (std::vector<std::string>{"words", "E0", "sib"}));
  EXPECT_EQ(got[2], (Candidate{"sib", 0.25, "same epic (parent:E0)"}));
  EXPECT_EQ(ids_of(epic_candidates(subject, rows, 1)), (std::vector<std::string>{"words"}));
}

// Sets access and modification time to the same whole second. A failed assertion leaves only this
// helper, and the calling test goes on; the helper returns void because ASSERT macros need that.
void set_mtime(const fs::path& p, std::int64_t secs) {
  struct timespec times[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST(Relatedness, FilingCandidates) {
  const fs::path sidecar = testing::tree() / "db" / "relatedness.json";
  // 2026-01-01T00:00:00Z
  constexpr std::int64_t kAt = 1767225600;
  // ab-9 was touched one second after the sidecar time and same-ns exactly at it, so only ab-9
  // counts as changed. null-touch has a later created_at that must not be used, because its
  // touched_at key exists. closed and empty-close show that any non-null completed_at ends a row,
  // while null-close stays live.
  std::vector<Json> rows = {
      row({{"id", "ab-9"}, {"touched_at", "2026-01-01T00:00:01Z"}}),
      row({{"id", "ab-10"}}),
      row({{"id", "named"}}),
      row({{"id", "same-ns"}, {"touched_at", "2026-01-01T00:00:00Z"}}),
      row({{"id", "created"}, {"created_at", "2026-01-02T00:00:00Z"}}),
      row({{"id", "null-touch"}, {"touched_at", nullptr}, {"created_at", "2027-01-01T00:00:00Z"}}),
      row({{"id", "bad-touch"}, {"touched_at", "soon"}}),
      row({{"id", "closed"}, {"completed_at", false}, {"touched_at", "2027-01-01T00:00:00Z"}}),
      row({{"id", "empty-close"}, {"completed_at", ""}}),
      row({{"id", "null-close"}, {"completed_at", nullptr}}),
      row({{"id", "deferred"}, {"status", "deferred"}}),
      row({{"title", "no id"}}),
  };
  // Reading "id" as a string without a check relies on live rows having a string id.
  auto ids = [](const Filing& f) {
    std::vector<std::string> out;
    for (const auto& r : f.candidates) out.push_back(r["id"].get<std::string>());
    return out;
  };
  // No sidecar, or one that is not an object: every live row in input order.
  const std::vector<std::string> live = {"ab-9",    "ab-10",      "named",     "same-ns",
                                         "created", "null-touch", "bad-touch", "null-close"};
  // The sidecar has not been written yet, so this call takes the path for a file that cannot be
  // read.
  Filing none = filing_candidates(rows, sidecar);
  EXPECT_EQ(none.mode, "fallback:all-live");
  EXPECT_EQ(ids(none), live);
  testing::write_file(sidecar, "[]");
  EXPECT_EQ(filing_candidates(rows, sidecar).mode, "fallback:all-live");
  // The missing closing brace makes the parse fail, where "[]" above parsed but was not an object.
  testing::write_file(sidecar, "{\"named\": 1");
  EXPECT_EQ(filing_candidates(rows, sidecar).mode, "fallback:all-live");

  // An empty object is a usable sidecar that names nothing, so only rows changed after its time
  // are returned.
  testing::write_file(sidecar, "{}");
  // Must follow the write, which would otherwise leave the file with the current time.
  set_mtime(sidecar, kAt);
  Filing changed = filing_candidates(rows, sidecar);
  EXPECT_EQ(changed.mode, "sidecar+since-groom");
  EXPECT_EQ(ids(changed), (std::vector<std::string>{"ab-9", "created"}));

  // The keys "deferred" and "closed" match ids of rows that are not live, so they add nothing. The
  // key "named" and the nested ab-10 do add rows, while the numeric id and the bare string are
  // ignored. ab-9 and created still come in through their change times.
  testing::write_file(sidecar, R"({"named": [{"id": "ab-10"}, {"id": 4}, "x"], "deferred": [], "closed": 1})");
  set_mtime(sidecar, kAt);
  // Byte order of ids: ab-10 before ab-9.
  EXPECT_EQ(ids(filing_candidates(rows, sidecar)), (std::vector<std::string>{"ab-10", "ab-9", "created", "named"}));
}

}  // namespace
}  // namespace jiv::backlog::relatedness
