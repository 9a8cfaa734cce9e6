// The evidence packet of one idea: its text fields, the graph's items, the paths
// and symbols its text names, the retro items, the size cap and the fingerprint.
#include "backlog/maintenance_validity/evidence.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace jiv::backlog::validity {
namespace {

using json_text::Json;

// Passed in as the current time, so the ages the tests expect don't depend on the clock of the
// machine that runs them.
constexpr std::int64_t kNow = 1'767'225'600'000;  // 2026-01-01T00:00:00Z

// Despite the name, a path holding "missing" is refused, which lets one test file see both the
// "exists" and the "missing" outcome without touching the disk.
PathTest accept_all() {
  return [](const std::string& p) { return p.find("missing") == std::string::npos; };
}

// Records each symbol it is asked for through the pointer, so the vector must outlive the returned
// source. The count it gives is the symbol's own length, which ties a count in the packet to the
// symbol that caused it, and "broken" plays a search that could not run.
SearchSource counting(std::vector<std::string>* asked) {
  return [asked](const std::string& s) -> std::optional<std::size_t> {
    asked->push_back(s);
    if (s == "broken") return std::nullopt;
    return s.size();
  };
}

// Keeps the packet's order, so comparing the result checks the order of the items as well as their
// presence.
std::vector<std::string> ids_of(const EvidencePacket& p) {
  std::vector<std::string> out;
  for (const auto& [id, text] : p.evidence) out.push_back(id);
  return out;
}

TEST(ValidityEvidence, DetailsFromDescriptionWithItsPathAndSymbol) {
  // The empty `details` makes the description stand in for it. The row also mixes in values of the
  // wrong type: the 4 in `blocked_by` has to vanish from the list, and the numeric `cwd` has to
  // read as no directory at all.
  const Json node = Json::parse(R"({"id":"ab-1","title":"Clock","details":"","status":"idea",
    "description":"Use `parse_iso_str` from src/util/time.rs.","created_at":"2025-10-01T00:00:00Z",
    "blocked_by":["zz-9",4,"ab-0"],"plan_path":"plans/p.md","pr_number":12,"project":"app","cwd":7})");
  std::vector<std::string> asked;
  const EvidencePacket p = collect_evidence(node, {node}, kNow, accept_all(), counting(&asked), nullptr);
  EXPECT_EQ(p.details, "Use `parse_iso_str` from src/util/time.rs.");
  // October, November and December give 31 + 30 + 31 = 92 whole days up to kNow.
  EXPECT_EQ(p.age_days, 92);
  EXPECT_EQ(p.project, std::optional<std::string>("app"));
  EXPECT_FALSE(p.cwd);
  EXPECT_EQ(asked, std::vector<std::string>{"parse_iso_str"});
  // The blockers come out sorted although the row lists zz-9 first. The 13 is the length of
  // "parse_iso_str" as returned by the counting source. The comparison also fixes the order of the
  // groups: graph, pull request, path, then symbol.
  EXPECT_EQ(p.evidence, (std::vector<std::pair<std::string, std::string>>{{"graph:blocked_by", "ab-0, zz-9"},
                                                                           {"pr:plan", "plans/p.md"},
                                                                           {"pr:number", "12"},
                                                                           {"path:src/util/time.rs", "exists"},
                                                                           {"git:parse_iso_str", "13 matches"}}));
  EXPECT_TRUE(p.unavailable.empty());
  const Json js = p.to_json();
  std::vector<std::string> keys;
  // Walking the object yields the keys in the order they were written, so this fixes the layout of
  // the JSON and not just its set of keys.
  for (const auto& [k, v] : js.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"node_id", "fingerprint", "title", "details", "project", "cwd", "age_days",
                                            "evidence", "unavailable"}));
  EXPECT_TRUE(js["cwd"].is_null());
}

TEST(ValidityEvidence, PathAndSymbolExtraction) {
  struct Case {
    std::string text;
    std::vector<std::string> paths, symbols;
  };
  // The path pattern accepts dots, so the second "a/b." is matched with its full stop, which must
  // be trimmed before it can count as a duplicate of "a/b". The ninth path and the seventh symbol
  // show the limits of eight and six. The last case needs letters outside ASCII to count as word
  // characters in both patterns.
  const std::vector<Case> cases = {
      // A backticked path is a path, not a symbol; one backticked character is no symbol.
      {"see `src/a.rs` then ` spaced_sym `", {"src/a.rs"}, {"spaced_sym"}},
      {"only `x` here", {}, {}},
      {"a/b, a/b. (c/d): e/f;", {"a/b", "c/d", "e/f"}, {}},
      {"p/1 p/2 p/3 p/4 p/5 p/6 p/7 p/8 p/9", {"p/1", "p/2", "p/3", "p/4", "p/5", "p/6", "p/7", "p/8"}, {}},
      {"`s1` `s2` `s3` `s4` `s5` `s6` `s7` `s1`", {}, {"s1", "s2", "s3", "s4", "s5", "s6"}},
      {"`caf\xc3\xa9_fn` in d\xc3\xa9j\xc3\xa0/x.rs", {"d\xc3\xa9j\xc3\xa0/x.rs"}, {"caf\xc3\xa9_fn"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_paths(c.text), c.paths) << c.text;
    EXPECT_EQ(extract_symbols(c.text), c.symbols) << c.text;
  }
  std::vector<std::string> asked;
  const Json node = Json::parse(R"({"id":"n","title":"t","details":"`broken` and missing/file.rs"})");
  const EvidencePacket p = collect_evidence(node, {}, kNow, accept_all(), counting(&asked), nullptr);
  // A path that is not there is still a finding and stays in the evidence, while a search that
  // failed tells nothing and is listed as unavailable instead.
  EXPECT_EQ(ids_of(p), std::vector<std::string>{"path:missing/file.rs"});
  EXPECT_EQ(p.evidence[0].second, "missing");
  EXPECT_EQ(p.unavailable, std::vector<std::string>{"git:broken"});
}

TEST(ValidityEvidence, TitleMatchesInIdOrderNeverItself) {
  // Titles are compared after normalising, so case, punctuation and repeated blanks don't matter,
  // but "runners" remains a different title. Both rows with the id "me" are left out because the
  // id decides what counts as the idea itself, and the row with an empty id can't be cited. An
  // empty status is shown as "unknown".
  const std::vector<Json> rows = {
      Json::parse(R"({"id":"m-2","title":"fix  the RUNNER!","status":"done"})"),
      Json::parse(R"({"id":"me","title":"Fix: the-runner","status":"idea"})"),
      Json::parse(R"({"id":"m-1","title":"fix the runner","status":""})"),
      Json::parse(R"({"id":"me","title":"fix the runner","status":"idea"})"),
      Json::parse(R"({"id":"","title":"fix the runner"})"),
      Json::parse(R"({"id":"o","title":"fix the runners"})"),
  };
  // No path test and no search source make "path" and "git" unavailable as whole groups. "retro"
  // is absent from that list because this idea carries no retro trailer.
  const EvidencePacket p = collect_evidence(rows[1], rows, kNow, std::nullopt, nullptr, nullptr);
  EXPECT_EQ(p.evidence, (std::vector<std::pair<std::string, std::string>>{{"graph:title-match:m-1", "unknown"},
                                                                           {"graph:title-match:m-2", "done"}}));
  EXPECT_EQ(p.unavailable, (std::vector<std::string>{"path", "git"}));
  // The row has no `created_at`, and -1 stands for an unknown age.
  EXPECT_EQ(p.age_days, -1);
  // These titles normalise to empty text, which must not be treated as a title that other rows can
  // share.
  for (const char* title : {"null", "false", R"("!!!")"}) {
    Json quiet = rows[1];
    quiet["title"] = Json::parse(title);
    std::vector<Json> with = rows;
    with.push_back(quiet);
    EXPECT_TRUE(collect_evidence(quiet, with, kNow, std::nullopt, nullptr, nullptr).evidence.empty()) << title;
  }
}

TEST(ValidityEvidence, RetroItemsAndTheirUnavailability) {
  const Json none = Json::parse(
      R"({"id":"r","title":"t","details":"x <!-- retro-triage source_pr=None finding_hash=abc -->"})");
  const Json numbered =
      Json::parse(R"({"id":"r","title":"t","details":"<!--retro-triage  source_pr=12 finding_hash=0f-->"})");
  EXPECT_TRUE(is_retro_triage_node(none));
  EXPECT_TRUE(is_retro_triage_node(numbered));
  // The pull request must be digits or the word None, so "x" means the trailer is not recognised.
  EXPECT_FALSE(is_retro_triage_node(Json::parse(R"({"details":"<!-- retro-triage source_pr=x finding_hash=0 -->"})")));
  RetroSource nothing = [](const Json&) { return std::vector<std::pair<std::string, std::string>>{}; };
  // One item has a prefix the packet does not take, and the other two must come through in the
  // order the source gave them.
  RetroSource mixed = [](const Json&) {
    return std::vector<std::pair<std::string, std::string>>{
        {"other:x", "dropped"}, {"pr:review-comment", "ask"}, {"git:merged-region:a.rs", "code"}};
  };
  // For a retro idea, a source that returns nothing and a source that was never given end the same
  // way, with "retro" marked unavailable.
  EXPECT_EQ(collect_evidence(none, {}, kNow, std::nullopt, nullptr, nothing).unavailable,
            (std::vector<std::string>{"path", "git", "retro"}));
  EXPECT_EQ(collect_evidence(none, {}, kNow, std::nullopt, nullptr, nullptr).unavailable.back(), "retro");
  const EvidencePacket p = collect_evidence(numbered, {}, kNow, std::nullopt, nullptr, mixed);
  EXPECT_EQ(ids_of(p), (std::vector<std::string>{"pr:review-comment", "git:merged-region:a.rs"}));
  EXPECT_EQ(p.unavailable, (std::vector<std::string>{"path", "git"}));
}

TEST(ValidityEvidence, SizeCapCutsDetailsThenDropsTrailingItems) {
  Json node = Json::parse(R"({"id":"big","title":"t"})");
  node["details"] = std::string(100000, 'd');
  EvidencePacket p = collect_evidence(node, {}, kNow, std::nullopt, nullptr, nullptr);
  // The cut keeps 512 characters and then adds the mark, so the stored text is a little longer
  // than 512.
  EXPECT_EQ(p.details, std::string(512, 'd') + "\xe2\x80\xa6[truncated]");
  EXPECT_LE(p.size(), kPacketCap);

  // Each path item holds a long path: the details cut is not enough, so items go from the end.
  std::string text;
  // Each path is 6,003 bytes long, two for the directory name, one for the slash and 6,000 for the
  // last segment, and it is repeated in its item's id. Eight of them outweigh what cutting the
  // details can save.
  for (int i = 0; i < 8; ++i) text += " d" + std::to_string(i) + "/" + std::string(6000, 'p');
  node["details"] = text;
  p = collect_evidence(node, {}, kNow, accept_all(), nullptr, nullptr);
  EXPECT_LE(p.size(), kPacketCap);
  ASSERT_FALSE(p.evidence.empty());
  EXPECT_LT(p.evidence.size(), 8u);
  // The first path surviving shows that items are dropped from the back.
  EXPECT_EQ(p.evidence[0].first.substr(0, 8), "path:d0/");

  // Non-ASCII text counts its UTF-8 bytes.
  EvidencePacket tiny;
  tiny.title = "\xc3\xa9";
  EvidencePacket plain;
  plain.title = "e";
  EXPECT_EQ(tiny.size(), plain.size() + 1);
}

TEST(ValidityEvidence, FingerprintFollowsContentOnly) {
  const Json node = Json::parse(R"({"id":"f","title":"T\u00e9","details":"d","priority":"p2","status":"idea"})");
  const std::string base = node_fingerprint(node);
  // SHA-256 of {"created_at": null, "cwd": null, ..., "title": "T\u00e9"} written sorted, UTF-8 unescaped.
  EXPECT_EQ(base, "3249582d1f78f8d8a735c3d1c4db24c72cfa0611f2cdcdd86c6397ed0436060c");
  Json reprioritised = node;
  // Priority and status are outside the fingerprint, so moving an idea through the backlog leaves
  // it the same, while an edit to its details changes it.
  reprioritised["priority"] = "p0";
  reprioritised["status"] = "ready";
  EXPECT_EQ(node_fingerprint(reprioritised), base);
  Json edited = node;
  edited["details"] = "e";
  EXPECT_NE(node_fingerprint(edited), base);
  // A key that is absent reads as null, the same as one set to null.
  Json nulled = node;
  nulled["cwd"] = nullptr;
  EXPECT_EQ(node_fingerprint(nulled), base);
}

TEST(ValidityEvidence, InsertReplacesInPlace) {
  EvidencePacket p;
  p.insert("a", "1");
  p.insert("b", "2");
  // The second "a" takes over the first one's value but keeps its place ahead of "b".
  p.insert("a", "3");
  EXPECT_EQ(p.evidence, (std::vector<std::pair<std::string, std::string>>{{"a", "3"}, {"b", "2"}}));
}

}  // namespace
}  // namespace jiv::backlog::validity
