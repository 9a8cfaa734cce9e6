// The thread verb as the built program runs it against the scripted stand-in:
// the ThreadPane each command line sends, the refusals that send nothing, the
// missing server, and the server's notice, refusal and silence.
#include <chrono>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "fakes/mux_server.h"
#include "mux/cli/testing/cli_run.h"
#include "mux/cli/thread_verb.h"

namespace jiv::mux_cli {
namespace {

using testing::jiv_run;
using testing::verb_of;

// Covers the text helpers alone, without running the program or a server.
TEST(ThreadVerb, PaneNumbersAndNames) {
  EXPECT_EQ(thread_verb::pane_from_current("  %%12 "), "12");
  struct Case {
    const char* text;
    std::optional<uint64_t> want;
  };
  // The last two cases sit on either side of the 64-bit limit: 18446744073709551615 is accepted
  // and the next number is none, not wrapped to 0.
  for (const Case& c : {Case{"12", 12}, Case{"+7", 7}, Case{"+", std::nullopt}, Case{"-", std::nullopt},
                        Case{"-3", std::nullopt}, Case{"", std::nullopt}, Case{"1x", std::nullopt},
                        Case{"18446744073709551616", std::nullopt}, Case{"18446744073709551615", UINT64_MAX}})
    EXPECT_EQ(thread_verb::parse_pane_number(c.text), c.want) << c.text;
  EXPECT_EQ(thread_verb::trim_name("  w2\t"), "w2");
}

// The placement as it reads on the wire when no option sets a member. Member order matters,
// because the test below compares whole JSON texts.
std::string placement(const std::string& inner) {
  return R"({"target":"CurrentRoute","split":null,"here":false,"tab":null,"at":null,"fallback":"new_tab","thread_pane":false,"portal":null,"portal_new":false,"from":null})" +
         inner;
}

TEST(ThreadVerb, EachCommandLineSendsItsThreadPane) {
  // The socket is named for the session that a run without a --server value resolves to; under
  // another name these runs would find no server.
  fakes::MuxServer main(testing::mux_dir() / "main.sock");
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::string name, portal;                      // the verb's name and portal fields
    std::map<std::string, std::string> placement;  // placement members that differ from the defaults
  };
  // The case with " w " shows that a workspace name keeps its blanks, while "  w2 " shows that an
  // agent name loses them. The empty --server behaves as if the flag were absent.
  const std::vector<Case> cases = {
      {{"w2"}, {}, "w2", "null", {}},
      {{"  w2 ", "--json"}, {}, "w2", "null", {}},
      {{"w2", "--portal", "new"}, {}, "w2", "null", {{"portal_new", "true"}}},
      {{"w2", "--portal", "+7"}, {}, "w2", "7", {}},
      {{"w2", "--portal", "255"}, {}, "w2", "255", {}},
      {{"w2", "-s", " w "}, {}, "w2", "null", {{"target", R"({"SquadName":" w "})"}}},
      {{"w2", "--from", "current"}, {{"JIV_PANE", "%12"}}, "w2", "null", {{"at", "12"}}},
      {{"w2", "--split", "right"}, {{"JIV_PANE", "5"}}, "w2", "null", {{"split", "\"Right\""}, {"at", "5"}}},
      {{"w2", "--split", "right", "--from", "w3"}, {}, "w2", "null", {{"split", "\"Right\""}, {"from", "\"w3\""}}},
      {{"w2", "--tab", "2", "--at", "9"}, {}, "w2", "null", {{"tab", R"({"Index":2})"}, {"at", "9"}}},
      {{"w2", "--server", ""}, {}, "w2", "null", {}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // The reply is queued before the run, because jiv_run returns only once the program has ended
    // and the program waits for its answer.
    main.push(fakes::mux_reply(R"({"Notice":{"text":"landed"}})"));
    std::vector<std::string> args = {"mux", "thread"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto env = c.env;
    // emplace leaves an existing key alone, so a case that sets JIV_PANE keeps its value, and in
    // the others the variable is removed from the environment.
    env.emplace("JIV_PANE", std::nullopt);
    auto r = jiv_run(args, env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "landed\n");
    const auto got = main.received();
    // The received list grows over the whole loop, so after case i it must hold i + 1 entries. The
    // assertion also guards the read of got[i] below.
    ASSERT_EQ(got.size(), i + 1);
    auto want = nlohmann::ordered_json::parse(placement(""));
    // Assigning to a key that an ordered_json already has keeps its position, so the dump still
    // follows the wire order after the changes.
    for (const auto& [k, v] : c.placement) want[k] = nlohmann::ordered_json::parse(v);
    EXPECT_EQ(verb_of(got[i].body), R"({"ThreadPane":{"name":")" + c.name + R"(","portal":)" + c.portal +
                                        R"(,"placement":)" + want.dump() + "}}");
  }
}

TEST(ThreadVerb, RefusalsExitTwoAndSendNothing) {
  fakes::MuxServer main(testing::mux_dir() / "main.sock");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string portal = "jiv mux thread: --portal takes an index 0-255 or new\n";
  // The case with both a bad portal and a blank workspace expects the portal text, which pins the
  // order of the checks. The "sideways" case gives only the prefix, leaving the rest of that
  // message open.
  const std::vector<Case> cases = {
      {{"w2", "--portal", "256"}, portal},
      {{"w2", "--portal=-1"}, portal},
      {{"w2", "--portal", "New"}, portal},
      {{"w2", "--portal", "x", "-s", "  "}, portal},
      {{"w2", "-s", "  "}, "jiv mux thread: --workspace/-s needs a nonblank workspace name\n"},
      {{"w2", "--at", "current"},
       "jiv mux thread: --at takes a pane id; there is no calling pane to resolve `current` from\n"},
      {{"w2", "--from", "current"},
       "jiv mux thread: --from current needs a numeric JIV_PANE (run it inside a mux pane)\n"},
      {{"w2", "--split", "right"},
       "jiv mux thread: a --split needs an anchor: pass --from <portal N|worker name|current> to name the cell it "
       "halves\n"},
      {{"w2", "--split", "sideways"}, "jiv mux thread: "},
      {{"   "}, "jiv mux thread: needs an agent name or attach id\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"mux", "thread"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = jiv_run(args, {{"JIV_PANE", std::nullopt}});
    EXPECT_EQ(r.exit_code, 2) << c.err << r.err;
    // Only the opening of stderr is compared, as long as the expected text, so a case may give
    // just the part it wants to fix.
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
  }
  EXPECT_TRUE(main.received().empty());
}

// Walks through the outcomes after the arguments are accepted: no socket, a refusal, an answer of
// another kind, and a connection closed without one.
TEST(ThreadVerb, TheServersAnswersAndItsAbsence) {
  // No socket named "nosuch" exists in the test's directory, so connecting fails with the system's
  // own text and code 24.
  auto none = jiv_run({"mux", "thread", "w2", "--server", "nosuch"});
  EXPECT_EQ(none.exit_code, 24);
  EXPECT_EQ(none.err, "jiv mux thread: no live mux server (No such file or directory)\n");
  fakes::MuxServer main(testing::mux_dir() / "main.sock");
  main.push(fakes::mux_err(4, "no live row named w2"));
  auto refused = jiv_run({"mux", "thread", "w2"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "jiv mux thread: no live row named w2\n");
  // A plain ok is neither a notice nor an error, so the verb reports it as unexpected with code 1,
  // although the server did not refuse.
  main.push(fakes::mux_ok());
  auto odd = jiv_run({"mux", "thread", "w2"});
  EXPECT_EQ(odd.exit_code, 1);
  EXPECT_EQ(odd.err.rfind("jiv mux thread: unexpected reply: ", 0), 0u) << odd.err;
  main.push(fakes::mux_close());
  auto closed = jiv_run({"mux", "thread", "w2"});
  // The exact code is left open here; the test asks only for a failure with the verb's prefix.
  EXPECT_NE(closed.exit_code, 0);
  EXPECT_EQ(closed.err.rfind("jiv mux thread: ", 0), 0u) << closed.err;
}

// One road through a real server: a thread row opens in the seat asked for, a
// second reach finds it shown there, the seat's opening is journalled, and a
// name no free row answers is refused.
TEST(ThreadVerbE2E, ARealServerSeatsAThreadRowAndAnswersEachReachOnce) {
  // Declared before the server is started, so its destructor also runs when an ASSERT leaves the
  // test early.
  testing::StartedServer cleanup;
  // Running a pane starts the server, and the long sleep keeps that pane alive while the later
  // commands run.
  auto run = jiv_run({"mux", "pane", "run", "--", "sh", "-c", "sleep 120"}, testing::server_env());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The row carries no mux reference, so no pane hosts it yet and the thread verb can open a view
  // of it.
  jiv::testing::write_file(testing::agents_home() / "registry.json",
                           R"({"agents":[{"name":"look","jiv_id":"ses_l","harness":"shell","cwd":")" +
                               jiv::testing::tree().string() + R"("}]})");

  auto opened = jiv_run({"mux", "thread", "look", "--portal", "3"});
  ASSERT_EQ(opened.exit_code, 0) << opened.err;
  EXPECT_EQ(opened.out, "thread pane -> look (portal 3)\n");
  // Asking for seat 5 opens nothing there: the row is already shown in seat 3, and the notice
  // names that seat instead.
  auto again = jiv_run({"mux", "thread", "look", "--portal", "5"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, "portal 3: already showing look\n");
  // Asking again for the seat that already shows the row succeeds too, with a different notice.
  auto same = jiv_run({"mux", "thread", "look", "--portal", "3"});
  EXPECT_EQ(same.exit_code, 0) << same.err;
  EXPECT_EQ(same.out, "thread pane: already showing look\n");
  auto nobody = jiv_run({"mux", "thread", "nobody"});
  EXPECT_EQ(nobody.exit_code, 1);
  EXPECT_EQ(nobody.err, "jiv mux thread: portal reach: no live row answers nobody\n");

  std::vector<nlohmann::ordered_json> rows;
  // The journal row may arrive after the verb has returned, so it is polled up to 500 times with
  // 10 ms pauses, about five seconds plus reading time, and the loop ends at the first row found.
  for (int polls = 0; polls < 500 && rows.empty(); ++polls) {
    rows = testing::journal_rows(testing::agents_home() / "events.jsonl", "portal_opened");
    if (rows.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Three reaches for "look" succeeded, yet one opening is expected, since the later two only
  // found it shown.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["data"]["portal"], 3);
  EXPECT_EQ(rows[0]["data"]["row_key"], "look");
  EXPECT_EQ(rows[0]["data"]["mux_session"], "main");
}

// Through a real server: a split anchored at another seat lands beside it in
// that seat's tab, each seat is marked in the pane listing, and an anchor that
// names nothing is refused with no seat taken.
TEST(ThreadVerbE2E, AnAnchoredSplitLandsBesideItsSeatAndSeatsAreMarkedInTheListing) {
  testing::StartedServer cleanup;
  auto run = jiv_run({"mux", "pane", "run", "--", "sh", "-c", "sleep 120"}, testing::server_env());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string cwd = jiv::testing::tree().string();
  jiv::testing::write_file(testing::agents_home() / "registry.json",
                           R"({"agents":[{"name":"look","jiv_id":"ses_l","harness":"shell","cwd":")" + cwd +
                               R"("},{"name":"other","jiv_id":"ses_o","harness":"shell","cwd":")" + cwd +
                               R"("},{"name":"third","jiv_id":"ses_t","harness":"shell","cwd":")" + cwd + R"("}]})");

  // A new tab keeps seat 3 apart from the first pane, so finding seat 4 in the same tab later
  // shows that the split followed its anchor and not the first pane.
  auto opened = jiv_run({"mux", "thread", "look", "--portal", "3", "--tab", "new"});
  ASSERT_EQ(opened.exit_code, 0) << opened.err;
  // The anchor "portal 3" is one argument with a space in it, passed on unchanged for the server
  // to resolve.
  auto beside = jiv_run({"mux", "thread", "other", "--portal", "4", "--split", "right", "--from", "portal 3"});
  ASSERT_EQ(beside.exit_code, 0) << beside.err;
  EXPECT_EQ(beside.out, "thread pane -> other (portal 4)\n");
  // Seat 5 was asked for with an anchor that names nothing; the count of two seats below shows
  // that it was not taken.
  auto nowhere = jiv_run({"mux", "thread", "third", "--portal", "5", "--split", "right", "--from", "nobody"});
  EXPECT_EQ(nowhere.exit_code, 1);
  EXPECT_EQ(nowhere.err, "jiv mux thread: --from: no row answers \"nobody\"\n");

  auto ls = jiv_run({"mux", "pane", "ls", "--json"});
  ASSERT_EQ(ls.exit_code, 0) << ls.err;
  const auto panes = nlohmann::ordered_json::parse(ls.out);
  std::map<int, nlohmann::ordered_json> seats;
  size_t unmarked = 0;
  for (const auto& p : panes) {
    if (p.contains("portal"))
      seats[p["portal"].get<int>()] = p;
    else
      ++unmarked;
  }
  ASSERT_EQ(seats.size(), 2u) << ls.out;
  // Checked before indexing, because operator[] on the map would add a null entry for a missing
  // seat and blur the failure.
  ASSERT_TRUE(seats.count(3) && seats.count(4)) << ls.out;
  EXPECT_EQ(seats[3]["tab_id"], seats[4]["tab_id"]) << "the split halves seat 3's cell";
  EXPECT_EQ(seats[3]["jiv_id"], "ses_l") << "a seat's viewer answers for the row it shows";
  EXPECT_EQ(seats[4]["jiv_id"], "ses_o");
  EXPECT_EQ(unmarked, 1u) << "the pane run's pane carries no seat";
}

}  // namespace
}  // namespace jiv::mux_cli
