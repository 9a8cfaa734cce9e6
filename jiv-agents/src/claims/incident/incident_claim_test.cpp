/*
 * Checks the claim record by direct calls, and the claim command mostly by running the built
 * binary and comparing its exit code, output and files. Where an announcement matters, a test
 * first writes a registry of sessions under the scratch tree, runs claim_cmd, then reads the claim
 * file and the message bus back. The race test instead forks and calls run_claim itself, so that
 * several processes meet at one lock. Many messages are compared in full, so a change of wording
 * in the command must be made here too.
 */
#include "claims/incident/incident_claim.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/child_processes.h"
#include "base/testkit/test_env.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "mail/control_drain/mail_control_drain.h"

namespace jiv::incident_claim {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using json_text::Json;

fs::path home() { return t::tree() / "home/.jiv/agents"; }
// This has to name the same directory that claim builds from the agents home, or the checks that
// nothing was created would pass without proving anything.
fs::path claims_dir() { return home() / "fleet-claims.d"; }
fs::path bus_dir() { return t::tree() / "bus"; }

// Each call replaces the whole registry. Its live sessions are the audience of a later
// announcement, so a test that expects one must call this first.
void write_rows(const Json& agents) {
  t::write_file(home() / "registry.json",
                json_text::compact_dumps(Json{{"schema_version", 40}, {"agents", agents}}));
}

// A row with status "idle" counts as live, and its session value, not its name, is what turns up
// in the audience of a message.
Json live_row(const std::string& name, const std::string& session) {
  return Json{{"name", name}, {"status", "idle"}, {"cwd", "/w"}, {"log_path", nullptr}, {"harness", "codex"},
              {"harness_session_id", session}, {"created_at", "2026-01-01T00:00:00Z"}};
}

// The words follow "fleet-incident", so a claim test passes "claim" as the first of them. The
// environment map can add variables for this run only.
t::ProcResult claim_cmd(std::vector<std::string> words, std::map<std::string, std::optional<std::string>> env = {}) {
  std::vector<std::string> argv = {t::bin("jiv-agents").string(), "fleet-incident"};
  argv.insert(argv.end(), words.begin(), words.end());
  t::RunOptions o;
  o.env = std::move(env);
  // emplace keeps a JIV_BUS_DIR the caller has set; without one the child uses the bus of the
  // scratch tree.
  o.env.emplace("JIV_BUS_DIR", bus_dir().string());
  return t::run(argv, o);
}

std::vector<Json> bus() {
  // A bus that cannot be read counts as empty, so tests can ask for no messages even where the
  // file was never made.
  return mail_control_drain::read_bus(bus_dir() / "messages.jsonl").value_or(std::vector<Json>{});
}

// Keys come out in the order the object holds them, so comparing the list also checks that order.
std::vector<std::string> keys(const Json& o) {
  std::vector<std::string> out;
  for (auto it = o.begin(); it != o.end(); ++it) out.push_back(it.key());
  return out;
}

// ---- the record ----

TEST(ParseClaim, ObjectAndArrayForms) {
  const IncidentClaim full{1, "ci-red", 42, "ada", "2026-05-05T05:05:05Z", "see thread"};
  // The same claim without its note is what three forms must give: the key left out, the key set
  // to null, and an array of five values.
  IncidentClaim bare = full;
  bare.note.reset();
  // The failing rows sit at the edges: 4294967296 is one past the largest u32, -1 is below it, and
  // arrays of four and seven values lie just outside the allowed five and six.
  struct Case {
    const char* text;
    std::optional<IncidentClaim> want;
    const char* error;  // a part of the message when it fails
  } cases[] = {
      {R"({"version":1,"incident":"ci-red","pr":42,"claimed_by":"ada","claimed_at":"2026-05-05T05:05:05Z","note":"see thread"})",
       full, ""},
      {R"({"version":1,"incident":"ci-red","pr":42,"claimed_by":"ada","claimed_at":"2026-05-05T05:05:05Z"})", bare,
       ""},
      {R"({"version":1,"incident":"ci-red","pr":42,"claimed_by":"ada","claimed_at":"2026-05-05T05:05:05Z","note":null,"future":[1]})",
       bare, ""},
      {R"([1,"ci-red",42,"ada","2026-05-05T05:05:05Z","see thread"])", full, ""},
      {R"([1,"ci-red",42,"ada","2026-05-05T05:05:05Z"])", bare, ""},
      {R"({"version":1,"incident":"ci-red","claimed_by":"ada","claimed_at":"x"})", std::nullopt, "missing field `pr`"},
      {R"({"incident":"ci-red","claimed_by":"ada","claimed_at":"x"})", std::nullopt, "missing field `version`"},
      {R"({"version":1,"incident":"ci-red","pr":"42","claimed_by":"ada","claimed_at":"x"})", std::nullopt,
       "invalid type: string \"42\", expected u64"},
      {R"({"version":-1,"incident":"ci-red","pr":42,"claimed_by":"ada","claimed_at":"x"})", std::nullopt,
       "expected u32"},
      {R"({"version":4294967296,"incident":"ci-red","pr":42,"claimed_by":"ada","claimed_at":"x"})", std::nullopt,
       "expected u32"},
      {R"({"version":1,"incident":"a","pr":1,"pr":2,"claimed_by":"ada","claimed_at":"x"})", std::nullopt,
       "duplicate field `pr`"},
      {R"({"version":1,"incident":"a","pr":1,"claimed_by":"ada","claimed_at":"x","note":5})", std::nullopt,
       "expected a string"},
      {R"([1,"ci-red",42,"ada"])", std::nullopt, "invalid length 4, expected struct IncidentClaim with 6 elements"},
      {R"([1,"ci-red",42,"ada","x","n","extra"])", std::nullopt, "invalid length 7"},
      {R"("ci-red")", std::nullopt, "expected struct IncidentClaim"},
      {"{", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto got = parse_claim(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << c.text << ": " << got.error();
      EXPECT_EQ(*got, *c.want) << c.text;
      continue;
    }
    ASSERT_FALSE(got) << c.text;
    // An empty part is found in any message, so the row with the lone brace checks only that
    // parsing fails, not what the parser says.
    EXPECT_NE(got.error().find(c.error), std::string::npos) << c.text << ": " << got.error();
  }
}

TEST(ClaimText, PrettyInFieldOrderWithoutAnAbsentNote) {
  IncidentClaim c{1, "ci-red", 42, "ada", "2026-05-05T05:05:05Z", std::nullopt};
  // The literal fixes the two-space indent, the key order and the absence of a trailing newline.
  EXPECT_EQ(claim_text(c),
            "{\n  \"version\": 1,\n  \"incident\": \"ci-red\",\n  \"pr\": 42,\n  \"claimed_by\": \"ada\",\n"
            "  \"claimed_at\": \"2026-05-05T05:05:05Z\"\n}");
  c.note = "é";
  // The non-ASCII note is checked by reading it back, so this does not settle whether the file
  // holds it escaped or as plain bytes.
  auto back = parse_claim(claim_text(c));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
}

TEST(AttributedCaller, ByThenSessionThenMailThenUser) {
  struct Case {
    std::optional<std::string> by, session, mail, user;
    const char* want;
  } cases[] = {
      {" ada ", "s-1", "m", "u", "ada"},
      {"  ", " s-1 ", "m", "u", " s-1 "},  // the variable is used as read
      {std::nullopt, " ", "mail-name", "u", "mail-name"},
      {"\t", std::nullopt, "", "root", "root"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "unknown"},
  };
  for (const auto& c : cases) {
    // All three variables are given in each round, an empty optional meaning unset; otherwise the
    // USER of the machine running the tests could decide a case.
    t::EnvScope env({{"JIV_SESSION_ID", c.session}, {"JIV_MAIL", c.mail}, {"USER", c.user}});
    EXPECT_EQ(attributed_caller(c.by), c.want) << c.by.value_or("(none)");
  }
}

// ---- the verb ----

TEST(FleetIncidentClaim, ArgumentErrorsTouchNoFile) {
  const std::string usage =
      "usage: jiv-agents fleet-incident claim <incident> --pr <n> [--by <who>] [--note <text>]\n";
  // Rows without an incident get the usage text even when --pr is present, because that check
  // comes first. 18446744073709551616 is two to the power 64, one more than a PR number can hold.
  struct Case {
    std::vector<std::string> words;
    std::string err;
  } cases[] = {
      {{"claim"}, usage},
      {{"claim", "--pr", "4"}, usage},
      {{"claim", "ci"}, "fleet-incident claim: --pr <n> is required: the claim names the PR that carries the fix\n"},
      {{"claim", "ci", "--pr"}, "fleet-incident claim: --pr needs a value\n"},
      {{"claim", "ci", "--pr", "4", "--note"}, "fleet-incident claim: --note needs a value\n"},
      {{"claim", "ci", "--pr", "0"}, "fleet-incident claim: --pr must be a positive PR number, got \"0\"\n"},
      {{"claim", "ci", "--pr", "-3"}, "fleet-incident claim: --pr must be a positive PR number, got \"-3\"\n"},
      {{"claim", "ci", "--pr", "abc"}, "fleet-incident claim: --pr must be a positive PR number, got \"abc\"\n"},
      {{"claim", "ci", "--pr", "18446744073709551616"},
       "fleet-incident claim: --pr must be a positive PR number, got \"18446744073709551616\"\n"},
      {{"claim", "ci", "--pr", "4", "--force"}, "fleet-incident claim: unrecognized argument \"--force\"\n"},
      {{"claim", "ci", "other", "--pr", "4"},
       "fleet-incident claim: one incident per claim (got Some(\"ci\") and \"other\")\n"},
  };
  for (const auto& c : cases) {
    auto r = claim_cmd(c.words);
    EXPECT_EQ(r.exit_code, 2) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // Looked at once after all rows: parse_args has to fail before claim makes the directory or
  // anything reaches the bus.
  EXPECT_FALSE(fs::exists(claims_dir()));
  EXPECT_FALSE(fs::exists(bus_dir()));
}

TEST(FleetIncidentClaim, AClaimIsWrittenAnnouncedAndRefusedASecondTime) {
  write_rows(Json::array({live_row("w1", "s-1"), live_row("w2", "s-2")}));
  // The plus sign and the blanks around the name are there on purpose: the record must hold 42 and
  // "ada".
  auto r = claim_cmd({"claim", "ci-red", "--pr", "+42", "--by", " ada "});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const fs::path file = claims_dir() / "ci-red.json";
  EXPECT_EQ(t::mode_of(file), 0600u);
  auto stored = parse_claim(t::read_file(file));
  ASSERT_TRUE(stored) << stored.error();
  // Rendering the parsed record again must give the same bytes, which shows that the file has no
  // extra key, blank or newline.
  EXPECT_EQ(t::read_file(file), claim_text(*stored));
  EXPECT_EQ(stored->version, 1u);
  EXPECT_EQ(stored->pr, 42u);
  EXPECT_EQ(stored->claimed_by, "ada");
  EXPECT_FALSE(stored->note);
  EXPECT_EQ(t::read_file(file).find("note"), std::string::npos);
  EXPECT_TRUE(time_text::parse_rfc3339(stored->claimed_at));
  EXPECT_EQ(stored->claimed_at.back(), 'Z');

  auto lines = bus();
  ASSERT_EQ(lines.size(), 1u);
  const Json& l = lines[0];
  EXPECT_EQ(keys(l), (std::vector<std::string>{"v", "id", "ts", "thread", "from", "to", "kind", "to_kind",
                                               "word_count", "meta", "body"}));
  EXPECT_EQ(l["from"], "jiv/fleet-incident");
  EXPECT_EQ(l["to"], "fleet:all");
  EXPECT_EQ(l["kind"], "announce");
  // Both registered sessions are addressed, in registry order.
  EXPECT_EQ(l["meta"]["audience"], Json::array({"s-1", "s-2"}));
  EXPECT_EQ(l["meta"]["subject"], "claim ci-red");
  EXPECT_EQ(l["body"], "incident fix \"ci-red\" claimed by ada: PR 42. One owner per incident; a second claim "
                       "refuses and names this one. The owner releases it by deleting " +
                           file.string() + ".");

  auto receipt = json_text::parse(r.out);
  ASSERT_TRUE(receipt) << r.out;
  // The receipt is one compact line with a single newline, and nothing else is printed beside it.
  EXPECT_EQ(r.out, json_text::compact_dumps(*receipt, false) + "\n");
  EXPECT_EQ(keys(*receipt), (std::vector<std::string>{"claimed", "pr", "by", "at", "file", "announced",
                                                      "announce_error"}));
  EXPECT_EQ((*receipt)["claimed"], "ci-red");
  EXPECT_EQ((*receipt)["pr"], 42);
  EXPECT_EQ((*receipt)["by"], "ada");
  EXPECT_EQ((*receipt)["at"], stored->claimed_at);
  EXPECT_EQ((*receipt)["file"], file.string());
  // The receipt points to the announcement by the id of its bus message.
  EXPECT_EQ((*receipt)["announced"], l["id"]);
  EXPECT_TRUE((*receipt)["announce_error"].is_null());

  const std::string before = t::read_file(file);
  // The second claim differs in both PR and owner, so any overwrite would show in the file
  // comparison below.
  auto second = claim_cmd({"claim", "ci-red", "--pr", "7", "--by", "bo"});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.err, "fleet-incident claim refused: incident \"ci-red\" is already claimed by ada (PR 42, claimed at " +
                            stored->claimed_at +
                            "); a second claim cannot take it - the owner releases it by deleting " + file.string() +
                            "\n");
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(t::read_file(file), before);
  // Still one message: a refused claim must not announce anything.
  EXPECT_EQ(bus().size(), 1u);
}

TEST(FleetIncidentClaim, ANoteIsKeptAndAnnounced) {
  write_rows(Json::array({live_row("w1", "s-1")}));
  // The dot and underscore in the name are allowed, and the dot must not be taken for the start of
  // an extension: the file is db.lock_1.json.
  auto r = claim_cmd({"claim", "db.lock_1", "--pr", "9", "--by", "ada", "--note", "rolling back"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto stored = parse_claim(t::read_file(claims_dir() / "db.lock_1.json"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->note, "rolling back");
  const std::string body = bus().back()["body"].get<std::string>();
  // Compares the last 20 characters of the body. The leading full stop ends the fixed text, so the
  // note must follow it directly and close the message.
  EXPECT_EQ(body.substr(body.size() - std::string(". Note: rolling back").size()), ". Note: rolling back");
}

TEST(FleetIncidentClaim, UnsafeNamesAndBadClaimFilesAreRefused) {
  write_rows(Json::array({live_row("w1", "s-1")}));
  struct Case {
    // These reach the name check as ordinary words, hence exit code 1 and not the 2 of a usage
    // error. The empty name takes the same way.
    std::string incident;
  } unsafe[] = {{"a/b"}, {"a b"}, {""}, {"../x"}, {"é"}};
  for (const auto& c : unsafe) {
    auto r = claim_cmd({"claim", c.incident, "--pr", "1"});
    EXPECT_EQ(r.exit_code, 1) << c.incident;
    EXPECT_EQ(r.err, "fleet-incident claim refused: unsafe incident name " + text::debug_quoted(c.incident) + "\n");
  }
  // This must stand before the next step, which creates the directory itself by writing a broken
  // record into it.
  EXPECT_FALSE(fs::exists(claims_dir()));

  t::write_file(claims_dir() / "broken.json", "{\"version\":1");
  auto r = claim_cmd({"claim", "broken", "--pr", "1"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("fleet-incident claim refused: existing claim is unparseable (", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("); remove it by hand to clear it\n"), std::string::npos) << r.err;
  // The broken file is left as it was for someone to look at, not replaced by the new claim.
  EXPECT_EQ(t::read_file(claims_dir() / "broken.json"), "{\"version\":1");

  // A directory in the record's place exists but cannot be read as a file, which leads to the
  // "unreadable" refusal and not to a free incident.
  fs::create_directories(claims_dir() / "dir.json");
  auto d = claim_cmd({"claim", "dir", "--pr", "1"});
  EXPECT_EQ(d.exit_code, 1);
  EXPECT_EQ(d.err.rfind("fleet-incident claim refused: existing claim is unreadable: ", 0), 0u) << d.err;
  EXPECT_TRUE(bus().empty());
}

TEST(FleetIncidentClaim, AFailedAnnouncementLeavesTheClaimStanding) {
  // No live session: no audience.
  write_rows(Json::array({Json{{"name", "gone"}, {"status", "exited"}, {"cwd", "/w"}, {"log_path", nullptr}, {"harness", "codex"},
                               {"harness_session_id", "s-9"}}}));
  auto none = claim_cmd({"claim", "quiet", "--pr", "3", "--by", "ada"});
  // The exit code stays 0 because the claim itself succeeded; the failed announcement shows in the
  // warning and in the receipt.
  ASSERT_EQ(none.exit_code, 0) << none.err;
  EXPECT_EQ(none.err, "fleet-incident claim: announce failed: announce send: no live recipients in scope \"all\"\n");
  auto receipt = json_text::parse(none.out);
  ASSERT_TRUE(receipt);
  EXPECT_TRUE((*receipt)["announced"].is_null());
  EXPECT_EQ((*receipt)["announce_error"], "announce send: no live recipients in scope \"all\"");
  EXPECT_TRUE(fs::exists(claims_dir() / "quiet.json"));
}

TEST(FleetIncidentClaim, ABusLockHeldPastItsTimeOutLeavesTheClaimStanding) {
  write_rows(Json::array({live_row("w1", "s-1")}));
  const fs::path lock = bus_dir() / "messages.jsonl.lock";
  t::write_file(lock, "");
  t::ChildProcesses children;
  // Another process holds the bus lock while the command runs, so the announcement has to wait and
  // then give up.
  ASSERT_GT(children.lock_holder(lock.string()), 0);
  // A short limit keeps the test quick; 0.2 seconds is the "200ms" of the expected message.
  auto held = claim_cmd({"claim", "locked", "--pr", "5", "--by", "ada"}, {{"JIV_BUS_LOCK_TIMEOUT_SECS", "0.2"}});
  ASSERT_EQ(held.exit_code, 0) << held.err;
  auto receipt = json_text::parse(held.out);
  ASSERT_TRUE(receipt);
  EXPECT_TRUE((*receipt)["announced"].is_null());
  EXPECT_EQ((*receipt)["announce_error"], "announce send: bus lock timeout after 200ms at " + lock.string());
  // The record was written before the wait on the bus began, so it is there although no message
  // was sent.
  EXPECT_TRUE(fs::exists(claims_dir() / "locked.json"));
  EXPECT_TRUE(bus().empty());
}

TEST(FleetIncidentClaim, TheSeventhClaimInAnHourIsNotAnnounced) {
  write_rows(Json::array({live_row("w1", "s-1")}));
  // Each round needs a new incident, since a second claim of the same one would be refused before
  // it announced. inc-0 to inc-5 use up the six announcements allowed.
  for (int i = 0; i < 6; ++i) {
    auto r = claim_cmd({"claim", "inc-" + std::to_string(i), "--pr", "1", "--by", "ada"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
  }
  auto seventh = claim_cmd({"claim", "inc-6", "--pr", "1", "--by", "ada"});
  // The limit stops the message and not the claim, so the seventh still succeeds. All claims
  // announce under one sender name and so share the allowance.
  ASSERT_EQ(seventh.exit_code, 0);
  auto receipt = json_text::parse(seventh.out);
  ASSERT_TRUE(receipt);
  EXPECT_EQ((*receipt)["announce_error"],
            "announce: refused: rate limit is 6 announcements per rolling hour and \"jiv/fleet-incident\" already sent 6");
  EXPECT_EQ(bus().size(), 6u);
}

TEST(FleetIncidentClaim, RacingClaimsGiveOneOwner) {
  write_rows(Json::array({live_row("w1", "s-1")}));
  constexpr int kRacers = 4;
  std::vector<pid_t> pids;
  for (int i = 0; i < kRacers; ++i) {
    pid_t p = ::fork();
    if (p == 0) {
      // Each racer writes to an error file of its own, so the parent can tie every message to the
      // exit code of the same process.
      const std::string err = (t::tree() / ("racer-" + std::to_string(i) + ".err")).string();
      int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 2);
      // The winner's receipt would otherwise mix with the output of the test run.
      int out = ::open("/dev/null", O_WRONLY);
      ::dup2(out, 1);
      ::setenv("JIV_BUS_DIR", bus_dir().c_str(), 1);
      // run_claim takes the words after "claim", so the incident comes first. PR 100 + i and the
      // name racer-i let the stored record be traced to one process. The child leaves by _exit,
      // which keeps it from running on into the rest of the test program.
      const std::vector<std::string> words = {"race", "--pr", std::to_string(100 + i), "--by",
                                              "racer-" + std::to_string(i)};
      ::_exit(run_claim(words));
    }
    pids.push_back(p);
  }
  std::vector<int> codes;
  for (pid_t p : pids) {
    int status = 0;
    // All racers are waited for before any file is read, so the record and the error files are
    // final.
    ASSERT_EQ(::waitpid(p, &status, 0), p);
    ASSERT_TRUE(WIFEXITED(status));
    codes.push_back(WEXITSTATUS(status));
  }
  auto stored = parse_claim(t::read_file(claims_dir() / "race.json"));
  ASSERT_TRUE(stored);
  int winners = 0;
  for (int i = 0; i < kRacers; ++i) {
    const std::string err = t::read_file(t::tree() / ("racer-" + std::to_string(i) + ".err"));
    if (codes[i] == 0) {
      ++winners;
      // The process that reported success must be the one the file names; a later overwrite by
      // another racer would fail here.
      EXPECT_EQ(stored->claimed_by, "racer-" + std::to_string(i));
      EXPECT_EQ(stored->pr, 100u + i);
      continue;
    }
    EXPECT_EQ(codes[i], 1) << err;
    // Each loser has to name the stored owner and PR, which shows that it read the finished record
    // after getting the lock.
    EXPECT_NE(err.find("is already claimed by " + stored->claimed_by + " (PR " + std::to_string(stored->pr)),
              std::string::npos)
        << err;
  }
  EXPECT_EQ(winners, 1);
  // Only the winner announces, so four racers leave one message.
  EXPECT_EQ(bus().size(), 1u);
}

TEST(FleetIncidentVerb, OtherWordsKeepTheirRefusals) {
  // The breaker's words and the budget door are served beside the claim: each
  // refuses what it cannot take as its own.
  const struct {
    std::vector<std::string> words;
    const char* says;
  } cases[] = {{{}, "usage: jiv-agents fleet-incident stop --reason"},
               {{"stop"}, "fleet-incident stop refused: a nonblank --reason is required"},
               {{"gh-budget"}, "gh-budget: bad payload"}};
  for (const auto& c : cases) {
    auto r = claim_cmd(c.words);
    // Only a failure is asked for, not a certain code, as these words belong to other handlers.
    EXPECT_NE(r.exit_code, 0) << (c.words.empty() ? "" : c.words[0]);
    // Both streams are searched together, so the check does not depend on which one a handler
    // writes its refusal to.
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
  }
}

}  // namespace
}  // namespace jiv::incident_claim
