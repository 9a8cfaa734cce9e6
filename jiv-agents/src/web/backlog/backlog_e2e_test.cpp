// The board routes as the operator meets them: the built jiv serving a scripted
// session, a real store keeper on a temporary graph, and curl as the client.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "board/backlog_model/testing/keeper.h"
#include "graph/store/testing/graph_test_util.h"
#include "web/backlog/testing/board_rows.h"
#include "web/bridge/testing/bridge_run.h"

namespace jiv::web {
namespace {

namespace bt = bridge_testing;
using json_text::Json;

// A status of 0 means no HTTP answer came: curl writes its code as 000 then, and output with no
// newline at all yields this default, so neither can equal a status a test expects.
struct Answer {
  unsigned status = 0;
  std::string body;
};

// One request through curl; the status is written after the body on a line of its own.
Answer curl(std::uint16_t port, const std::string& target, std::vector<std::string> extra = {},
            const std::string& input = "") {
  // There is no `-f`, so curl exits 0 on a 4xx or 5xx and the refusal's body reaches the test. The
  // 60 s limit lies below the 90 s of the run, so a hung request ends in curl's own error text,
  // which `-sS` still prints.
  std::vector<std::string> argv{"/usr/bin/curl", "-sS", "--max-time", "60", "-o", "-", "-w", "\n%{http_code}"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back("http://127.0.0.1:" + std::to_string(port) + target);
  jiv::testing::RunOptions o;
  o.input = input;
  o.timeout_ms = 90000;
  const auto r = jiv::testing::run(argv, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The search runs from the end because a body may hold newlines itself; the last one is the one
  // `-w` wrote. "no node jv-9999\n404" splits into that text and 404.
  const auto nl = r.out.rfind('\n');
  if (nl == std::string::npos) return {};
  // The leading "0" keeps `stoul` from throwing on an empty tail, which becomes 0; "404" becomes
  // "0404", still 404 in base 10.
  return Answer{static_cast<unsigned>(std::stoul("0" + r.out.substr(nl + 1))), r.out.substr(0, nl)};
}

// Headers passed in replace the default instead of adding to it, so a caller that wants only a
// different Host must repeat the JSON content type, or the route answers 415 first.
Answer post_act(std::uint16_t port, const std::string& token, const std::string& body,
                std::vector<std::string> headers = {"-H", "Content-Type: application/json"}) {
  // `--data-binary` makes the request a POST and sends stdin byte for byte, newlines included, so
  // the body keeps its exact length.
  headers.insert(headers.end(), {"--data-binary", "@-"});
  return curl(port, "/backlog/act?t=" + token, headers, body);
}


// The ids of the cell that holds `id`, in board order.
std::vector<std::string> cell_of(const Json& board, const std::string& id) {
  // Walks lanes, then cells, and gathers the ids of a whole cell before looking for `id`, so the
  // result keeps the neighbours and their order. An id on no cell gives an empty list.
  for (const auto& lane : board["lanes"])
    for (const auto& cell : lane["cells"]) {
      std::vector<std::string> ids;
      for (const auto& card : cell["cards"]) ids.push_back(card["id"].get<std::string>());
      if (std::find(ids.begin(), ids.end(), id) != ids.end()) return ids;
    }
  return {};
}

TEST(BacklogBridge, TheRoutesAndActsOfALoopbackBridgeOverARealGraph) {
  const auto graph = bt::tree() / "state" / "graph.json";
  jiv::testing::EnvScope env({{"JIV_GRAPH_JSON", std::nullopt}, {"JIV_BIN", std::nullopt}, {"JIV_AGENTS_BIN", std::nullopt}});
  // Two ready nodes share a cell, which gives the rank move something to reorder; the claimed one
  // is there for the 409. Beta's title carries markup to show that the JSON passes it on
  // unchanged.
  graph_test::seed_at(graph, {board_testing::board_row("jv-aaaa", "Alpha", "ready"),
                              board_testing::board_row("jv-bbbb", "Beta <img src=x onerror=alert(1)>", "ready"),
                              board_testing::board_row("jv-cccc", "Gamma", "claimed")});
  // The keeper and the mux server are declared before the bridge, so they are destroyed after it
  // and the bridge never outlives what it talks to.
  backlog_model::testing::KeeperScope keeper(graph);
  fakes::MuxServer server(bt::web_mux_dir() / "board.sock", {bt::attach_answer()});
  const auto port = bt::free_port();
  bt::Bridge bridge("board", port);
  const std::string token = bridge.token();
  ASSERT_EQ(token.size(), 64u) << bridge.err();
  const std::string t = "t=" + token;

  const auto page = curl(port, "/backlog?" + t);
  EXPECT_EQ(page.status, 200u);
  EXPECT_NE(page.body.find("<body data-writable=\"true\">"), std::string::npos);
  // The same route without `t` is refused, so reads of this bridge need the token too.
  EXPECT_EQ(curl(port, "/backlog/model.json").status, 401u);
  const auto grid = curl(port, "/backlog/model.json?" + t + "&view=grid");
  EXPECT_EQ(grid.status, 400u);
  EXPECT_EQ(grid.body, "unknown view 'grid'; use kanban or list");
  const auto missing = curl(port, "/backlog/node.json?" + t + "&id=jv-9999");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, "no node jv-9999");
  const auto node = curl(port, "/backlog/node.json?" + t + "&id=jv-bbbb");
  ASSERT_EQ(node.status, 200u) << node.body;
  EXPECT_EQ((*json_text::parse(node.body))["card"]["title"], "Beta <img src=x onerror=alert(1)>");

  // The act's refusals, in the order the route checks them.
  EXPECT_EQ(post_act(port, "wrong", R"({"act":"rank","id":"jv-aaaa","place":"top"})", {"-H", "Content-Type: text/plain"})
                .status,
            415u);
  // This is valid JSON, but a rank must name its place, hence 422 and not the 400 kept for text
  // that is not JSON.
  EXPECT_EQ(post_act(port, token, R"({"act":"rank","id":"jv-aaaa"})").status, 422u);
  // The token is right here, so the 403 comes from the Host header alone.
  const auto foreign = post_act(port, token, R"({"act":"rank","id":"jv-aaaa","place":"top"})",
                                {"-H", "Content-Type: application/json", "-H", "Host: evil.example"});
  EXPECT_EQ(foreign.status, 403u);
  EXPECT_EQ(foreign.body, "write refused: Host does not name loopback");
  // The wrong token that got 415 with a plain text type gets 401 once the type is JSON: the
  // content type is checked before the token.
  EXPECT_EQ(post_act(port, "wrong", R"({"act":"rank","id":"jv-aaaa","place":"top"})").status, 401u);
  // The act fits and the token is right; the refusal comes from the node's claimed state, before
  // any session is launched.
  const auto busy = post_act(port, token, R"({"act":"blueprint","id":"jv-cccc"})");
  EXPECT_EQ(busy.status, 409u);
  EXPECT_EQ(busy.body, "jv-cccc is already being worked; open its session instead");
  // An oversized body is refused before anything reads it, whatever the token.
  const auto big = post_act(port, "wrong", std::string((2u << 20) + 16, ' '));
  // The body is 2 * 1048576 + 16 = 2097168 bytes, 16 past 2 MiB, and the answer is 413 although
  // the token would have earned a 401.
  EXPECT_EQ(big.status, 413u);
  EXPECT_EQ(big.body, "Failed to buffer the request body: length limit exceeded");

  // A real rank move lands through jiv and jiv-agents, and the next board shows it.
  const auto before = *json_text::parse(curl(port, "/backlog/model.json?" + t).body);
  // The test does not assume which ready node ranks first. It takes the last of the two, so a move
  // to the top must change the order.
  const auto order = cell_of(before, "jv-aaaa");
  ASSERT_EQ(order.size(), 2u) << before.dump();
  const std::string last = order.back();
  const auto moved = post_act(port, token, R"({"act":"rank","id":")" + last + R"(","place":"top"})");
  ASSERT_EQ(moved.status, 200u) << moved.body;
  // A 200 says only that the act ran; whether the verb succeeded is in `ok`, so both are checked.
  const auto answer = *json_text::parse(moved.body);
  EXPECT_EQ(answer["ok"], true) << moved.body;
  // Read straight after the act, without waiting out the 30 s that inputs may stay cached, so a
  // stale board would fail here.
  const auto after = *json_text::parse(curl(port, "/backlog/model.json?" + t).body);
  EXPECT_EQ(cell_of(after, last).front(), last) << after.dump();
}

TEST(BacklogBridge, AnUnreadableStoreAnswersFiveOhThreeOnTheNodeAndEveryAct) {
  // A directory where the graph should be and a file where its database
  // directory should be: no store can be read from either.
  const auto graph = bt::tree() / "state" / "graph.json";
  // This also creates `state`, the parent of the `db` file written next.
  std::filesystem::create_directories(graph);
  jiv::testing::write_file(bt::tree() / "state" / "db", "not a directory");
  jiv::testing::EnvScope env({{"JIV_GRAPH_JSON", std::nullopt}, {"JIV_BIN", std::nullopt}});
  fakes::MuxServer server(bt::web_mux_dir() / "down.sock", {bt::attach_answer()});
  const auto port = bt::free_port();
  bt::Bridge bridge("down", port);
  const std::string token = bridge.token();
  ASSERT_EQ(token.size(), 64u) << bridge.err();
  const auto node = curl(port, "/backlog/node.json?t=" + token + "&id=jv-aaaa");
  EXPECT_EQ(node.status, 503u) << node.body;
  EXPECT_FALSE(node.body.empty());
  for (const char* act : {R"({"act":"rank","id":"jv-aaaa","place":"top"})", R"({"act":"target","id":"jv-aaaa"})"}) {
    const auto r = post_act(port, token, act);
    EXPECT_EQ(r.status, 503u) << r.body;
    // The node route and the acts must give the same reason, so the operator reads one explanation
    // wherever the store fails.
    EXPECT_EQ(r.body, node.body);
  }
  // Unlike the node route, the board answers 200 and carries the store's failure inside `errors`.
  const auto board = curl(port, "/backlog/model.json?t=" + token);
  EXPECT_EQ(board.status, 200u) << "the board answers its errors for the page to show";
  EXPECT_FALSE((*json_text::parse(board.body))["errors"].empty());
}

}  // namespace
}  // namespace jiv::web

namespace jiv::web {
namespace {

// The bridge's second listener: the attention API on the loopback, its reads
// open and its answers behind a sink token, over the projection child.
TEST(AttentionListener, ServesTheApiBesideTheBoard) {
  namespace bt = bridge_testing;
  const auto attention = bt::free_port();
  // The fake `jiv` stands in for the projection child: it prints this JSON and exits 0, so no
  // graph or keeper is needed here.
  jiv::testing::EnvScope env(
      {{"JIV_AGENTS_BIN", jiv::testing::fake_bin("jiv").string()},
       {"JIV_FAKE_DIR", (bt::tree() / "fake").string()},
       {"FAKE_JIV_EXIT", "0"},
       {"FAKE_JIV_STDOUT", R"({"as_of":1767225600,"items":[{"id":"q-1","state":"open","kind":"question","ready":true}]})"}});
  fakes::MuxServer server(bt::web_mux_dir() / "att.sock", {bt::attach_answer()});
  const auto port = bt::free_port();
  bt::Bridge bridge("att", port, "127.0.0.1", {"--attention-api", "--attention-port", std::to_string(attention)});
  ASSERT_EQ(bridge.token().size(), 64u) << bridge.err();
  // Having the token does not prove that the second listener has been announced, so the output is
  // polled before stderr is checked.
  ASSERT_TRUE(bt::eventually([&] { return bridge.out().find("attention api") != std::string::npos; })) << bridge.err();
  EXPECT_NE(bridge.err().find("every local user"), std::string::npos) << "the open reads are said at start";
  EXPECT_EQ(bridge.err().find("not built"), std::string::npos);
  // No token is sent, unlike on the board's port: reads are open on this listener.
  const auto list = curl(attention, "/v1/attention/items?ready=yes");
  EXPECT_EQ(list.status, 200u) << list.body;
  EXPECT_EQ(list.body, R"({"as_of":1767225600,"items":[{"id":"q-1","state":"open","kind":"question","ready":true}]})");
  EXPECT_EQ(curl(attention, "/v1/attention/items/q-1").status, 200u);
  // A trailing slash with no id after it is an unknown path with an empty body, neither the list
  // nor a lookup of an empty id.
  const auto slash = curl(attention, "/v1/attention/items/");
  EXPECT_EQ(slash.status, 404u);
  EXPECT_EQ(slash.body, "");
  EXPECT_EQ(curl(attention, "/v1/attention/items", {"-X", "DELETE"}).status, 405u);
  // The answer route does need a token: the header is present, but its value is no sink token, so
  // the same listener that served the reads answers 401.
  const auto no_token = curl(attention, "/v1/attention/items/q-1/answer",
                             {"-H", "Authorization: bearer x", "--data-binary", "@-"}, R"({"words":"w","idempotency_key":"k"})");
  EXPECT_EQ(no_token.status, 401u);
  EXPECT_NE(no_token.body.find("a bearer sink token is required"), std::string::npos) << no_token.body;
  // One byte past 2 MiB (2097153) and no Authorization header: the 413 shows that size is judged
  // before the token here as well.
  const auto big = curl(attention, "/v1/attention/items/q-1/answer", {"--data-binary", "@-"}, std::string((2u << 20) + 1, ' '));
  EXPECT_EQ(big.status, 413u);
}

}  // namespace
}  // namespace jiv::web
