/*
 * Runs the loaded-thread discovery against a scripted fake app-server: paging, removal of repeats,
 * request numbering, and listings that loop or do not end. The listing helper turns a page
 * function into a server script, so a test states only what each page holds. Most tests pass the
 * socket path and deadline straight to discover, while the last goes through CODEX_HOME as the
 * wrappers do.
 */
#include "drivers/codex/codex_loaded.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "fakes/codex_app_server.h"

namespace jiv::codex_inject {
namespace {

namespace fs = std::filesystem;
using fakes::AppFrame;
using fakes::FakeAppServer;
using Json = nlohmann::json;

// The layout below "codex" must match what the client derives from CODEX_HOME, because the last
// test relies on both naming the same socket.
fs::path socket_path() { return jiv::testing::tree() / "codex" / "app-server-control" / "app-server-control.sock"; }

auto later() { return std::chrono::steady_clock::now() + kDiscoveryLimit; }

// A listing script: page n (counted from 0) answers `pages(n)`; thread reads
// answer the cwd "/w/<id>".
FakeAppServer::Script listing(std::function<Json(int)> pages) {
  // The counter is shared through a pointer because a script may be copied and its call operator
  // is const; all copies then advance the same page number.
  auto n = std::make_shared<int>(0);
  return [pages, n](const std::string& request, const std::string& method, const std::string& id) {
    std::vector<AppFrame> out;
    if (method == "initialize") return std::vector<AppFrame>{AppFrame::of("{\"id\":" + id + ",\"result\":{}}")};
    if (method == "thread/loaded/list") {
      // The id arrives as JSON text. Parsing it keeps its type, so request 2 is answered with the
      // number 2 and not the string "2".
      Json reply = {{"id", Json::parse(id)}, {"result", pages((*n)++)}};
      out.push_back(AppFrame::of(reply.dump()));
    } else if (method == "thread/read") {
      auto thread = Json::parse(request)["params"]["threadId"].get<std::string>();
      Json reply = {{"id", Json::parse(id)}, {"result", {{"thread", {{"cwd", "/w/" + thread}}}}}};
      out.push_back(AppFrame::of(reply.dump()));
    }
    return out;
  };
}

TEST(LoadedThreads, NoDaemon) {
  auto r = discover(socket_path(), later());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no-daemon");
  EXPECT_EQ(loaded_threads_block(r).dump(), R"({"available":false,"reason":"no-daemon"})");
}

TEST(LoadedThreads, PagesDeduplicatedAndReadInOrder) {
  FakeAppServer server(socket_path());
  // A is on both pages but is kept once, at its first position, giving A, B, C: two listing
  // requests followed by three reads.
  server.set_script(listing([](int page) {
    if (page == 0) return Json{{"data", {"A", "B"}}, {"nextCursor", "c1"}};
    return Json{{"data", {"A", "C"}}, {"nextCursor", nullptr}};
  }));
  auto r = discover(socket_path(), later());
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].session_id, "A");
  EXPECT_EQ((*r)[2].session_id, "C");
  EXPECT_EQ((*r)[1].cwd, "/w/B");
  EXPECT_EQ(loaded_threads_block(r)["threads"][0].dump(), R"({"session_id":"A","cwd":"/w/A"})");
  // ids 2 and 3 list, 4 to 6 read
  std::vector<int> ids;
  for (const auto& m : server.received()) {
    // Parsing without exceptions and keeping only numeric ids leaves out the initialize request,
    // whose id is a string, and the initialized notification, which has none.
    auto j = Json::parse(m, nullptr, false);
    if (j.is_object() && j.contains("id") && j["id"].is_number()) ids.push_back(j["id"].get<int>());
  }
  EXPECT_EQ(ids, (std::vector<int>{2, 3, 4, 5, 6}));
}

TEST(LoadedThreads, EmptyListingReadsNothing) {
  FakeAppServer server(socket_path());
  // The page names no next cursor at all, which ends the listing just as a null one does.
  server.set_script(listing([](int) { return Json{{"data", Json::array()}}; }));
  auto r = discover(socket_path(), later());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(loaded_threads_block(r).dump(), R"({"available":true,"threads":[]})");
}

TEST(LoadedThreads, RepeatedCursorAndEndlessListingAreRpcErrors) {
  struct Case {
    std::function<Json(int)> pages;
    int pages_sent;
  };
  // In the first row page 0 gives c1 and page 1 gives c1 again, so it stops after 2 requests. In
  // the second every cursor is new, so only the limit of 64 pages stops it.
  const Case cases[] = {
      {[](int page) { return Json{{"data", {"A"}}, {"nextCursor", page == 0 ? "c1" : "c1"}}; }, 2},
      {[](int page) { return Json{{"data", {"A"}}, {"nextCursor", "c" + std::to_string(page)}}; }, kMaxLoadedPages},
  };
  for (const auto& c : cases) {
    FakeAppServer server(socket_path());
    server.set_script(listing(c.pages));
    auto r = discover(socket_path(), later());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "rpc-error");
    int lists = 0;
    // Adds one for each message that holds the method name. The count shows when the client gave
    // up, which the shared error code cannot.
    for (const auto& m : server.received()) lists += m.find("thread/loaded/list") != std::string::npos;
    EXPECT_EQ(lists, c.pages_sent);
  }
}

TEST(LoadedThreads, ThreadLoadedByExactId) {
  // The functions below take no path and find the socket through this variable, so it has to stay
  // set for the whole test.
  jiv::testing::EnvScope env({{"CODEX_HOME", (jiv::testing::tree() / "codex").string()}});
  EXPECT_EQ(thread_loaded("A").error(), "no-daemon");
  FakeAppServer server(socket_path());
  // Each later call opens a new connection and the page counter runs on across them, so the page
  // function ignores its argument.
  server.set_script(listing([](int) { return Json{{"data", {"A"}}}; }));
  EXPECT_TRUE(thread_loaded("A").value());
  EXPECT_FALSE(thread_loaded("a").value());
  EXPECT_EQ(loaded_thread_ids().value(), (std::set<std::string>{"A"}));
}

}  // namespace
}  // namespace jiv::codex_inject
