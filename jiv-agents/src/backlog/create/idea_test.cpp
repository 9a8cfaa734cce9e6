/*
 * Checks the filing of ideas against a graph on disk: difficulty words, file paths picked out of a
 * text, the search for nodes an idea could fold into, and wave notes appended to live nodes. The
 * fixture moves into a work directory; its tests seed rows, call the filing code and read the
 * graph again to see what was stored. Printed receipts are checked too, by pointing descriptor 1
 * at a file during the call. Seam callbacks play a rival writer at fixed points between the read,
 * the write and the read-back.
 */
#include "backlog/create/idea.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "graph/model/settings.h"
#include "graph/store/graph_store.h"

namespace jiv::backlog::create_cli {
namespace idea_tests {

namespace fs = std::filesystem;
using json_text::Json;
using graph_store::Rows;

// The parse result is dereferenced without a check, so the text must be valid JSON.
Json IJ(const char* text) { return *json_text::parse(text); }

// What one call printed on standard output.
struct IdeaStdout {
  // Replaced by each call, so it holds the output of the latest one only.
  std::string text;
  template <class F>
  auto operator()(F&& f) {
    // Text still buffered from before the call would otherwise be flushed into the capture file.
    std::fflush(stdout);
    const fs::path file = testing::tree() / "stdout.txt";
    // The duplicate keeps the real standard output open while descriptor 1 points at the file, and
    // is what restores it afterwards.
    const int saved = ::dup(1);
    std::FILE* to = std::fopen(file.c_str(), "w");
    ::dup2(::fileno(to), 1);
    auto out = f();
    // This flush must come before descriptor 1 is restored, or the call's buffered text would go
    // to the real output and be missing from the file.
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    std::fclose(to);
    text = testing::read_file(file);
    return out;
  }
};

struct Idea : ::testing::Test {
  fs::path work = testing::tree() / "work";
  // Taken while the fixture is constructed, before SetUp changes directory, so TearDown can go
  // back to it.
  fs::path old = fs::current_path();
  std::unique_ptr<testing::EnvScope> env;

  void SetUp() override {
    fs::create_directories(work);
    fs::current_path(work);
    // JIV_NODE can become the source of a wave note, so a value inherited from the shell would
    // change the expected receipts.
    env = std::make_unique<testing::EnvScope>(
        std::map<std::string, std::optional<std::string>>{{"JIV_NODE", std::nullopt}, {"JIV_TRACKER_BACKEND", std::nullopt}});
  }
  void TearDown() override { fs::current_path(old); }

  // Runs an edit through the store's own mutation path, as a separate writer would. A failed
  // ASSERT here returns from this helper only; the calling test records the failure but goes on.
  static void write_rows(const std::function<void(Rows&)>& edit) {
    graph_store::MutationStep step = [&](Rows& rows) -> Result<graph_store::StepAnswer, graph_store::StoreError> {
      edit(rows);
      return graph_store::StepAnswer::write;
    };
    auto out = graph_store::mutate_rows(settings::graph_path(), std::chrono::seconds(10), std::nullopt, nullptr, step);
    ASSERT_TRUE(out) << out.error().message();
  }

  // Adds rows to those already in the graph instead of replacing them. Defaults are applied to the
  // new rows alone, before the append, so this step leaves the stored ones as they were.
  static void seed(const char* array_text) {
    Rows fresh;
    for (auto& r : IJ(array_text)) fresh.push_back(r);
    graph_store::apply_defaults(fresh, false);
    write_rows([&](Rows& rows) {
      for (auto& r : fresh) rows.push_back(r);
    });
  }

  // A failed read is recorded as a test failure and gives no rows. ASSERT cannot be used here,
  // because it needs a function returning void.
  static Rows stored() {
    auto r = graph_store::read_rows(settings::graph_path());
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : Rows{};
  }

  // Reads the graph afresh on each call, so it shows what is stored now and not an earlier
  // snapshot. An id that is not there gives a null value.
  static Json row(const std::string& id) {
    for (auto& r : stored())
      if (r.value("id", "") == id) return r;
    return nullptr;
  }

  // Keeps the order of the candidates, so comparing with a list checks the ranking as well as the
  // membership.
  static std::vector<std::string> ids(const std::vector<Json>& candidates) {
    std::vector<std::string> out;
    for (const auto& c : candidates) out.push_back(c["id"].get<std::string>());
    return out;
  }
};

TEST(IdeaDifficulty, NormalisedOrRefusedAsTyped) {
  EXPECT_EQ(*wave_normalize_difficulty("  HIGH \t"), "high");
  EXPECT_EQ(*wave_normalize_difficulty("Medium"), "medium");
  // " med " shows that the refusal keeps the spaces as typed, and "lowish" that a word merely
  // starting with a valid one is not accepted.
  for (const char* bad : {" med ", "", "lowish"}) {
    auto r = wave_normalize_difficulty(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), refused(std::string("Error: invalid difficulty '") + bad +
                                     "'; must be one of: low, medium, high",
                                 2));
  }
}

TEST(IdeaPaths, TokenRules) {
  struct Case {
    const char* text;
    std::vector<std::string> paths;
  };
  // A path needs a slash between two non-empty parts: "a/b/" and "a//b" give nothing, while
  // "/Users/x/a.txt" loses only its leading slash. A full stop at the end of a sentence stays on
  // the path, and an unclosed fence hides everything after it.
  for (const Case& c : std::vector<Case>{
           {"touch src/app/main.txt and lib/x.h", {"lib/x.h", "src/app/main.txt"}},
           {"see \"src/app/main.txt\" there", {}},
           {"see 'src/app/main.txt'", {}},
           {"before ```\nsrc/app/main.txt\n``` after b/c", {"b/c"}},
           {"unclosed ``` src/app/main.txt", {}},
           {"It is in src/app/main.txt.", {"src/app/main.txt."}},
           {"/Users/x/a.txt", {"Users/x/a.txt"}},
           {"a/b/ and a//b", {}},
           {"word_src/a.c x-y/z", {"word_src/a.c", "x-y/z"}},
           {"no paths at all", {}},
           // A quote inside a word opens no span, so the path after it still counts.
           {"don't touch src/a.c", {"src/a.c"}},
           // A quote that never closes on its line opens no span, nor does a last character.
           {"\"src/a.c\nb/c\"", {"b/c", "src/a.c"}},
           {"src/a.c src/a.c", {"src/a.c"}},
       }) {
    // Only the expected list is sorted, so a result that came back out of order would still fail.
    std::vector<std::string> want = c.paths;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(filing_paths(c.text), want) << c.text;
  }
}

TEST_F(Idea, PlanDirectoryReadsOnlyRegularMdEntries) {
  const fs::path dir = testing::tree() / "plans";
  testing::write_file(dir / "b.md", "x");
  testing::write_file(dir / "a.md", "x");
  // The extension is compared with its case, so "MD" does not count.
  testing::write_file(dir / "c.MD", "x");
  // Makes d.md a directory: its extension fits but it is not a regular file, and the listing does
  // not go down to inner.md.
  testing::write_file(dir / "d.md" / "inner.md", "x");
  // A FIFO also has the right extension without being a regular file. Opening one for reading
  // would block until a writer came.
  ASSERT_EQ(::mkfifo((dir / "e.md").c_str(), 0600), 0);
  EXPECT_EQ(parse_files_to_modify(dir), (std::vector<fs::path>{dir / "a.md", dir / "b.md"}));
  EXPECT_TRUE(parse_files_to_modify(testing::tree() / "none").empty());
}

// Builds a plan whose table has one row per path, the path in backquotes in the first column;
// "a/b" gives the row "| `a/b` | x |".
std::string plan_with(const std::vector<std::string>& paths) {
  std::string doc = "# Plan\n\n## Files to modify\n\n| File | Why |\n|---|---|\n";
  for (const auto& p : paths) doc += "| `" + p + "` | x |\n";
  return doc;
}

TEST_F(Idea, FoldCandidatesLanesEvidenceAndOrder) {
  // Seven rows like the idea, one found only by the index (its one shared word
  // is too short to be a relatedness token), one in progress whose plan names
  // the idea's file, and one in progress already offered by discovery.
  const fs::path plan_dir = work / "plan-dir";
  // Only the first path is also named by the idea, so the evidence expected below lists
  // src/gate/axes.cpp and leaves out src/other.cpp.
  testing::write_file(plan_dir / "p.md", plan_with({"src/gate/axes.cpp", "src/other.cpp"}));
  // The upper-case extension keeps this file out of the plan directory's documents, so plan-dir
  // does not count as naming src/gate/lanes.cpp.
  testing::write_file(plan_dir / "q.MD", plan_with({"src/gate/lanes.cpp"}));
  // A plan path may be a single document, as here for ab-0000000a, or a directory, as for
  // ab-00000009.
  testing::write_file(work / "plan.md", plan_with({"src/gate/lanes.cpp"}));
  seed(R"([
    {"id":"ab-00000001","title":"gate lane throttle quota","details":"touches src/gate/axes.cpp","type":"feature"},
    {"id":"ab-00000002","title":"gate lane throttle","type":"feature"},
    {"id":"ab-00000003","title":"gate lane quota","type":"feature"},
    {"id":"ab-00000004","title":"lane throttle quota","type":"feature"},
    {"id":"ab-00000005","title":"gate throttle quota","type":"feature"},
    {"id":"ab-00000006","title":"gate lane","type":"feature"},
    {"id":"ab-00000007","title":"throttle quota","type":"feature"},
    {"id":"ab-00000008","title":"qx handling","domain":"ops","type":"feature"},
    {"id":"ab-00000009","title":"unrelated words here","session_id":"s1","plan_path":"plan-dir","type":"feature"},
    {"id":"ab-0000000a","title":"other unrelated words","session_id":"s2","plan_path":"plan.md","type":"feature"},
    {"id":"ab-0000000b","title":"a done thing","completed_at":"2026-01-01T00:00:00+00:00","type":"feature"}
  ])");
  Rows rows = stored();
  // Stands in for the claim store, so the holder shown depends on this function alone: one node is
  // held and the others are not.
  auto holder = [](std::string_view id) -> std::optional<std::string> {
    if (id == "ab-00000001") return std::string("worker-7");
    return std::nullopt;
  };
  auto [candidates, source] =
      fold_candidates("gate lane throttle quota", std::string("touches src/gate/axes.cpp"), rows, holder);
  EXPECT_EQ(source, "fallback:all-live");
  // Discovery gives at most five. Row 01 shares all four title words, rows 02 to 05 share three
  // each and come in id order, and rows 06 and 07 share two and drop out. Row 09 shares none and
  // follows through its plan's file.
  ASSERT_EQ(ids(candidates), (std::vector<std::string>{"ab-00000001", "ab-00000002", "ab-00000003", "ab-00000004",
                                                       "ab-00000005", "ab-00000009"}));
  const Json& top = candidates[0];
  EXPECT_EQ(top["title"], "gate lane throttle quota");
  EXPECT_EQ(top["holder"], "worker-7");
  EXPECT_EQ(top["lanes"], Json::array({"fts", "relatedness"}));
  // A node nobody holds still has the member, with a null value.
  EXPECT_EQ(candidates[1]["holder"], nullptr);
  // This title lacks "quota", and the full-text lane is not expected to match it; row 01 holds
  // every word and shows both lanes.
  EXPECT_EQ(candidates[1]["lanes"], Json::array({"relatedness"}));
  // Members in their order; a file-overlap candidate has no lanes.
  std::vector<std::string> keys;
  for (auto it = top.begin(); it != top.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "status", "holder", "score", "evidence", "lanes"}));
  const Json& overlap = candidates[5];
  EXPECT_FALSE(overlap.contains("lanes"));
  EXPECT_EQ(overlap["score"], 1.0);
  EXPECT_EQ(overlap["evidence"], "file overlap: src/gate/axes.cpp");
  EXPECT_EQ(overlap["status"], "in_progress");

  // Found by the index alone: no shared token and another domain.
  auto [fts_only, fts_source] = fold_candidates("qx", std::nullopt, rows, holder);
  ASSERT_EQ(ids(fts_only), std::vector<std::string>{"ab-00000008"});
  EXPECT_EQ(fts_only[0]["evidence"], "fts-only: full-text match");
  EXPECT_EQ(fts_only[0]["lanes"], Json::array({"fts"}));
  EXPECT_EQ(fts_only[0]["score"], 0.0);

  // The plan file named by a node already offered is not offered again.
  auto [again, again_source] =
      fold_candidates("unrelated words here", std::string("touches src/gate/lanes.cpp"), rows, holder);
  // The count alone would not tell which lane offered the node. The loop below rules out the
  // file-overlap entry, so the one that stays is discovery's.
  std::vector<std::string> got = ids(again);
  EXPECT_EQ(std::count(got.begin(), got.end(), "ab-0000000a"), 1);
  for (const auto& c : again) EXPECT_NE(c["evidence"], "file overlap: src/gate/lanes.cpp") << c.dump();
}

TEST_F(Idea, FoldSearchDegradesButNeverRefuses) {
  seed(R"([{"id":"ab-00000001","title":"gate lane throttle quota","type":"feature"}])");
  // Read before the graph is destroyed below, because the relatedness lane works from these rows
  // in memory.
  Rows rows = stored();
  // An empty query makes no search: nothing found and the source stays plain.
  auto [none, plain] = fold_candidates("", std::nullopt, rows, [](std::string_view) { return std::nullopt; });
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(plain, "fallback:all-live");
  // A graph whose index cannot be searched leaves the relatedness lane standing.
  fs::remove_all(settings::graph_path().parent_path());
  fs::create_directories(settings::graph_path().parent_path());
  // The broken database has to stand beside the configured graph path, since fold_candidates takes
  // no path from its caller.
  testing::write_file(settings::graph_path().parent_path() / "graph.db", "not a database");
  // Called directly to get the search's own error text, which the degraded source must then repeat
  // after its prefix.
  auto found = discovery_candidates(settings::graph_path(), "gate lane throttle quota", std::nullopt, rows);
  ASSERT_TRUE(found.fts_error);
  auto [left, degraded] =
      fold_candidates("gate lane throttle quota", std::nullopt, rows, [](std::string_view) { return std::nullopt; });
  ASSERT_EQ(ids(left), std::vector<std::string>{"ab-00000001"});
  EXPECT_EQ(degraded, "fallback:all-live; degraded: " + *found.fts_error);
}

TEST_F(Idea, WaveNoteAppendedAndProved) {
  // The first node's notes are a string, not an array. The append is expected to replace it with
  // an array holding just the new note.
  seed(R"([{"id":"ab-00000001","title":"Target","type":"feature","progress_notes":"a string"},
           {"id":"ab-00000002","title":"Other","type":"feature"}])");
  IdeaStdout out;
  auto r = out([] { return file_wave(false, "ab-00000001", "\xc3\xa9t\xc3\xa9 \xc3\xa0", std::nullopt, "high", std::nullopt); });
  ASSERT_TRUE(r) << r.error().message;
  // Characters, not bytes: the accented title is 5 characters in 8 bytes.
  EXPECT_EQ(out.text,
            "wave note appended to ab-00000001 progress_notes (5 chars); no node minted. Read it: jiv backlog get "
            "ab-00000001\n");
  Json notes = row("ab-00000001")["progress_notes"];
  ASSERT_TRUE(notes.is_array());
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["kind"], "wave");
  EXPECT_EQ(notes[0]["details"], nullptr);
  EXPECT_EQ(notes[0]["difficulty"], "high");
  EXPECT_EQ(notes[0]["title"], "\xc3\xa9t\xc3\xa9 \xc3\xa0");
  // Without details the note's text falls back to the title, while the details member stays
  // present as null.
  EXPECT_EQ(notes[0]["text"], "\xc3\xa9t\xc3\xa9 \xc3\xa0");
  EXPECT_EQ(notes[0]["source"], "jiv backlog idea");

  // The JSON receipt, with details as the text; a second note follows the first.
  auto j = out([] { return file_wave(true, "ab-00000001", "T", std::string("the details"), "low", std::string("ab-x")); });
  ASSERT_TRUE(j) << j.error().message;
  Json receipt = *json_text::parse(out.text);
  // Dumping the parsed receipt again must give the same bytes, so nothing but the receipt and one
  // newline was printed.
  EXPECT_EQ(out.text, json_text::indented_dumps(receipt) + "\n");
  std::vector<std::string> rkeys;
  for (auto it = receipt.begin(); it != receipt.end(); ++it) rkeys.push_back(it.key());
  EXPECT_EQ(rkeys, (std::vector<std::string>{"outcome", "node_id", "note", "minted_id"}));
  EXPECT_EQ(receipt["outcome"], "wave");
  EXPECT_EQ(receipt["minted_id"], nullptr);
  std::vector<std::string> keys;
  for (auto it = receipt["note"].begin(); it != receipt["note"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ts", "kind", "title", "details", "difficulty", "source", "text"}));
  EXPECT_EQ(receipt["note"]["text"], "the details");
  EXPECT_EQ(receipt["note"]["source"], "ab-x");
  EXPECT_EQ(row("ab-00000001")["progress_notes"].size(), 2u);
  // The stored note and the receipt must carry the same time; a receipt built from a second clock
  // reading could differ.
  EXPECT_EQ(row("ab-00000001")["progress_notes"][1]["ts"], receipt["note"]["ts"]);
}

TEST_F(Idea, WaveSourceOrder) {
  seed(R"([{"id":"ab-00000001","title":"Target","type":"feature"}])");
  struct Case {
    std::optional<std::string> jiv_node, source_node;
    std::string source;
  };
  // The node given by the caller wins over JIV_NODE and is kept with its spaces. A blank one does
  // not fall back to JIV_NODE: " " with "ab-env" set gives the plain "jiv backlog idea".
  for (const Case& c : std::vector<Case>{
           {std::nullopt, std::nullopt, "jiv backlog idea"},
           {std::string("ab-env"), std::nullopt, "ab-env"},
           {std::string("  "), std::nullopt, "jiv backlog idea"},
           {std::string("ab-env"), std::string(" ab-flag "), " ab-flag "},
           {std::string("ab-env"), std::string(" "), "jiv backlog idea"},
       }) {
    testing::EnvScope node("JIV_NODE", c.jiv_node);
    IdeaStdout out;
    auto r = out([&] { return file_wave(true, "ab-00000001", "T", std::nullopt, "low", c.source_node); });
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ((*json_text::parse(out.text))["note"]["source"], c.source) << c.source;
  }
}

TEST_F(Idea, WaveRefusals) {
  // Row 02 has a completed_at of false beside a "ready" status and still counts as terminal, so
  // neither the value's truth nor the status word saves it.
  seed(R"([{"id":"ab-00000001","title":"Done","type":"feature","completed_at":"2026-01-01T00:00:00+00:00"},
           {"id":"ab-00000002","title":"Closed later","type":"feature","status":"ready","completed_at":false},
           {"id":"ab-00000003","title":"Superseded","type":"feature","superseded_by":"ab-00000004"},
           {"id":"ab-00000004","title":"Live","type":"feature"}])");
  struct Case {
    std::string target, message;
  };
  for (const Case& c : std::vector<Case>{
           {"ab-00000001", "Error: wave target 'ab-00000001' is terminal"},
           {"ab-00000002", "Error: wave target 'ab-00000002' is terminal"},
           {"ab-00000003", "Error: wave target 'ab-00000003' is terminal"},
           {"ab-0000000f", "Error: no node resolves to 'ab-0000000f'"},
       }) {
    IdeaStdout out;
    auto r = out([&] { return file_wave(false, c.target, "T", std::nullopt, "low", std::nullopt); });
    ASSERT_FALSE(r) << c.target;
    EXPECT_EQ(r.error(), refused(c.message, 2));
    // The refusal is returned for the caller to print, so nothing may reach standard output here.
    EXPECT_EQ(out.text, "");
  }
}

TEST_F(Idea, WaveReadBackAndRivalWriter) {
  seed(R"([{"id":"ab-00000001","title":"Target","type":"feature"},{"id":"ab-00000002","title":"Other","type":"feature"}])");
  auto set_title = [](const char* id, const char* title) {
    write_rows([&](Rows& rows) {
      for (auto& r : rows)
        if (r.value("id", "") == id) r["title"] = title;
    });
  };
  // A rival's write between the read and the write: a version conflict, the rival's change kept, no note.
  WaveSeams rival;
  // The rival edits a different node on purpose: the conflict concerns the version of the whole
  // graph, not just the target row.
  rival.before_write = [&] { set_title("ab-00000002", "Rival's title"); };
  IdeaStdout out;
  auto r = out([&] { return file_wave(false, "ab-00000001", "T", std::nullopt, "low", std::nullopt, rival); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, 2);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(r.error().message.rfind("Error: ", 0), 0u) << r.error().message;
  EXPECT_NE(r.error().message.find("version"), std::string::npos) << r.error().message;
  EXPECT_EQ(row("ab-00000002")["title"], "Rival's title");
  EXPECT_TRUE(row("ab-00000001")["progress_notes"].empty());
  EXPECT_EQ(out.text, "");

  // The note taken out again before the read-back: the write did not land.
  WaveSeams lost;
  // The append itself succeeds and the seam then empties the notes, so only the read-back can
  // notice the loss.
  lost.after_write = [&] {
    write_rows([](Rows& rows) {
      for (auto& r : rows)
        if (r.value("id", "") == "ab-00000001") r["progress_notes"] = Json::array();
    });
  };
  r = out([&] { return file_wave(false, "ab-00000001", "T", std::nullopt, "low", std::nullopt, lost); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), refused("Error: wave append reported success but the note is not in the published target "
                               "('ab-00000001' read back without it); the write did not land",
                               2));
  // The target gone before the read-back: its outcome cannot be confirmed.
  WaveSeams gone;
  // Must be the last scenario, because it deletes the node that the earlier ones use as their
  // target.
  gone.after_write = [&] {
    write_rows([](Rows& rows) {
      rows.erase(std::remove_if(rows.begin(), rows.end(), [](const Json& r) { return r.value("id", "") == "ab-00000001"; }),
                 rows.end());
    });
  };
  r = out([&] { return file_wave(false, "ab-00000001", "T", std::nullopt, "low", std::nullopt, gone); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), refused("Error: wave append reported success but the read-back could not confirm it (store "
                               "read failed); verify the target before retrying",
                               2));
  EXPECT_EQ(out.text, "");
}

}  // namespace idea_tests
}  // namespace jiv::backlog::create_cli
