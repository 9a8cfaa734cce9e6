/*
 * Drives the verb through run_authorized_merge_capture and checks exit code, output and error text
 * for each kind of payload. The first tests cover how a payload is read and which door its op
 * reaches, and the later ones the live PR head and the refusals by incident and freeze. Merge
 * requests cannot read PR facts in this setup, so getting past the refusals shows as an "unknown"
 * outcome with code 0. Incident and freeze records are written into the agents home, and order
 * matters there because each record stays until it is overwritten or removed.
 */
#include "merge/authorized_door/authorized_door.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "home/paths/paths.h"
#include "merge/grants/grant_ops.h"

namespace jiv::authorized_merge::door {
namespace {

namespace fs = std::filesystem;
using json_text::Json;

// The answer of a merge or arm request whose PR facts cannot be read (no
// front end answers `jiv do pr info` here): unknown with the read's error, and
// no observed head. Nothing was merged or armed.
const char* kUnknown = "(unknown without facts)";
// Checks the shape, not the whole text, because the detail carries whatever error the read gave.
// The key list is compared in order, which works because this Json type keeps keys as they were
// inserted; a sorted object would put "detail" first.
void expect_unknown_without_facts(const std::string& out, const std::string& what) {
  ASSERT_FALSE(out.empty()) << what;
  EXPECT_EQ(out.back(), '\n') << what;
  const Json answer = Json::parse(out);
  std::vector<std::string> keys;
  for (auto it = answer.begin(); it != answer.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"outcome", "detail", "observed_head"})) << what << ": " << out;
  EXPECT_EQ(answer["outcome"], "unknown") << what;
  EXPECT_TRUE(answer["observed_head"].is_null()) << what;
  EXPECT_FALSE(answer["detail"].get<std::string>().empty()) << what;
}

// A preview whose PR facts cannot be read: unknown with the read's reason, no blockers.
const char* kUnknownPreview = "(unknown preview)";
// A preview's answer has "reason" where a merge has "detail", and it has no "observed_head" key at
// all. The exact key list also proves that no blockers were reported.
void expect_unknown_preview(const std::string& out, const std::string& what) {
  ASSERT_FALSE(out.empty()) << what;
  const Json answer = Json::parse(out);
  std::vector<std::string> keys;
  for (auto it = answer.begin(); it != answer.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"outcome", "reason"})) << what << ": " << out;
  EXPECT_EQ(answer["outcome"], "unknown") << what;
}

TEST(AuthorizedDoor, APayloadFromTheArgumentOrAFileAndTheirRefusals) {
  const fs::path file = testing::tree() / "payload.json";
  testing::write_file(file, R"({"cwd":"/tmp","effect":"merge","pr":3})");
  // The first argument is the payload itself, with leading spaces that must not make it a file
  // name; the second is the path of a file that holds one.
  for (const std::string& arg : {std::string(R"(  {"cwd":"/tmp","effect":"arm"})"), file.string()}) {
    auto got = run_authorized_merge_capture({arg});
    EXPECT_EQ(got.code, 0) << arg;
    expect_unknown_without_facts(got.out, arg);
    EXPECT_EQ(got.err, "") << arg;
  }
  const fs::path missing = testing::tree() / "nope.json";
  // The path does not open with a brace, so it is read as a file. Only the start of the message is
  // compared, since what follows is the reason the read failed.
  auto got = run_authorized_merge_capture({missing.string()});
  EXPECT_EQ(got.code, 2);
  EXPECT_EQ(got.err.rfind("authorized-merge: cannot read payload " + missing.string() + ": ", 0), 0u) << got.err;
  EXPECT_EQ(got.err.back(), '\n');
  // Only a text that opens an object is the payload itself; any other is a file name.
  got = run_authorized_merge_capture({"[]"});
  EXPECT_EQ(got.err.rfind("authorized-merge: cannot read payload []: ", 0), 0u) << got.err;
  // The opening brace makes this the payload itself, so the failure is a parse error and not a
  // missing file.
  got = run_authorized_merge_capture({"{not json"});
  EXPECT_EQ(got.code, 2);
  EXPECT_EQ(got.err.rfind("authorized-merge: bad payload: ", 0), 0u) << got.err;
  EXPECT_EQ(got.out, "");
}

TEST(AuthorizedDoor, StatusOpsGoToTheStatusDoorOrTheFactsDoorAndEveryOtherFailsClosed) {
  const fs::path repo = testing::tree() / "repo";
  fs::create_directories(repo);
  const std::string cwd = repo.string();
  // The status door's own answer: a checkout without a GitHub origin has no slug.
  auto ci = run_authorized_merge_capture({R"({"op":"status-ci","cwd":")" + cwd + R"(","pr":3})"});
  // Unlike the other doors, the status door sets the exit code itself: 1, 4 and 2 in these three
  // calls, each with plain text on the error stream.
  EXPECT_EQ(ci.code, 1);
  EXPECT_EQ(ci.err, "status-ci: cannot resolve the repo slug from cwd\n");
  auto logs = run_authorized_merge_capture({R"({"op":"status-logs","cwd":")" + cwd + R"(","pr":3})"});
  EXPECT_EQ(logs.code, 4);
  EXPECT_EQ(logs.err, "jiv do pr logs: cannot read CI state: no repo\n");
  auto wait = run_authorized_merge_capture({R"({"op":"status-wait","cwd":")" + cwd + R"(","until":"Settled"})"});
  EXPECT_EQ(wait.code, 2);
  EXPECT_EQ(wait.err, "jiv do pr wait: --until must be one of settled/red/green/review\n");
  // Any other "status-" op is the facts door's, whose failures are JSON answers.
  auto facts = run_authorized_merge_capture({R"({"op":"status-Read","cwd":")" + cwd + R"("})"});
  // "status-Read" differs from "status-read" by one capital, so it misses the four exact names and
  // is routed by its prefix. The failure is then JSON with exit code 0.
  EXPECT_EQ(facts.code, 0);
  ASSERT_FALSE(facts.out.empty());
  EXPECT_EQ(facts.out.back(), '\n');
  EXPECT_TRUE(Json::parse(facts.out).contains("error")) << facts.out;
  // Grant ops are the merge grant's door.
  auto grant = run_authorized_merge_capture({R"({"op":"grant-verdict","cwd":"/tmp","pr":3})"});
  EXPECT_EQ(grant.code, 0);
  EXPECT_EQ(grant.out,
            R"({"state":"absent","reason":"no graph-linked node carries this PR","node_id":null,"claim_state":null,)"
            R"("grant":null})" "\n");
  // The prefix alone decides the route. The grant door receives a name it does not know and
  // answers with an error object of its own.
  auto unknown = run_authorized_merge_capture({R"({"op":"grant-other"})"});
  EXPECT_EQ(unknown.out, R"({"error":"unknown op grant-other"})" "\n");
}

TEST(AuthorizedDoor, EveryOtherPayloadIsARequestThatFailsClosed) {
  struct Case {
    std::string payload;
    int code;
    std::string out, err;
  };
  const std::string needs_effect = "authorized-merge: payload needs effect merge|arm|preview\n";
  // Rows with code 2 fail while the request is parsed and print nothing to the output. Rows with
  // code 0 are complete requests that end as unknown. An op that is the number 7 counts as no op,
  // so that payload is refused for its missing cwd, and "Merge" is refused because effects are
  // case-sensitive.
  for (const auto& c : std::vector<Case>{
           // "status" without its dash is no op: the payload is a request, and this one names no effect.
           {R"({"op":"status","cwd":"/tmp"})", 2, "", needs_effect},
           {R"({"op":7,"effect":"merge"})", 2, "", "authorized-merge: payload needs a cwd\n"},
           {R"({"cwd":"/tmp","effect":"Merge"})", 2, "", needs_effect},
           {R"({"cwd":7,"effect":"merge"})", 2, "", "authorized-merge: payload needs a cwd\n"},
           {R"({"effect":"merge","cwd":"/tmp","pr":3})", 0, kUnknown, ""},
           {R"({"effect":"arm","cwd":"/tmp"})", 0, kUnknown, ""},
           {R"({"effect":"preview","cwd":"/tmp"})", 0, kUnknownPreview, ""},
       }) {
    auto got = run_authorized_merge_capture({c.payload});
    EXPECT_EQ(got.code, c.code) << c.payload;
    // The two constants are markers in the table, not expected output; a row that carries one is
    // checked by its helper instead of by exact text. The comparison is by content, since c.out is
    // a std::string.
    if (c.out == kUnknown)
      expect_unknown_without_facts(got.out, c.payload);
    else if (c.out == kUnknownPreview)
      expect_unknown_preview(got.out, c.payload);
    else
      EXPECT_EQ(got.out, c.out) << c.payload;
    EXPECT_EQ(got.err, c.err) << c.payload;
  }
  // A list is a payload, and no request: it has no cwd.
  const fs::path list = testing::tree() / "list.json";
  // The list has to come from a file, because "[1]" given as the argument would be taken for a
  // file name.
  testing::write_file(list, "[1]");
  auto got = run_authorized_merge_capture({list.string()});
  EXPECT_EQ(got.code, 2);
  EXPECT_EQ(got.err, "authorized-merge: payload needs a cwd\n");
}

TEST(AuthorizedDoor, ThePrHeadIsReadLiveForANumberedPr) {
  const fs::path fake = testing::tree() / "fake", dir = testing::tree() / "repo";
  fs::create_directories(dir);
  testing::EnvScope env(std::map<std::string, std::optional<std::string>>{
      {"JIV_FAKE_DIR", fake.string()}, {"JIV_BIN", testing::fake_bin("jiv").string()}});
  // A bare key and value without braces, so that the payloads below can splice it between other
  // fields.
  const std::string cwd = R"("cwd":")" + dir.string() + R"(")";
  struct Case {
    std::string payload, out;
  };
  // The cwd is checked before the PR number, and both before anything is run. -1, 7.0 and "7" are
  // each refused as a PR number, by sign, by being a float and by being text.
  for (const auto& c : std::vector<Case>{
           {R"({"op":"pr-head","pr":7})", R"({"head":null,"error":"payload needs cwd"})"},
           {R"({"op":"pr-head","cwd":7,"pr":7})", R"({"head":null,"error":"payload needs cwd"})"},
           {R"({"op":"pr-head",)" + cwd + "}", R"({"head":null,"error":"payload needs numeric pr"})"},
           {R"({"op":"pr-head",)" + cwd + R"(,"pr":-1})", R"({"head":null,"error":"payload needs numeric pr"})"},
           {R"({"op":"pr-head",)" + cwd + R"(,"pr":7.0})", R"({"head":null,"error":"payload needs numeric pr"})"},
           {R"({"op":"pr-head",)" + cwd + R"(,"pr":"7"})", R"({"head":null,"error":"payload needs numeric pr"})"},
           // The stand-in has no answer yet: jiv's own failure is the error.
           {R"({"op":"pr-head",)" + cwd + R"(,"pr":7})",
            R"({"head":null,"error":"jiv do pr info failed: jiv (stand-in): no pull request for this branch"})"},
       }) {
    // A head that cannot be read is still an answer: the error sits in the JSON and the exit code
    // is 0.
    auto got = run_authorized_merge_capture({c.payload});
    EXPECT_EQ(got.code, 0) << c.payload;
    EXPECT_EQ(got.out, c.out + "\n") << c.payload;
  }
  const std::string head = "0123456789abcdef0123456789abcdef01234567";
  testing::write_file(fake / "answers" / "pr-info", R"({"pr":7,"head_sha":")" + head +
                                                        R"(","head_ref":"t","base_ref":"main","state":"OPEN"})");
  auto got = run_authorized_merge_capture({R"({"op":"pr-head",)" + cwd + R"(,"pr":7})"});
  EXPECT_EQ(got.out, R"({"head":")" + head + "\"}\n");
  // The last call the stand-in saw: one JSON line each.
  std::string calls = testing::read_file(fake / "calls.jsonl");
  while (!calls.empty() && calls.back() == '\n') calls.pop_back();
  // With a single line in the file, rfind returns npos, and npos + 1 wraps to 0, so substr yields
  // the whole text. With several lines it yields the last one.
  auto call = json_text::parse(calls.substr(calls.rfind('\n') + 1));
  ASSERT_TRUE(call) << calls;
  // The program must run in the payload's cwd, since that is the checkout the PR number refers to.
  // The number is passed on as the text "7".
  EXPECT_EQ((*call)["cwd"], dir.string());
  EXPECT_EQ((*call)["argv"], Json::array({"do", "pr", "info", "7"}));
}

TEST(AuthorizedDoor, HoldAndFreezeOpsGoToTheirDoorsAndEffectOpsToTheEffectGate) {
  // The hold and freeze doors put their own exit_code into the JSON, so a refusal with 2 inside
  // still leaves the verb's code at 0. The unknown op "hold-frob" is answered with the node error,
  // not with a complaint about its name.
  for (const auto& [payload, out] : std::vector<std::pair<std::string, std::string>>{
           {R"({"op":"hold-set","cwd":"/tmp"})",
            R"({"outcome":"refused","exit_code":2,"detail":"payload needs a node id or slug"})"},
           {R"({"op":"hold-frob","node":"ab-9","graph":"/nonexistent/graph.db"})",
            R"({"outcome":"refused","exit_code":2,"detail":"no node resolves to 'ab-9'"})"},
           {R"({"op":"freeze-set"})",
            R"({"outcome":"refused","exit_code":2,"detail":"set needs a non-blank --subject"})"},
           {R"({"op":"freeze-check","pr":3})", R"({"outcome":"clear","exit_code":0,"detail":""})"},
           {R"({"op":"effect-verdict","cwd":"/tmp","tool_name":"Read"})", R"({"verdict":"allow","reason":"no effect"})"},
           {R"({"op":"effect-classify","effect_class":"signature.contract"})", R"({"disposition":"deny"})"},
           {R"({"op":"effect-other"})", R"({"error":"unknown op effect-other"})"},
       }) {
    auto got = run_authorized_merge_capture({payload});
    EXPECT_EQ(got.code, 0) << payload;
    EXPECT_EQ(got.out, out + "\n") << payload;
    EXPECT_EQ(got.err, "") << payload;
  }
}

TEST(AuthorizedDoor, AnIncidentThatHoldsMergesOrAFreezeRefusesBeforeAnyRead) {
  const fs::path home = paths::AgentsHome::from_env().path();
  fs::create_directories(home);
  // The arm request names no PR, which matters for the freeze's allow-list below. The decide
  // request is the merge request with decide_only added, so a difference between the two comes
  // from that flag alone.
  const std::string merge = R"({"cwd":"/tmp","effect":"merge","pr":3})", arm = R"({"cwd":"/tmp","effect":"arm"})",
                    preview = R"({"cwd":"/tmp","effect":"preview","pr":3})",
                    decide = R"({"cwd":"/tmp","effect":"merge","pr":3,"decide_only":true})";
  // A refusal must leave the output empty, so that a caller cannot take it for an answer. For code
  // 0 the output is not looked at here; the helpers check it where it matters.
  auto expect = [&](const std::string& payload, int code, const std::string& err) {
    auto got = run_authorized_merge_capture({payload});
    EXPECT_EQ(got.code, code) << payload;
    EXPECT_EQ(got.err, err) << payload;
    if (code != 0) {
      EXPECT_EQ(got.out, "") << payload;
    }
  };
  // A stop that holds other work only (its named scopes, or the defaults) does not refuse a merge.
  testing::write_file(home / "fleet-stop.json", R"({"version":1,"state":"stopped","generation":4,"changed_at":"","changed_by":"","reason":"r","holds":["tests"]})");
  expect(merge, 0, "");
  testing::write_file(home / "fleet-stop.json", R"({"version":1,"state":"stopped","generation":4,"changed_at":"","changed_by":"","reason":"r"})");
  expect(merge, 0, "");
  testing::write_file(home / "fleet-stop.json",
                      R"({"version":1,"state":"stopped","generation":4,"changed_at":"","changed_by":"","reason":"bad deploy","holds":["spawns","merges"]})");
  const std::string held =
      "refused: fleet incident stop holds merges (generation 4, reason: bad deploy); reopen with `jiv agents incident "
      "clear --reason <text>`\n";
  // The scope list now names "merges" beside "spawns", so merge and arm are both refused, with the
  // generation and reason taken from the record.
  expect(merge, 82, held);
  expect(arm, 82, held);
  // A preview and a decide-only request pass the incident and the freeze by.
  expect(preview, 0, "");
  expect_unknown_preview(run_authorized_merge_capture({preview}).out, preview);
  expect(decide, 0, "");
  // A broken incident file is not treated as no incident: the merge is refused with 83, not 82.
  testing::write_file(home / "fleet-stop.json", "{not json");
  auto got = run_authorized_merge_capture({merge});
  EXPECT_EQ(got.code, 83);
  EXPECT_TRUE(got.err.starts_with("refused: fleet incident state is unreadable (")) << got.err;
  EXPECT_TRUE(got.err.ends_with("); the merge primitive fails closed\n")) << got.err;
  // The incident is checked before the freeze, so it has to be gone for the refusals below to come
  // from the freeze.
  fs::remove(home / "fleet-stop.json");

  // A freeze that allows the PR lets it by; one that does not refuses with 82, an unusable record with 83.
  testing::write_file(home / "merge-freeze.json", R"({"version":1,"subject":"s","allow":[3]})");
  expect(merge, 0, "");
  const std::string lift = "; lift it with `{\"op\": \"freeze-clear\", \"evidence\": ...}` on the authorized-merge verb\n";
  testing::write_file(home / "merge-freeze.json", R"({"version":1,"subject":"s","set_by":"op","allow":[4]})");
  expect(merge, 82, "refused: a merge freeze holds (s (set_by op)); PR 3 is not on its allow-list" + lift);
  // An arm without a PR number cannot be matched against an allow-list, so it is refused with a
  // text of its own.
  expect(arm, 82, "refused: a merge freeze holds (s (set_by op)); no PR resolved for this ask" + lift);
  expect(preview, 0, "");
  expect(decide, 0, "");
  // PR 3 is on this allow-list, yet the merge is refused: a record of another version is unusable
  // as a whole, and its list does not count.
  testing::write_file(home / "merge-freeze.json", R"({"version":2,"subject":"s","allow":[3]})");
  const std::string frozen = "refused: the merge-freeze record is unreadable (" + (home / "merge-freeze.json").string() +
                             " is not a version-1 freeze record); the merge fails closed\n";
  expect(merge, 83, frozen);
  expect(arm, 83, frozen);
  // With both records gone the same merge goes through to the facts read again, which shows that
  // the refusals came from the files and left nothing behind.
  fs::remove(home / "merge-freeze.json");
  expect(merge, 0, "");
  expect_unknown_without_facts(run_authorized_merge_capture({merge}).out, merge);
}

}  // namespace
}  // namespace jiv::authorized_merge::door
