/*
 * Checks the parked-PR store from its keys up to the command line, working on real files under a
 * scratch tree. The usual path is to write a state or delivery document as text, build Paths and a
 * Ctx around it, call the code, then read back rows, counts, events or raw bytes. Tests of rows
 * and sweeps fix the clock at kNow and supply nodes or a probe by hand, while the verb tests go
 * through run_to, which builds its own live context. Later steps in a test often depend on what
 * earlier ones left on disk, so their order matters.
 */
#include "pr_watch/park/park.h"

#include <sys/stat.h>

#include <cstdio>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/captured.h"
#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "board/scope/scope.h"
#include "graph/store/testing/graph_test_util.h"
#include "journal/event_store/query.h"
#include "journal/events/events.h"
#include "os/file_lock/file_lock.h"
#include "pr_watch/park/internal/process_state.h"

namespace jiv::pr_park {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::tree;
using testing::write_file;

// Every stamped age below is an offset from this instant, so the expected hours do not depend on
// when the tests run.
constexpr std::int64_t kNow = 1'800'000'000;  // 2027-01-15T08:00:00Z

// Gives the text form in which documents store last_polled_at; the code under test parses it back
// to work out ages.
std::string stamp(std::int64_t unix) {
  return time_text::rfc3339_seconds(time_text::Clock::time_point(std::chrono::seconds(unix)));
}

Paths paths_in(const fs::path& root) { return Paths::for_root(root); }

// Leaves nodes and probe empty: a sweep with this context can still finish or age out entries but
// skips head comparison. The slug must be lower case, because rows carry a lowered slug and the
// sweep compares the two exactly.
Ctx ctx_for(const Paths& p, std::string slug = "owner/repo") {
  Ctx c;
  c.paths = p;
  c.slug = std::move(slug);
  c.now = [] { return kNow; };
  return c;
}

// Calls run_to with captured streams in this process, so tests can change internal settings such
// as the lock wait and still see the exit code and both outputs.
testing::Captured run_verb(std::vector<std::string> args) {
  return testing::captured_files([&](std::FILE* out, std::FILE* err) { return run_to(args, out, err); });
}

// The number is whatever follows the first hash, so "a#b#3" fails on "b#3" instead of yielding 3.
// Leading zeros and a plus sign are accepted and vanish in the value. 18446744073709551615 is the
// largest 64-bit value, and one more must be refused, not wrapped to 0.
TEST(PrParkKeys, a_store_key_splits_at_its_first_hash_into_a_number_without_sign_or_overflow) {
  struct Case {
    std::string key;
    std::optional<std::pair<std::string, std::uint64_t>> want;
  } cases[] = {
      {"owner/Repo#+12", std::make_pair(std::string("owner/Repo"), 12u)},
      {"owner/repo#007", std::make_pair(std::string("owner/repo"), 7u)},
      {"#5", std::make_pair(std::string(), 5u)},
      {"o/r#18446744073709551615", std::make_pair(std::string("o/r"), UINT64_MAX)},
      {"o/r#18446744073709551616", std::nullopt},
      {"owner/repo#", std::nullopt},
      {"owner/repo#+", std::nullopt},
      {"owner/repo#-3", std::nullopt},
      {"owner/repo#12a", std::nullopt},
      {"a#b#3", std::nullopt},
      {"owner/repo", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(split_key(c.key), c.want) << c.key;
}

TEST(PrParkRows, only_active_parks_with_a_splitting_key_are_rows_and_delivery_wins_a_shared_key) {
  Paths p = paths_in(tree() / "root");
  // Two of these entries qualify, "owner/Repo#+12" and "owner/repo#9". The others are handled,
  // have an empty, null, numeric or absent park, are not objects, or have a key that does not
  // split.
  write_file(p.state, R"({"owner/Repo#+12":{"parked":"ci red","last_seen_state":"OPEN"},
    "o/r#1":{"parked":"handled"},"o/r#2":{"parked":""},"o/r#3":{"parked":null},"o/r#4":{"parked":5},
    "o/r#5":{},"o/r#6":"not an object","a#b#3":{"parked":"x"},"owner/repo#":{"parked":"x"},
    "owner/repo#9":{"parked":"from state"},"version":2})");
  // Keys collide only when their bytes are equal: "owner/repo#9" replaces the state entry, while
  // "OWNER/repo#9" stays a row of its own.
  write_file(p.delivery, R"({"owner/repo#9":{"parked":"from delivery"},"OWNER/repo#9":{"parked":"other case"}})");
  auto rows = parked_rows(p);
  // Two rows from the state document plus two from delivery, less the one shared key, make three.
  ASSERT_EQ(rows.size(), 3u);
  // Rows come in byte order, where capitals sort before small letters: "OW" before "ow", then
  // "owner/R" before "owner/r".
  EXPECT_EQ(rows[0].key, "OWNER/repo#9");
  EXPECT_EQ(rows[1].key, "owner/Repo#+12");
  // The slug is lowered for comparison, but the key keeps its stored spelling, since writers look
  // entries up by that exact text.
  EXPECT_EQ(rows[1].slug, "owner/repo");
  EXPECT_EQ(rows[1].pr, 12u);
  EXPECT_FALSE(rows[1].from_delivery);
  EXPECT_EQ(rows[2].key, "owner/repo#9");
  EXPECT_TRUE(rows[2].from_delivery);
  EXPECT_EQ(rows[2].entry["parked"], "from delivery");

  auto listed = list_rows(rows, ctx_for(p));
  EXPECT_EQ(listed[2].bucket, "finished");  // from delivery, in the current repository
  EXPECT_EQ(listed[1].bucket, "open");
}

// "null", "[1]" and a bare string are valid JSON yet not objects, so they must count as empty just
// like torn text. Each pass overwrites the same file.
TEST(PrParkRows, documents_that_are_missing_torn_or_not_objects_hold_nothing) {
  for (const char* text : {"", "{", "[1]", "\"x\"", "null"}) {
    Paths p = paths_in(tree() / "torn");
    write_file(p.state, text);
    EXPECT_TRUE(parked_rows(p).empty()) << text;
  }
  EXPECT_TRUE(parked_rows(paths_in(tree() / "missing")).empty());
}

TEST(PrParkPaths, the_state_root_comes_from_the_variable_then_the_setting_then_the_home) {
  fs::path base = tree() / "work";
  write_file(base / ".jiv" / "config.toml", "state_dir = \"rel/root\"\n");
  {
    // An empty variable counts as unset, so the relative setting in config.toml is used.
    testing::EnvScope env("JIV_STATE_DIR", "");
    Paths p = Paths::resolve(base);
    EXPECT_EQ(p.events, base / "rel/root/events.jsonl");  // joined to the caller's directory
    EXPECT_EQ(p.state, base / "rel/root/state/pr-watcher-state.json");
  }
  {
    // The setting is still on disk here, which shows that the variable outranks it; a relative
    // value is joined to the same base.
    testing::EnvScope env("JIV_STATE_DIR", "other");
    EXPECT_EQ(Paths::resolve(base).events, base / "other/events.jsonl");
  }
  {
    // A leading tilde expands through HOME, so both variables have to be set together.
    testing::EnvScope env({{"JIV_STATE_DIR", "~/st"}, {"HOME", (tree() / "h").string()}});
    EXPECT_EQ(Paths::resolve(base).events, tree() / "h/st/events.jsonl");
  }
  // A setting of blanks only counts as no setting, which lets the next block reach the last
  // fallback, the home.
  write_file(base / ".jiv" / "config.toml", "state_dir = \"  \"\n");
  {
    testing::EnvScope env("JIV_STATE_DIR", std::nullopt);
    EXPECT_EQ(Paths::resolve(base).events, Paths::from_home().events);
    EXPECT_EQ(Paths::from_home().events, tree() / "home/.jiv/events.jsonl");
  }
}

// The fallback covers the state document alone: the delivery document and the error log keep their
// places in the newer layout even when the state is read from the top level.
TEST(PrParkPaths, a_root_with_only_the_legacy_top_level_document_reads_it) {
  fs::path root = tree() / "legacy";
  write_file(root / "pr-watcher-state.json", R"({"o/r#1":{"parked":"old place"}})");
  Paths p = Paths::for_root(root);
  EXPECT_EQ(p.state, root / "pr-watcher-state.json");
  EXPECT_EQ(p.delivery, root / "state/pr-watcher-state-delivery.json");
  EXPECT_EQ(p.err_log, root / "logs/pr-watcher.err.log");
  ASSERT_EQ(parked_rows(p).size(), 1u);
}

TEST(PrParkRows, ages_buckets_and_nodes_of_rows) {
  Paths p = paths_in(tree() / "ages");
  // Ages are whole hours cut toward zero: 1800 s ahead gives 0, 7200 s ahead gives -2, and 2 h 59
  // s ago gives 2. A missing or unreadable stamp gives -1.
  Json doc = {
      {"owner/repo#1", {{"parked", "a"}, {"last_polled_at", stamp(kNow + 1800)}}},
      {"owner/repo#2", {{"parked", "b"}, {"last_polled_at", stamp(kNow + 7200)}}},
      {"owner/repo#3", {{"parked", "c"}}},
      {"owner/repo#4", {{"parked", "d"}, {"last_polled_at", stamp(kNow - 2 * 3600 - 59)}, {"last_seen_state", "MERGED"}}},
      {"owner/repo#5", {{"parked", "e"}, {"last_polled_at", "yesterday"}, {"last_seen_state", "CLOSED"}}},
      {"other/repo#6", {{"parked", "f"}, {"last_seen_state", "OPEN"}, {"parked_head", "abc"}}},
  };
  write_file(p.state, doc.dump());
  Ctx c = ctx_for(p);
  // A node matches on repository and number together. n-0 has the right number but no URL, so it
  // is passed over; n-2 and n-3 both match #4, and the earlier one wins although it is done.
  c.nodes = {Json{{"id", "n-1"}, {"status", "in_progress"}, {"pr_number", 6},
                  {"pr_url", "https://github.com/other/repo/pull/6"}},
             Json{{"id", "n-0"}, {"status", "ready"}, {"pr_number", 4}},  // no URL: no repository to match
             Json{{"id", "n-2"}, {"status", "done"}, {"pr_number", 4}, {"pr_url", "https://github.com/owner/repo/pull/4"}},
             Json{{"id", "n-3"}, {"status", "ready"}, {"pr_number", 4}, {"pr_url", "https://github.com/owner/repo/pull/4"}}};
  auto rows = list_rows(parked_rows(p), c);
  ASSERT_EQ(rows.size(), 6u);
  // Key byte order: "other/repo#6" sorts first.
  std::int64_t ages[] = {-1, 0, -2, -1, 2, -1};
  const char* buckets[] = {"foreign", "open", "open", "open", "finished", "finished"};
  // The arrays follow row order, not document order, so index 0 is the foreign #6 and index n is
  // owner/repo#n.
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(rows[i].age_hours, ages[i]) << i;
    EXPECT_EQ(rows[i].bucket, buckets[i]) << i;
  }
  EXPECT_EQ(rows[4].node, "n-2");  // the first node in store order
  EXPECT_EQ(rows[4].node_status, "done");
  EXPECT_EQ(rows[0].node, "n-1");
  // A row without a node holds empty strings, which the list line and the JSON print as they are.
  EXPECT_EQ(rows[1].node, "");
  // Comparing the dumped text pins the order of the members as well as their values.
  EXPECT_EQ(row_json(rows[0]).dump(),
            R"({"key":"other/repo#6","pr":6,"slug":"other/repo","reason":"f","reason_detail":"","node":"n-1",)"
            R"("node_status":"in_progress","pr_state":"OPEN","age_hours":-1,"parked_head":"abc","bucket":"foreign"})");
}

TEST(PrParkRows, the_reason_detail_comes_from_the_newest_merge_grant_event_else_the_error_log) {
  Paths p = paths_in(tree() / "detail");
  // Emission order decides which event is newest, so the two for PR 7 must stay in this order.
  events::EventEmitter em(p.events, "test");
  ASSERT_TRUE(em.emit("merge_grant_execution", Json{{"pr_number", 7}, {"phase", "arm"}, {"reason", "older"}}));
  // Has no reason, so the detail is put together from phase and exit code. It still beats the
  // older event that does have a reason.
  ASSERT_TRUE(em.emit("merge_grant_execution", Json{{"pr_number", 7}, {"phase", "merge"}, {"exit_code", 1}}));
  ASSERT_TRUE(em.emit("merge_grant_execution", Json{{"pr_number", 8}, {"phase", "x"}}));
  ASSERT_TRUE(em.emit("merge_grant_execution", Json{{"pr_number", 9}, {"exit_code", nullptr}}));
  // The search for PR 11 wants the last line with a usable reason. The empty reason and the -11
  // line are passed over, and the one before them counts despite its indent, its "data" wrapper
  // and its carriage return, giving "newest log".
  write_file(p.err_log, std::string("{\"pr\":11,\"reason\":\"older log\"}\n") +
                            "not json\n  {\"data\":{\"pr\":11,\"reason\":\"newest log\"}}\r\n" +
                            "{\"pr\":11,\"reason\":\"\"}\n{\"pr\":-11,\"reason\":\"neg\"}\n{\"pr\":12,\"reason\":\"other\"}\n");
  Ctx c = ctx_for(p);
  EXPECT_EQ(reason_detail(c, 7), "merge; exit_code 1");
  // An exit code that is present but null is still reported, as the word null.
  EXPECT_EQ(reason_detail(c, 9), "exit_code null");
  EXPECT_EQ(reason_detail(c, 11), "newest log");
  EXPECT_EQ(reason_detail(c, 13), "");
  // With the log gone, a PR that has no event gets an empty detail and not an error.
  fs::remove(p.err_log);
  EXPECT_EQ(reason_detail(c, 11), "");
}

// Returns the data part of each unpark event in the order the query gives. A failed query yields
// an empty list, so callers compare the full list or its size.
std::vector<Json> unpark_events(const Paths& p) {
  std::vector<Json> out;
  event_store::EventQuery q;
  q.types = {"pr_watch_unparked"};
  if (auto rows = event_store::query_events(p.events, q))
    for (auto& r : *rows) out.push_back(Json::parse(r.line)["data"]);
  return out;
}

TEST(PrParkWriters, a_writer_that_changes_nothing_does_not_rewrite_and_one_change_keeps_every_other_byte_in_order) {
  Paths p = paths_in(tree() / "w");
  const std::string before = R"({"z":1,"owner/repo#7":{"retries":3,"parked":"red","x":[1]},"a/b#2":{"parked":"handled"}})";
  write_file(p.state, before);
  // A document is replaced by renaming a temporary over it, which would give the path a new inode.
  // An equal inode therefore proves that no write took place, which equal bytes alone would not.
  struct stat st0 {};
  ASSERT_EQ(::stat(p.state.c_str(), &st0), 0);
  // One key is already handled and the other is absent, so the change callback reports nothing
  // changed and the write is skipped.
  auto none = mark_handled(p, {"a/b#2", "nope#1"});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  struct stat st1 {};
  ASSERT_EQ(::stat(p.state.c_str(), &st1), 0);
  EXPECT_EQ(st0.st_ino, st1.st_ino);
  EXPECT_EQ(read_file(p.state), before);

  auto n = unpark_where(p, [](const std::string& k, const Json&, bool) { return k == "owner/repo#7"; }, "manual");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
  // Members keep their places: retries goes from 3 to 0 where it stood, ahead of parked, and
  // neighbouring entries are carried over as they were.
  EXPECT_EQ(read_file(p.state), R"({"z":1,"owner/repo#7":{"retries":0,"parked":null,"x":[1]},"a/b#2":{"parked":"handled"}})");
  EXPECT_FALSE(fs::exists(p.delivery));  // a missing document reads as {} and is left alone
}

TEST(PrParkVerb, usage_refusals_and_the_list_forms) {
  // Exit code 2 means that no subcommand was found, 1 that the subcommand could not do its work.
  // An option missing its value ends parsing but keeps the subcommand already read, and --json
  // after "--" has no effect.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } cases[] = {
      {{}, 2, "", "usage: pr-park list [--json] | unpark <key>|--all-open | sweep [--cwd <dir>]\n"},
      {{"--json"}, 2, "", "usage: pr-park list [--json] | unpark <key>|--all-open | sweep [--cwd <dir>]\n"},
      {{"unpark"}, 1, "", "pr-park: unpark needs a store key or --all-open\n"},
      {{"list", "--cwd"}, 0, "parked: none\n", ""},
      {{"list", "--json"}, 0, "{\"rows\":[]}\n", ""},
      {{"-J", "sweep"}, 0, "{\"unparked\":0,\"handled\":0,\"total\":0}\n", ""},
      {{"sweep", "--", "--json"}, 0, "sweep: unparked 0 handled 0 of 0\n", ""},
  };
  for (const auto& c : cases) {
    auto r = run_verb(c.args);
    EXPECT_EQ(r.code, c.code) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
  }
}

TEST(PrParkVerb, list_lines_show_age_detail_node_and_status_with_controls_made_visible) {
  Paths p = Paths::from_home();
  // The raw escape byte in the reason would clear a terminal; the listing has to print it as the
  // visible text \x1b.
  write_file(p.state, Json{{"#3", {{"parked", "ci\x1b[2Jred"}}},
                           {"o/r#4", {{"parked", "x"}, {"last_polled_at", stamp(kNow - 3 * 3600)}}}}
                          .dump());
  auto r = run_verb({"list", "--state", p.state.string(), "--cwd", tree().string()});
  EXPECT_EQ(r.code, 0);
  // Outside a checkout the context's slug is empty: "#3" is the current repository's.
  EXPECT_NE(r.out.find("#3 [open] ci\\x1b[2Jred (?, ) node= \n"), std::string::npos) << r.out;
  // run_to does not take kNow, so the match stops before the age.
  EXPECT_NE(r.out.find("o/r#4 [foreign] x ("), std::string::npos) << r.out;
}

TEST(PrParkVerb, unpark_by_key_matches_the_state_documents_entry_without_leading_zeros_only) {
  Paths p = Paths::from_home();
  write_file(p.state, R"({"owner/repo#7":{"parked":"a","retries":2},"owner/repo#007":{"parked":"b"}})");
  write_file(p.delivery, R"({"owner/repo#7":{"parked":"c"}})");
  // The argument becomes "owner/repo#7" before the comparison. The stored "#007" is compared as
  // text and so stays parked, and the delivery entry is left out by the predicate.
  auto r = run_verb({"unpark", "Owner/Repo#007"});
  EXPECT_EQ(r.out, "unparked 1\n");
  Json st = Json::parse(read_file(p.state));
  EXPECT_TRUE(st["owner/repo#7"]["parked"].is_null());
  EXPECT_EQ(st["owner/repo#7"]["retries"], 0);
  EXPECT_EQ(st["owner/repo#007"]["parked"], "b");
  EXPECT_EQ(Json::parse(read_file(p.delivery))["owner/repo#7"]["parked"], "c");
  auto evs = unpark_events(p);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].dump(), R"({"pr":7,"by":"manual"})");

  // A key without a hash cannot split, so nothing is picked; that reports zero and is not an
  // error.
  EXPECT_EQ(run_verb({"unpark", "owner/repo"}).out, "unparked 0\n");
  // Outside a checkout only the keys of the empty repository are the current one's.
  write_file(p.state, R"({"#4":{"parked":"a"},"o/r#5":{"parked":"b"}})");
  EXPECT_EQ(run_verb({"unpark", "--all-open", "--cwd", tree().string()}).out, "unparked 1\n");
  EXPECT_EQ(Json::parse(read_file(p.state))["o/r#5"]["parked"], "b");
}

TEST(PrParkVerb, a_lock_held_past_the_wait_is_a_write_failure_and_leaves_the_document) {
  Paths p = Paths::from_home();
  const std::string before = R"({"#4":{"parked":"a"}})";
  write_file(p.state, before);
  fs::path lock_path = p.state;
  lock_path += ".lock";
  // Locks the same ".lock" sibling that the writers use, so the verb has to wait until its time
  // runs out.
  auto held = file_lock::lock_exclusive(lock_path, std::chrono::milliseconds(0));
  ASSERT_TRUE(held);
  // Shortened so that the test does not wait 30 seconds. The setting is shared by the whole
  // process and is put back before any check runs.
  internal::lock_wait_ms = 100;
  auto r = run_verb({"unpark", "#4"});
  internal::lock_wait_ms = 30'000;
  EXPECT_EQ(r.code, 1);
  // The message is a fixed string and does not follow lock_wait_ms, so it reads 30s after a wait
  // of 100 ms.
  EXPECT_EQ(r.err, "pr-park: store write failed: lock wait timed out after 30s\n");
  EXPECT_EQ(read_file(p.state), before);
  EXPECT_EQ(testing::mode_of(lock_path) & 0777, 0600u);
}

TEST(PrParkSweep, each_parked_entry_moves_at_most_one_step) {
  Paths p = paths_in(tree() / "sweep");
  const std::string hour_ago = stamp(kNow - 3600), long_ago = stamp(kNow - 30 * 3600);
  // Each entry takes a different path. #1 and #9 are 30 hours old, past the limit of 24, and #6 is
  // already merged. #2 to #5 and #7 are young enough to be probed, and #8 belongs to another
  // repository.
  Json doc = {
      {"owner/repo#1", {{"parked", "a"}, {"parked_head", "abc"}, {"last_polled_at", long_ago}}},
      {"owner/repo#2", {{"parked", "b"}, {"parked_head", "abc"}, {"last_polled_at", hour_ago}}},
      {"owner/repo#3", {{"parked", "c"}, {"parked_head", "abc"}, {"last_polled_at", hour_ago}}},
      {"owner/repo#4", {{"parked", "d"}, {"parked_head", "abc"}, {"last_polled_at", hour_ago}}},
      {"owner/repo#5", {{"parked", "e"}, {"last_polled_at", hour_ago}}},
      {"owner/repo#6", {{"parked", "f"}, {"last_seen_state", "MERGED"}}},
      {"owner/repo#7", {{"parked", "g"}, {"parked_head", "abc"}}},
      {"other/repo#8", {{"parked", "h"}, {"last_polled_at", long_ago}}},
      {"owner/repo#9", {{"parked", "i"}, {"parked_head", ""}, {"last_polled_at", long_ago}}},
  };
  write_file(p.state, doc.dump());
  write_file(p.delivery, R"({"owner/repo#10":{"parked":"j"}})");
  std::vector<std::uint64_t> probed;
  Ctx c = ctx_for(p);
  // Records the calls as well as answering them, so the test can tell which entries were settled
  // without a probe. PR 7 falls to the default and stands for a failed lookup.
  c.probe = [&](std::uint64_t pr) -> Result<std::pair<std::string, std::string>, std::string> {
    probed.push_back(pr);
    switch (pr) {
      case 2: return std::make_pair(std::string("abc"), std::string("OPEN"));
      case 3: return std::make_pair(std::string("def"), std::string("OPEN"));
      case 4: return std::make_pair(std::string("abc"), std::string("MERGED"));
      case 5: return std::make_pair(std::string("fff"), std::string("CLOSED"));
      default: return tl::unexpected(std::string("gh down"));
    }
  };
  auto counts = sweep(c);
  ASSERT_TRUE(counts) << counts.error();
  // The total counts each parked row at the start, the foreign one included: nine from state and
  // one from delivery.
  EXPECT_EQ(counts->total, 10u);
  EXPECT_EQ(counts->unparked, 3u);  // #1 stale, #3 moved, #9 stale without a head
  EXPECT_EQ(counts->handled, 3u);   // #6 and #10 finished, #4 merged
  EXPECT_EQ(probed, (std::vector<std::uint64_t>{2, 3, 4, 5, 7}));
  Json st = Json::parse(read_file(p.state));
  EXPECT_TRUE(st["owner/repo#1"]["parked"].is_null());
  EXPECT_EQ(st["owner/repo#2"]["parked"], "b");
  EXPECT_TRUE(st["owner/repo#3"]["parked"].is_null());
  EXPECT_EQ(st["owner/repo#4"]["parked"], "handled");
  EXPECT_EQ(st["owner/repo#5"]["parked"], "e");
  // Without a recorded head there is nothing to compare, so this sweep stores only "fff" and
  // leaves the park alone, even though the probe said CLOSED.
  EXPECT_EQ(st["owner/repo#5"]["parked_head"], "fff");
  EXPECT_EQ(st["owner/repo#6"]["parked"], "handled");
  EXPECT_EQ(st["owner/repo#7"]["parked"], "g");
  EXPECT_EQ(st["other/repo#8"]["parked"], "h");
  EXPECT_EQ(Json::parse(read_file(p.delivery))["owner/repo#10"]["parked"], "handled");
  std::vector<std::string> by;
  for (auto& e : unpark_events(p)) by.push_back(e["by"]);
  // Three unparks give three events; marking entries handled emits none.
  EXPECT_EQ(by, (std::vector<std::string>{"sweep", "sweep", "sweep"}));

  // The next sweep compares the recorded head.
  probed.clear();
  auto again = sweep(c);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->total, 4u);  // #2, #5, #7 and the foreign #8 remain
  // #5 now has a head and is handled. #2 still matches its head and #7 still fails its probe, so
  // both stay parked.
  EXPECT_EQ(probed, (std::vector<std::uint64_t>{2, 5, 7}));
  EXPECT_EQ(again->unparked + again->handled, 1u);  // #5's recorded head "fff" is now compared: CLOSED
}

TEST(PrParkSweep, an_unpark_and_a_sweep_on_one_document_at_once_both_apply) {
  Paths p = paths_in(tree() / "both");
  Json doc = Json::object();
  // Even numbers are for the thread to unpark and odd ones for the sweep to finish, so the two
  // writers share a document but never an entry.
  for (int i = 0; i < 200; ++i) doc["owner/repo#" + std::to_string(i)] = {{"parked", "r"}, {"last_seen_state", i % 2 ? "MERGED" : "OPEN"}};
  doc["keep"] = {{"untouched", true}};
  write_file(p.state, doc.dump());
  // There is no probe and no entry has a poll time, so the sweep's only change is marking the 100
  // merged entries.
  Ctx c = ctx_for(p);
  std::thread t([&] {
    for (int i = 0; i < 200; i += 2) {
      std::string k = "owner/repo#" + std::to_string(i);
      // Each call is its own cycle of lock, read and write, giving the sweep many chances to fall
      // between two of them. A writer using a copy read before the lock would bring old parks
      // back.
      ASSERT_TRUE(unpark_where(p, [k](const std::string& key, const Json&, bool) { return key == k; }, "manual"));
    }
  });
  auto counts = sweep(c);
  // Joined before the fatal check: an early return with the thread still joinable would end the
  // process.
  t.join();
  ASSERT_TRUE(counts);
  // The total is not checked, because it depends on how many even entries were already unparked
  // when the sweep read its rows.
  EXPECT_EQ(counts->handled, 100u);
  Json st = Json::parse(read_file(p.state));
  for (int i = 0; i < 200; ++i) {
    const Json& e = st["owner/repo#" + std::to_string(i)];
    if (i % 2) EXPECT_EQ(e["parked"], "handled") << i;
    else EXPECT_TRUE(e["parked"].is_null()) << i;
  }
  EXPECT_EQ(st["keep"]["untouched"], true);
}

// The live context of a real checkout: its remote's repository, the nodes of
// the backlog store that carry PRs, and the probe through `jiv do pr info`.
TEST(PrParkContext, a_checkout_gives_its_repository_its_nodes_and_a_probe_through_jiv) {
  fs::path repo = tree() / "repo";
  fs::create_directories(repo);
  testing::RunOptions o;
  o.cwd = repo;
  ASSERT_EQ(testing::run({"/bin/sh", "-c", "git init -q . && git remote add origin git@github.com:Owner/Repo.git"}, o)
                .exit_code,
            0);
  // Seeded before Ctx::live, which loads the nodes. n-2 names its PR only under additional_prs, so
  // the later lookup of 9 covers that form.
  graph_test::seed_at(org_board::scope::graph_json_path(),
                      {Json::parse(R"({"id":"n-1","title":"a","status":"in_progress","pr_number":4,)"
                                   R"("pr_url":"https://github.com/owner/repo/pull/4"})"),
                       Json::parse(R"({"id":"n-2","title":"b","status":"done","additional_prs":)"
                                   R"([{"number":9,"url":"https://github.com/owner/repo/pull/9"}]})")});
  testing::JivStandIn jiv;
  // The probe's answer is read from this file, so removing it later is what makes the probe fail.
  write_file(tree() / "fake/answers/pr-info", R"({"pr":4,"head_sha":"def","state":"OPEN"})");
  Paths p = paths_in(tree() / "st");
  write_file(p.state, Json{{"owner/repo#4", {{"parked", "red"}, {"parked_head", "abc"}}}}.dump());
  Ctx c = Ctx::live(repo, p);
  EXPECT_EQ(c.slug, "owner/repo");
  ASSERT_EQ(c.nodes.size(), 2u);
  auto rows = list_rows(parked_rows(p), c);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].node, "n-1");
  EXPECT_EQ(rows[0].node_status, c.nodes[0]["status"].get<std::string>());  // as the store keeps it
  EXPECT_EQ(rows[0].bucket, "open");
  EXPECT_EQ(node_for(c.nodes, "owner/repo", 9).first, "n-2");
  auto probed = c.probe(4);
  ASSERT_TRUE(probed) << probed.error();
  EXPECT_EQ(*probed, std::make_pair(std::string("def"), std::string("OPEN")));
  auto counts = sweep(c);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->unparked, 1u) << "the head moved from abc to def";
  fs::remove(tree() / "fake/answers/pr-info");
  EXPECT_FALSE(c.probe(4)) << "a probe that cannot read the PR is an error, and the entry is left alone";
}

}  // namespace
}  // namespace jiv::pr_park
