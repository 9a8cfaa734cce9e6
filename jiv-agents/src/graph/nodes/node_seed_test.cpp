/*
 * Checks how a node id and a verb are read from a dispatch request, and what is then decided about
 * its argument list. The NodeSeed tests are tables of strings or JSON facts, with any rows handed
 * in directly, so they need no stored backlog. The SeedGraph tests create git repositories and a
 * plain directory, then run spawn_node_cwd and decide against a backlog on disk. A test that
 * expects a row to be found has to seed it before the call, because the lookup happens inside the
 * call.
 */
#include "graph/nodes/node_seed.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "graph/store/testing/graph_test_util.h"

namespace jiv::node_seed {
namespace {

// The text has to open with a verb token, and the id is looked for close behind it on the same
// line: a newline before the id gives none, while one after it does no harm. Brackets, commas and
// full stops around the id are dropped, straight quotes are not, and the id comes back in lower
// case. The later rows fix the id's shape: the part before the dash may not be nine letters long
// or start with a digit, and the part after it fails with three digits, with nine, or with a
// letter beyond f.
TEST(NodeSeed, ScanSeedNode) {
  struct Case {
    const char* text;
    const char* want;  // "" for none
  };
  // The two non-ASCII rows split their literal because a \x escape takes every hex digit that
  // follows, so the a, b and c of the id would be swallowed by it. They also differ in outcome: a
  // closing guillemet before the id is dropped like other punctuation, but an accented letter is
  // part of the word and spoils the id.
  const Case cases[] = {
      {"/work abc-12ef", "abc-12ef"},
      {"$jiv:review ABC-12EF please", "abc-12ef"},
      {"/work (abc-12ef),", "abc-12ef"},
      {"/work [abc-12ef].", "abc-12ef"},
      {"/work \xc2\xbb"
       "abc-12ef",
       "abc-12ef"},
      {"/work \xc3\xa9"
       "abc-12ef",
       ""},
      {"/work on abc-12ef", "abc-12ef"},
      {"/work on the abc-12ef", ""},
      {"/work 'x' abc-12ef", ""},
      {"/work \"abc-12ef\"", ""},
      {"/work\nabc-12ef", ""},
      {"/work abc-12ef\r\nmore", "abc-12ef"},
      {"fix abc-12ef", ""},
      {"/a/b abc-12ef", ""},
      {"/jiv: abc-12ef", ""},
      {"/Work abc-12ef", ""},
      {"/work abcdefghi-1234", ""},
      {"/work abc-123", ""},
      {"/work abc-123456789", ""},
      {"/work 1bc-1234", ""},
      {"/work abc-12g4", ""},
      {"", ""},
      {"   ", ""},
  };
  // No id and an empty id look the same here, since value_or maps both to the empty string.
  for (const auto& c : cases) EXPECT_EQ(scan_seed_node(c.text).value_or(""), c.want) << c.text;
}

// A token is / or $, an optional jiv: namespace and a name that may not be empty. The name starts
// with a lower-case letter or a digit and goes on with those, dashes or underscores, so /9-a_b
// holds while /_a, /wOrk and $x.y do not.
TEST(NodeSeed, VerbTokens) {
  struct Case {
    const char* word;
    bool token;
  };
  const Case cases[] = {{"/work", true},  {"$jiv:work", true}, {"/jiv:", false}, {"$jiv:", false},
                        {"/9-a_b", true}, {"/_a", false},      {"/a/b", false},  {"work", false},
                        {"/wOrk", false}, {"/", false},        {"$x.y", false}};
  for (const auto& c : cases) EXPECT_EQ(is_dispatch_verb_token(c.word), c.token) << c.word;
}

Json J(const char* text) { return Json::parse(text); }

TEST(NodeSeed, SeedText) {
  struct Case {
    const char* facts;
    const char* want;  // nullptr for none
  };
  const Case cases[] = {
      // A pointed-at argument is the seed; message_eq drops the flag prefix.
      {R"({"argv":["spawn","--message=/work ab-12cd"],"seed_index":1,"seed_form":"message_eq"})", "/work ab-12cd"},
      {R"({"argv":["spawn","--message=/work ab-12cd"],"seed_index":1,"seed_form":"positional"})",
       "--message=/work ab-12cd"},
      {R"({"argv":["spawn","--message="],"seed_index":1,"seed_form":"message_eq"})", ""},
      // Pointing past the end or at a non-string gives none, with no scan behind it.
      {R"({"argv":["spawn","/work ab-12cd"],"seed_index":5})", nullptr},
      {R"({"argv":["spawn",7,"/work ab-12cd"],"seed_index":1})", nullptr},
      // A negative or fractional index is no index: the scan runs.
      {R"({"argv":["spawn","prose","/work ab-12cd"],"seed_index":-1})", "/work ab-12cd"},
      {R"({"argv":["spawn","prose","/work ab-12cd"],"seed_index":1.0})", "/work ab-12cd"},
      // The scan skips element 0, non-strings and prose, and drops --message= whatever the form says.
      {R"({"argv":["/work","prose",3,"--message=$jiv:review x"]})", "$jiv:review x"},
      {R"({"argv":["/work ab-12cd"]})", nullptr},
      {R"({"argv":"spawn /work ab-12cd"})", nullptr},
      {R"({})", nullptr},
  };
  for (const auto& c : cases) {
    auto got = seed_text(J(c.facts));
    // The branch keeps a missing seed apart from an empty one: --message= with nothing behind it
    // has to give a value that is empty. It also keeps the null pointer out of a comparison with
    // std::string, which would be undefined.
    if (!c.want)
      EXPECT_FALSE(got) << c.facts << " gave " << got.value_or("");
    else
      EXPECT_EQ(got.value_or("<none>"), c.want) << c.facts;
  }
}

// The flag wins over the payload and the payload over the environment; a blank or non-string entry
// counts as absent. In the first row ab-1111 is trimmed and beats both others. Only the payload id
// is put in lower case; the environment's value is trimmed but otherwise kept, even when it has no
// id shape. With the form positional, the --message= prefix stays on the seed, so it does not open
// with a verb and names no node.
TEST(NodeSeed, ResolveNodeOrder) {
  struct Case {
    const char* facts;
    const char* want;
  };
  const Case cases[] = {
      {R"({"flag_node":"  ab-1111 ","env_node":"ab-3333","argv":["s","/work ab-2222"]})",
       R"({"node":"ab-1111","source":"flag"})"},
      {R"({"flag_node":"   ","env_node":"ab-3333","argv":["s","/work AB-2222"]})",
       R"({"node":"ab-2222","source":"payload"})"},
      {R"({"flag_node":"   ","env_node":" Not-An-Id ","argv":["s","prose ab-2222"]})",
       R"({"node":"Not-An-Id","source":"env"})"},
      {R"({"flag_node":5,"env_node":false,"argv":["s","/work"]})", R"({"node":null,"source":null})"},
      {R"({"argv":["spawn","--message=/work ab-2222"],"seed_index":1,"seed_form":"positional"})",
       R"({"node":null,"source":null})"},
      {R"({"argv":["spawn","--message=/work ab-2222"],"seed_index":1,"seed_form":"message_eq"})",
       R"({"node":"ab-2222","source":"payload"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_node(J(c.facts)).dump(), J(c.want).dump()) << c.facts;
}

// ---- the dispatch payload decision ----

TEST(NodeSeed, DecideWithANamedNode) {
  // The 3 shows that a family member that is not a string does not disturb the decision.
  const char* family = R"("family":["/work","/review",3])";
  // Each row lists just the facts that matter to it; the braces and the family are added here.
  auto facts = [&](const std::string& more) { return J(("{" + std::string(family) + "," + more + "}").c_str()); };
  struct Case {
    std::string facts;
    const char* want;
  };
  // The rows pin which check comes first. A role, a resume, a verb outside the family or
  // --reconcile passes before the backlog row matters; then a missing row, a derive error and a
  // missing verb refuse, in wording that depends on node_source. After that the verbs are
  // compared, and effective_verb goes before stored_verb: " /jiv:review " is trimmed to /review
  // and clashes with the payload's /work although the stored verb agrees. With a blank or absent
  // seed the result is a profile, and prose gets the verb and id put in front, behind --message=
  // if that form was used.
  const Case cases[] = {
      {R"("role":true,"node":"ab-12cd")", R"({"action":"pass"})"},
      {R"("resume":true)", R"({"action":"pass"})"},
      // A verb outside the family passes even without a readable row.
      {R"("node":"ab-12cd","argv":["s","/ship it"],"seed_index":1)", R"({"action":"pass"})"},
      {R"("node":"ab-12cd","argv":["s","/work x --reconcile"],"seed_index":1)", R"({"action":"pass"})"},
      {R"("node":"ab-12cd")",
       R"({"action":"refuse","message":"--node ab-12cd names no readable backlog row; an unknown node is not evidence of a verb"})"},
      {R"("node":"ab-12cd","node_source":"payload")",
       R"({"action":"refuse","message":"the payload names ab-12cd, but no readable backlog row has that id; fix the id, or pass the work as prose"})"},
      {R"("node":"ab-12cd","row_found":true,"derive_error":"broken chain")",
       R"({"action":"refuse","message":"--node ab-12cd: broken chain"})"},
      {R"("node":"ab-12cd","row_found":true)",
       R"({"action":"refuse","message":"--node ab-12cd declares no dispatch verb; encode one with jiv backlog update ab-12cd --dispatch-verb <verb>"})"},
      // Verbs compare by their bare name, whatever the namespace.
      {R"("node":"ab-12cd","row_found":true,"stored_verb":"/work","argv":["s","$jiv:work ab-12cd"],"seed_index":1)",
       R"({"action":"pass"})"},
      {R"("node":"ab-12cd","row_found":true,"effective_verb":" /jiv:review ","stored_verb":"/work","argv":["s","/work ab-12cd"],"seed_index":1)",
       R"({"action":"refuse","message":"--node ab-12cd derives /review; the payload names /work. Drop the verb from the payload: --node supplies it."})"},
      {R"("node":"ab-12cd","node_source":"payload","row_found":true,"effective_verb":"/review","argv":["s","/work ab-12cd"],"seed_index":1)",
       R"({"action":"refuse","message":"the payload names /work ab-12cd, but ab-12cd derives /review; spawn /jiv:review ab-12cd instead"})"},
      {R"("node":"ab-12cd","row_found":true,"stored_verb":"/jiv:work")", R"({"action":"profile","verb":"work"})"},
      {R"("node":"ab-12cd","row_found":true,"stored_verb":"/work","argv":["s","  "],"seed_index":1)",
       R"({"action":"profile","verb":"work"})"},
      {R"("node":"ab-12cd","row_found":true,"stored_verb":"/work","argv":["s","--message=fix the login"],"seed_index":1,"seed_form":"message_eq")",
       R"({"action":"compose","verb":"work","argv":["s","--message=/jiv:work ab-12cd\n\nfix the login"]})"},
      {R"("node":"ab-12cd","row_found":true,"stored_verb":"/work","argv":["s","fix the login"],"seed_index":1)",
       R"({"action":"compose","verb":"work","argv":["s","/jiv:work ab-12cd\n\nfix the login"]})"},
      // A stored verb that is no token is used as written.
      {R"("node":"ab-12cd","row_found":true,"stored_verb":"plan-it")", R"({"action":"profile","verb":"plan-it"})"},
  };
  // The row list is empty on purpose of the signature: with a node given, whether its row exists
  // is read from row_found in the facts.
  for (const auto& c : cases) EXPECT_EQ(decide_in(facts(c.facts), {}).dump(), J(c.want).dump()) << c.facts;
}

TEST(NodeSeed, DecideDerivesTheNodeFromTheSeed) {
  const std::string family = R"("family":["/work"])";
  auto facts = [&](const std::string& more) { return J(("{" + family + "," + more + "}").c_str()); };
  // The tail of rel-x1 is not hexadecimal, so the id scan cannot take it and it is found only by
  // comparison with these rows.
  const Rows rows = {J(R"({"id":"ab-beef"})"), J(R"({"id":"rel-x1"})")};
  struct Case {
    std::string facts;
    const char* want;
  };
  // Reconcile is tested before the family, as /ship --reconcile shows by its reason. An id of the
  // regular shape is taken without a row, so ab-12cd composes though it is not listed, and the
  // result carries a source. For the unknown rel-zz the old --node pair is removed first and the
  // reason is then inserted before the separator. Literals opened with R"j( contain a bracket
  // followed by a quote, which would end a plain raw string early.
  const Case cases[] = {
      {R"("argv":["s"])", R"({"action":"pass","derive_reason":"no seed"})"},
      {R"("argv":["s","/ship --reconcile"],"seed_index":1)",
       R"({"action":"pass","derive_reason":"reconcile seed names its own command"})"},
      {R"("argv":["s","fix it"],"seed_index":1)", R"({"action":"pass","derive_reason":"prose seed names no verb"})"},
      {R"("argv":["s","/ship ab-12cd"],"seed_index":1)",
       R"({"action":"pass","derive_reason":"verb /ship is outside the target family"})"},
      {R"("argv":["s","/work"],"seed_index":1)",
       R"j({"action":"pass","derive_reason":"seed names no node argument (read nothing)"})j"},
      {R"("argv":["s","/work Login!"],"seed_index":1)",
       R"j({"action":"pass","derive_reason":"seed names no node argument (read Login)"})j"},
      // An id in the prompt becomes --node before the separator, rows unread.
      {R"("argv":["s","/work AB-12CD now","--","x"],"seed_index":1)",
       R"({"action":"compose","argv":["s","/work AB-12CD now","--node","ab-12cd","--","x"],"source":"payload"})"},
      {R"("argv":["--","/work ab-12cd"])",
       R"({"action":"compose","argv":["--","/work ab-12cd","--node","ab-12cd"],"source":"payload"})"},
      // A loose id is checked against the rows.
      {R"("argv":["s","/work rel-x1."],"seed_index":1)",
       R"({"action":"compose","argv":["s","/work rel-x1.","--node","rel-x1"]})"},
      {R"("argv":["s","--node","old","/work rel-zz.","--","t"],"seed_index":3)",
       R"j({"action":"compose","argv":["s","/work rel-zz.","--node-reason","rel-zz names no readable backlog row (derived from the seed)","--","t"]})j"},
  };
  for (const auto& c : cases) EXPECT_EQ(decide_in(facts(c.facts), rows).dump(), J(c.want).dump()) << c.facts;
}

TEST(NodeSeed, ArgumentEdits) {
  using V = std::vector<std::string>;
  // Only the first separator counts, and element 0 is never taken for one, so in the next check
  // the flag goes to the end.
  EXPECT_EQ(with_flag_inserted(V{"a", "--", "b", "--"}, "--node", "x"), (V{"a", "--node", "x", "--", "b", "--"}));
  EXPECT_EQ(with_flag_inserted(V{"--", "b"}, "--node", "x"), (V{"--", "b", "--node", "x"}));
  EXPECT_EQ(with_flag_inserted(V{}, "--node", "x"), (V{"--node", "x"}));
  // One call removes the first separate --node with its value. The joined --node=y and the second
  // pair stay, and a last --node without a value goes alone.
  EXPECT_EQ(without_flag(V{"a", "--node=y", "--node", "x", "--node", "z"}), (V{"a", "--node=y", "--node", "z"}));
  EXPECT_EQ(without_flag(V{"a", "--node"}), (V{"a"}));
  // Elements that are not strings become empty instead of being dropped, so seed_index still
  // points at the same place.
  EXPECT_EQ(argv_of(J(R"({"argv":["a",1,null,"b"]})")), (V{"a", "", "", "b"}));
  EXPECT_EQ(argv_of(J(R"({"argv":"a"})")), V{});
}

// ---- against a real graph ----

class SeedGraph : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {}
  // Two repositories and a plain directory under the test tree.
  void SetUp() override {
    repo_a = make_repo("repo-a");
    repo_b = make_repo("repo-b");
    // This directory gets no git init, so the cases that expect an unknown root also need the test
    // tree to lie outside any repository.
    plain = jiv::testing::tree() / "plain";
    std::filesystem::create_directories(plain);
    std::filesystem::create_directories(repo_a / "sub");
  }
  // Gives back the canonical path, because the tests compare paths as text and a symlink above the
  // tree would make equal directories look different. A failed git init marks the test as failed
  // but does not stop it.
  static std::filesystem::path make_repo(const std::string& name) {
    auto dir = jiv::testing::tree() / name;
    std::filesystem::create_directories(dir);
    auto r = jiv::testing::run({"/usr/bin/git", "-C", dir.string(), "init", "-q"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return std::filesystem::canonical(dir);
  }
  std::filesystem::path repo_a, repo_b, plain;
};

// Flattens the outcome into one string so that a table can hold it. The last line relies on
// Refusal being the one alternative left; std::get throws if another is ever added.
std::string describe(const CwdOutcome& o) {
  if (std::holds_alternative<std::monostate>(o)) return "none";
  if (const auto* r = std::get_if<Redirect>(&o)) return "redirect:" + r->cwd;
  return "refuse:" + std::get<Refusal>(o).message;
}

TEST_F(SeedGraph, SpawnDirectoryFollowsTheNodeOnlyInsideTheSameRepository) {
  const std::string sub = (repo_a / "sub").string();
  // The paths are pasted into the JSON unescaped, so the test tree's path may hold no quote or
  // backslash.
  graph_test::seed({
      J(("{\"id\":\"ab-12cd\",\"title\":\"t\",\"cwd\":\"" + sub + "\"}").c_str()),
      J(("{\"id\":\"ab-4444\",\"title\":\"t\",\"cwd\":\"" + sub + "  \"}").c_str()),
      J(R"({"id":"ab-5555","title":"t","cwd":"   "})"),
      J(R"({"id":"ab-6666","title":"t"})"),
      J(("{\"id\":\"ab-7777\",\"title\":\"t\",\"cwd\":\"" + plain.string() + "\"}").c_str()),
      J(("{\"id\":\"ab-8888\",\"title\":\"t\",\"cwd\":\"" + (repo_a / "gone").string() + "\"}").c_str()),
  });
  struct Case {
    const char* params;
    std::filesystem::path shell;
    std::string want;
  };
  // For ab-12cd, stored in repo_a/sub, the shell decides: from repo_a it redirects, from repo_b it
  // refuses, from the plain directory nothing happens. A message counts only when a verb leads it,
  // a node parameter is matched in its exact case, and a blank, absent or unknown entry moves
  // nothing.
  const Case cases[] = {
      {R"({"node":"ab-12cd"})", repo_a, "redirect:" + sub},
      {R"({"message":"/work ab-12cd please"})", repo_a, "redirect:" + sub},
      {R"({"node":"ab-12cd"})", repo_b,
       "refuse:the prompt names node ab-12cd in project " + sub + ", but this shell stands in another repo (" +
           repo_b.string() + "); cd into the node's project, or pass --cwd / --here to dispatch deliberately"},
      // A root that cannot be known moves nothing: the stored text may come from
      // a shared primary and is not trusted on its own.
      {R"({"node":"ab-12cd"})", plain, "none"},
      {R"({"node":"ab-7777"})", repo_a, "none"},
      // Equal roots, but the stored directory is not there.
      {R"({"node":"ab-8888"})", repo_a, "none"},
      {R"({"message":"please look at ab-12cd"})", repo_a, "none"},
      {R"({"node":"ab-5555"})", repo_a, "none"},
      {R"({"node":"ab-6666"})", repo_a, "none"},
      {R"({"node":"AB-12CD"})", repo_a, "none"},
      {R"({"node":"ab-9999"})", repo_a, "none"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(describe(spawn_node_cwd(J(c.params), c.shell)), c.want) << c.params << " from " << c.shell;
}

TEST_F(SeedGraph, StoredDirectoryIsCarriedAsStored) {
  // The two spaces belong to the directory's name. SetUp also made the unpadded sub, so a trimmed
  // path would still exist and only the compared text would show the difference.
  const std::string padded = (repo_a / "sub").string() + "  ";
  std::filesystem::create_directories(padded);
  graph_test::seed({J(("{\"id\":\"ab-4444\",\"title\":\"t\",\"cwd\":\"" + padded + "\"}").c_str())});
  EXPECT_EQ(describe(spawn_node_cwd(J(R"({"node":"ab-4444"})"), repo_a)), "redirect:" + padded);
}

TEST_F(SeedGraph, MissingBacklogMeansNoRedirect) {
  // The parent directory does not exist either, which lets the last check notice anything created
  // by reading.
  const auto graph_path = plain / "nothing" / "graph.json";
  EXPECT_EQ(describe(spawn_node_cwd(J(R"({"node":"ab-12cd"})"), repo_a, graph_path)), "none");
  // Without a backlog rel-x1 matches no row, so the reason flag lands at index 2, right after the
  // program name and the seed.
  EXPECT_EQ(decide(J(R"({"family":["/work"],"argv":["s","/work rel-x1"],"seed_index":1})"), graph_path)["argv"][2],
            "--node-reason");
  // Reading found no backlog and made none.
  EXPECT_FALSE(std::filesystem::exists(plain / "nothing"));
}

TEST_F(SeedGraph, DecideReadsTheSecondTokenAgainstTheBacklog) {
  graph_test::seed({J(R"({"id":"rel-x1","title":"t"})")});
  // The comma is dropped for the lookup but stays in the composed argument.
  Json facts = J(R"({"family":["/work"],"argv":["s","/work rel-x1,"],"seed_index":1})");
  EXPECT_EQ(decide(facts).dump(), J(R"({"action":"compose","argv":["s","/work rel-x1,","--node","rel-x1"]})").dump());
  // No row has this id, so the same facts now lead to a reason in place of a node.
  facts["argv"][1] = "/work rel-x2";
  EXPECT_EQ(decide(facts)["argv"][2], "--node-reason");
}

}  // namespace
}  // namespace jiv::node_seed
