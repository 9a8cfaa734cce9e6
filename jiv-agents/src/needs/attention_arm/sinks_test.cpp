/*
 * Checks the sink pass from end to end: loading sinks from the repo's configuration, building ids,
 * bodies and headers, posting open items, and closing the rows of items that are gone or no longer
 * ready. Most tests call tick_sinks with a ScriptPost, which scripts the replies and records the
 * requests, and then read the tick's counters and notes and deliveries.json. That file is the
 * state carried from one tick to the next, so the order of ticks inside a test matters. The last
 * two tests use CurlPost against a local TLS receiver to cover the real transport.
 */
#include "needs/attention_arm/sinks.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include <gtest/gtest.h>

#include "base/digest/sha256.h"
#include "base/testkit/spare_port.h"
#include "base/testkit/test_env.h"
#include "fakes/tls_receiver.h"

namespace jiv::attention_http {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using json_text::Json;

// The quotes and the backslash make the token a hard case for a transport that writes it inside a
// quoted configuration value. The tests also search stored rows and notes for this text.
const std::string kToken = "tok-s3cret-\"quoted\"\\slash";

/// A poster that answers from a script and records what it was asked.
struct ScriptPost : HttpPost {
  struct Call {
    std::string url, body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  std::vector<Call> calls;
  std::vector<PostReply> replies;  ///< taken in order; past the end, 200 with "{}"
  PostReply post(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                 const std::string& body) override {
    calls.push_back({url, body, headers});
    // The call is recorded first, so the size is already one ahead: the first call sees size 1 and
    // takes replies[0]. Clearing calls therefore also restarts the script.
    if (calls.size() <= replies.size()) return replies[calls.size() - 1];
    return {"{}", true, 200};
  }
};

// Builds a reply with ok set, meaning the transport got through; the status alone then decides
// what becomes of the row.
PostReply reply(std::uint16_t status, std::string body = "") { return {std::move(body), true, status}; }

// Leaves ready at its default, under which the pass treats the item as open. Tests that need a
// closed item either set ready to false or leave the item out of the list.
attention::AttentionItem item(std::string id, std::string kind = "question") {
  attention::AttentionItem i;
  i.id = std::move(id);
  i.kind = std::move(kind);
  i.title = "Which store?";
  i.created_at = "2026-12-31T10:00:00Z";
  return i;
}

// The defaults give a sink without an answer url. Two sinks made with the same name share their
// delivery rows, because a row's key is built from the name and not from the url.
Sink webhook(std::string name = "hook", std::optional<std::string> answer = std::nullopt) {
  Sink s;
  s.name = std::move(name);
  s.url = "https://hooks.example/in";
  s.token = kToken;
  s.kind = Sink::Kind::webhook;
  s.answer_base_url = std::move(answer);
  return s;
}

fs::path dir() { return t::tree() / "attention"; }
std::string deliveries() { return t::read_file(dir() / "deliveries.json"); }
// A deadline far enough away that the time budget plays no part in tests about other rules.
auto later() { return std::chrono::steady_clock::now() + std::chrono::hours(1); }

void write_config(const std::string& toml) { t::write_file(t::tree() / "repo" / ".jiv" / "config.toml", toml); }

// Each refused entry breaks one rule, and several break a later one too, so the expected reasons
// also fix the order of the checks.
TEST(AttentionSinks, LoadingAcceptsOrRefusesEachEntry) {
  // BROKEN holds a real line break followed by what reads as a second setting, the shape that
  // would add a line to a line-based configuration.
  t::EnvScope env({{"TOK", "abc"}, {"EMPTY", ""}, {"BROKEN", "a\nurl = \"x\""}});
  const fs::path repo = t::tree() / "repo";
  fs::create_directories(repo);
  auto none = load_sinks(repo);
  EXPECT_TRUE(none.first.empty() && none.second.empty()) << "no configuration";
  // One pair of brackets makes sinks a table instead of an array of tables. It yields neither a
  // sink nor a refusal, even though its fields would be valid in an array entry.
  write_config("[attention.sinks]\nname = \"one\"\nurl = \"https://a\"\ntype = \"webhook\"\ntoken_env = \"TOK\"\n");
  none = load_sinks(repo);
  EXPECT_TRUE(none.first.empty() && none.second.empty()) << "a single table is not the array";

  std::string toml;
  auto entry = [&](const std::string& body) { toml += "[[attention.sinks]]\n" + body + "\n"; };
  // Has no token_env either, yet the expected reason is the url, so the url is checked before the
  // token.
  entry(R"(name = "a"
type = "webhook")");
  // The type is matched with its case: "Webhook" is not "webhook". The missing token_env again
  // goes unreported because the type is judged first.
  entry(R"(name = "b"
url = "https://b"
type = "Webhook")");
  // An empty topic counts as no topic, and this is reported ahead of the missing token.
  entry(R"(name = "c"
url = "https://c"
type = "ntfy"
topic = "")");
  // A variable that is set but empty is refused just like an unset one.
  entry(R"(name = "d"
url = "https://d"
type = "webhook"
token_env = "EMPTY")");
  // With no token_env at all, the reason is built around an empty name, which is why the expected
  // text has two spaces in a row.
  entry(R"(name = "e"
url = "https://e"
type = "webhook")");
  entry(R"(name = "f"
url = "https://f"
type = "webhook"
token_env = "TOK"
answer_base_url = "http://127.0.0.1:8080/x")");
  // The loopback rule knows the name localhost as well as numeric addresses, and https does not
  // exempt it.
  entry(R"(name = "g"
url = "https://g"
type = "webhook"
token_env = "TOK"
answer_base_url = "https://localhost/board")");
  // The user part, the brackets and the port all have to be set aside before the host ::1 can be
  // recognised.
  entry(R"(name = "h"
url = "https://h"
type = "webhook"
token_env = "TOK"
answer_base_url = "https://me:pw@[::1]:9/")");
  // The unspecified address is refused with the same loopback message.
  entry(R"(name = "i"
url = "https://i"
type = "webhook"
token_env = "TOK"
answer_base_url = "http://0.0.0.0")");
  // The raw string passes backslash-n through to the TOML parser, which turns it into a real line
  // break inside the url value. The check therefore has to look at the parsed value, not at the
  // file's text.
  entry(R"(name = "j"
url = "https://j\noutput = \"/tmp/x\""
type = "webhook"
token_env = "TOK")");
  entry(R"(name = "k"
url = "https://k"
type = "webhook"
token_env = "BROKEN")");
  // Accepted without a name, which loads as empty text. The loopback rule applies to
  // answer_base_url only, since the sink's own url is called from this machine.
  entry(R"(url = "http://127.0.0.1:1/own"
type = "ntfy"
topic = "alerts"
token_env = "TOK"
answer_base_url = "https://phone-reachable.example"
body = "full")");
  entry(R"(name = "m"
url = "https://m"
type = "webhook"
token_env = "TOK"
answer_base_url = "board.local:8080")");
  // In TOML this header attaches a nested array to the last sink, m. That sink must still load, so
  // an unexpected key does not refuse an entry.
  toml += "[[attention.sinks.extra]]\n";
  write_config(toml);
  const auto [sinks, refused] = load_sinks(repo);
  // Refusals come back in file order, each with the entry's name and one reason.
  EXPECT_EQ(refused, (std::vector<RefusedSink>{
                         {"a", "no url"},
                         {"b", "type must be ntfy or webhook"},
                         {"c", "ntfy needs a topic"},
                         {"d", "token_env EMPTY is unset or empty"},
                         {"e", "token_env  is unset or empty"},
                         {"f", "answer_base_url http://127.0.0.1:8080/x is a loopback address: a phone cannot reach "
                               "this machine's loopback"},
                         {"g", "answer_base_url https://localhost/board is a loopback address: a phone cannot reach "
                               "this machine's loopback"},
                         {"h", "answer_base_url https://me:pw@[::1]:9/ is a loopback address: a phone cannot reach "
                               "this machine's loopback"},
                         {"i", "answer_base_url http://0.0.0.0 is a loopback address: a phone cannot reach this "
                               "machine's loopback"},
                         {"j", "url holds a line break"},
                         {"k", "token_env BROKEN holds a line break"},
                     }));
  // Asserted rather than expected, because the lines below index both elements.
  ASSERT_EQ(sinks.size(), 2u);
  EXPECT_EQ(sinks[0].name, "");
  EXPECT_EQ(sinks[0].url, "http://127.0.0.1:1/own") << "a sink's own url may be local";
  EXPECT_EQ(sinks[0].kind, Sink::Kind::ntfy);
  EXPECT_EQ(sinks[0].topic, "alerts");
  EXPECT_EQ(sinks[0].token, "abc");
  EXPECT_TRUE(sinks[0].full);
  EXPECT_EQ(sinks[1].name, "m");
  EXPECT_EQ(sinks[1].answer_base_url, "board.local:8080") << "no scheme: not tested";
  EXPECT_FALSE(sinks[1].full);
}

TEST(AttentionSinks, BodiesAndIds) {
  // The id is the hex SHA-256 of name, item id and event joined by colons, so the same delivery
  // gets the same key in every tick.
  EXPECT_EQ(delivery_id("hook", "q-1", "item.opened"), digest::hex(digest::sha256("hook:q-1:item.opened")));
  Sink n = webhook("n");
  n.kind = Sink::Kind::ntfy;
  n.topic = "alerts";
  // As long as a hex SHA-256, so it stands in the body just as a real delivery id would.
  const std::string id(64, 'a');
  Json only_id = Json::object();
  only_id["id"] = "q-1";
  // The ntfy body carries only the topic, a title and a message with the delivery id. Neither the
  // external id e1 nor the item's own id appears in it.
  EXPECT_EQ(delivery_body(n, id, "item.closed", "e1", only_id),
            R"({"topic":"alerts","title":"Question closed","message":"item.closed for )" + id + R"("})");
  EXPECT_EQ(delivery_body(n, id, "item.opened", std::nullopt, only_id),
            R"({"topic":"alerts","title":"Question opened","message":"item.opened for )" + id + R"("})");
  // All trailing slashes of the base are cut before the path is added, so three slashes still give
  // one. The external id, when there is one, comes after the item.
  EXPECT_EQ(delivery_body(webhook("w", "https://board.example///"), id, "item.closed", "e1", only_id),
            R"({"delivery_id":")" + id +
                R"(","event":"item.closed","sink":"w","item":{"id":"q-1"},"external_id":"e1",)"
                R"("answer_url":"https://board.example/v1/attention/items/q-1/answer"})");
  // Without an external id the key is left out rather than written as null. The answer url needs
  // the item's id for its path, so it is left out as well, although a base is configured.
  EXPECT_EQ(delivery_body(webhook("w", "https://b"), id, "item.opened", std::nullopt, Json::object()),
            R"({"delivery_id":")" + id + R"(","event":"item.opened","sink":"w","item":{}})")
      << "no string id, no answer url";
  // The comparison covers the order of the headers too, since they are kept as a list of pairs.
  EXPECT_EQ(sink_headers(webhook()), (std::vector<std::pair<std::string, std::string>>{
                                         {"Authorization", "Bearer " + kToken}, {"Content-Type", "application/json"}}));
}

TEST(AttentionSinks, NoSinkReadsAndWritesNothing) {
  ScriptPost post;
  // Text that does not parse shows whether the file was touched: reading and rewriting it would
  // replace these bytes.
  t::write_file(dir() / "deliveries.json", "not json");
  const SinkTick tick = tick_sinks({item("q-1")}, {}, dir(), later(), post);
  EXPECT_TRUE(post.calls.empty());
  EXPECT_TRUE(tick.notes.empty());
  EXPECT_EQ(deliveries(), "not json");
}

TEST(AttentionSinks, OpenedOnceClosedOnceAndRemembered) {
  ScriptPost post;
  // One reply for each expected post. All three have status 200 and count as delivered, but only
  // the first yields an external id: an empty one and an unreadable body both count as none.
  post.replies = {reply(200, R"({"external_id":"e1"})"), reply(200, R"({"external_id":""})"), reply(200, "not json")};
  attention::AttentionItem pin = item("p-1", "pin");
  // Five items but three posts: q-1, p-1 and q-2. note-1 is skipped although its kind is question,
  // so its id is what rules it out, and m-1 of kind mine is skipped too.
  std::vector<attention::AttentionItem> items{item("q-1"), pin, item("note-1"), item("m-1", "mine"), item("q-2")};
  SinkTick tick = tick_sinks(items, {webhook("hook", "https://board.example")}, dir(), later(), post);
  EXPECT_EQ(tick.delivered, 3u);
  ASSERT_EQ(post.calls.size(), 3u);
  const std::string k1 = delivery_id("hook", "q-1", "item.opened");
  // An open carries the whole item as JSON, unlike the close further down, which carries only its
  // id.
  EXPECT_EQ(post.calls[0].body, delivery_body(webhook("hook", "https://board.example"), k1, "item.opened",
                                              std::nullopt, attention::to_json(items[0])));
  auto rows = parse_deliveries(deliveries());
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->at(k1), (DeliveryRow{"q-1", "hook", "item.opened", "delivered", "e1"}));
  EXPECT_EQ(rows->at(delivery_id("hook", "p-1", "item.opened")).external_id, std::nullopt);
  EXPECT_EQ(rows->at(delivery_id("hook", "q-2", "item.opened")).external_id, std::nullopt);

  // Nothing is posted twice; an item whose ready turned false is closed, with its external id.
  items[0].ready = false;
  // Both lists are cleared together: with calls emptied alone, the next post would be answered by
  // the first scripted reply again.
  post.calls.clear();
  post.replies.clear();
  tick = tick_sinks(items, {webhook("hook", "https://board.example")}, dir(), later(), post);
  EXPECT_EQ(tick.closed, 1u);
  ASSERT_EQ(post.calls.size(), 1u);
  Json only_id = Json::object();
  only_id["id"] = "q-1";
  // The close repeats the delivery id of the open, k1, which was hashed with item.opened. A
  // receiver can match the two by it, and the pass updates one row instead of adding a second.
  EXPECT_EQ(post.calls[0].body, delivery_body(webhook("hook", "https://board.example"), k1, "item.closed", "e1",
                                              only_id));
  EXPECT_EQ(parse_deliveries(deliveries())->at(k1).status, "closed");
  // Closed is final: the item open again is not posted again.
  items[0].ready = true;
  post.calls.clear();
  // The sink now has no answer url, yet it finds the same row, because only its name is part of
  // the key.
  tick_sinks(items, {webhook("hook")}, dir(), later(), post);
  EXPECT_TRUE(post.calls.empty());
  EXPECT_EQ(deliveries().find(kToken), std::string::npos);
  EXPECT_EQ(deliveries().substr(0, 2), "{\"");
  // Works as a test for compact output because no value stored in these rows contains a space; the
  // item's title is not among them.
  EXPECT_EQ(deliveries().find(' '), std::string::npos) << "compact";
}

TEST(AttentionSinks, EachReplyDecidesTheRow) {
  // The cases show which replies are final. A 404 drops the row for an open and for a close. An
  // open that gets 429, 503, 302, status 0 or no answer leaves no row and no note, so the next
  // tick tries again. A close answered 401, 403 or 408 keeps its delivered row and adds a note
  // about the retry.
  struct Case {
    const char* name;
    bool close;  ///< judge a close of a delivered row, else an open
    PostReply answer;
    std::optional<std::string> status;  ///< the row after; none: no row
    std::vector<std::string> notes;
  } cases[] = {
      {"open 404", false, reply(404), "dropped", {"sinks: hook dropped q-1 (404)"}},
      {"open 429", false, reply(429), std::nullopt, {}},
      {"open 503", false, reply(503), std::nullopt, {}},
      {"open 302", false, reply(302), std::nullopt, {}},
      {"open curl 000", false, reply(0), std::nullopt, {}},
      {"open not ok", false, PostReply{}, std::nullopt, {}},
      {"close 204", true, reply(204), "closed", {}},
      {"close 404", true, reply(404), "dropped", {"sinks: hook dropped item.closed for q-1 (404)"}},
      {"close 401", true, reply(401), "delivered", {"sinks: hook retries item.closed for q-1 next beat"}},
      {"close 403", true, reply(403), "delivered", {"sinks: hook retries item.closed for q-1 next beat"}},
      {"close 408", true, reply(408), "delivered", {"sinks: hook retries item.closed for q-1 next beat"}},
  };
  const std::string key = delivery_id("hook", "q-1", "item.opened");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows left by the previous case would share this key and change the outcome, so each case
    // starts without a delivery file.
    fs::remove_all(dir());
    ScriptPost post;
    post.replies = {c.answer};
    std::vector<attention::AttentionItem> items{item("q-1")};
    if (c.close) {
      // A close needs an earlier delivery. The row is written straight to disk, and the item list
      // is then emptied so that q-1 counts as gone.
      t::write_file(dir() / "deliveries.json",
                    deliveries_text({{key, {"q-1", "hook", "item.opened", "delivered", std::nullopt}}}));
      items.clear();
    }
    const std::string before = c.close ? deliveries() : "";
    const SinkTick tick = tick_sinks(items, {webhook()}, dir(), later(), post);
    EXPECT_EQ(post.calls.size(), 1u);
    EXPECT_EQ(tick.notes, c.notes);
    const bool written = fs::exists(dir() / "deliveries.json");
    // An open that will be retried must not leave a row, or the next tick would take the item for
    // posted. With no other change, the file is not even created.
    if (!c.status) {
      EXPECT_FALSE(written) << "every post retried: nothing written";
      continue;
    }
    ASSERT_TRUE(written);
    EXPECT_EQ(parse_deliveries(deliveries())->at(key).status, *c.status);
    if (*c.status == "delivered") {
      EXPECT_EQ(deliveries(), before) << "a retried close leaves the file untouched";
    }
    // The counters follow the final states only: a retried close adds to neither of them.
    EXPECT_EQ(tick.dropped, *c.status == "dropped" ? 1u : 0u);
    EXPECT_EQ(tick.closed, *c.status == "closed" ? 1u : 0u);
  }
}

// A row belongs to a sink name, not to a sink object or a url, and both halves of this test follow
// from that.
TEST(AttentionSinks, SinksOfOneNameShareRowsAndGoneSinksDropTheirCloses) {
  ScriptPost post;
  Sink first = webhook("same");
  Sink second = webhook("same");
  second.url = "https://second.example";
  // The first sink's delivery is recorded under the key the second one would use, so the second
  // finds it done within the same tick.
  tick_sinks({item("q-1")}, {first, second}, dir(), later(), post);
  ASSERT_EQ(post.calls.size(), 1u) << "the second sink's post of the same item is skipped";
  EXPECT_EQ(post.calls[0].url, "https://hooks.example/in");
  post.calls.clear();
  // The order is swapped to tell two rules apart: the close goes to the sink now first under that
  // name, not to the one that received the open.
  tick_sinks({}, {second, first}, dir(), later(), post);
  ASSERT_EQ(post.calls.size(), 1u);
  EXPECT_EQ(post.calls[0].url, "https://second.example") << "closes go to the first sink of the name";

  fs::remove_all(dir());
  tick_sinks({item("q-1")}, {webhook("old")}, dir(), later(), post);
  post.calls.clear();
  // Renaming a sink orphans its rows. With nowhere to send the close, the row is dropped without a
  // post, so it does not come back in later ticks.
  const SinkTick tick = tick_sinks({}, {webhook("new")}, dir(), later(), post);
  EXPECT_TRUE(post.calls.empty());
  EXPECT_EQ(tick.dropped, 1u);
  EXPECT_EQ(tick.notes, (std::vector<std::string>{"sinks: a close row names a sink no longer configured"}));
  EXPECT_EQ(parse_deliveries(deliveries())->at(delivery_id("old", "q-1", "item.opened")).status, "dropped");
}

TEST(AttentionSinks, ThePassStopsAtItsDeadline) {
  ScriptPost post;
  // Leaves a delivered row for q-1. The next tick then has both a close due, for q-1, and an open
  // due, for q-2.
  tick_sinks({item("q-1")}, {webhook()}, dir(), later(), post);
  const std::string before = deliveries();
  post.calls.clear();
  // A deadline already passed makes the pass stop before its first post, without depending on
  // timing.
  const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  SinkTick tick = tick_sinks({item("q-2")}, {webhook()}, dir(), past, post);
  EXPECT_TRUE(post.calls.empty());
  EXPECT_EQ(tick.outcome, "timeout");
  // The order of the notes shows that closes are handled before new deliveries. Both stay pending,
  // since the file keeps its old content.
  EXPECT_EQ(tick.notes, (std::vector<std::string>{"sinks: budget spent, closes deferred",
                                                  "sinks: budget spent, deliveries deferred"}));
  EXPECT_EQ(deliveries(), before);
  tick = tick_sinks({}, {webhook()}, dir(), past, post);
  EXPECT_EQ(tick.notes, (std::vector<std::string>{"sinks: budget spent, closes deferred"})) << "no items, one note";
  // A broken file counts as empty: the open items are posted again.
  t::write_file(dir() / "deliveries.json", R"({"k":{"item_id":"q-1","sink":"hook","event":"item.opened"}})");
  tick = tick_sinks({item("q-1")}, {webhook()}, dir(), later(), post);
  EXPECT_EQ(tick.delivered, 1u);
  // The old content is replaced, not merged, so the incomplete row is gone after the write.
  EXPECT_FALSE(deliveries().find("\"k\"") != std::string::npos);
}

/// A loopback port that nothing listens on.
int closed_port() { return jiv::testing::spare_port(); }

// Follows one item through an open and a close on two sinks with the real transport, and checks
// that quoting, temporary files and stored external ids hold up on the way.
TEST(AttentionSinks, CurlPostsToAReceiver) {
  // What the receiver's thread finds in the temporary folder while each post is
  // held (name, then mode, of each private directory), read here under the lock.
  // Declared before the receiver, so it outlives the receiver's thread.
  struct HeldPosts {
    // Guards seen, which the receiver's thread fills while the test's thread reads it.
    std::mutex mu;
    std::vector<std::string> seen;
    // Returns a copy, so the caller can go through it after the lock is released.
    std::vector<std::string> taken() {
      std::lock_guard<std::mutex> l(mu);
      return seen;
    }
  } held;
  fakes::TlsReceiver rx(t::tree() / "rx");
  ASSERT_TRUE(rx.ok()) << rx.error;
  const fs::path tmp = t::tree() / "tmp";
  fs::create_directories(tmp);
  // curl accepts the receiver's certificate through this bundle, and TMPDIR moves the temporary
  // files into a folder the test can list.
  t::EnvScope env({{"CURL_CA_BUNDLE", rx.ca_bundle().string()}, {"TMPDIR", tmp.string()}});
  // Links planted where a predictable reply file would be are never followed.
  t::write_file(t::tree() / "victim", "untouched");
  for (const std::string& name :
       std::vector<std::string>{"post.resp", "jiv-attention-post-" + std::to_string(::getpid()) + "-0.resp"})
    fs::create_symlink(t::tree() / "victim", tmp / name);
  rx.on_request([&held, tmp] {
    std::lock_guard<std::mutex> l(held.mu);
    // The planted links are skipped, so only what the post itself created is recorded, as a name
    // followed by a mode.
    for (const auto& e : fs::directory_iterator(tmp))
      if (!e.is_symlink()) {
        held.seen.push_back(e.path().filename().string());
        held.seen.push_back(std::to_string(t::mode_of(e.path())));
      }
  });

  Sink ntfy = webhook("phone");
  ntfy.kind = Sink::Kind::ntfy;
  ntfy.topic = "alerts";
  // The quotes in the query test the escaping of the url, as those in kToken test that of the
  // header.
  ntfy.url = rx.url("/alerts?x=\"1\"");
  Sink hook = webhook("hook", "https://board.example/");
  hook.url = rx.url("/in");
  rx.answer_with(200, R"({"external_id":"e1"})");
  CurlPost curl;
  const SinkTick tick = tick_sinks({item("q-1")}, {ntfy, hook}, dir(), later(), curl);
  EXPECT_EQ(tick.delivered, 2u);
  // For one item the posts follow the order of the sinks, so request 0 is the ntfy one and request
  // 1 the webhook.
  auto reqs = rx.requests();
  ASSERT_EQ(reqs.size(), 2u);
  const std::string n_id = delivery_id("phone", "q-1", "item.opened");
  const std::string h_id = delivery_id("hook", "q-1", "item.opened");
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/alerts?x=\"1\"") << "a quote in the url does not end its configuration value";
  EXPECT_EQ(reqs[0].headers["authorization"], "Bearer " + kToken) << "quotes and backslashes arrive as they are";
  EXPECT_EQ(reqs[0].headers["content-type"], "application/json");
  EXPECT_EQ(reqs[0].body, R"({"topic":"alerts","title":"Question opened","message":"item.opened for )" + n_id + "\"}");
  EXPECT_EQ(reqs[1].path, "/in");
  EXPECT_EQ(reqs[1].body, R"({"delivery_id":")" + h_id + R"(","event":"item.opened","sink":"hook","item":)" +
                              json_text::compact_dumps(attention::to_json(item("q-1")), false) +
                              R"(,"answer_url":"https://board.example/v1/attention/items/q-1/answer"})");
  EXPECT_EQ(parse_deliveries(deliveries())->at(h_id).external_id, "e1");
  const std::vector<std::string> during = held.taken();
  // Two posts with one directory each, recorded as name and mode, make 4 entries: names at 0 and
  // 2, modes at 1 and 3.
  ASSERT_EQ(during.size(), 4u) << "one private directory while each post is held";
  for (std::size_t i = 0; i < during.size(); i += 2) {
    EXPECT_EQ(during[i].rfind("jiv-attention-post-" + std::to_string(::getpid()) + "-", 0), 0u) << during[i];
    // The mode was stored in decimal, so octal 0700 is compared as "448": access for the owner
    // alone.
    EXPECT_EQ(during[i + 1], std::to_string(0700));
  }
  // Each post gets a directory of its own, even within one process.
  EXPECT_NE(during[0], during[2]);
  EXPECT_EQ(t::read_file(t::tree() / "victim"), "untouched");
  std::size_t left = 0;
  // Counts everything but the planted links, which are still there at this point.
  for (const auto& e : fs::directory_iterator(tmp)) left += e.is_symlink() ? 0 : 1;
  EXPECT_EQ(left, 0u) << "the private directory is removed after each post";

  // The close carries the external id the open's reply named.
  rx.answer_with(404, "gone");
  const SinkTick closing = tick_sinks({}, {ntfy, hook}, dir(), later(), curl);
  reqs = rx.requests();
  // The receiver keeps its earlier requests: two opens and then two closes, so the closes are at 2
  // and 3.
  ASSERT_EQ(reqs.size(), 4u);
  // The closes are ordered by delivery id, a hash, and not by sink. The test works out which comes
  // first and uses that for both the requests and the notes.
  const bool hook_first = h_id < n_id;
  const auto& hook_close = reqs[hook_first ? 2 : 3];
  EXPECT_EQ(hook_close.path, "/in") << "closes go in key order";
  EXPECT_NE(hook_close.body.find(R"("external_id":"e1")"), std::string::npos) << hook_close.body;
  EXPECT_EQ(closing.dropped, 2u);
  std::vector<std::string> notes{"sinks: hook dropped item.closed for q-1 (404)",
                                 "sinks: phone dropped item.closed for q-1 (404)"};
  if (!hook_first) std::swap(notes[0], notes[1]);
  EXPECT_EQ(closing.notes, notes);
  for (const auto& note : closing.notes) EXPECT_EQ(note.find(kToken), std::string::npos);
  EXPECT_EQ(deliveries().find(kToken), std::string::npos);
}

// Separates the two kinds of failure: an answer with an error status, and no complete answer at
// all.
TEST(AttentionSinks, CurlFailuresAreRetries) {
  fakes::TlsReceiver rx(t::tree() / "rx");
  ASSERT_TRUE(rx.ok()) << rx.error;
  t::EnvScope ca("CURL_CA_BUNDLE", rx.ca_bundle().string());
  const std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/json"}};
  rx.answer_with(503, "busy");
  PostReply r = CurlPost().post(rx.url("/x"), headers, "{}");
  // ok says that an answer arrived, not that it was a good one. A 503 keeps its status and body so
  // that the pass can judge it.
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "busy");
  // A refused connection has no HTTP status, so it is reported as 0 with ok false.
  r = CurlPost().post("https://127.0.0.1:" + std::to_string(closed_port()) + "/x", headers, "{}");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.status, 0);
  fakes::TlsReceiver hung(t::tree() / "hung", 200, fakes::TlsReceiver::Mode::never_answer);
  ASSERT_TRUE(hung.ok()) << hung.error;
  // The small limit given here ends the wait; the receiver accepts the request but sends no
  // answer.
  r = CurlPost(1).post(hung.url("/x"), headers, "{}");
  EXPECT_FALSE(r.ok) << "a hang ends at curl's own limit";
  EXPECT_EQ(r.body, "");
}

}  // namespace
}  // namespace jiv::attention_http
