/*
 * Checks the command line inside the test process, from claiming a command line through scanning
 * its options to the output and files of the store verbs. Most cases call run through cli, which
 * captures both streams and the status, and compare whole lines, so key order and wording are part
 * of what is pinned. The journal and its sibling store lie in the test tree and carry state from
 * step to step within a test. The order of the steps therefore matters: several first show what
 * happens without a store and only then create one.
 */
#include "doctor/event_cli/event_cli.h"

#include <unistd.h>

#include <ctime>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "doctor/event_cli/testing/std_capture.h"
#include "journal/event_store/import.h"

namespace jiv::event_cli {
namespace {

namespace fs = std::filesystem;
using jiv::testing::EnvScope;
using jiv::testing::read_file;
using jiv::testing::tree;
using jiv::testing::write_file;

using testing::Ran;

// Runs the words exactly as run receives them, from the verb on, and returns the status with the
// captured output and error text.
Ran cli(const Words& words) {
  return testing::run_captured([&] { return run(words); });
}

// Builds the line as text rather than through a JSON library, so the key order is fixed and a
// stored line can be compared byte for byte. The number tells otherwise equal envelopes apart.
std::string envelope(const std::string& type, int n, const std::string& ts = "2024-01-01T00:00:00Z",
                     const std::string& source = "test") {
  return R"({"ts":")" + ts + R"(","type":")" + type + R"(","source":")" + source + R"(","data":{"n":)" +
         std::to_string(n) + "}}";
}

// An RFC 3339 stamp in whole seconds of UTC.
std::string stamp(std::int64_t ms) {
  // The division drops the milliseconds, so an instant survives the trip through text only if it
  // is a multiple of 1000. The prune test picks its times that way.
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  // A stamp with a four-digit year takes 20 characters and the terminator.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The store shares the journal's directory and stem: j.jsonl goes with j.db.
fs::path journal() { return tree() / "proj" / "j.jsonl"; }
fs::path store() { return tree() / "proj" / "j.db"; }

// Shows the words joined by spaces, or "-" when the command line was not claimed, so the table
// below can hold its expectations as plain text.
std::string describe(const std::optional<Words>& w) {
  if (!w) return "-";
  std::string out;
  for (const auto& x : *w) out += (out.empty() ? "" : " ") + x;
  return out;
}

// The refused lines cover each way out: too few words, another command, an unknown verb, a verb in
// other case and bytes that are not UTF-8. The three find lines show that --events alone decides,
// even with no value after it.
TEST(DoctorEventClassify, ClaimsOnlyTheNativeVerbs) {
  struct Case {
    Words argv;
    std::string want;
  } cases[] = {
      {{"doctor", "event", "rows", "--events", "j"}, "rows --events j"},
      {{"doctor", "event", "emit-envelope"}, "emit-envelope"},
      {{"doctor", "event", "recover", "--copy-store"}, "recover --copy-store"},
      {{"doctor", "event", "signals"}, "signals"},
      {{"doctor", "event", "find", "abc"}, "-"},
      {{"doctor", "event", "find", "abc", "--events", "j"}, "find abc --events j"},
      {{"doctor", "event", "find", "--events"}, "find --events"},
      {{"doctor", "event"}, "-"},
      {{"doctor", "event", "status"}, "-"},
      {{"doctor", "event", "Rows"}, "-"},
      {{"doctor", "event", "rows\xff"}, "-"},
      {{"doctor\xff", "event", "rows"}, "-"},
      {{"doctor", "events", "rows"}, "-"},
      {{"doctor", "cost", "rows"}, "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(classify_doctor_event(c.argv)), c.want) << describe(c.argv);
}

TEST(DoctorEventScan, OptionsTakeTheirValuesAsThePartSays) {
  // The last --type has no value and adds nothing, while the other two are kept in the order
  // given.
  auto rows = scan_options("rows", Words{"--type", "a", "--events", "j", "--type", "b", "--type"});
  EXPECT_EQ(rows.types, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(rows.events, "j");
  // The second --events has no value and wipes the first, so the journal counts as not given.
  EXPECT_FALSE(scan_options("rows", Words{"--events", "a.jsonl", "--events"}).events);
  EXPECT_EQ(scan_options("rows", Words{"--events", "--type"}).events, "--type");
  // The invalid word and the unknown --help are passed over without an error, and the option
  // between them is still found.
  EXPECT_EQ(scan_options("rows", Words{"\xff", "--events", "j", "--help"}).events, "j");
  // Paths keep their bytes, since a file name need not be UTF-8. The id on the next line is text,
  // so its stray byte turns into the three bytes of U+FFFD.
  EXPECT_EQ(scan_options("rows", Words{"--events", "j\xff"}).events, "j\xff");
  EXPECT_EQ(scan_options("emit-envelope", Words{"--id", "a\xff"}).id, "a\xef\xbf\xbd");
  EXPECT_EQ(scan_options("rows", Words{"--status-stream", "--query-json", "--events", "j"}).projection, "--query-json");
  // An option of another verb is an ignored word, and so is its value.
  auto imp = scan_options("import", Words{"--out", "--events", "--events", "j"});
  // The scan skips --out, the first --events then takes the second one as its value, and j is left
  // over as an ignored word.
  EXPECT_EQ(imp.events, "--events");
  EXPECT_FALSE(imp.out);
  // The last four values sit on both sides of the 64-bit limits. The others show that a sign needs
  // digits after it and that neither blanks nor trailing letters are tolerated.
  struct Cut {
    std::string value;
    std::optional<std::int64_t> want;
  } cuts[] = {{"-5", -5},
              {"+5", 5},
              {"0", 0},
              {"12ab", std::nullopt},
              {"+", std::nullopt},
              {"-", std::nullopt},
              {"", std::nullopt},
              {" 5", std::nullopt},
              {"9223372036854775807", INT64_MAX},
              {"9223372036854775808", std::nullopt},
              {"-9223372036854775808", INT64_MIN},
              {"-9223372036854775809", std::nullopt}};
  for (const auto& c : cuts)
    EXPECT_EQ(scan_options("prune", Words{"--cutoff-ms", c.value}).cutoff_ms, c.want) << c.value;
  // The unreadable x clears the 5 before it, so the verb reports a usage error instead of pruning
  // with a stale cut-off.
  EXPECT_FALSE(scan_options("prune", Words{"--cutoff-ms", "5", "--cutoff-ms", "x"}).cutoff_ms);
}

TEST(DoctorEventRun, UsageErrorsAreExact) {
  const std::string sub = "error: expected a subcommand (emit-envelope | export | import | rows | prune | find | signals)\n";
  struct Case {
    Words words;
    std::string err;
    int code;
  } cases[] = {
      {{}, sub, 2},
      {{"bogus"}, sub, 2},
      {{"\xff"}, sub, 2},
      {{"rows"}, "error: --events is required\n", 2},
      {{"rows", "--events"}, "error: --events is required\n", 2},
      {{"rows", "--events", "a.jsonl", "--events"}, "error: --events is required\n", 2},
      {{"import", "--help"}, "error: --events is required\n", 2},
      {{"export", "--out", "o.jsonl"}, "error: --events is required\n", 2},
      {{"export", "--events", "j"}, "error: --out is required\n", 2},
      {{"prune", "--events", "j"}, "error: --events and an integer --cutoff-ms are required\n", 2},
      {{"prune", "--events", "j", "--cutoff-ms", "12ab"}, "error: --events and an integer --cutoff-ms are required\n", 2},
      {{"prune", "--cutoff-ms", "5"}, "error: --events and an integer --cutoff-ms are required\n", 2},
      {{"emit-envelope", "--file", "x"}, "error: --events <events.jsonl> is required (it names the sibling store)\n", 2},
      {{"signals", "--bogus"},
       "error: unknown argument \"--bogus\"\nusage: jiv doctor event signals [--events <events.jsonl>] "
       "[--window-hours N] [--pruned-days N] [--check]\n",
       2},
      {{"recover", "--copy-store"}, "--source and --output are required\n", 2},
      {{"recover", "--copy-store", "--root", "r"}, "unknown copy recovery argument --root\n", 2},
      {{"recover", "--root", "r", "--copy-store"}, "unknown recovery argument --copy-store\n", 2},
      {{"recover", "-h"}, "unknown recovery argument -h\n", 2},
  };
  // A usage error leaves standard output empty, so a caller that parses the output never meets
  // half a result.
  for (const auto& c : cases) {
    const Ran r = cli(c.words);
    EXPECT_EQ(r.code, c.code) << describe(c.words);
    EXPECT_EQ(r.err, c.err) << describe(c.words);
    EXPECT_EQ(r.out, "") << describe(c.words);
  }
}

TEST(DoctorEventRows, ListingModesAndTheirOrder) {
  const std::string j = journal().string();
  // No journal and no store.
  Ran r = cli({"rows", "--events", j});
  // An absent journal is an empty listing and not an error, and asking for it must not leave a
  // store behind.
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "[]\n");
  EXPECT_FALSE(fs::exists(store()));
  // A journal without a store, not imported.
  write_file(journal(), "  padded line  \r\n  \n\n" + envelope("x", 1) + "\n");
  r = cli({"rows", "--events", j, "--no-import"});
  // With importing turned off and no store to read, the answer is empty although the journal has
  // lines.
  EXPECT_EQ(r.out, "[]\n");
  EXPECT_FALSE(fs::exists(store()));
  // Its plain lines: blank ones skipped, the carriage return cut, nothing trimmed.
  r = cli({"rows", "--events", j, "--legacy-fallback"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "[\"  padded line  \"," + nlohmann::ordered_json(envelope("x", 1)).dump() + "]\n");
  EXPECT_FALSE(fs::exists(store()));
  // The store path only, whatever else is asked.
  r = cli({"rows", "--events", j, "--store-path-only", "--query-json"});
  // Answered before the projection is looked at, so no query is needed on standard input.
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "{\"store\":" + nlohmann::json(store().string()).dump() + "}\n");
  // The listing imports, then filters by type; rejected rows only when asked.
  write_file(journal(), envelope("a", 1) + "\n" + envelope("b", 2) + "\n" + envelope("c", 3) + "\nnot json\n");
  r = cli({"rows", "--type", "b", "--events", j, "--type", "a", "--help"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The type filter admits a and b, and the rows come back in journal order although b was asked
  // for first. The unknown --help has no effect.
  EXPECT_EQ(r.out, nlohmann::json::array({envelope("a", 1), envelope("b", 2)}).dump() + "\n");
  EXPECT_TRUE(fs::exists(store()));
  r = cli({"rows", "--events", j});
  // The fourth line is no JSON and is left out by default. The lines written earlier in this test
  // do not show up, since nothing had imported them before the file was replaced.
  EXPECT_EQ(nlohmann::json::parse(r.out).size(), 3u);
  r = cli({"rows", "--events", j, "--include-rejected"});
  EXPECT_EQ(nlohmann::json::parse(r.out).size(), 4u);
  // A rejected row keeps its original text and its place after the accepted ones.
  EXPECT_EQ(nlohmann::json::parse(r.out)[3], "not json");
  // With a store, --legacy-fallback changes nothing.
  EXPECT_EQ(cli({"rows", "--events", j, "--legacy-fallback"}).out, cli({"rows", "--events", j}).out);
}

TEST(DoctorEventRows, PathsWithoutASiblingStoreFail) {
  fs::create_directories(tree() / "dir");
  Ran r = cli({"rows", "--events", (tree() / "dir").string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: " + (tree() / "dir").string() + " is not a regular file\n");
  // An empty path is still a given value, so it passes the check for required options and fails in
  // the verb itself, with status 1 instead of 2.
  for (const Words& w : {Words{"rows", "--events", ""}, Words{"export", "--events", "", "--out", "o"},
                         Words{"prune", "--events", "", "--cutoff-ms", "1"}}) {
    r = cli(w);
    EXPECT_EQ(r.code, 1) << describe(w);
    EXPECT_TRUE(r.err.starts_with("error: empty or name-less journal path")) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST(DoctorEventImport, PrintsTheCountsInOrder) {
  write_file(journal(), envelope("a", 1) + "\n" + envelope("a", 2) + "\n{bad\n");
  Ran r = cli({"import", "--events", journal().string()});
  EXPECT_EQ(r.code, 0) << r.err;
  // The corrupt line is part of the ingested count: three lines were taken in, and one of them is
  // corrupt.
  EXPECT_EQ(r.out, "{\"success\":true,\"store\":" + nlohmann::json(store().string()).dump() +
                       ",\"ingested\":3,\"corrupt\":1,\"coalesced\":0}\n");
  r = cli({"import", "--events", journal().string()});
  // The lines are already in the store, so importing an unchanged journal again adds nothing.
  EXPECT_NE(r.out.find("\"ingested\":0"), std::string::npos) << r.out;
}

TEST(DoctorEventExport, WritesThroughItsTemporaryFileOnly) {
  const std::string j = journal().string();
  const fs::path dump = tree() / "out" / "dump";
  fs::create_directories(dump.parent_path());
  // A missing store: refused, and no file made.
  Ran r = cli({"export", "--events", j, "--out", dump.string()});
  // Export does not create the store it reads, which is why the later steps import the journal
  // first.
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
  EXPECT_FALSE(fs::exists(dump));
  EXPECT_FALSE(fs::exists(tree() / "out" / "dump.jsonl.export-tmp"));
  // An empty store: an empty file.
  write_file(journal(), "");
  ASSERT_TRUE(event_store::import_all(journal()));
  r = cli({"export", "--events", j, "--out", dump.string()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"success\":true,\"store\":" + nlohmann::json(store().string()).dump() +
                       ",\"exported\":0,\"path\":" + nlohmann::json(dump.string()).dump() + ",\"snapshot\":true}\n");
  EXPECT_EQ(read_file(dump), "");
  // A link planted at the temporary name is replaced, never written through.
  write_file(journal(), envelope("a", 1) + "\n" + envelope("b", 2) + "\n");
  ASSERT_TRUE(event_store::import_all(journal()));
  write_file(tree() / "victim", "keep");
  // The temporary name is the target with its extension replaced by .jsonl.export-tmp, so both
  // "dump" and the later "dump.jsonl" lead to this path.
  fs::create_symlink(tree() / "victim", tree() / "out" / "dump.jsonl.export-tmp");
  r = cli({"export", "--events", j, "--out", dump.string()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(read_file(tree() / "victim"), "keep");
  EXPECT_EQ(read_file(dump), envelope("a", 1) + "\n" + envelope("b", 2) + "\n");
  // symlink_status looks at the name itself. A plain exists would follow a link that was left
  // behind and report on its target instead.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree() / "out" / "dump.jsonl.export-tmp")));
  // A temporary file that cannot be made leaves the target as it was.
  fs::create_directories(tree() / "out" / "dump.jsonl.export-tmp");
  // The file inside keeps the directory from being empty, so a plain remove of the temporary name
  // cannot clear the way.
  write_file(tree() / "out" / "dump.jsonl.export-tmp" / "x", "");
  r = cli({"export", "--events", j, "--out", (tree() / "out" / "dump.jsonl").string()});
  EXPECT_EQ(r.code, 1);
  // Only the start is compared, because the reason after the path comes from the system and its
  // wording may differ.
  EXPECT_TRUE(r.err.starts_with("error: " + (tree() / "out" / "dump.jsonl.export-tmp").string() + ": ")) << r.err;
  EXPECT_FALSE(fs::exists(tree() / "out" / "dump.jsonl"));
}

TEST(DoctorEventPrune, CountsWhatItThenDeletes) {
  const std::string j = journal().string();
  // A missing store: three zeros, nothing created.
  Ran r = cli({"prune", "--events", j, "--cutoff-ms", "0"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "{\"scanned\":0,\"malformed\":0,\"expired\":0}\n");
  EXPECT_FALSE(fs::exists(store()));
  // Recent rows, so that the import's own retention keeps them.
  const std::int64_t t0 = (std::time(nullptr) - 60) * 1000;
  write_file(journal(), envelope("mux_pane_counters", 1, stamp(t0)) + "\n" +
                            envelope("mux_pane_counters", 2, stamp(t0 + 1000)) + "\n" +
                            envelope("x", 3, stamp(t0 - 3'600'000)) + "\nnot json\n");
  ASSERT_TRUE(event_store::import_all(journal()));
  // The cut-off equals the time of the second counter row. The first is one second older and
  // expires. The x row is an hour older still, yet is not counted, so age alone does not make a
  // row expire.
  const std::string cut = std::to_string(t0 + 1000);
  r = cli({"prune", "--events", j, "--cutoff-ms", cut, "--dry-run"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"scanned\":4,\"malformed\":1,\"expired\":1}\n");
  r = cli({"prune", "--events", j, "--cutoff-ms", cut});
  // The same numbers as in the dry run show two things: the dry run deleted nothing, and the real
  // run reports what it found before deleting.
  EXPECT_EQ(r.out, "{\"scanned\":4,\"malformed\":1,\"expired\":1}\n");
  // The row at the cut-off stays.
  r = cli({"prune", "--events", j, "--cutoff-ms", cut});
  // Four rows less the expired one leave three. The malformed row is still among them, as pruning
  // counts such rows but does not remove them.
  EXPECT_EQ(r.out, "{\"scanned\":3,\"malformed\":1,\"expired\":0}\n");
}

TEST(DoctorEventPrune, AFileThatIsNoDatabaseIsRefusedWithAnAttentionItem) {
  // The bytes stand where the store belongs and lack the SQLite header, so the file can be opened
  // but not used as a database. No journal is written, as the refusal comes from the store alone.
  write_file(store(), std::string(4096, 'z'));
  Ran r = cli({"prune", "--events", journal().string(), "--cutoff-ms", "1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("file is not a database"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("write refused; attention"), std::string::npos) << r.err;
  // The attention item may be in the questions journal or in its store, and the test accepts
  // either one.
  EXPECT_TRUE(fs::exists(tree() / "proj" / "questions.jsonl") || fs::exists(tree() / "proj" / "questions.db"));
}

}  // namespace
}  // namespace jiv::event_cli
