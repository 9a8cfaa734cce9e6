// The route-slot verb as the built program answers it: the gather modes and the
// slot resolution on standard output as one line of compact JSON, the request
// errors on standard error with exit 2, the journal operation, held refusals in
// the events journal, and the audit over a stored snapshot and over live state.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/testkit/test_env.h"

namespace jiv::testing {
namespace {

namespace fs = std::filesystem;

// Creates the directory on each call, which does no harm when it exists; the programs are started
// in it, so it has to be there first.
fs::path work() {
  fs::create_directories(tree() / "work");
  return tree() / "work";
}

// The arguments follow the verb and the input goes to standard input. Each call is a new process,
// so a configuration written between two calls is seen by the second.
ProcResult route_slot(const std::vector<std::string>& args, const std::string& input) {
  std::vector<std::string> argv = {bin("jiv-agents").string(), "route-slot"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions o;
  o.input = input;
  o.cwd = work();
  return run(argv, o);
}

void global_config(const std::string& text) { write_file(tree() / "home/.jiv/config.toml", text); }

// The first run has no configuration and shows the defaults. In the second, " Remote " is trimmed
// and lowercased to remote, while enforce_inventory given as the string "true" instead of a TOML
// boolean leaves the setting false.
TEST(RouteSlotVerb, PolicyMode) {
  auto r = route_slot({}, R"({"mode":"policy"})");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"enforce_inventory\":false,\"operator_access\":\"unknown\"}\n");
  EXPECT_EQ(r.err, "");
  global_config("[routing]\noperator_access = \" Remote \"\nenforce_inventory = \"true\"\n");
  r = route_slot({}, R"({"mode":"policy"})");
  EXPECT_EQ(r.out, "{\"enforce_inventory\":false,\"operator_access\":\"remote\"}\n");
}

TEST(RouteSlotVerb, InventoryMode) {
  auto r = route_slot({}, R"({"mode":"inventory"})");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  // When the first newline is also the last character, the answer is exactly one line.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
  // Only the head of the answer is pinned, up to and including the first row, so the rows behind
  // it can change without touching this test. It also fixes the key order and which unknown values
  // are null and which are empty strings.
  EXPECT_EQ(r.out.rfind(R"({"declared":false,"objective":"cheapest-that-clears","prefer_harness":"","rows":[{"name":"claude-fable","harness":"claude","model":"fable","route":"","account":"","band":"max","percentile":null,"effort":"","cost_per_mtok_in":null,"operator_view":""},)", 0), 0u) << r.out;
  EXPECT_NE(r.out.find(R"(],"verbs":["think","blueprint","target","review","role"]})"), std::string::npos) << r.out;
  // A profile with a new name is added behind the five built-in verbs; think is already among them
  // and is not listed twice.
  global_config("[agents.profiles.fast]\n[agents.profiles.think]\n");
  r = route_slot({}, R"({"mode":"inventory"})");
  EXPECT_NE(r.out.find(R"("verbs":["think","blueprint","target","review","role","fast"]})"), std::string::npos);
}

TEST(RouteSlotVerb, DispatchModelAndOtherModes) {
  // The blank "explicit" in the first case counts as not given, so the task's own model wins; with
  // nothing given the provider default is left. The second answer needs the J delimiter because
  // its text contains a parenthesis followed by a quote, which would end a plain raw string.
  struct Case {
    const char* request;
    const char* out;
  } cases[] = {
      {R"({"mode":"dispatch_model","explicit":" ","task_model":"opus"})",
       R"({"model":"opus","source":"task-pin","chain":["task-pin"]})"},
      {R"({"mode":"dispatch_model"})",
       R"J({"model":null,"source":"provider-default(no-difficulty)","chain":["provider-default(no-difficulty)"]})J"},
  };
  for (const auto& c : cases) {
    auto r = route_slot({}, c.request);
    EXPECT_EQ(r.exit_code, 0) << c.request << r.err;
    EXPECT_EQ(r.out, std::string(c.out) + "\n") << c.request;
  }
  // A difficulty is resolved through the tier leg over the built-in inventory.
  auto r = route_slot({}, R"({"mode":"dispatch_model","task_difficulty":"High"})");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto answer = nlohmann::ordered_json::parse(r.out);
  // The request says "High" and the answer says high, so the difficulty is lowercased before it is
  // used.
  EXPECT_EQ(answer["source"], "task-difficulty(high)");
  EXPECT_TRUE(answer["model"].is_string()) << r.out;
  const auto& chain = answer["chain"];
  // The chain is read from its end, and this guard keeps chain.size() - 2, an unsigned
  // subtraction, from wrapping on a short chain. The row picked is left open, so the built-in
  // inventory may change.
  ASSERT_GE(chain.size(), 2u) << r.out;
  EXPECT_EQ(chain[chain.size() - 2], "tier(high)");
  EXPECT_EQ(chain.back().get<std::string>().rfind("inventory band(>=high) -> ", 0), 0u) << r.out;
}

TEST(RouteSlotVerb, RequestErrors) {
  const fs::path bad = work() / "bad.json";
  write_file(bad, "{nope");
  const fs::path good = work() / "good.json";
  write_file(good, R"({"mode":"policy"})");
  // Each case pins only the lead, since what follows is the reason given by the parser or the
  // system. Input that is not valid UTF-8, the \xff byte, counts as a failed read and not as a bad
  // payload. A directory stands for a file that exists but cannot be read. The last case offers a
  // valid request on standard input to show that a bad file does not fall back to it.
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string lead;
  } cases[] = {
      {{}, "", "route-slot: bad payload: "},
      {{}, "{\"mode\":\"policy\"", "route-slot: bad payload: "},
      {{}, std::string("{\"mode\":\"p\xff\"}"), "route-slot: stdin read failed: "},
      {{(work() / "missing.json").string()}, "", "route-slot: cannot read payload " + (work() / "missing.json").string() + ": "},
      {{work().string()}, "", "route-slot: cannot read payload " + work().string() + ": "},
      {{bad.string()}, R"({"mode":"policy"})", "route-slot: bad payload file " + bad.string() + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? c.input : c.args[0]);
    auto r = route_slot(c.args, c.input);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(c.lead, 0), 0u) << r.err;
    // The error has to be a single line, closed by its only newline.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  }
  // A payload file is read instead of standard input; later arguments are ignored.
  auto r = route_slot({good.string(), "audit"}, "not json");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"enforce_inventory\":false,\"operator_access\":\"unknown\"}\n");
  // The flag form names the same file. Empty standard input is an error in the table above, so
  // exit 0 shows that the file was read.
  r = route_slot({"--payload-file=" + good.string()}, "");
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

// Like route_slot, but without arguments and with the events journal pointed at a path the test
// can read back.
ProcResult route_slot_env(const std::string& input, const fs::path& events) {
  std::vector<std::string> argv = {bin("jiv-agents").string(), "route-slot"};
  RunOptions o;
  o.input = input;
  o.cwd = work();
  o.env = {{"JIV_EVENTS_PATH", events.string()}};
  return run(argv, o);
}

// Splits a file into lines without an empty entry for the final newline: "a\nb\n" gives a and b. A
// missing file gives no lines, so callers can count without checking first.
std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  if (!fs::exists(p)) return out;
  const std::string text = read_file(p);
  size_t at = 0;
  while (at < text.size()) {
    const size_t nl = text.find('\n', at);
    // With no newline left, nl is npos and the huge length is cut at the end of the text, so an
    // unfinished last line is kept and a torn write shows up in the parse.
    out.push_back(text.substr(at, nl - at));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return out;
}

TEST(RouteSlotVerb, JournalOperationAppendsTheReceipt) {
  const fs::path events = tree() / "ev.jsonl";
  // The directories a and b do not exist yet; the operation has to create them.
  const fs::path target = tree() / "a/b/r.jsonl";
  auto r = route_slot_env(R"({"op":"journal","path":")" + target.string() +
                              R"(","event":{"name":"w1","fingerprint":"x"}})",
                          events);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "journal: spawn_defaults_applied -> " + target.string() + "\n");
  EXPECT_EQ(r.err, "");
  const auto lines = lines_of(target);
  ASSERT_EQ(lines.size(), 1u);
  const auto line = nlohmann::ordered_json::parse(lines[0]);
  std::vector<std::string> keys;
  // ordered_json keeps the order of the file, so this shows the caller's fields first and the
  // added ts and kind after them.
  for (auto it = line.begin(); it != line.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "fingerprint", "ts", "kind"}));
  EXPECT_EQ(line["kind"], "spawn_defaults_applied");
  // The mask keeps the nine permission bits, and equality asks for exactly 0600: owner read and
  // write, nothing for the group or others.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The receipt goes to the path in the payload alone; the journal named by JIV_EVENTS_PATH is not
  // even created.
  EXPECT_FALSE(fs::exists(events));

  r = route_slot_env(R"({"op":"journal","event":{"name":"w1"}})", events);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "route-slot journal: payload carries no path\n");
  // The refused operation left the earlier file as it was.
  EXPECT_EQ(lines_of(target).size(), 1u);
}

// The journal's owner rotates the live file aside and prunes it by rewriting it
// through a rename, both under the maintenance mutex that writers take; an
// append that slipped between the prune's read and its rename would be lost.
void own_journal(const fs::path& events, const fs::path& stop) {
  // The mutex is a directory next to the journal, named by adding .gc.d. This name has to be the
  // one the program uses, or the two sides would not exclude each other.
  const fs::path marker = fs::path(events.string() + ".gc.d");
  const fs::path old = fs::path(events.string() + ".1");
  // The owner runs in a process of its own, so a file serves as the signal to end.
  for (int round = 0; !fs::exists(stop); ++round) {
    // mkdir either creates the directory or fails because it exists, in one atomic step, so only
    // one process can hold the mutex. A failed try also raises round, so rotating and pruning do
    // not strictly take turns.
    if (::mkdir(marker.c_str(), 0777) != 0) {
      ::usleep(1000);
      continue;
    }
    std::error_code ec;
    if (fs::exists(events)) {
      // The pause after this read widens the gap between reading and replacing, so an append made
      // without the mutex would very likely fall into it and be lost.
      const std::string text = read_file(events);
      ::usleep(2000);
      // Even rounds rotate: the live text is added behind what .1 already holds and the live file
      // is removed. Without the old content in front, a second rotation would drop the lines of
      // the first.
      if (round % 2 == 0) {
        write_file(fs::path(old.string() + ".tmp"), (fs::exists(old) ? read_file(old) : std::string()) + text);
        fs::rename(fs::path(old.string() + ".tmp"), old, ec);
        fs::remove(events, ec);
      } else {
        // Odd rounds write the same text back, so pruning itself removes nothing and a missing
        // line can only come from a write that slipped in between.
        write_file(fs::path(events.string() + ".tmp"), text);
        fs::rename(fs::path(events.string() + ".tmp"), events, ec);
      }
    }
    // Releases the mutex, so it has to stay behind the last change to either file. The pause after
    // it gives waiting writers a chance to take the mutex.
    fs::remove_all(marker, ec);
    ::usleep(3000);
  }
}

TEST(RouteSlotVerb, ParallelJournalOperationsLoseNoLineWhileTheOwnerRotatesAndPrunes) {
  constexpr int kWriters = 40;
  const fs::path events = tree() / "ev.jsonl";
  const fs::path stop = tree() / "stop";
  // The owner is forked ahead of the writers so that it competes with them from the start.
  const pid_t owner = ::fork();
  ASSERT_GE(owner, 0);
  // The child leaves through _exit, so it does not return into the test framework and run the rest
  // of the suite a second time.
  if (owner == 0) {
    own_journal(events, stop);
    ::_exit(0);
  }
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The target path is the very file the owner rotates, and the number w marks which writer a
      // line belongs to.
      auto r = route_slot_env(R"({"op":"journal","path":")" + events.string() + R"(","event":{"w":)" +
                                  std::to_string(w) + "}}",
                              events);
      ::_exit(r.exit_code == 0 ? 0 : 1);
    }
    writers.push_back(pid);
  }
  // All writers are waited for before the stop file is written, so the owner keeps rotating as
  // long as one of them can still append.
  for (pid_t pid : writers) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  write_file(stop, "");
  int status = 0;
  // Only after the owner has ended are the two files at rest; reading earlier could catch a
  // rotation halfway and count lines twice.
  ASSERT_EQ(::waitpid(owner, &status, 0), owner);
  std::vector<int> seen(kWriters, 0);
  int count = 0;
  // A line may have ended up in the rotated file or in the live one, so both are read.
  for (const fs::path& p : {fs::path(events.string() + ".1"), events})
    for (const auto& line : lines_of(p)) {
      // Parsing without exceptions turns a torn or mixed line into a discarded value, which the
      // next check reports together with its text.
      const auto v = nlohmann::ordered_json::parse(line, nullptr, false);
      ASSERT_FALSE(v.is_discarded()) << line;
      ++seen[v["w"].get<int>()];
      ++count;
    }
  // The total alone is not enough: one line lost and another doubled would still make 40, so each
  // writer is checked for exactly one line as well.
  EXPECT_EQ(count, kWriters);
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(seen[w], 1) << w;
}


namespace resolving {

using Json = nlohmann::ordered_json;

// Every gathered key given empty, so nothing is read from configuration.
Json base_request() {
  // An empty key and an absent key differ: an absent one is gathered by the program itself, which
  // is why some tests erase a key such as capacity before resolving. Each call parses anew, so
  // tests can change their copy freely.
  return Json::parse(R"j({"rung_base":"agents.profiles.target","declared_rows":{},"policy":{},"slot_by_verb":{},
      "profile":{},"lanes_raw":[],"capacity":{},"thread_seatable":{},"harness_installed":{},"effort_ok":{},
      "account_record_vendors":{},"vendor_caps":{},"inventory":{"rows":[],"declared":false}})j");
}

// Replaces whole top-level keys and merges nothing below them: an "inventory" that gives only rows
// also drops the base's "declared". Later keys can be laid over an earlier result by passing it as
// r.
Json with(const char* extra, Json r = base_request()) {
  const Json more = Json::parse(extra);
  for (auto it = more.begin(); it != more.end(); ++it) r[it.key()] = *it;
  return r;
}

// The raw result next to its parsed form. The answer is null when nothing was printed and a
// discarded value when the output is not JSON, so a failed run can still be examined.
struct Resolved {
  ProcResult r;
  Json answer;
};

fs::path events() { return tree() / "ev.jsonl"; }

Resolved resolve(const Json& request, std::map<std::string, std::optional<std::string>> env = {}) {
  RunOptions o;
  o.input = request.dump();
  o.cwd = work();
  o.env = std::move(env);
  // Set by assignment, so it wins over a caller's value and journal() reads the file the program
  // wrote to.
  o.env["JIV_EVENTS_PATH"] = events().string();
  // emplace keeps a value the caller gave. Otherwise the path names a file that does not exist, so
  // no capacity measured on the machine reaches the test.
  o.env.emplace("JIV_RUNTIME_STATE_PATH", (tree() / "missing-runtime.json").string());
  Resolved got{jiv::testing::run({bin("jiv-agents").string(), "route-slot"}, o), nullptr};
  if (!got.r.out.empty()) got.answer = Json::parse(got.r.out, nullptr, false);
  return got;
}

// Parses strictly, so a broken line throws and fails the test; a journal that was never created
// gives an empty list.
std::vector<Json> journal() {
  std::vector<Json> out;
  for (const auto& line : lines_of(events())) out.push_back(Json::parse(line));
  return out;
}

// The base request has no lanes, so the choice goes to the grid over these rows. For difficulty
// medium, the high band of r1 is enough and the low band of r0 is not, which makes m1 the pick.
const char* kGrid = R"j({"inventory":{"declared":true,"rows":[{"name":"r1","harness":"claude","model":"m1","band":"high"},
    {"name":"r0","harness":"claude","model":"m0","band":"low"}]},"node":{"difficulty":"medium","priority":"p2"}})j";

// The review slot has no lanes and strict routing is on, so the program has to refuse rather than
// fall back to the harness default. Several tests use this as their held refusal.
Json strict_request() {
  return with(R"j({"rung_base":"agents.profiles.review","policy":{"enforce_inventory":true,"operator_access":"local"}})j");
}

}  // namespace resolving

TEST(RouteSlotResolve, AnswersWithOneDecision) {
  using namespace resolving;
  struct Case {
    const char* what;
    Json request;
    const char* out;
  };
  // The complete output line is compared, key order and fingerprint included, so a new field or a
  // reworded chain entry has to be carried over here.
  const Case cases[] = {
      {"a grid pick", with(kGrid),
       R"j({"status":"pick","candidate":{"harness":"claude","model":"m1"},"chain":["slot agents.profiles.target has no lanes; grid over inventory","grid difficulty(medium) priority(p2)","grid candidate claude/r1 capacity=unknown-permitted"],"fingerprint":"a1d68295edbb"})j"},
      {"a lane pick",
       with(R"j({"declared_rows":{"fast":{"harness":"claude","model":"m1"}},"lanes_raw":["fast"],"capacity":{"claude":{"state":"ok","window":"window"}}})j"),
       R"j({"status":"pick","verdict":"armed","candidate":{"harness":"claude","model":"m1","lane":"fast","lane_rung":"agents.profiles.target.lanes[0]","lane_index":0,"lane_fields":{"provider":"claude","model":"m1"},"evidence":{"capacity":"ok","window":"window"}},"chain":["slot agents.profiles.target lanes walked in declared order","slot note agents.profiles.target.lanes[0] fast uncapped (no vendor declared)","slot agents.profiles.target.lanes[0] fast capacity=ok window=window"],"fingerprint":"c8df64ddce9c","capacity":{"claude":"ok"}})j"},
      {"strict routing without a slot", strict_request(),
       R"j({"status":"none","verdict":"policy-held","candidate":null,"reason_kind":"policy-refusal","refusal":"policy-no-declared-slot","reason":"the effective work-kind slot declares no lanes","chain":["slot=strict-refusal slot agents.profiles.review declares no lanes; strict routing refuses the harness default; declare agents.profiles.review.lanes or type --model, -P or --route to pin"],"refusal_terminal":{"class":"strict","text":"slot agents.profiles.review declares no lanes; strict routing refuses the harness default; declare agents.profiles.review.lanes or type --model, -P or --route to pin (strict routing: config routing.enforce_inventory)"},"fingerprint":"a64132abad1a"})j"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    // The journal is removed before each case, so what is read after the loop comes from the last
    // one, the strict refusal. A case added to the table belongs ahead of it.
    fs::remove(events(), ec);
    const Resolved got = resolve(c.request);
    EXPECT_EQ(got.r.exit_code, 0) << got.r.err;
    EXPECT_EQ(got.r.out, std::string(c.out) + "\n");
    EXPECT_EQ(got.r.err, "");
  }
  // Only the held refusal was journaled, flat, with the exit a spawn would take.
  const auto lines = journal();
  ASSERT_EQ(lines.size(), 1u);
  Json line = lines[0];
  EXPECT_EQ(line["kind"], "spawn_gate_refused");
  const std::string ts = line["ts"].get<std::string>();
  // Twenty-four characters fit a UTC time with milliseconds: ten for the date, a T, twelve for the
  // time and the closing Z.
  EXPECT_EQ(ts.size(), 24u) << ts;
  EXPECT_EQ(ts.back(), 'Z');
  // The time differs on each run, so it is checked for its form and taken out before the rest is
  // compared as text.
  line.erase("ts");
  EXPECT_EQ(line.dump(),
            R"j({"reason":"strict","detail":"slot agents.profiles.review declares no lanes; strict routing refuses the harness default; declare agents.profiles.review.lanes or type --model, -P or --route to pin (strict routing: config routing.enforce_inventory)","gate":"routing","verb":"review","lanes":[],"exit_code":2,"kind":"spawn_gate_refused"})j");

  // An urgent priority is no grid input; the grid's refusal is not held, so nothing is journaled.
  fs::remove(events());
  Json urgent = with(kGrid);
  // Replaces the whole node, so the medium difficulty of kGrid is gone; the chain then reports
  // difficulty(high), although the request no longer names one.
  urgent["node"] = Json{{"priority", "urgent"}};
  const Resolved got = resolve(urgent);
  EXPECT_EQ(got.answer["status"], "none");
  EXPECT_EQ(got.answer["verdict"], "unarmed");
  const auto& chain = got.answer["chain"];
  ASSERT_GE(chain.size(), 2u);
  EXPECT_EQ(chain[chain.size() - 2], "grid difficulty(high) priority(urgent)");
  EXPECT_EQ(chain.back(), "grid=invalid-input");
  EXPECT_FALSE(fs::exists(events()));
}

TEST(RouteSlotResolve, AHeldRefusalIsJournaledWithWhatTheRequestAsked) {
  using namespace resolving;
  // The rows are left for filling to add; the journal still names the caller's own
  // verb, substrate and plan path.
  Json request = strict_request();
  // An absent key, unlike an empty one, makes the program gather the rows itself, which sends the
  // request through the filling step before it is refused.
  request.erase("declared_rows");
  request["substrate"] = "thread";
  request["node"] = Json{{"plan_path", "plans/p.md"}};
  const Resolved got = resolve(request);
  EXPECT_EQ(got.r.exit_code, 0) << got.r.err;
  EXPECT_EQ(got.answer["refusal"], "policy-no-declared-slot");
  const auto lines = journal();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["verb"], "review");
  EXPECT_EQ(lines[0]["substrate"], "thread");
  EXPECT_EQ(lines[0]["plan_path"], "plans/p.md");
  // This is the exit code a spawn would take; the verb itself answered the refusal with exit 0.
  EXPECT_EQ(lines[0]["exit_code"], 2);
}

TEST(RouteSlotResolve, QueueAndExhaustion) {
  using namespace resolving;
  // Two lanes on two accounts, both exhausted. Account b resets 100 seconds before a, so the
  // expected retry time 4102444800 comes from the second lane and shows that the earliest reset
  // counts, not the first lane. The null observation times are what the chain prints as age=never.
  Json r = with(R"j({"declared_rows":{"a1":{"harness":"claude","model":"m1","account":"a"},"b1":{"harness":"claude","model":"m1","account":"b"}},
      "lanes_raw":["a1","b1"],"profile":{"on_exhausted":"queue"},
      "capacity":{"claude":{"state":"exhausted","window":"window","accounts":{"a":"exhausted","b":"exhausted"},
        "sources":{"a":"window","b":"window"},"observed_at":{"a":null,"b":null},"evidence":{"a":"ok","b":"ok"},
        "resets":{"a":4102444900,"b":4102444800}}}})j");
  Resolved got = resolve(r);
  ASSERT_EQ(got.r.exit_code, 0) << got.r.err;
  // Only the skip lines are collected, so other notes in the chain do not matter here, while the
  // order and number of the skips do.
  std::vector<std::string> skips;
  for (const auto& l : got.answer["chain"])
    if (l.get<std::string>().rfind("slot skip ", 0) == 0) skips.push_back(l);
  EXPECT_EQ(skips, (std::vector<std::string>{
                       "slot skip agents.profiles.target.lanes[0] a1 capacity=exhausted source=window age=never",
                       "slot skip agents.profiles.target.lanes[1] b1 capacity=exhausted source=window age=never"}));
  EXPECT_EQ(got.answer["chain"].back(), "slot=exhausted queue retry_at=4102444800");
  EXPECT_EQ(got.answer["reason_kind"], "capacity-queue");
  // Each lane's reason is its skip line without the leading rung and lane name.
  EXPECT_EQ(got.answer["exhausted_payload"].dump(),
            R"j({"status":"refused","reason":"slot_exhausted","verb":"target","lanes":[{"name":"a1","reason":"capacity=exhausted source=window age=never"},{"name":"b1","reason":"capacity=exhausted source=window age=never"}],"retry_at":4102444800})j");
  EXPECT_EQ(got.answer["fingerprint"].get<std::string>().size(), 12u);
  auto lines = journal();
  ASSERT_EQ(lines.size(), 1u);
  // A queued refusal is journaled with 78, which tells it apart from the plain refusal further
  // down, journaled with 2.
  EXPECT_EQ(lines[0]["exit_code"], 78);
  EXPECT_EQ(lines[0]["reason"], "slot_exhausted");

  // Without on_exhausted the same exhausted lanes lead to a refusal: no retry time in the chain, a
  // terminal text and no exhausted_payload.
  r["profile"] = Json::object();
  got = resolve(r);
  EXPECT_EQ(got.answer["chain"].back(), "slot=exhausted refuse");
  EXPECT_EQ(got.answer["refusal_terminal"].dump(),
            R"j({"class":"exhausted-refuse","text":"every configured lane is exhausted. Run `jiv config accounts usage --refresh` to re-measure."})j");
  EXPECT_FALSE(got.answer.contains("exhausted_payload"));
  lines = journal();
  // The journal was not cleared in between, so the second run's line is the one at index 1.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["exit_code"], 2);
  EXPECT_EQ(lines[1]["reason"], "exhausted-refuse");
}

TEST(RouteSlotResolve, EachGateWritesItsLine) {
  using namespace resolving;
  // The line has to equal one whole chain entry, wherever it stands in the chain; a matching part
  // is not enough.
  struct Case {
    const char* what;
    const char* extra;
    const char* line;  // found in the chain
  };
  // The vendor acme comes from the front part of the route acme/x, and a count of 2 against a cap
  // of 2 already blocks the lane. The window 22-2 runs over midnight and leaves out hour 12, which
  // the request supplies so that the clock plays no part. An undeclared row and a bad access word
  // give a slot=config line instead of a skipped lane.
  const Case cases[] = {
      {"a vendor at its cap",
       R"j({"declared_rows":{"fast":{"harness":"claude","model":"m1","route":"acme/x"}},"lanes_raw":["fast"],"vendor_caps":{"acme":2},"vendor_counts":{"acme":2}})j",
       "slot skip agents.profiles.target.lanes[0] fast provider acme at 2 of 2 source=gate-probe; holders: jiv agents provider-cap status; free one: jiv agents stop <name>; queue: jiv agents provider-cap decide <lane> --answer wait"},
      {"an hour window",
       R"j({"declared_rows":{"fast":{"harness":"claude","model":"m1","utc_hours":"22-2"}},"lanes_raw":["fast"],"utc_now_hour":12})j",
       "slot skip agents.profiles.target.lanes[0] fast outside utc_hours(22-2) now=12z"},
      {"an unknown row", R"j({"declared_rows":{"fast":{"harness":"claude","model":"m1"}},"lanes_raw":["nope"]})j",
       "slot=config agents.profiles.target.lanes[0] names no [[routing.models]] row 'nope'; declared rows: fast; see jiv config route inventory"},
      {"an access word outside the three", R"j({"policy":{"enforce_inventory":true,"operator_access":"both"}})j",
       R"j(slot=config routing.operator_access "both" is not local|remote|unknown)j"},
  };
  for (const auto& c : cases) {
    const Resolved got = resolve(with(c.extra));
    ASSERT_EQ(got.r.exit_code, 0) << c.what << got.r.err;
    const auto& chain = got.answer["chain"];
    // The text is wrapped as Json so that find compares it with the chain's elements as equal JSON
    // strings.
    EXPECT_NE(std::find(chain.begin(), chain.end(), Json(c.line)), chain.end()) << c.what << got.r.out;
  }
  // Model m1 is declared under both claude and gemini, so the model alone does not say which
  // harness to start, and the pin is refused.
  const Resolved ambiguous = resolve(with(
      R"j({"declared_rows":{"x":{"harness":"claude","model":"m1"},"y":{"harness":"gemini","model":"m1"}},"explicit_model_value":"m1"})j"));
  EXPECT_EQ(ambiguous.answer["refusal"], "pin-model-ambiguous-harness");
  // The same request as the last table case, now checked for the reason and refusal fields next to
  // the chain line.
  const Resolved access = resolve(with(R"j({"policy":{"enforce_inventory":true,"operator_access":"both"}})j"));
  EXPECT_EQ(access.answer["reason"], "routing.operator_access is not local|remote|unknown");
  EXPECT_EQ(access.answer["refusal"], "policy-config-invalid");
}

TEST(RouteSlotResolve, CapacityFromTheRuntimeState) {
  using namespace resolving;
  const fs::path state = tree() / "runtime.json";
  // The reading is stamped with the present time and its window resets an hour ahead, so it is
  // fresh and its limit still holds whenever the test runs.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  write_file(state, R"j({"usage":{"a":{"probed_at":)j" + std::to_string(now) +
                        R"j(,"partial":false,"windows":[{"label":"5h","used_pct":100,"resets_at":)j" +
                        std::to_string(now + 3600) + "}]}}}");
  // The lane's account "a" is the key of the usage entry written above; this link is what makes
  // the lane exhausted at 100 percent.
  Json r = with(R"j({"declared_rows":{"fast":{"harness":"claude","model":"m1","account":"a"}},"lanes_raw":["fast"],
      "inventory":{"declared":true,"rows":[{"name":"fast","harness":"claude","model":"m1","account":"a"}]}})j");
  // With capacity absent the program works it out from the runtime state file, whose path is
  // passed below in place of the missing one resolve() would set.
  r.erase("capacity");
  const Resolved got = resolve(r, {{"JIV_RUNTIME_STATE_PATH", state.string()}});
  ASSERT_EQ(got.r.exit_code, 0) << got.r.err;
  // Only claude has a lane with a measured account; the other harnesses are reported as unknown,
  // not left out.
  EXPECT_EQ(got.answer["capacity"].dump(), R"j({"claude":"exhausted","codex":"unknown","gemini":"unknown","opencode":"unknown"})j");
  // The age depends on how long the run took, so the line is compared only up to that point.
  const std::string lead = "slot skip agents.profiles.target.lanes[0] fast capacity=exhausted source=window age=";
  bool found = false;
  for (const auto& l : got.answer["chain"]) found = found || l.get<std::string>().rfind(lead, 0) == 0;
  EXPECT_TRUE(found) << got.r.out;
}

// Tells whether a process group has no member left, waiting up to 500 times 10 ms, about five
// seconds.
bool group_gone(pid_t group) {
  // The killed group is reaped by whoever inherits it; give that a few rounds.
  for (int attempt = 0; attempt < 500; ++attempt) {
    // Signal 0 delivers nothing and only asks whether the target exists; the minus sign addresses
    // the whole group. Only ESRCH means gone: another error, such as lacking permission, still
    // proves a member, and so does a zombie that has not been reaped.
    if (::kill(-group, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The refresh program and its grandchild would each stay for 30 seconds, against a timeout of one
// second. As group_gone waits only about five, processes that had merely been left to finish would
// still be there and fail the test.
TEST(RouteSlotResolve, AStuckUsageRefreshLeavesNothingBehind) {
  using namespace resolving;
  const fs::path fake = tree() / "fake";
  write_file(fake / "answers/usage-refresh", "{}");
  write_file(fake / "knobs/FAKE_JIV_GRANDCHILD_MS", "30000");
  write_file(fake / "knobs/FAKE_JIV_DELAY_MS", "30000");
  // on_unknown is skip, so once the refresh has failed the only lane is passed over for its
  // unknown capacity and the slot ends in a refusal.
  Json r = with(R"j({"declared_rows":{"fast":{"harness":"claude","model":"m1"}},"lanes_raw":["fast"],
      "profile":{"on_unknown":"skip"},"capacity_refresh":true,"capacity_refresh_timeout_secs":1})j");
  r.erase("capacity");
  const Resolved got = resolve(r, {{"JIV_BIN", fake_bin("jiv").string()}, {"JIV_FAKE_DIR", fake.string()}});
  ASSERT_EQ(got.r.exit_code, 0) << got.r.err;
  std::vector<std::string> chain;
  for (const auto& l : got.answer["chain"]) chain.push_back(l);
  for (const char* line : {"slot refresh unavailable",
                           "slot skip agents.profiles.target.lanes[0] fast capacity=unknown (on_unknown=skip) source=absent",
                           "slot=unknown refuse"})
    EXPECT_NE(std::find(chain.begin(), chain.end(), line), chain.end()) << line << "\n" << got.r.out;
  // The loop accepts the lines in any position; the refusal must also be the closing entry.
  EXPECT_EQ(chain.back(), "slot=unknown refuse");
  EXPECT_EQ(got.answer["reason_kind"], "capacity-unknown");
  EXPECT_EQ(got.answer["refusal_terminal"]["class"], "unknown-refuse");
  const auto calls = lines_of(fake / "calls.jsonl");
  // One recorded call shows that the refresh was not tried again after the timeout.
  ASSERT_EQ(calls.size(), 1u);
  const auto call = nlohmann::json::parse(calls[0]);
  // The recorded pid is used as a group id, which fits only while the program starts the refresh
  // as the leader of its own group. Asking for the group rather than the process covers the
  // grandchild too.
  EXPECT_TRUE(group_gone(call["pid"].get<pid_t>())) << calls[0];
}

TEST(RouteSlotResolve, OtherLegsAndTheAudit) {
  using namespace resolving;
  // The expected fingerprint is the one of the grid pick above, although mode and inventory
  // differ, so neither of them goes into it.
  Resolved got = resolve(with(R"j({"mode":"tier","tier":"low","inventory":{"rows":[{"name":"a","harness":"claude","model":"ma","band":"low"}]}})j"));
  EXPECT_EQ(got.r.out, R"j({"status":"pick","model":"ma","chain":["tier(low)","inventory band(>=low) -> a"],"fingerprint":"a1d68295edbb"})j"
                       "\n");
  // With neither lanes nor inventory rows, would_take spells out the remaining step, the harness
  // default, and routing counts as unarmed.
  got = resolve(with(R"j({"mode":"states"})j"));
  EXPECT_EQ(got.r.out, R"j({"status":"states","lane_states":[],"chain":[],"would_take":"no lanes; no inventory; harness default","routing":"unarmed","fingerprint":"a1d68295edbb"})j"
                       "\n");
  got = resolve(with(R"j({"mode":"inventory","known_harnesses":["claude"],"inventory":{"rows":[{"name":"a","harness":"claude","model":"ma"}]}})j"));
  EXPECT_EQ(got.r.exit_code, 0);
  EXPECT_TRUE(got.answer.contains("rows")) << got.r.out;
  EXPECT_TRUE(got.answer.contains("refusals")) << got.r.out;

  // None of these answers is a held refusal, so nothing may be journaled: not at the path given by
  // resolve(), nor at the default place under the home directory.
  EXPECT_FALSE(fs::exists(events()));
  EXPECT_FALSE(fs::exists(tree() / "home/.jiv/events.jsonl"));
}

TEST(RouteSlotAudit, StoredSnapshotsAndLiveState) {
  // The decision is JSON stored as a string, hence the second level of escaping. Its fingerprint
  // and session id repeat those of the session, and the snapshot's own fingerprint below is fp as
  // well, so the facts agree throughout.
  const std::string session =
      R"j({"session_id":"s-1","harness":"claude","model":"opus","model_basis":"verified","account":"a-1","receipt_fingerprint":"fp","view_records":[{"subject":"routing-view:s-1","lifecycle":"live","decision":"{\"view\":\"claude-native\",\"fingerprint\":\"fp\",\"session_id\":\"s-1\"}"}]})j";
  write_file(tree() / "good.json", R"j({"fingerprint":"fp","policy":{"enforce_inventory":true},"sessions":[)j" + session + "]}");
  // The meaningless --since value does no harm here because a stored snapshot is audited; the live
  // audit further down refuses a bad one.
  auto r = route_slot({"audit", "--snapshot", (tree() / "good.json").string(), "--since", "bogus"}, "");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ROUTING_POLICY_VERIFIED\nverdict: ROUTING_POLICY_VERIFIED\n  session s-1 claude account=a-1 "
                   "model=\"opus\" basis=\"verified\"\n");
  // A snapshot that cannot be read or parsed never passes.
  write_file(tree() / "torn.json", R"j({"fingerprint":"fp","sessions":[)j");
  // A bad snapshot ends with exit 1 and an empty standard output even when JSON was asked for, so
  // a caller cannot take it for a verdict. A wrong argument gives exit 2 instead.
  r = route_slot({"audit", "-J", "--snapshot", (tree() / "torn.json").string()}, "");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("route-slot audit: bad snapshot: ", 0), 0u) << r.err;
  // A directory exists but cannot be read as a file, which reaches the read error and not the
  // parse error.
  r = route_slot({"audit", "--snapshot", tree().string()}, "");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("route-slot audit: cannot read snapshot " + tree().string() + ": ", 0), 0u) << r.err;
  // Only the capital -J is accepted as a short form; the lowercase letter is an unknown argument.
  r = route_slot({"audit", "-j"}, "");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "route-slot audit: unknown argument \"-j\"\n");

  // Live: the facts come from the front door; without a node nothing is proven.
  const fs::path jiv = tree() / "bin" / "jiv";
  // The script answers only this exact command line and exits with 7 otherwise, so the run also
  // pins which question the audit puts to the front door.
  write_file(jiv, "#!/bin/sh\n[ \"$*\" = \"config route inventory --json\" ] || exit 7\n"
                  "echo '{\"fingerprint\":\"fp\",\"policy\":{\"enforce_inventory\":true}}'\n");
  // The script has to be executable to be started through JIV_BIN.
  fs::permissions(jiv, fs::perms::owner_all);
  std::vector<std::string> argv = {bin("jiv-agents").string(), "route-slot", "audit", "--json"};
  RunOptions o;
  o.cwd = work();
  o.env["JIV_BIN"] = jiv.string();
  auto live = run(argv, o);
  EXPECT_EQ(live.exit_code, 1) << live.err;
  EXPECT_EQ(live.out, R"j({"verdict":"ROUTING_POLICY_INCOMPLETE","boundaries":[{"boundary":"routing-not-enforced","detail":"config routing.enforce_inventory is off; no armed policy to verify"},{"boundary":"no-launch","detail":"no session for this node inside the window; a preview alone verifies nothing"}]})j"
                      "\n");
  // A duration is one number with one unit, so the combined 5m30s is refused; here the exit code
  // is 1, not the 2 of an unknown argument.
  argv = {bin("jiv-agents").string(), "route-slot", "audit", "--node", "n-1", "--since", "5m30s"};
  live = run(argv, o);
  EXPECT_EQ(live.exit_code, 1);
  EXPECT_EQ(live.err, "route-slot audit: --since must look like 30m, 2h or 7d: \"5m30s\"\n");
  // The arguments still hold the bad 5m30s, yet the error is now about the inventory: the
  // configuration facts are read before --since is judged, and the first failure is the one
  // reported.
  write_file(jiv, "#!/bin/sh\nexit 3\n");
  live = run(argv, o);
  EXPECT_EQ(live.err, "route-slot audit: inventory read failed for config facts\n");
}

// The same contest as in the journal operation test, but through the other way into the journal:
// here the lines are written by the resolution itself when it holds a refusal.
TEST(RouteSlotResolve, ParallelRefusalsAreAllJournaledWhileTheOwnerRotatesAndPrunes) {
  using namespace resolving;
  constexpr int kRuns = 40;
  const fs::path stop = tree() / "stop";
  const pid_t owner = ::fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    // events() depends only on the test's tree, so the forked owner and the resolving children
    // reach the same file without passing its path around.
    own_journal(events(), stop);
    ::_exit(0);
  }
  std::vector<pid_t> runs;
  for (int i = 0; i < kRuns; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each child sends the same strict request and exits 0 only when the answer was the held
      // refusal, so a run that decided something else is reported apart from a lost line.
      const Resolved got = resolve(strict_request());
      ::_exit(got.r.exit_code == 0 && got.answer["verdict"] == "policy-held" ? 0 : 1);
    }
    runs.push_back(pid);
  }
  for (pid_t pid : runs) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Written once all runs have ended, and followed by the wait for the owner, so both files are
  // complete and at rest when they are counted.
  write_file(stop, "");
  int status = 0;
  ASSERT_EQ(::waitpid(owner, &status, 0), owner);
  int count = 0;
  for (const fs::path& p : {fs::path(events().string() + ".1"), events()})
    for (const auto& line : lines_of(p)) {
      const auto v = Json::parse(line, nullptr, false);
      // A line mixed from two writers or cut short does not parse and stops the test here.
      ASSERT_FALSE(v.is_discarded()) << line;
      EXPECT_EQ(v["kind"], "spawn_gate_refused");
      ++count;
    }
  // The refusals carry no number of their own, so the total over both files is what has to match
  // the 40 runs.
  EXPECT_EQ(count, kRuns);
}

}  // namespace
}  // namespace jiv::testing
