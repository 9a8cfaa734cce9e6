/*
 * Exercises the snapshot functions from row selection up to written files and receipts. Inputs
 * come from short JSON rows built in memory, so no store or stdin takes part. Rendering tests use
 * the real board page and parse the embedded payload back out of it, which checks the escaping and
 * the splice together. Tests that write files each use a directory of their own under the test
 * tree, and they look for leftovers as well as for the expected content.
 */
#include "web/snapshot/snapshot.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "base/testkit/test_env.h"
#include "board/backlog_model/testing/fixtures.h"
#include "web/backlog/backlog.h"

namespace jiv::backlog_snapshot {
namespace {

namespace fs = std::filesystem;
using backlog_model::testing::inputs_of;
using backlog_model::testing::js;

// A row without an id shows up as "?", so it fails a comparison visibly instead of throwing.
std::vector<std::string> ids_of(const std::vector<Json>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.value("id", std::string("?")));
  return out;
}

// Most rows vary one property against row "a", and the lists of kept ids below also pin that the
// input order survives.
TEST(PublicRows, TheSelectionRules) {
  const auto in = inputs_of({
      R"({"id":"a","project":"p","status":"ready"})",
      R"({"id":"b","project":"p","status":"ready","public":false})",
      R"({"id":"c","project":"p","status":"idea","public":"no"})",
      R"({"id":"d","project":" p","status":"ready"})",
      R"({"id":"e","project":"   ","status":"ready"})",
      R"({"id":"f","status":"blocked"})",
      R"({"id":"g","project":"p","status":"done"})",
      R"({"id":"h","project":"p","status":"claimed"})",
      R"({"id":"i","project":"p","status":"design"})",
      R"({"id":"j","project":"p"})",
      R"({"id":"k","project":"p","status":"in_progress","superseded_by":"x","completed_at":"2026-01-01"})",
      R"({"id":"l","project":"p","status":"in_progress","superseded_by":"x"})",
      R"({"id":"m","project":"p","status":"blocked","completed_at":"2026-01-01","superseded_by":""})",
  });
  // "b" is withheld by the boolean false, while the string "no" on "c" withholds nothing. "g",
  // "h", "i" and "j" fall out by status: done, claimed, design and none at all. "k" has both a
  // successor and a completion date and drops out; "l" and "m" each lack one of the two and stay.
  EXPECT_EQ(ids_of(select_public_rows(in.rows, "p")), (std::vector<std::string>{"a", "c", "l", "m"}));
  // "(unscoped)" selects the rows whose project is missing or nothing but spaces.
  EXPECT_EQ(ids_of(select_public_rows(in.rows, "(unscoped)")), (std::vector<std::string>{"e", "f"}));
  // Project names are compared untrimmed, so " p" and "p" are different projects.
  EXPECT_EQ(ids_of(select_public_rows(in.rows, " p")), (std::vector<std::string>{"d"}));
}

TEST(PublicRows, TheLeakPatternsOmitTitlesAndCountThemInOneWarning) {
  // The near misses count as much as the hits: "/Users/" with no name after it and "sessions"
  // without "ses-" must stay publishable. A match on the second line of a title still omits the
  // row.
  struct Case {
    std::string title;
    bool leaks;
  } cases[] = {
      {"fix ~/x build", true},           {"mentions /Users/ann", true},     {"under /home/bob/src", true},
      {"a bare /Users/ path", false},    {"UUID 0A1B2C3D-0000-4000-8000-00000000ABCD", true},
      {"the word ses-abc_1 here", true}, {"sessions alone", false},         {"plain title", false},
      {"two\nlines ~/a", true},
  };
  for (const auto& c : cases) {
    backlog_model::Inputs in;
    // The home path in `details` is there to show that the title alone decides: the row with
    // "plain title" is kept in spite of it.
    Json row = js(R"({"id":"n","project":"p","status":"ready","details":"/Users/ann/secret"})");
    row["title"] = c.title;
    // The second row is publishable in every case, because a projection left with no row at all
    // would fail instead of returning inputs.
    in.rows = {row, js(R"({"id":"keep","project":"p","status":"ready","title":"ok"})")};
    std::string warning;
    const auto out = public_projection(in, "p", &warning);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->rows.size(), c.leaks ? 1u : 2u) << c.title;
    EXPECT_EQ(!warning.empty(), c.leaks) << c.title;
  }
  // The session-id row comes before the home-path row, yet the warning names home-path first: the
  // names follow the order of the patterns, not of the rows.
  backlog_model::Inputs two = inputs_of({R"({"id":"a","project":"p","status":"ready","title":"ses-1 seen"})",
                                         R"({"id":"b","project":"p","status":"ready","title":"in ~/w"})",
                                         R"({"id":"c","project":"p","status":"ready","title":"fine"})"});
  std::string warning;
  const auto out = public_projection(two, "p", &warning);
  ASSERT_TRUE(out);
  EXPECT_EQ(warning,
            "Warning: omitted 2 public row(s) from the p backlog render: title matched home-path, session-id; the rest "
            "published.");
  // The projection comes out without live data: the flow is a fixed "not available" value, the
  // errors are empty and the time is zero. The order list names the kept row alone.
  EXPECT_EQ(out->backend, "graph");
  EXPECT_EQ(out->order_ids, std::vector<std::string>{"c"});
  EXPECT_EQ(out->flow.dump(), R"({"available":false,"reason":"public projection"})");
  EXPECT_TRUE(out->errors.empty());
  EXPECT_EQ(out->now, 0);
}

TEST(PublicRows, NoPublishableRowFailsTheRequest) {
  std::string warning;
  // The quotes in the project name show that the message escapes it as a JSON string.
  const auto none = public_projection(backlog_model::Inputs{}, "p \"q\"", &warning);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), R"(no public rows carry project "p \"q\""; nothing rendered)");
  // The one row is omitted for its title, which leaves nothing to publish. The call fails, but the
  // warning has been filled in by then and tells the caller why.
  const auto all_leak = public_projection(inputs_of({R"({"id":"a","project":"p","status":"ready","title":"~/x"})"}), "p", &warning);
  ASSERT_FALSE(all_leak);
  EXPECT_FALSE(warning.empty()) << "the warning comes first";
}

TEST(PublicPayload, OnlyAllowlistedKeysAndLinksToPublishedCards) {
  // Mixes keys to keep with keys to drop on each level: payload, facets, card, node and the card
  // inside a node. The entry 7 in `cards` is no object and has to pass through unchanged.
  Json payload = js(R"({"schema":1,"generated_at":5,"vault":"v","backend":"graph","scope":"all","flow":{},
    "facets":{"projects":["p"],"leads":["ann"],"tags":["t"]},"columns":["Now"],
    "cards":[{"id":"a","title":"A","updated_at":"x","session_ids":["s"],"child_count":1},{"id":"b","title":"B"},7],
    "nodes":{"a":{"card":{"id":"a","session_ids":["s"],"title":"A"},"details":"/Users/ann","sessions":[{"session_id":"s"}],
      "notes":[],"obsidian":"o","plan_path":"/p","children":[{"id":"b"},{"id":"zz"},{"title":"no id"}],
      "blocked_by":[{"title":"x"}],"kind":"task"}},
    "search":{"a":{}},"search_keys":{},"search_as_of":1,"search_names":true,"leads_at":3})");
  const Json out = to_public_payload(payload);
  // Of the three children only "b" is a published card: "zz" is unknown and the last has no id.
  // `blocked_by` loses its one entry but stays as an empty array. Comparing the dumped text pins
  // the key order too.
  EXPECT_EQ(out.dump(),
            R"({"schema":1,"generated_at":5,"backend":"graph","scope":"all","flow":{},"facets":{"projects":["p"]},)"
            R"("columns":["Now"],"cards":[{"id":"a","title":"A"},{"id":"b","title":"B"},7],)"
            R"("nodes":{"a":{"card":{"id":"a","title":"A"},"children":[{"id":"b"}],"blocked_by":[],"kind":"task"}}})");
}

TEST(Payload, PercentEncodingAndTheVaultLink) {
  // "é" is two bytes in UTF-8 and each is encoded on its own, giving %C3%A9, while "~" stays as it
  // is. The second call names "/" in `keep`, so the slash survives.
  EXPECT_EQ(percent_encode("a b/é~", ""), "a%20b%2F%C3%A9~");
  EXPECT_EQ(percent_encode("a b/é", "/"), "a%20b/%C3%A9");
  // A path that already starts with internal/ is linked whatever the vault is called.
  // "/v/notes/plans/p.md" does contain the vault but no internal/ right after it, so it gets no
  // link. For the vault "b/c" the slash is encoded in the vault's name and kept in the file's
  // path.
  struct Case {
    std::string plan, vault;
    std::optional<std::string> link;
  } cases[] = {
      {"/Users/x/notes/internal/plans/a b.md", "notes", "obsidian://open?vault=notes&file=internal/plans/a%20b"},
      {"  internal/plans/p.md  ", "anything", "obsidian://open?vault=anything&file=internal/plans/p"},
      {"/v/notes/plans/p.md", "notes", std::nullopt},
      {"internal/plans/p.txt", "notes", std::nullopt},
      {"/a/my vault/internal/x.md", "my vault", "obsidian://open?vault=my%20vault&file=internal/x"},
      {"/a/b/c/internal/é.md", "b/c", "obsidian://open?vault=b%2Fc&file=internal/%C3%A9"},
      {"   ", "notes", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(vault_link(Json(c.plan), c.vault), c.link) << c.plan;
  // A plan path that isn't a string means no link, not an exception.
  EXPECT_EQ(vault_link(Json(5), "notes"), std::nullopt);
}

// Cuts the payload from its opening tag to the next closing script tag, which works because no raw
// "<" stands inside it. Text that doesn't parse comes back as null.
Json payload_of(const std::string& page) {
  const std::string open = R"(<body data-snapshot="true"><script type="application/json" id="jiv-snapshot">)";
  const auto at = page.find(open);
  EXPECT_NE(at, std::string::npos);
  const auto end = page.find("</script>", at);
  return json_text::parse(page.substr(at + open.size(), end - at - open.size())).value_or(Json());
}

TEST(Payload, TheEmbeddedPayloadAndItsEscapes) {
  auto in = inputs_of({R"({"id":"a","title":"ends </script><b>x</b>","status":"ready","project":"p","plan_path":"internal/p.md"})"});
  // The inputs and the context get different times, 42 and 9, so the checks below can tell which
  // one lands in search_as_of and which in leads_at.
  in.now = 42;
  RenderContext ctx;
  ctx.now = 9;
  ctx.have_agent_rows = true;
  const auto r = render_one(in, std::nullopt, ctx, web::backlog_page());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->cards, 1u);
  EXPECT_EQ(r->page.find("</script><b>"), std::string::npos) << "no node text closes the element";
  EXPECT_NE(r->page.find(R"(ends \u003c/script>\u003cb>x\u003c/b>)"), std::string::npos);
  EXPECT_EQ(r->page.find("data-writable"), std::string::npos);
  EXPECT_EQ(r->page.find("<nav class=\"jiv-nav\""), std::string::npos) << "no navigation bar in a file";
  const Json p = payload_of(r->page);
  // Both the set of keys and their order are compared, so a key added to the payload has to be
  // added here.
  std::vector<std::string> keys;
  for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "generated_at", "vault", "backend", "scope", "flow", "facets", "columns",
                                            "cards", "nodes", "search", "search_keys", "search_as_of", "search_names",
                                            "leads_at"}));
  EXPECT_EQ(p["cards"][0]["title"], "ends </script><b>x</b>");
  // Without a vault in the context the field is null and the node gets no link, although its row
  // has a plan path that would qualify.
  EXPECT_TRUE(p["vault"].is_null());
  EXPECT_FALSE(p["nodes"]["a"].contains("obsidian"));
  EXPECT_EQ(p["leads_at"], 9);
  EXPECT_EQ(p["search_as_of"], 42);
  EXPECT_GT(p["generated_at"].get<std::int64_t>(), 0);
  EXPECT_TRUE(p["search"]["a"].is_object());
  // The second render flips both options. leads_at turns null although the context's time is still
  // 9, and the vault now turns the same plan path into a link.
  ctx.have_agent_rows = false;
  ctx.vault = "notes";
  const auto linked = render_one(in, std::nullopt, ctx, web::backlog_page());
  ASSERT_TRUE(linked);
  const Json q = payload_of(linked->page);
  EXPECT_TRUE(q["leads_at"].is_null());
  EXPECT_EQ(q["nodes"]["a"]["obsidian"], "obsidian://open?vault=notes&file=internal/p");
}

TEST(Payload, EmptyBoardsScopesAndTheLostAnchor) {
  RenderContext ctx;
  // With no scope an empty board is a valid page, and its containers must be empty arrays and
  // objects rather than null.
  const auto empty = render_one(inputs_of({}), std::nullopt, ctx, web::backlog_page());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->cards, 0u);
  const Json p = payload_of(empty->page);
  EXPECT_EQ(p["cards"].dump(), "[]");
  EXPECT_EQ(p["nodes"].dump(), "{}");
  EXPECT_EQ(p["search"].dump(), "{}");
  const auto in = inputs_of({R"({"id":"a","title":"A","status":"ready","project":"p"})"});
  // No row carries this project, so the scope fails where the empty board above did not; its quote
  // comes out escaped in the message.
  const auto scoped = render_one(in, std::string("q\"r"), ctx, web::backlog_page());
  ASSERT_FALSE(scoped);
  EXPECT_EQ(scoped.error(), R"(no graph rows carry project "q\"r"; target left unchanged)");
  EXPECT_TRUE(render_one(in, std::string("p"), ctx, web::backlog_page()));
  // The anchor is matched in lower case only, so <BODY> doesn't count as one.
  const auto anchor = render_one(in, std::nullopt, ctx, "<html><BODY>no plain tag</BODY>");
  ASSERT_FALSE(anchor);
  EXPECT_NE(anchor.error().find("<body>"), std::string::npos);
  // The rows are still there, but a fatal message stops the render before any query and is
  // returned word for word.
  auto down = in;
  down.fatal = "graph store unavailable: x";
  EXPECT_EQ(render_one(down, std::nullopt, ctx, web::backlog_page()).error(), "graph store unavailable: x");
}

TEST(Request, TheReaderRefusesWhatDoesNotFit) {
  // An empty `targets` list is valid in itself, so the cases that use one fail for their other
  // defect. Just a part of each message is compared.
  struct Case {
    std::string text;
    std::string contains;
  } cases[] = {
      {"", "parse error"},
      {R"({"targets":[],"extra":1})", "unknown field `extra`, expected one of `targets`, `vault`, `public`"},
      {R"({"vault":null})", "missing field `targets`"},
      {R"({"targets":[{"scope":"p"}]})", "missing field `path`"},
      {R"({"targets":[],"public":{}})", "missing field `project`"},
      {R"({"targets":[],"targets":[]})", "duplicate field `targets`"},
      {R"({"targets":[{"path":5}]})", "invalid type"},
      {R"([1])", "invalid type"},
  };
  for (const auto& c : cases) {
    const auto r = read_request(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().find(c.contains), std::string::npos) << c.text << ": " << r.error();
  }
  // Unknown keys are refused at the top level but ignored inside a target and inside `public`. A
  // null scope, vault or public reads the same as a missing one.
  const auto ok = read_request(R"({"targets":[{"path":"a","scope":null,"other":1},{"path":"b","scope":"all"}],"vault":null,"public":null})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->targets.size(), 2u);
  EXPECT_FALSE(ok->targets[0].scope);
  EXPECT_FALSE(ok->vault);
  EXPECT_FALSE(ok->public_project);
  EXPECT_EQ(read_request(R"({"targets":[],"public":{"project":"p","x":1}})")->public_project, "p");
}

TEST(Door, TargetsAreIndependentAndWrittenThroughAFreshTemporary) {
  const fs::path dir = testing::tree() / "out";
  const auto in = inputs_of({R"({"id":"a","title":"A","status":"ready","project":"p"})"});
  Request req;
  // The first scope matches no row, and the second path lies in directories that don't exist yet.
  // Both "" and "all" take in the single row.
  req.targets = {{(dir / "first.html").string(), std::string("nobody")},
                 {(dir / "new" / "chain" / "second.html").string(), std::string("")},
                 {(dir / "third.html").string(), std::string("all")}};
  testing::write_file(dir / "first.html", "old");
  // One target's failure leaves the call as a whole successful, and the targets after it are still
  // rendered.
  const auto receipt = render_gathered(req, in, RenderContext{}, web::backlog_page());
  ASSERT_TRUE(receipt) << receipt.error();
  ASSERT_EQ(receipt->failed.size(), 1u);
  EXPECT_EQ(receipt->failed[0].second, R"(no graph rows carry project "nobody"; target left unchanged)");
  EXPECT_EQ(testing::read_file(dir / "first.html"), "old") << "a failed target is left as it was";
  // The successes keep the order of the request, with the failed first target left out.
  ASSERT_EQ(receipt->written.size(), 2u);
  EXPECT_EQ(receipt->written[0], (std::pair<std::string, std::uint64_t>{(dir / "new" / "chain" / "second.html").string(), 1}));
  EXPECT_NE(testing::read_file(dir / "third.html").find("jiv-snapshot"), std::string::npos);
  EXPECT_EQ(receipt_text(*receipt),
            R"({"written":[{"path":")" + (dir / "new" / "chain" / "second.html").string() + R"(","cards":1},{"path":")" +
                (dir / "third.html").string() + R"(","cards":1}],"failed":[{"path":")" + (dir / "first.html").string() +
                R"(","error":"no graph rows carry project \"nobody\"; target left unchanged"}]})");
  // Temporaries are looked for as names with a leading dot, so a change to how they are named has
  // to be carried over here.
  for (const auto& e : fs::directory_iterator(dir))
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << "no temporary left: " << e.path();
  EXPECT_EQ(receipt_text(Receipt{}), R"({"written":[],"failed":[]})");
}

TEST(Door, WriteFailuresNameTheirStepAndLeaveNothingBehind) {
  const fs::path dir = testing::tree() / "w";
  testing::write_file(dir / "file", "x");
  // "file" is a regular file, so it can't serve as a directory and the write stops at its first
  // step.
  const auto under_file = write_target((dir / "file" / "page.html").string(), "text");
  ASSERT_FALSE(under_file);
  EXPECT_TRUE(under_file.error().starts_with("mkdir: ")) << under_file.error();
  // A directory at the target: the rename fails, the directory stays, no temporary is left.
  fs::create_directories(dir / "taken.html" / "inside");
  // The target is a directory with something in it, which a rename can't replace by a file.
  const auto rename = write_target((dir / "taken.html").string(), "text");
  ASSERT_FALSE(rename);
  EXPECT_TRUE(rename.error().starts_with("rename " + (dir / "taken.html").string() + ": ")) << rename.error();
  EXPECT_TRUE(fs::is_directory(dir / "taken.html" / "inside"));
  for (const auto& e : fs::directory_iterator(dir))
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
  // A link planted where a temporary might go is never written through.
  fs::create_symlink(dir / "victim", dir / ".page.html.tmp");
  // "victim" doesn't exist, so a write that followed the link would create it; its absence
  // afterwards proves that the link was not used.
  ASSERT_TRUE(write_target((dir / "page.html").string(), "page"));
  EXPECT_FALSE(fs::exists(dir / "victim"));
  EXPECT_EQ(testing::read_file(dir / "page.html"), "page");
}

TEST(Door, ThePublicFormReachesTheFileWithoutPrivateText) {
  const fs::path dir = testing::tree() / "pub";
  // Row "a" packs private text into its notes, sessions and paths under a harmless title. It also
  // names two children, of which "hidden" is done and so isn't publishable.
  const auto in = inputs_of({
      R"({"id":"a","title":"Shown","status":"ready","project":"p","details":"see /Users/ann/secret.txt",
          "progress_notes":[{"text":"ses-deadbeef at ~/work","kind":"comment"}],
          "sessions":[{"session_id":"0a1b2c3d-0000-4000-8000-00000000abcd","command":"resume /home/bob"}],
          "cwd":"/home/bob/repo","plan_path":"/Users/ann/notes/internal/p.md","children":["b","hidden"]})",
      R"({"id":"b","title":"Child","status":"idea","project":"p","parent":"a"})",
      R"({"id":"hidden","title":"Done one","status":"done","project":"p","parent":"a"})",
      R"({"id":"c","title":"leaks ~/x","status":"ready","project":"p"})",
      R"({"id":"d","title":"Other","status":"ready","project":"q"})"});
  Request req;
  req.public_project = "p";
  // A vault is set on purpose: the public page must carry neither its name nor a link, although
  // row "a" has a plan path inside it.
  req.vault = "notes";
  req.targets = {{(dir / "board.html").string(), std::nullopt}, {(dir / "q.html").string(), std::string("q")}};
  const auto receipt = render_gathered(req, in, RenderContext{}, web::backlog_page());
  ASSERT_TRUE(receipt) << receipt.error();
  ASSERT_EQ(receipt->written.size(), 1u);
  // The two cards are "a" and "b": "hidden" is done, "c" has a home path in its title and "d"
  // belongs to another project.
  EXPECT_EQ(receipt->written[0].second, 2u);
  ASSERT_EQ(receipt->failed.size(), 1u) << "another project's scope finds nothing published";
  const std::string page = testing::read_file(dir / "board.html");
  // Private values are searched for in the whole file, not just in the payload.
  for (const char* secret : {"/Users/ann", "ses-deadbeef", "0a1b2c3d", "/home/bob", "~/work", "~/x", "Done one", "Other"})
    EXPECT_EQ(page.find(secret), std::string::npos) << secret;
  const Json p = payload_of(page);
  // Key names are searched for in the payload alone, since the page's own script could contain the
  // same words.
  const std::string data = p.dump();
  for (const char* key : {"obsidian", "search_keys", "leads_at", "vault", "sessions", "details", "cwd", "hidden"})
    EXPECT_EQ(data.find(key), std::string::npos) << key;
  // The link to "hidden" is gone without a trace, and "b" is left with four fields.
  EXPECT_EQ(p["nodes"]["a"]["children"].dump(), R"([{"id":"b","title":"Child","column":"Next","status":"idea"}])");
}

TEST(Door, ClassifyTakesOnlyItsVerbAndDropsWordsThatAreNotText) {
  EXPECT_FALSE(classify({}));
  EXPECT_FALSE(classify({"board", "render"}));
  // The verb alone gives an empty list, which differs from the missing value returned for other
  // words.
  EXPECT_EQ(classify({"board-render"}), std::vector<std::string>{});
  // The byte 0xff never occurs in UTF-8, so that word is dropped and its neighbours close up.
  EXPECT_EQ(classify({"board-render", "x", "\xff", "y"}), (std::vector<std::string>{"x", "y"}));
}

}  // namespace
}  // namespace jiv::backlog_snapshot
