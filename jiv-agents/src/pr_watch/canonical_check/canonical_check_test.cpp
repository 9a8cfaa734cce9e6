/*
 * Runs the canonical check against real git repositories built in a scratch tree, and compares its
 * answers with exact texts. Most fast-forward tests share one fixture: a bare origin, the clone
 * under check, and a second clone that moves origin ahead. Its `make()` has to run before anything
 * is written to the clone or asked of it. Two tests put a script named `git` first on PATH, to
 * feed the parser odd output or to hang, while the fixture calls git by absolute path and so
 * bypasses it. The last test drives the door, which turns payload text into output lines and an
 * exit code.
 */
#include "pr_watch/canonical_check/canonical_check.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include "base/testkit/test_env.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"

namespace jiv::canonical_check {
namespace {

TEST(CanonicalCheck, the_main_checkout_is_canonical_and_a_linked_worktree_or_plain_directory_is_not) {
  auto repo = testing::tree() / "repo";
  std::filesystem::create_directories(repo);
  auto git = [&](std::vector<std::string> args) {
    std::vector<std::string> argv{"/usr/bin/git", "-C", repo.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::run(argv).exit_code;
  };
  ASSERT_EQ(git({"init", "-q"}), 0);
  // The commit gives the linked worktree something to check out; passing the identity with `-c`
  // keeps the test independent of the user's git configuration.
  ASSERT_EQ(git({"-c", "user.email=t@t", "-c", "user.name=t", "commit", "-q", "--allow-empty", "-m", "x"}), 0);
  ASSERT_EQ(git({"worktree", "add", "-q", (testing::tree() / "wt").string()}), 0);
  std::filesystem::create_directories(repo / "sub");
  EXPECT_TRUE(is_canonical_checkout(repo));
  // A subdirectory gets the answer of the working tree that holds it, so callers need not pass the
  // root.
  EXPECT_TRUE(is_canonical_checkout(repo / "sub"));
  EXPECT_FALSE(is_canonical_checkout(testing::tree() / "wt"));
  EXPECT_FALSE(is_canonical_checkout(testing::tree()));
}

TEST(CanonicalCheck, the_default_branch_is_the_one_origins_head_names_from_any_worktree) {
  auto repo = testing::tree() / "origin-head";
  std::filesystem::create_directories(repo);
  auto git = [&](std::vector<std::string> args) {
    std::vector<std::string> argv{"/usr/bin/git", "-C", repo.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::run(argv).exit_code;
  };
  // The local branch is `work` and origin's is `trunk`, so a result of `trunk` can only have come
  // from origin's HEAD, not from the branch checked out.
  ASSERT_EQ(git({"init", "-q", "-b", "work"}), 0);
  ASSERT_EQ(git({"-c", "user.email=t@t", "-c", "user.name=t", "commit", "-q", "--allow-empty", "-m", "x"}), 0);
  EXPECT_EQ(default_branch(repo), std::nullopt);
  // No remote is configured: the two refs are written by hand, which is all the lookup needs.
  // Linked worktrees share these refs with the main one, hence the same answer from both below.
  ASSERT_EQ(git({"update-ref", "refs/remotes/origin/trunk", "HEAD"}), 0);
  ASSERT_EQ(git({"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/trunk"}), 0);
  ASSERT_EQ(git({"worktree", "add", "-q", (testing::tree() / "origin-head-wt").string()}), 0);
  EXPECT_EQ(default_branch(repo), "trunk");
  EXPECT_EQ(default_branch(testing::tree() / "origin-head-wt"), "trunk");
  EXPECT_EQ(default_branch(testing::tree()), std::nullopt);
}

using nlohmann::json;

// An origin (bare) with one commit on main, a canonical clone of it, and a
// second clone that pushes new work to origin.
struct Checkout {
  std::filesystem::path origin = testing::tree() / "origin.git";
  // The checkout under test. A test may point it elsewhere, but only before `make()`, which clones
  // into it.
  std::filesystem::path canon = testing::tree() / "canon";
  std::filesystem::path other = testing::tree() / "other";

  // Returns git's exit code for the caller to assert on. The identity goes before the subcommand,
  // where git expects `-c`, and is passed on each call so that commits work without any
  // configuration.
  int git(const std::filesystem::path& dir, std::vector<std::string> args) {
    std::vector<std::string> argv{"/usr/bin/git", "-C", dir.string(), "-c", "user.email=t@t", "-c", "user.name=t"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::run(argv).exit_code;
  }
  // Replaces the whole file. The temporary stream closes at the end of its statement, so the text
  // is on disk before a following git command looks at it.
  void write(const std::filesystem::path& f, const std::string& body) {
    std::filesystem::create_directories(f.parent_path());
    std::ofstream(f) << body;
  }
  // The message doubles as the file's content, so committing the same file twice in a row needs
  // different messages; otherwise nothing changes and `git commit` fails. `add -A` also takes in
  // any other pending file in the clone. A failed ASSERT leaves only this helper, not the test
  // that called it.
  void commit(const std::filesystem::path& dir, const std::string& file, const std::string& msg) {
    write(dir / file, msg);
    ASSERT_EQ(git(dir, {"add", "-A"}), 0);
    ASSERT_EQ(git(dir, {"commit", "-qm", msg}), 0);
  }
  // The order matters: the clone under check is made last, after main has been pushed, so that git
  // finds a branch to check out and records refs/remotes/origin/HEAD.
  void make() {
    std::filesystem::create_directories(testing::tree());
    ASSERT_EQ(testing::run({"/usr/bin/git", "init", "-q", "--bare", "-b", "main", origin.string()}).exit_code, 0);
    ASSERT_EQ(testing::run({"/usr/bin/git", "clone", "-q", origin.string(), other.string()}).exit_code, 0);
    // Fixes the name of the still empty branch, so the push of `main` does not depend on what git
    // called it in a clone of an empty repository.
    ASSERT_EQ(git(other, {"checkout", "-q", "-b", "main"}), 0);
    commit(other, "base.txt", "base");
    ASSERT_EQ(git(other, {"push", "-q", "origin", "main"}), 0);
    ASSERT_EQ(testing::run({"/usr/bin/git", "clone", "-q", origin.string(), canon.string()}).exit_code, 0);
  }
  // `n` commits on origin's main that the canonical clone has not fetched yet.
  void push_upstream(int n, const std::string& file = "up.txt") {
    // Numbering the messages makes every commit change the file: for n = 3 it holds "up 0", "up
    // 1", then "up 2".
    for (int i = 0; i < n; ++i) commit(other, file, "up " + std::to_string(i));
    ASSERT_EQ(git(other, {"push", "-q", "origin", "main"}), 0);
  }
  // The payload must be an object, since setting a key on an array or number throws; tests of
  // other shapes call `build_answer` directly. A `canonical` given by the caller is overwritten.
  json answer(json payload = json::object()) {
    payload["canonical"] = canon.string();
    return build_answer(payload);
  }
};

TEST(FastForwardCheck, a_checkout_in_step_with_origin_has_zero_counts_no_refusal_and_no_notes) {
  Checkout c;
  c.make();
  auto a = c.answer();
  EXPECT_EQ(a["default_branch"], "main");
  EXPECT_EQ(a["head_branch"], "main");
  EXPECT_EQ(a["ahead"], 0);
  EXPECT_EQ(a["behind"], 0);
  EXPECT_EQ(a["ahead_commits"], json::array());
  EXPECT_EQ(a["dirty"], json::array());
  EXPECT_EQ(a["blocking"], json::array());
  EXPECT_TRUE(a["refusal"].is_null());
  EXPECT_EQ(a["notes"], json::array());
}

TEST(FastForwardCheck, without_origins_head_the_branch_is_main_and_a_nested_symbolic_ref_keeps_its_slashes) {
  Checkout c;
  c.make();
  ASSERT_EQ(c.git(c.canon, {"symbolic-ref", "--delete", "refs/remotes/origin/HEAD"}), 0);
  // With origin's HEAD gone the name falls back to `main`, and this rename makes sure no local
  // branch of that name exists, so the count query has no left side.
  ASSERT_EQ(c.git(c.canon, {"branch", "-q", "-m", "main", "trunk"}), 0);
  auto a = c.answer();
  EXPECT_EQ(a["default_branch"], "main");
  // "main...origin/main" cannot resolve on this side: no counts, so no count notes.
  EXPECT_TRUE(a["ahead"].is_null());
  EXPECT_TRUE(a["behind"].is_null());
  EXPECT_EQ(a["notes"], json::array());
  // Only the remote's prefix is taken off: refs/remotes/origin/release/2.0 must give
  // `release/2.0`, not its last part `2.0`.
  ASSERT_EQ(c.git(c.canon, {"update-ref", "refs/remotes/origin/release/2.0", "HEAD"}), 0);
  ASSERT_EQ(c.git(c.canon, {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/release/2.0"}), 0);
  EXPECT_EQ(c.answer()["default_branch"], "release/2.0");
}

TEST(FastForwardCheck, fetching_first_sees_new_work_and_a_dirty_file_the_incoming_commits_touch_blocks_the_pull) {
  Checkout c;
  c.make();
  c.push_upstream(3, "shared.txt");
  EXPECT_EQ(c.answer()["behind"], 0) << "without a fetch the remote-tracking refs are as they were";
  // Both files are dirty, but only this one is also changed by the three incoming commits, so only
  // it may block.
  c.write(c.canon / "shared.txt", "local edit");
  c.write(c.canon / "mine.txt", "untouched by anyone");
  auto a = c.answer({{"fetch", true}, {"pr", 42}, {"sha", "0123456789abcdef0123"}});
  EXPECT_EQ(a["behind"], 3);
  EXPECT_EQ(a["ahead"], 0);
  EXPECT_EQ(a["dirty"], json({"mine.txt", "shared.txt"}));
  EXPECT_EQ(a["blocking"], json({"shared.txt"}));
  // The first ten characters of an RFC 3339 time are its date, as in 2024-05-01; the stash message
  // carries that part.
  const std::string date = time_text::rfc3339_seconds(time_text::now()).substr(0, 10);
  // This path stands bare in the recovery command, while file names are quoted even when plain. A
  // path with a blank is quoted too, as the pasted-recovery test shows.
  const std::string co = c.canon.string();
  EXPECT_EQ(a["refusal"],
            "post-merge sync: canonical checkout is dirty - the pull would refuse:\n"
            "  checkout: " + co + "\n"
            "  blocking (uncommitted + touched by the incoming commits): shared.txt\n"
            "  recovery: git -C " + co + " stash push -u -m \"jiv post-merge sync " + date +
                " PR #42 0123456789ab\" -- 'shared.txt'\n"
            "  marker withheld, will retry once the blocking paths are committed or stashed");
  EXPECT_EQ(a["notes"], json({"local default branch 3 behind origin", "canonical dirty: mine.txt, shared.txt",
                              "fast-forward blocked by: shared.txt"}));
}

TEST(FastForwardCheck, paths_the_payload_names_block_even_untracked_and_six_of_them_are_capped_in_the_line_only) {
  Checkout c;
  c.make();
  std::vector<std::string> names{"a", "b", "c", "d", "e", "f"};
  for (auto& n : names) c.write(c.canon / n, n);
  c.write(c.canon / "z", "not named");
  // The reversed order shows that `blocking` does not follow the payload. The number 7 is skipped
  // as not a string, `missing` as not dirty, and `z` is dirty but not named, so it does not block.
  json files = json::array({"f", "e", "d", "c", "b", "a", 7, "missing"});
  // Unusable values do not fail the check: a negative `pr` becomes 0 and a `sha` that is not a
  // string becomes `unknown`.
  auto a = c.answer({{"files", files}, {"pr", -4}, {"sha", 3}});
  EXPECT_EQ(a["blocking"], json(names));
  const std::string refusal = a["refusal"];
  EXPECT_NE(refusal.find("commits): a, b, c, d, e, (+1 more)\n"), std::string::npos) << refusal;
  // The command has to list all six paths, since a capped list would leave `f` in the way of the
  // pull.
  EXPECT_NE(refusal.find(" PR #0 unknown\" -- 'a' 'b' 'c' 'd' 'e' 'f'\n"), std::string::npos) << refusal;
  EXPECT_EQ(a["notes"].back(), "fast-forward blocked by: a, b, c, d, e, (+1 more)");
}

TEST(FastForwardCheck, a_rename_gives_the_new_name_and_a_quoted_non_ascii_path_comes_back_whole) {
  Checkout c;
  c.make();
  ASSERT_EQ(c.git(c.canon, {"mv", "base.txt", "moved.txt"}), 0);
  // By default git prints this name quoted, with the two UTF-8 bytes of the accented letter as
  // \303\251, so the result depends on the unquoting.
  c.write(c.canon / "caf\u00e9.txt", "x");
  auto a = c.answer();
  // The renamed file comes first although "caf" sorts before it: git's status lists tracked
  // changes ahead of untracked files.
  EXPECT_EQ(a["dirty"], json({"moved.txt", "caf\u00e9.txt"}));
}

TEST(FastForwardCheck, local_commits_refuse_the_fast_forward_with_a_rescue_branch_and_the_reset_that_fits_head) {
  Checkout c;
  c.make();
  for (int i = 0; i < 7; ++i) c.commit(c.canon, "local.txt", "local " + std::to_string(i));
  // A dirty path named in the payload adds the second cause, so the refusal holds both parts, the
  // dirty one first.
  c.write(c.canon / "base.txt", "dirty");
  auto a = c.answer({{"files", {"base.txt"}}});
  EXPECT_EQ(a["ahead"], 7);
  // The count stays exact while the list stops at five, newest first: of "local 0" to "local 6" it
  // keeps 6 down to 2, and the refusal accounts for the rest with "(+2 more)".
  ASSERT_EQ(a["ahead_commits"].size(), 5u);
  const std::string first = a["ahead_commits"][0];
  EXPECT_TRUE(first.ends_with(" local 6")) << first;
  auto head = git_out(c.canon, {"rev-parse", "main"});
  ASSERT_TRUE(head);
  const std::string co = c.canon.string();
  const std::string refusal = a["refusal"];
  auto split = refusal.find("\npost-merge sync: canonical main is 7 ahead of origin/main - the pull cannot fast-forward:\n");
  ASSERT_NE(split, std::string::npos) << refusal;
  EXPECT_TRUE(refusal.starts_with("post-merge sync: canonical checkout is dirty"));
  std::string listed;
  for (auto& l : a["ahead_commits"]) listed += (listed.empty() ? "" : "; ") + l.get<std::string>();
  EXPECT_EQ(refusal.substr(split + 1),
            "post-merge sync: canonical main is 7 ahead of origin/main - the pull cannot fast-forward:\n"
            "  checkout: " + co + "\n"
            "  local commits: " + listed + " (+2 more)\n"
            "  recovery: git -C " + co + " branch rescue/canonical-" + head->substr(0, 12) + " main && git -C " + co +
                " reset --keep origin/main\n"
            "  marker withheld, will retry once the local commits are saved to a branch and main matches origin");
  EXPECT_EQ(a["notes"], json({"local default branch 7 ahead of origin: " + first, "canonical dirty: base.txt",
                              "fast-forward blocked by: base.txt"}));

  // With HEAD detached, `reset --keep` would move HEAD and leave main where it was, so the
  // recovery must switch to `branch -f main`.
  ASSERT_EQ(c.git(c.canon, {"checkout", "-q", "--detach"}), 0);
  auto detached = c.answer();
  EXPECT_TRUE(detached["head_branch"].is_null());
  const std::string r2 = detached["refusal"];
  EXPECT_NE(r2.find(" main && git -C " + co + " branch -f main origin/main\n"), std::string::npos) << r2;
}

TEST(FastForwardCheck, a_payload_that_is_not_an_object_or_names_no_checkout_inspects_the_current_directory) {
  auto was = std::filesystem::current_path();
  auto plain = testing::tree() / "plain";
  std::filesystem::create_directories(plain);
  // The current directory belongs to the whole process, so it is put back at the end; the checks
  // in between use EXPECT, which does not return early and skip that.
  std::filesystem::current_path(plain);
  for (const json& p : {json::array({1}), json(5), json::object()}) {
    auto a = build_answer(p);
    EXPECT_EQ(a["default_branch"], "main");
    EXPECT_TRUE(a["ahead"].is_null());
    EXPECT_TRUE(a["refusal"].is_null());
  }
  std::filesystem::current_path(was);
}

TEST(FastForwardCheck, git_quoting_is_undone) {
  // A lone quote is no pair and stays. An octal escape takes one to three digits: \101 is 65, "A",
  // and in \1011 the last 1 is plain text. An unknown escape such as \q keeps its backslash, as
  // does a backslash with nothing after it. \777 is 511, whose low 8 bits are 255.
  struct Case { std::string in, out; } cases[] = {
      {"plain", "plain"},
      {"\"", "\""},
      {"\"\"", ""},
      {"\"a\\\"b\\\\c\"", "a\"b\\c"},
      {"\"l\\nf\\tt\"", "l\nf\tt"},
      {"\"caf\\303\\251\"", "caf\u00e9"},
      {"\"\\101BC\"", "ABC"},
      {"\"\\7x\"", "\ax"},
      {"\"\\1011\"", "A1"},
      {"\"\\q\"", "\\q"},
      {"\"end\\\"", "end\\"},
      {"\"\\777\"", "\xff" /* low 8 bits, then lossy */},
  };
  for (const auto& c : cases) {
    // The byte 0xff alone is not valid UTF-8, so the expected text goes through the same lossy
    // conversion instead of spelling out its result.
    std::string want = c.out == "\xff" ? text::utf8_lossy("\xff") : c.out;
    EXPECT_EQ(c_unquote(c.in), want) << c.in;
  }
}

TEST(FastForwardCheck, lists_are_capped_past_five) {
  EXPECT_EQ(show_cap({}), "");
  EXPECT_EQ(show_cap({"a", "b", "c", "d", "e"}), "a, b, c, d, e");
  EXPECT_EQ(show_cap({"a", "b", "c", "d", "e", "f", "g"}), "a, b, c, d, e, (+2 more)");
}


// A `git` ahead of the real one on PATH: it prints the file `counts` for the
// count query and hands every other call to the real git.
TEST(FastForwardCheck, counts_that_are_not_two_numbers_give_no_counts_and_no_count_notes) {
  Checkout c;
  c.make();
  const auto bin = testing::tree() / "counts-bin";
  std::filesystem::create_directories(bin);
  const auto counts = testing::tree() / "counts";
  // The script exits 0 whatever it prints, so the run counts as a success and only the parsing
  // decides. The real git is called by absolute path, as a bare name would find this script again.
  std::ofstream(bin / "git") << "#!/bin/sh\ncase \"$*\" in *rev-list*) cat '" << counts.string()
                             << "'; exit 0;; esac\nexec /usr/bin/git \"$@\"\n";
  ::chmod((bin / "git").c_str(), 0755);
  testing::EnvScope path("PATH", bin.string() + ":/usr/bin:/bin");
  // Both fields must be numbers without a minus sign, or neither count is given. A plus sign,
  // repeated blanks and a third field are accepted: "0 2 9" gives 0 ahead and 2 behind.
  struct Case {
    std::string out;
    json ahead, behind;
  } cases[] = {
      {"3\n", nullptr, nullptr},     {"3\tx\n", nullptr, nullptr}, {"", nullptr, nullptr},
      {"-1 2\n", nullptr, nullptr},  {"+0\t+0\n", 0, 0},           {"0 2 9\n", 0, 2},
      {"0   0  \n", 0, 0},
  };
  for (const auto& k : cases) {
    std::ofstream(counts, std::ios::trunc) << k.out;
    auto a = c.answer();
    EXPECT_EQ(a["ahead"], k.ahead) << k.out;
    EXPECT_EQ(a["behind"], k.behind) << k.out;
    if (k.ahead.is_null()) {
      EXPECT_EQ(a["notes"], json::array()) << k.out;
    }
  }
}

// Every git run of a check is bounded: a git that never answers costs one limit
// per run (the fetch and the seven reads) and the answer keeps its defaults.
TEST(FastForwardCheck, a_git_that_hangs_is_stopped_at_each_runs_limit) {
  const auto bin = testing::tree() / "hang-bin";
  std::filesystem::create_directories(bin);
  const auto log = testing::tree() / "hang.log";
  // `exec` turns the shell into the sleep, so stopping the process that was started leaves no
  // sleep behind.
  std::ofstream(bin / "git") << "#!/bin/sh\necho \"$*\" >> '" << log.string() << "'\nexec sleep 600\n";
  ::chmod((bin / "git").c_str(), 0755);
  testing::EnvScope path("PATH", bin.string() + ":/usr/bin:/bin");
  auto a = build_answer({{"canonical", testing::tree().string()}, {"fetch", true}, {"files", {"x"}}},
                        Limits{.git_secs = 1, .fetch_secs = 1});
  EXPECT_EQ(a["default_branch"], "main");
  EXPECT_TRUE(a["head_branch"].is_null());
  EXPECT_TRUE(a["ahead"].is_null());
  EXPECT_EQ(a["dirty"], json::array());
  EXPECT_TRUE(a["refusal"].is_null());
  std::ifstream in(log);
  std::vector<std::string> calls;
  // Each logged line starts with "-C " and the directory, so the first blank from index 3 on ends
  // the directory and the subcommand follows it. This needs a scratch path without blanks.
  for (std::string l; std::getline(in, l);) calls.push_back(l.substr(l.find(' ', 3) + 1));
  // Seven runs, each stopped after one second: a timeout does not end the check, and the later
  // queries go on with the fallback name `main`.
  EXPECT_EQ(calls, (std::vector<std::string>{"fetch --quiet origin", "symbolic-ref --short refs/remotes/origin/HEAD",
                                             "rev-list --left-right --count main...origin/main",
                                             "--no-pager log --format=%h %s origin/main..main", "rev-parse main",
                                             "symbolic-ref --quiet --short HEAD", "status --porcelain"}));
}

// The recovery line is meant to be pasted into a shell: with a blank in the
// checkout's path and a quote in a file name it stashes exactly the blocking files.
TEST(FastForwardCheck, the_stash_recovery_pasted_into_sh_stashes_exactly_the_blocking_files) {
  Checkout c;
  c.canon = testing::tree() / "can on";
  c.make();
  // A stash is stored as commits and needs an identity. The pasted command carries no `-c`
  // options, so the identity has to be in the clone's own configuration.
  ASSERT_EQ(c.git(c.canon, {"config", "user.email", "t@t"}), 0);
  ASSERT_EQ(c.git(c.canon, {"config", "user.name", "t"}), 0);
  c.write(c.canon / "it's.txt", "quoted");
  c.write(c.canon / "base.txt", "edited");
  c.write(c.canon / "keep.txt", "not named");
  auto a = c.answer({{"files", {"it's.txt", "base.txt"}}, {"pr", 9}});
  ASSERT_EQ(a["blocking"], json({"base.txt", "it's.txt"}));
  const std::string refusal = a["refusal"];
  const std::string tag = "  recovery: ";
  auto at = refusal.find(tag);
  ASSERT_NE(at, std::string::npos) << refusal;
  // The command runs from the end of the tag to the end of that line; subtracting `at` and the
  // tag's size turns the newline's position into a length.
  const std::string cmd = refusal.substr(at + tag.size(), refusal.find('\n', at) - at - tag.size());
  EXPECT_TRUE(cmd.starts_with("git -C '" + c.canon.string() + "' stash push -u -m \"jiv post-merge sync ")) << cmd;
  EXPECT_TRUE(cmd.ends_with(" PR #9 unknown\" -- 'base.txt' 'it'\\''s.txt'")) << cmd;
  auto ran = testing::run({"/bin/sh", "-c", cmd});
  ASSERT_EQ(ran.exit_code, 0) << ran.err;
  EXPECT_EQ(build_answer({{"canonical", c.canon.string()}})["dirty"], json({"keep.txt"}));
  // it's.txt was never tracked, and git shows a stash's untracked files only when asked to. The
  // untouched keep.txt must be in the status above and not in this list.
  auto stashed = git_out(c.canon, {"stash", "show", "--include-untracked", "--name-only", "stash@{0}"});
  ASSERT_TRUE(stashed);
  EXPECT_EQ(*stashed, "base.txt\nit's.txt");
}

// The door: an answer line with its keys in the answer's order, or one error line.
TEST(CanonicalCheckDoor, prints_the_answer_in_key_order_or_refuses_a_payload_it_cannot_read) {
  Checkout c;
  c.make();
  struct Case {
    std::optional<std::string> in;
    int exit;
    std::string out, err_prefix;
  } cases[] = {
      {R"({"canonical":")" + c.canon.string() + R"(","pr":"7","unknown":1})", 0,
       R"({"default_branch":"main","head_branch":"main","ahead":0,"behind":0,"ahead_commits":[],"dirty":[],)"
       R"("blocking":[],"refusal":null,"notes":[]})" "\n",
       ""},
      {std::nullopt, 2, "", "canonical-check: cannot read payload\n"},
      {"", 2, "", "canonical-check: bad payload: "},
      {"{\"canonical\":", 2, "", "canonical-check: bad payload: "},
      {"not json", 2, "", "canonical-check: bad payload: "},
  };
  // Input that could not be read and input that is empty are different errors: the empty text gets
  // as far as the JSON parser and fails there. A `pr` of the wrong type or an unknown key is no
  // error at all.
  for (const auto& k : cases) {
    char *ob = nullptr, *eb = nullptr;
    std::size_t on = 0, en = 0;
    std::FILE* out = open_memstream(&ob, &on);
    std::FILE* err = open_memstream(&eb, &en);
    const int code = canonical_check_door(k.in, out, err);
    // The stream sets the buffer and its size on flush or close, so both are read only after this.
    // The buffers come from malloc and are freed here once copied.
    std::fclose(out);
    std::fclose(err);
    const std::string o(ob, on), e(eb, en);
    std::free(ob);
    std::free(eb);
    EXPECT_EQ(code, k.exit) << k.in.value_or("(unreadable)");
    EXPECT_EQ(o, k.out) << k.in.value_or("(unreadable)");
    if (k.exit == 0) {
      EXPECT_EQ(e, "");
    } else {
      EXPECT_TRUE(e.starts_with(k.err_prefix)) << e;
      // The first newline must also be the last character, so a parser message spread over several
      // lines would fail here.
      EXPECT_EQ(e.find('\n'), e.size() - 1) << "one line: " << e;
    }
  }
}

}  // namespace
}  // namespace jiv::canonical_check
