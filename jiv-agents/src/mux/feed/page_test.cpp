/*
 * Checks the feed page code at three depths: argument building and stderr trimming as plain
 * functions, JSON reading on literal text, and whole fetches that run a child process. FeedFetch
 * steers the child through environment variables set around each call and reads the logged
 * arguments back afterwards. The last test goes without that helper and supplies a journal file
 * instead, which ties the feed verb's own output to what the reader accepts.
 */
#include "mux/feed/page.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"

namespace t = jiv::testing;
using namespace jiv::feed_overlay;
using Args = std::vector<std::string>;

namespace {

TEST(FeedPageArgs, EachRequestAndFilterBecomesItsOwnArguments) {
  const Args base{"agents", "feed", "--json", "--limit", "200"};
  EXPECT_EQ(page_argv(PageReq::latest(), std::nullopt), base);
  struct Case {
    PageReq req;
    std::optional<FeedFilter> filter;
    Args tail;
  };
  FeedFilter kind_until;
  kind_until.kind = "pr_created,node_created";
  kind_until.until_epoch = 1700000000;
  FeedFilter all;
  all.since_epoch = 5;
  all.until_epoch = 6;
  all.node = "n-1";
  all.kind = "k";
  all.area = "ship";
  all.session = "s";
  all.agent = "-ann";  // a value led by "-" stays the flag's own argument
  all.harness = "claude";
  all.lead = "bo";
  // `tail` is what must follow `base`. An empty FeedFilter adds nothing, just like no filter. The
  // `all` case pins the order: the cursor, then the text flags, then the epochs, even though the
  // epochs were set first.
  const std::vector<Case> cases = {
      {PageReq::before("c9"), std::nullopt, {"--before", "c9"}},
      {PageReq::after("c9"), std::nullopt, {"--after", "c9"}},
      {PageReq::poll("c9"), std::nullopt, {"--after", "c9"}},
      {PageReq::latest(), FeedFilter{}, {}},
      {PageReq::latest(), kind_until, {"--kind", "pr_created,node_created", "--until-epoch", "1700000000"}},
      {PageReq::before("c1"),
       all,
       {"--before", "c1",   "--node",    "n-1",    "--kind", "k",  "--area",        "ship", "--session",     "s",
        "--agent",  "-ann", "--harness", "claude", "--lead", "bo", "--since-epoch", "5",    "--until-epoch", "6"}},
  };
  for (const auto& c : cases) {
    Args want = base;
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(page_argv(c.req, c.filter), want);
  }
}

TEST(FeedPageStderr, TheFirstLineWithoutItsReturnCutAt160Characters) {
  struct Case {
    std::string bytes, want;
  };
  // 300 characters, so the limit falls inside the run of b: 150 a and 10 b remain.
  const std::string long_line = std::string(150, 'a') + std::string(150, 'b');
  const std::string wide(200, 'x');
  const std::vector<Case> cases = {
      {"boom\r\nsecond\n", "boom"},
      {"", "none"},
      {"\nsecond", "none"},
      {"\xff\xfe bad", "none"},
      {long_line, std::string(150, 'a') + std::string(10, 'b')},
      // Characters, not bytes: 160 two-byte letters are kept whole.
      {[] {
         // 170 letters of two bytes make 340 bytes, and the cut must leave 320. A limit counted in
         // bytes would leave just 80 letters.
         std::string s;
         for (int i = 0; i < 170; ++i) s += "\xc3\xa9";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 160; ++i) s += "\xc3\xa9";
         return s;
       }()},
  };
  for (const auto& c : cases) EXPECT_EQ(stderr_first_line(c.bytes, "none"), c.want) << c.bytes;
}

TEST(FeedPageRead, AMinimalRowNullsAndUnknownKeysRead) {
  const auto got = parse_feed(R"([
    {"ts": "2027-01-01T00:00:00Z", "kind": "Node_Created"},
    {"ts": "t2", "kind": "pr_created", "node": null, "team": "x", "url": "https://h/o/r/pull/7", "lead_current": true,
     "title": "opened", "area": "ship", "cursor": "c2"}])",
                              "");
  // std::get<FeedError> would throw on a good page, but the streamed message is evaluated only
  // when the assertion fails, and then `got` does hold the error.
  ASSERT_TRUE(std::holds_alternative<std::vector<FeedItem>>(got)) << std::get<FeedError>(got).text();
  const auto& items = std::get<std::vector<FeedItem>>(got);
  ASSERT_EQ(items.size(), 2u);
  // Comparing whole records with just two fields set also proves that the reader leaves the other
  // fields at their defaults.
  FeedItem minimal;
  minimal.ts = "2027-01-01T00:00:00Z";
  minimal.kind = "Node_Created";  // the record keeps the text; the search fields lower-case it
  EXPECT_EQ(items[0], minimal);
  EXPECT_FALSE(items[1].node);
  EXPECT_TRUE(items[1].lead_current);
  EXPECT_EQ(items[1].url, "https://h/o/r/pull/7");
  EXPECT_EQ(items[1].cursor, "c2");
  EXPECT_FALSE(items[1].role) << "`team` is not read as the role";
  // An empty array is a page without events, not an error.
  const auto empty = parse_feed("[]", "");
  ASSERT_TRUE(std::holds_alternative<std::vector<FeedItem>>(empty));
  EXPECT_TRUE(std::get<std::vector<FeedItem>>(empty).empty());
}

TEST(FeedPageRead, AnyBadRowRefusesTheWholePage) {
  struct Case {
    const char* out;
    const char* err;
    const char* fault;  ///< in the detail
    const char* tail;   ///< the detail's end
  };
  // The rows cover a wrong top level, missing required keys, a repeated key, wrong types and
  // cut-off JSON. In the second case the first row is good and must not be returned on its own;
  // its stderr also shows that just `warn` is kept, without the carriage return.
  const std::vector<Case> cases = {
      {"{}", "", "expected a sequence", "; stderr: none"},
      {R"([{"ts": "t", "kind": "a"}, {"ts": "t"}])", "warn\r\nmore", "missing field `kind`", "; stderr: warn"},
      {R"([{"kind": "a"}])", "", "missing field `ts`", "; stderr: none"},
      {R"([{"ts": "t", "kind": "a", "kind": "b"}])", "", "kind", "; stderr: none"},
      {R"([{"ts": "t", "kind": "a", "node": 5}])", "", "`node`", "; stderr: none"},
      {R"([{"ts": "t", "kind": "a", "lead_current": "yes"}])", "", "`lead_current`", "; stderr: none"},
      {R"([{"ts": "t", "kind": "a", "title": null}])", "", "`title`", "; stderr: none"},
      {R"([3])", "", "expected a feed event", "; stderr: none"},
      {"[{", "", "", "; stderr: none"},
  };
  for (const auto& c : cases) {
    const auto got = parse_feed(c.out, c.err);
    ASSERT_TRUE(std::holds_alternative<FeedError>(got)) << c.out;
    const auto& e = std::get<FeedError>(got);
    EXPECT_EQ(e.kind, FeedError::Kind::Malformed);
    EXPECT_TRUE(e.text().starts_with("feed returned malformed JSON: ")) << e.text();
    EXPECT_NE(e.detail.find(c.fault), std::string::npos) << e.detail;
    EXPECT_TRUE(e.detail.ends_with(c.tail)) << e.detail;
  }
}

// The real jiv hands `agents feed` to the front end JIV_PY names; the stand-in logs its argv.
struct FeedFetch {
  std::string jiv = t::bin("jiv").string();
  std::filesystem::path fake = t::tree() / "fake";
  std::variant<FeedPage, FeedError> fetch(std::map<std::string, std::optional<std::string>> knobs, const PageReq& req,
                                          const std::optional<FeedFilter>& filter = std::nullopt,
                                          std::chrono::seconds bound = kFetchBound) {
    knobs["JIV_PY"] = t::fake_bin("jiv-py").string();
    knobs["JIV_FAKE_DIR"] = fake.string();
    // `env` is named so that it lasts until fetch_page has returned, since the child is started
    // inside that call; an unnamed temporary would end on this line.
    t::EnvScope env(knobs);
    return fetch_page(jiv, req, filter, bound);
  }
  Args last_argv() const {
    const std::string log = t::read_file(fake / "calls.jsonl");
    // Searches backwards for the brace that opens the last record. This relies on records being
    // flat objects: a `{` inside an argument would make the cut start too late.
    const auto from = log.rfind('{', log.size() - 2);
    return nlohmann::json::parse(log.substr(from))["argv"].get<Args>();
  }
};

TEST(FeedPageFetch, ThePageOrOneErrorForEachFailure) {
  FeedFetch f;
  FeedFilter filter;
  filter.kind = "pr_created";
  const auto good = f.fetch({{"FAKE_JIV_PY_GARBAGE", R"([{"ts": "t1", "kind": "pr_created", "cursor": "c1"}])"}},
                            PageReq::before("c0"), filter);
  ASSERT_TRUE(std::holds_alternative<FeedPage>(good)) << std::get<FeedError>(good).text();
  EXPECT_EQ(std::get<FeedPage>(good).req, PageReq::before("c0"));
  ASSERT_EQ(std::get<FeedPage>(good).items.size(), 1u);
  EXPECT_EQ(std::get<FeedPage>(good).items[0].cursor, "c1");
  const Args tail{"agents", "feed", "--json", "--limit", "200", "--before", "c0", "--kind", "pr_created"};
  const Args argv = f.last_argv();
  // Guards the iterator arithmetic below, which would step before the beginning if fewer arguments
  // were logged.
  ASSERT_GE(argv.size(), tail.size());
  // Only the end is compared, so arguments logged ahead of `agents` do not matter.
  EXPECT_EQ(Args(argv.end() - static_cast<long>(tail.size()), argv.end()), tail);

  struct Case {
    std::map<std::string, std::optional<std::string>> knobs;
    std::string text;
  };
  // The child exits with 1 in these cases and stderr makes the difference: readable text gives its
  // first line, silence gives `no stderr`, and bytes that are not UTF-8 give the exit status.
  const std::vector<Case> cases = {
      {{{"FAKE_JIV_PY_EXIT", "1"}, {"FAKE_JIV_PY_STDERR", "first\r\nsecond\n"}}, "feed exited non-zero: first"},
      {{{"FAKE_JIV_PY_EXIT", "1"}}, "feed exited non-zero: no stderr"},
      {{{"FAKE_JIV_PY_EXIT", "1"}, {"FAKE_JIV_PY_STDERR", "\xff\xfe"}}, "feed exited non-zero: exit status: 1"},
  };
  for (const auto& c : cases) {
    const auto got = f.fetch(c.knobs, PageReq::latest());
    ASSERT_TRUE(std::holds_alternative<FeedError>(got)) << c.text;
    EXPECT_EQ(std::get<FeedError>(got).text(), c.text);
  }
  // The delay is 60 seconds, so the one second bound ends the wait. The text prints kFetchBound,
  // not the bound passed in, hence 10s.
  const auto hung =
      f.fetch({{"FAKE_JIV_PY_DELAY_MS", "60000"}}, PageReq::latest(), std::nullopt, std::chrono::seconds(1));
  ASSERT_TRUE(std::holds_alternative<FeedError>(hung));
  EXPECT_EQ(std::get<FeedError>(hung).text(), "feed timed out after 10s");
  // No child ever runs here, so the failure must arrive as a Spawn error, not as an exit status.
  const auto missing = fetch_page((t::tree() / "no-such-jiv").string(), PageReq::latest(), std::nullopt);
  ASSERT_TRUE(std::holds_alternative<FeedError>(missing));
  EXPECT_TRUE(std::get<FeedError>(missing).text().starts_with("feed could not start: "))
      << std::get<FeedError>(missing).text();
}

// With no front end, jiv hands `agents feed` to jiv-agents, whose feed verb
// answers the page from the agents journal.
TEST(FeedPageFetch, WithNoFrontEndThePanelGetsTheFeedVerbsPage) {
  t::EnvScope none("JIV_PY", std::nullopt);
  const char* home = std::getenv("JIV_AGENTS_HOME");
  // Building a filesystem path from a null pointer is undefined, so the test stops here when the
  // variable is not set.
  ASSERT_NE(home, nullptr);
  // One journal line pins the translation: agent_spawned comes back as session_spawned, and the
  // name and substrate are joined into the title `w1 spawned (pane)`.
  t::write_file(std::filesystem::path(home) / "events.jsonl",
                R"({"ts":"2027-01-01T12:00:00Z","type":"agent_spawned","data":{"name":"w1","substrate":"pane"}})"
                "\n");
  const auto got = fetch_page(t::bin("jiv").string(), PageReq::latest(), std::nullopt);
  ASSERT_TRUE(std::holds_alternative<FeedPage>(got)) << std::get<FeedError>(got).text();
  const auto& items = std::get<FeedPage>(got).items;
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].kind, "session_spawned");
  EXPECT_EQ(items[0].title, "w1 spawned (pane)");
  EXPECT_EQ(items[0].area, "agents");
  // The cursor is itself JSON text, an array of time, kind, three empty strings and title, and it
  // reaches the record as a plain string.
  EXPECT_EQ(items[0].cursor, R"x(["2027-01-01T12:00:00Z","session_spawned","","","","w1 spawned (pane)"])x");
}

}  // namespace
