#include "feed/operator_notice/notify_watch.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "base/testkit/test_env.h"
#include "feed/operator_notice/notice_store.h"

namespace jiv::operator_notice {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

// Serves both as the signal name given to the watch and as the key of its mark in the store.
const std::string kQuestion = "operator_question";

// The count is a Json value and not an integer, so that a test can also hand in a string or a
// number too large for a signed 64-bit integer.
Json queue(const std::string& name, Json count, Json rows, const char* status = "ok") {
  return Json{{"name", name}, {"status", status}, {"count", std::move(count)}, {"rows", std::move(rows)}};
}

Json rows_of(std::initializer_list<const char*> ids) {
  Json rows = Json::array();
  for (const char* id : ids) rows.push_back(Json{{"id", id}});
  return rows;
}

TEST(NotifyWatchPieces, SignalsQueuesAndRowIdentities) {
  auto names = [](const std::vector<QueueSignal>& s) {
    std::vector<std::string> out;
    for (const auto& q : s) out.emplace_back(q.name);
    return out;
  };
  // `main_ci` is a valid signal for a run but not a queue, so it picks nothing from the queue
  // table, just like an unknown name.
  EXPECT_TRUE(chosen_signals({"nope", "main_ci"}).empty());
  // The request is in reverse order and repeats one name; the result follows the table and holds
  // each signal once.
  EXPECT_EQ(names(chosen_signals({"failed_verdict", "operator_question", "failed_verdict"})),
            (std::vector<std::string>{"operator_question", "failed_verdict"}));

  // Between the good queues sit one whose name is a number and one that is a bare string. Both are
  // passed over without ending the walk, so `b` and the second `a` are still found.
  const Json board{{"queues", Json::array({queue("a", 1, Json::array()), Json{{"name", 3}}, "x",
                                           queue("b", 2, Json::array()), queue("a", 9, Json::array())})}};
  const auto by_name = queues_by_name(board);
  ASSERT_EQ(by_name.size(), 2u);
  EXPECT_EQ(by_name[0].first, "a");
  EXPECT_EQ(by_name[0].second["count"], 9) << "the later queue's content at the first one's place";
  EXPECT_EQ(by_name[1].first, "b");
  EXPECT_TRUE(queues_by_name(Json{{"queues", "no"}}).empty());

  // Seven elements give six identities: the bare string gives none, while an object with no usable
  // key gives an empty one. The integer `id` 7 is ignored and the 7 comes from `number`. Neither
  // 2.0, a floating value, nor 18446744073709551615, above the signed 64-bit range, counts as an
  // integer here.
  const Json rows = Json::array({Json{{"id", 7}, {"number", 7}}, Json::object(), "string", Json{{"id", "q-1"}},
                                 Json{{"number", -3}}, Json{{"number", 2.0}}, Json{{"number", 18446744073709551615u}}});
  EXPECT_EQ(row_identities(rows), (std::vector<std::string>{"7", "", "q-1", "-3", "", ""}));
}

TEST(NotifyWatchPieces, TheRowsTokenHangsOnTheSetOfIdsAlone) {
  // SHA-256 of "a\nb\n".
  EXPECT_EQ(rows_token(rows_of({"b", "a"})), "911169ddaaf146aff539f58c26c489af3b892dff0fe283c1c264c65ae5aa59a2");
  EXPECT_EQ(rows_token(rows_of({"a", "b"})), rows_token(rows_of({"b", "a"})));
  EXPECT_NE(rows_token(rows_of({"a", "b"})), rows_token(rows_of({"a", "b", "c"})));
  EXPECT_EQ(rows_token(Json()), rows_token(Json::array())) << "no rows at all";
  // A null value and an empty array both hash zero bytes, so "no rows" has a fixed token of its
  // own.
  EXPECT_EQ(rows_token(Json()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(NotifyWatchPieces, FailedChecksSlugsBranchesAndTheCut) {
  // Two of the six runs qualify. `FAIL` misses because the bucket is compared exactly, and the
  // failed run without a name is dropped because there is nothing to report it by.
  const Json runs = Json::array({Json{{"name", "lint"}, {"bucket", "fail"}}, Json{{"name", "e2e"}, {"bucket", "FAIL"}},
                                 Json{{"name", "unit"}, {"bucket", "cancel"}}, Json{{"bucket", "fail"}},
                                 Json{{"name", "ok"}, {"bucket", "pass"}}, Json{{"name", "n"}}});
  EXPECT_EQ(failed_check_names(runs), (std::vector<std::string>{"lint", "unit"}));

  struct SlugCase {
    std::string origin;
    std::optional<std::string> slug;
  };
  // Surrounding blanks, a trailing slash and repeated `.git` endings are removed before the
  // slashes are counted, which is why `owner/repo.git.git` still gives `owner/repo`. A local path
  // such as `/srv/repos/owner/repo.git` has too many slashes. The NUL case passes its length, 17,
  // because a plain literal would end at the NUL and the byte would never be tested.
  for (const auto& c : std::vector<SlugCase>{
           {"https://github.com/owner/repo.git\n", "owner/repo"},
           {"git@github.com:owner/repo", "owner/repo"},
           {"  ssh://git@host:22/owner/repo.git.git  ", "owner/repo"},
           {"https://github.com/owner/repo/", "owner/repo"},
           {"https://github.com/a/b/c", std::nullopt},
           {"https://github.com", std::nullopt},
           {"/srv/repos/owner/repo.git", std::nullopt},
           {"host:solo", std::nullopt},
           {"https://github.com/own er/repo", std::nullopt},
           {std::string("https://github.com/owner/re\x01po"), std::nullopt},
           {std::string("git@h:owner/re\0po", 17), std::nullopt},
       })
    EXPECT_EQ(origin_slug(c.origin), c.slug) << c.origin;

  EXPECT_EQ(encode_branch("feature/x"), "feature%2Fx");
  EXPECT_EQ(encode_branch("a-b.c_d~e"), "a-b.c_d~e");
  // The encoding works on bytes: `é` is the two bytes C3 and A9, the space is 20 and the percent
  // sign 25.
  EXPECT_EQ(encode_branch("é %"), "%C3%A9%20%25");
  // Six bytes hold three characters here; cutting at two keeps four bytes and splits no character.
  EXPECT_EQ(cut_chars("ééé", 2), "éé");
  EXPECT_EQ(cut_chars("ab", 5), "ab");
}

// The watch with a board of our own and notices that are only counted.
class NotifyWatch : public ::testing::Test {
 protected:
  // The environment scope is held in a member so that the store path stays redirected for the
  // whole test and not just for this method.
  void SetUp() override {
    store_ = t::tree() / "state" / "notify-signals.json";
    env_ = std::make_unique<t::EnvScope>(std::map<std::string, std::optional<std::string>>{
        {"JIV_NOTIFY_SIGNALS", store_.string()}});
    // Both seams capture `this` and look at the members when called, so a test can change the
    // board or the notify result between two runs without building new seams.
    seams_.read_board = [this] {
      ++board_reads_;
      return board_;
    };
    // The notice is recorded before the result is given, so `sent_` also holds attempts that were
    // reported as failed.
    seams_.notify = [this](const std::string& title, const std::string& body, const std::string& pointer) {
      sent_.push_back({title, body, pointer});
      return notify_ok_;
    };
  }
  WatchOutcome watch(const std::vector<std::string>& signals, std::int64_t interval = 300,
                     const std::vector<fs::path>& roots = {}) {
    return run_notify_watch(signals, roots, interval, seams_);
  }
  void set_board(std::vector<Json> queues) { board_ = Json{{"queues", Json(queues)}}; }
  // Makes the key's mark look `age_s` seconds old.
  void age_mark(const std::string& key, int age_s) {
    // The whole store is read and written back, with just the one timestamp changed. The token
    // stays as it was, so a later run still compares against the same state.
    Json s = load_store(store_);
    const auto t = std::chrono::system_clock::now() - std::chrono::seconds(age_s);
    s[key]["ts"] = time_text::rfc3339_ms(t);
    // `write_store` gives something true on failure, hence the check for false.
    ASSERT_FALSE(write_store(store_, s));
  }

  fs::path store_;
  std::unique_ptr<t::EnvScope> env_;
  WatchSeams seams_;
  Json board_ = Json::object();
  int board_reads_ = 0;
  bool notify_ok_ = true;
  // Title, body and pointer of each notice, in the order of the calls.
  std::vector<std::array<std::string, 3>> sent_;
};

TEST_F(NotifyWatch, OnlyUnknownNamesReadNothing) {
  // The store file must not exist afterwards: a run with nothing to look at does not even create
  // an empty one.
  const auto o = watch({"nope"});
  EXPECT_EQ(summary_line(o), R"({"acted":0,"skip_reason":null,"detail":""})");
  EXPECT_EQ(board_reads_, 0);
  EXPECT_FALSE(fs::exists(store_));
}

TEST_F(NotifyWatch, ASignalIsSentOnceThenDedupedWhateverItsCountOrOrder) {
  set_board({queue(kQuestion, 2, rows_of({"q-1", "q-2"}))});
  auto o = watch({kQuestion});
  EXPECT_EQ(o.detail, "operator_question:sent");
  EXPECT_EQ(o.acted, 1u);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0], (std::array<std::string, 3>{"operator: open operator question(s)",
                                                  "2 open operator question(s). jiv inbox outstanding",
                                                  "jiv inbox outstanding"}));
  const Json mark = load_store(store_)[kQuestion];
  EXPECT_EQ(mark["token"], rows_token(rows_of({"q-1", "q-2"})));
  // A mark is a token and a time and nothing else; the count shown in the notice is not kept.
  EXPECT_EQ(mark.size(), 2u);
  EXPECT_TRUE(time_text::parse_rfc3339_unix(mark["ts"].get<std::string>()));

  age_mark(kQuestion, 100000);  // an unchanged token is never sent again, however old
  // The count goes from 2 to 5 and the rows swap places, but the sorted identities are the same,
  // so the token is too.
  set_board({queue(kQuestion, 5, rows_of({"q-2", "q-1"}))});
  o = watch({kQuestion});
  EXPECT_EQ(o.detail, "operator_question:deduped");
  EXPECT_EQ(o.acted, 0u);
  EXPECT_EQ(sent_.size(), 1u);
}

TEST_F(NotifyWatch, AChangedTokenWaitsForTheIntervalAndAClearLetsTheNextRiseThrough) {
  set_board({queue(kQuestion, 1, rows_of({"q-1"}))});
  watch({kQuestion});
  set_board({queue(kQuestion, 2, rows_of({"q-1", "q-2"}))});
  // Holding a notice back must leave the old token in the store. Had this run recorded the new
  // one, the next run, with interval 0, would say `deduped` and the change would never be told.
  EXPECT_EQ(watch({kQuestion}).detail, "operator_question:rate-held");
  EXPECT_EQ(watch({kQuestion}, 0).detail, "operator_question:sent") << "an interval of 0 never holds";
  set_board({queue(kQuestion, 1, rows_of({"q-3"}))});
  EXPECT_EQ(watch({kQuestion}).detail, "operator_question:rate-held");
  // One second past the interval of 300 is enough to let the waiting change through.
  age_mark(kQuestion, 301);
  EXPECT_EQ(watch({kQuestion}).detail, "operator_question:sent");

  set_board({queue(kQuestion, 0, Json::array())});
  EXPECT_EQ(watch({kQuestion}).detail, "operator_question:clear");
  // The clear removes the whole mark, its time included, so the next rise has nothing to be held
  // against although the last notice is only moments old.
  EXPECT_FALSE(load_store(store_).contains(kQuestion));
  set_board({queue(kQuestion, 1, rows_of({"q-4"}))});
  EXPECT_EQ(watch({kQuestion}).detail, "operator_question:sent") << "a rise after a clear is told at once";
  // The four notices are for q-1, then q-1 with q-2, then q-3, then q-4.
  EXPECT_EQ(sent_.size(), 4u);
}

TEST_F(NotifyWatch, CountsAbsentQueuesFailedSendsAndAnUnreadableBoard) {
  // The seeded mark has another token and a time long past, so neither the dedupe nor the interval
  // stops the send and the failing notify is really reached.
  ASSERT_FALSE(write_store(store_, Json{{"mergeable_pr", {{"token", "old"}, {"ts", "2000-01-01T00:00:00Z"}}}}));
  notify_ok_ = false;
  // Neither odd count is taken as a number of open items: `"7"` is a string, and
  // 9223372036854775808 is one more than a signed 64-bit integer holds. Both signals are reported
  // as clear despite their rows.
  set_board({queue("mergeable_pr", 3, rows_of({"n-1"})), queue(kQuestion, "7", rows_of({"q"})),
             queue("failed_verdict", 9223372036854775808u, rows_of({"v"}))});
  auto o = watch({"failed_verdict", "mergeable_pr", kQuestion, "undriven_pr"}, 300);
  EXPECT_EQ(o.detail,
            "operator_question:clear; mergeable_pr:send_failed; undriven_pr:queue_absent; failed_verdict:clear");
  EXPECT_EQ(o.skip_reason, std::nullopt);
  // With the old mark kept, the next run still sees a changed token and tries the notice again.
  EXPECT_EQ(load_store(store_)["mergeable_pr"]["token"], "old") << "a failed send leaves the old mark";

  // One queue with the status `unreadable` makes the whole board unreadable, even though the other
  // queue has a good status and a count of 0.
  set_board({queue(kQuestion, 0, Json::array()), queue("mergeable_pr", 1, Json::array(), "unreadable")});
  o = watch({kQuestion, "mergeable_pr", "main_ci"});
  EXPECT_EQ(o.skip_reason, "board_unreadable");
  EXPECT_EQ(o.detail.rfind("board:unreadable", 0), 0u) << o.detail;
  EXPECT_TRUE(load_store(store_).contains("mergeable_pr")) << "no clears once the board is unreadable";
}

TEST_F(NotifyWatch, TheDetailIsCutAtTwoHundredCharacters) {
  // Each entry is 29 characters, so twenty of them with their separators come to 618, well past
  // the cut. The first 200 characters hold six `é` and take 206 bytes, so a cut made by bytes
  // would give a different length.
  const std::vector<fs::path> roots(20, fs::path("/nowhere/é"));
  // Without a `gh` on the search path the run would stop at `gh_absent` before it reached any
  // root.
  t::EnvScope path("PATH", t::fake_bin("gh").parent_path().string() + ":" + std::getenv("PATH"));
  const auto o = watch({"main_ci"}, 300, roots);
  std::size_t chars = 0;
  // Counts characters by leaving out UTF-8 continuation bytes, which have the form 10xxxxxx.
  for (unsigned char c : o.detail) chars += (c & 0xC0) != 0x80;
  EXPECT_EQ(chars, 200u);
  EXPECT_EQ(o.detail.rfind("main_ci:/nowhere/é:unreadable; main_ci:/nowhere/é:unreadable; ", 0), 0u);
}

// Repositories whose origin names a bare repository the gh stand-in answers from.
class NotifyWatchMainCi : public NotifyWatch {
 protected:
  void SetUp() override {
    NotifyWatch::SetUp();
    repos_ = t::tree() / "repos";
    fake_ = t::tree() / "fake";
    fs::create_directories(fake_);
    path_ = t::fake_bin("gh").parent_path().string() + ":" + std::getenv("PATH");
    ci_env_ = std::make_unique<t::EnvScope>(std::map<std::string, std::optional<std::string>>{
        {"PATH", path_}, {"FAKE_GH_REPOS", repos_.string()}, {"JIV_FAKE_DIR", fake_.string()}});
  }
  // A checkout at tree()/name whose origin is `origin`, its origin/HEAD the bare
  // repository owner/repo's `branch`, committed at `date` (now when empty).
  fs::path checkout(const std::string& name, const std::string& slug, const std::string& origin,
                    const std::string& branch = "main", const std::string& date = "2020-01-01T00:00:00Z") {
    const fs::path bare = repos_ / (slug + ".git");
    // A fixed identity and no system configuration let the commit succeed on a machine where git
    // has not been set up.
    std::map<std::string, std::optional<std::string>> env{
        {"GIT_AUTHOR_NAME", "t"}, {"GIT_AUTHOR_EMAIL", "t@example.invalid"}, {"GIT_COMMITTER_NAME", "t"},
        {"GIT_COMMITTER_EMAIL", "t@example.invalid"}, {"GIT_CONFIG_NOSYSTEM", "1"}};
    if (!date.empty()) {
      env["GIT_AUTHOR_DATE"] = date;
      env["GIT_COMMITTER_DATE"] = date;
    }
    // Push and fetch name the bare repository by path, and `origin` is added only afterwards, so
    // the address under test is never contacted. The push is forced because a second checkout of
    // the same slug starts from an unrelated first commit. `rev-parse` comes last and the commands
    // before it are quiet, so the output begins with the commit hash.
    const std::string script =
        "set -e; [ -d '" + bare.string() + "' ] || git init -q --bare -b main '" + bare.string() + "'; " +
        "git init -q -b '" + branch + "' '" + name + "'; cd '" + name + "'; " +
        "git commit -q --allow-empty -m '" + name + "'; git push -q -f '" + bare.string() + "' HEAD:'" + branch + "'; " +
        "git fetch -q '" + bare.string() + "' '+refs/heads/*:refs/remotes/origin/*'; " +
        "git remote add origin '" + origin + "'; " +
        "git symbolic-ref refs/remotes/origin/HEAD 'refs/remotes/origin/" + branch + "'; git rev-parse HEAD";
    auto r = t::run({"/bin/sh", "-c", script}, {env, "", std::nullopt, t::tree(), 60000});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Takes the 40 hex digits and leaves the line feed. The next checkout overwrites this, so a
    // test must write a commit's check runs before it makes another checkout.
    last_sha_ = r.out.substr(0, 40);
    return t::tree() / name;
  }
  void checks(const std::string& sha, Json runs) {
    t::write_file(repos_ / "checks" / (sha + ".json"), Json{{"total_count", runs.size()}, {"check_runs", runs}}.dump());
  }
  static Json run_of(const std::string& name, const char* conclusion) {
    return Json{{"name", name}, {"status", "completed"}, {"conclusion", conclusion}};
  }

  fs::path repos_, fake_;
  std::string path_, last_sha_;
  std::unique_ptr<t::EnvScope> ci_env_;
};

TEST_F(NotifyWatchMainCi, WithoutRootsOrWithoutGh) {
  EXPECT_EQ(summary_line(watch({"main_ci"})), R"({"acted":0,"skip_reason":null,"detail":""})");
  // The directory does not exist, so no program can be found through it.
  t::EnvScope no_gh("PATH", (t::tree() / "empty-bin").string());
  const fs::path root = t::tree() / "anywhere";
  const auto o = watch({"main_ci"}, 300, {root});
  EXPECT_EQ(summary_line(o), R"({"acted":0,"skip_reason":"gh_absent","detail":"main_ci:gh_absent"})");
  EXPECT_FALSE(fs::exists(fake_ / "calls.jsonl")) << "no gh ran";
}

TEST_F(NotifyWatchMainCi, AnOldCommitWithoutRunsIsToldAndTwoRootsShareOneKey) {
  // The two origins are written differently, as a URL and in the scp-like form, but give the same
  // slug. The second root therefore meets the mark the first one has just written.
  const fs::path a = checkout("a", "acme/widgets", "https://github.com/acme/widgets.git");
  const fs::path b = checkout("b", "acme/widgets", "git@github.com:acme/widgets.git");
  const auto o = watch({"main_ci"}, 300, {a, b});
  EXPECT_EQ(o.detail, "main_ci:acme/widgets:sent; main_ci:acme/widgets:deduped");
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0], (std::array<std::string, 3>{
                          "main CI", "main CI on acme/widgets: no check runs (population 0); jobs may not have run.",
                          "https://github.com/acme/widgets/actions"}));
  // The token is the number of runs and the verdict, here no runs at all.
  EXPECT_EQ(load_store(store_)["main_ci:acme/widgets"]["token"], "0:none");
}

TEST_F(NotifyWatchMainCi, AYoungCommitWithoutRunsIsUnreadable) {
  // The empty date makes the commit as old as the test itself. Having no runs yet is then no
  // finding, whereas the commit from 2020 in the test before is reported for it.
  const fs::path a = checkout("young", "acme/young", "https://github.com/acme/young", "main", "");
  const auto o = watch({"main_ci"}, 300, {a});
  EXPECT_EQ(o.detail, "main_ci:" + a.string() + ":unreadable");
  EXPECT_TRUE(sent_.empty());
}

TEST_F(NotifyWatchMainCi, VerdictsOfTheRunsAndTheEncodedBranch) {
  const fs::path red = checkout("red", "acme/red", "https://github.com/acme/red.git", "feature/x");
  checks(last_sha_, Json::array({run_of("lint", "failure"), run_of("unit", "success"), run_of("e2e", "cancelled")}));
  const fs::path green = checkout("green", "acme/green", "https://github.com/acme/green.git");
  checks(last_sha_, Json::array({run_of("unit", "success")}));
  const fs::path pending = checkout("pending", "acme/pending", "https://github.com/acme/pending.git");
  checks(last_sha_, Json::array({Json{{"name", "slow"}, {"status", "in_progress"}}}));
  // This path has three parts, so it gives no slug. Like the pending root and the one with a local
  // path as origin, it is reported under its directory and leaves no mark.
  const fs::path deep = checkout("deep", "acme/deep", "https://github.com/acme/deep/extra.git");
  const fs::path bare_path = checkout("plain", "acme/plain", (repos_ / "acme" / "plain.git").string());

  const auto o = watch({"main_ci"}, 300, {red, green, pending, deep, bare_path});
  EXPECT_EQ(o.detail, "main_ci:acme/red:sent; main_ci:acme/green:sent; main_ci:" + pending.string() +
                          ":unreadable; main_ci:" + deep.string() + ":unreadable; main_ci:" + bare_path.string() +
                          ":unreadable");
  ASSERT_EQ(sent_.size(), 2u);
  // The count covers all three runs, but only the failed and the cancelled one are named. A
  // success is also told when it is the first state seen.
  EXPECT_EQ(sent_[0][1], "main CI on acme/red: failure (3 check run(s)): lint, e2e.");
  EXPECT_EQ(sent_[1][1], "main CI on acme/green: success (1 check run(s)).");
  const Json store = load_store(store_);
  EXPECT_EQ(store["main_ci:acme/red"]["token"], "3:failure");
  EXPECT_EQ(store["main_ci:acme/green"]["token"], "1:success");
  const std::string calls = t::read_file(fake_ / "calls.jsonl");
  // The slash of the branch is encoded so that the branch stays a single segment of the request
  // path.
  EXPECT_NE(calls.find("\"repos/acme/red/commits/feature%2Fx\""), std::string::npos) << calls;
}

// The verb as the program runs it: its usage errors, and no signals at all.
TEST(NotifyWatchVerb, UsageErrorsAndNoSignals) {
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string out, err;
  };
  // In the second case `--json` is accepted and the error names the flag after it. In the third
  // the root is never examined, because with no signals configured the run ends with `notify_off`
  // and exit code 0.
  for (const auto& c : std::vector<Case>{
           {{"--root"}, 2, "", "jiv-agents notify-watch: --root needs a path\n"},
           {{"--json", "--bogus"}, 2, "", "jiv-agents notify-watch: unknown flag --bogus\n"},
           {{"-J", "--root", "/r"}, 0, R"({"acted":0,"skip_reason":"notify_off","detail":"[notify] signals empty"})" "\n",
            ""},
       }) {
    std::vector<std::string> argv{t::bin("jiv-agents").string(), "notify-watch"};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    const auto r = t::run(argv, {{{"CI", std::nullopt}}, "", std::nullopt, t::tree(), 60000});
    EXPECT_EQ(r.exit_code, c.code) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_FALSE(fs::exists(notify_signals_path())) << "no signals touch no store";
}

// Eight watches at once while the daemon's side rewrites another key: the
// store stays whole with both marks, and every run prints its summary.
TEST_F(NotifyWatchMainCi, EightConcurrentWatchesKeepTheStoreWhole) {
  const fs::path root = checkout("co", "acme/widgets", "https://github.com/acme/widgets.git");
  // An interval of 0 rules out `rate-held`, which leaves `sent` and `deduped` as the outcomes the
  // test accepts.
  t::write_file(t::tree() / "home" / ".jiv" / "config.toml", "[notify]\nsignals = [\"main_ci\"]\nmin_interval_s = 0\n");
  std::atomic<bool> done{false};
  // Rewrites its own key without pause until every watch has ended, so that its updates overlap
  // theirs. The watches are separate processes, so a lock held only inside one process would not
  // protect the store.
  std::thread daemon([&] {
    for (int i = 0; !done; ++i)
      update_store(store_, [&](Json& s) {
        s["arm:other"] = Json{{"token", std::to_string(i)}, {"ts", "2026-01-01T00:00:00Z"}};
        return true;
      });
  });
  constexpr int kRuns = 8;
  // Sized beforehand so that each thread writes its own element and the vector never moves while
  // they run.
  std::vector<t::ProcResult> results(kRuns);
  std::vector<std::thread> runs;
  for (int i = 0; i < kRuns; ++i)
    runs.emplace_back([&, i] {
      results[static_cast<std::size_t>(i)] =
          t::run({t::bin("jiv-agents").string(), "notify-watch", "--root", root.string()},
                 {{{"JIV_BIN", t::fake_bin("jiv").string()}, {"CI", std::nullopt}}, "", std::nullopt, t::tree(),
                  120000});
    });
  for (auto& th : runs) th.join();
  // The writer is stopped and joined before the store is read, so the checks below see its final
  // content.
  done = true;
  daemon.join();
  int sent = 0;
  for (const auto& r : results) {
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Json line = Json::parse(r.out);
    EXPECT_EQ(r.out.back(), '\n');
    const std::string detail = line["detail"];
    EXPECT_TRUE(detail == "main_ci:acme/widgets:sent" || detail == "main_ci:acme/widgets:deduped") << detail;
    sent += line["acted"].get<int>();
  }
  // At least one notice is required, not exactly one.
  EXPECT_GE(sent, 1);
  const std::string text = t::read_file(store_);
  // Parsing the raw text shows that no write was left half done; finding both keys below shows
  // that neither side overwrote the other's mark with an older copy of the store.
  const auto store = json_text::parse(text);
  ASSERT_TRUE(store && store->is_object()) << text;
  EXPECT_EQ((*store)["main_ci:acme/widgets"]["token"], "0:none");
  EXPECT_TRUE(store->contains("arm:other"));
}

}  // namespace
}  // namespace jiv::operator_notice
