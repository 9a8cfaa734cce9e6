/*
 * Exercises the client's call function along its two lanes: a Unix socket next to the graph, and a
 * worker program run once when nothing answers on that socket. The socket tests put a scripted
 * keeper on the graph's socket path and compare the reply or error text that comes back. The exec
 * tests leave the socket missing or dead and steer the worker lookup through environment
 * variables, mostly towards small shell scripts. The cases share process-wide state, namely the
 * environment and the socket timeout, so changes to either are scoped or put back.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "board/store_client/internal/process_state.h"
#include "board/store_client/store_client.h"
#include "board/store_client/testing/frame_keeper.h"
#include "mux/settings/companions.h"
#include "worker/store_keeper/store_socket.h"

namespace jiv::store_client {
namespace {

namespace fs = std::filesystem;
using jiv::testing::EnvScope;
using jiv::testing::tree;
using namespace jiv::store_client::testing;

// Client and keeper work out the socket path separately, so both must give the same answer or the
// client would knock where nobody listens.
TEST(StoreClientSocket, PathRuleIsTheKeepersAndCutsAt96Bytes) {
  const fs::path dir = tree() / "g";
  fs::create_directories(dir);
  // ".store.sock" is 11 bytes; the name fills the rest of 96 (or 97).
  auto graph_of = [&](std::size_t total) {
    // The 1 is the path separator and the 11 is the suffix. With a 40-byte directory and a total
    // of 96, the name gets 96 - 40 - 1 - 11 = 44 letters. The subtraction is unsigned, so the
    // directory must stay shorter than the total less 12.
    std::size_t name = total - dir.string().size() - 1 - 11;
    return dir / std::string(name, 'x');
  };
  const fs::path at96 = graph_of(96), at97 = graph_of(97);
  EXPECT_EQ(store_socket_for(at96), fs::path(at96.string() + ".store.sock"));
  EXPECT_EQ(store_socket_for(at96).string().size(), 96u);
  const fs::path hashed = store_socket_for(at97);
  EXPECT_EQ(hashed.parent_path(), store_keeper::fallback_dir());
  EXPECT_EQ(hashed, store_keeper::store_socket_for(at97));

  // Two long spellings of one graph meet; a short spelling stays beside the graph.
  const fs::path deep = dir / std::string(60, 'd');
  fs::create_directories(deep);
  const fs::path long_a = deep / "graph.json";
  // The dot stays in the deep directory, the double dot climbs to its parent, and the 60 letters
  // lead back down, so both spellings name one file.
  const fs::path long_b = deep / "." / ".." / std::string(60, 'd') / "graph.json";
  EXPECT_EQ(store_socket_for(long_a), store_socket_for(long_b));
  fs::create_directory_symlink(deep, tree() / "s");
  EXPECT_EQ(store_socket_for(tree() / "s" / "graph.json"), tree() / "s" / "graph.json.store.sock");
  // A short path is used as spelled, without following the symlink, so one graph reached by a
  // short and a long spelling has two different sockets.
  EXPECT_NE(store_socket_for(tree() / "s" / "graph.json"), store_socket_for(long_a));

  // A bare file name has no parent directory, so the rule puts the current directory in front of
  // it.
  EXPECT_EQ(store_socket_for("graph.json"), fs::path(".") / "graph.json.store.sock");
  // A path ending in a separator has an empty file name, and the rule then falls back to the name
  // "graph".
  EXPECT_EQ(store_socket_for(dir / ""), dir / "graph.store.sock");
}

// Each case is one way a reply can go wrong or be sparse. A missing result still counts as success
// and reads as JSON null, while "ok" must be the boolean true, so the text "true" is a refusal.
TEST(StoreClientSocket, MisbehavingKeepers) {
  const fs::path graph = tree() / "graph.json";
  // Shortened so that the silent case ends after about 200 ms. The other cases answer or hang up
  // at once and do not depend on it.
  internal::io_timeout_ms = 200;
  struct Case {
    const char* name;
    std::function<void(int)> answer;
    std::optional<std::string> result;  // the result's JSON text, or
    std::string error;                  // the error text
  };
  // The frame helper takes the tag, the declared length and the payload. The "mid-frame" case
  // declares 10 bytes but sends 5, and the "oversized" case declares one byte more than the cap of
  // 67108864 without sending a payload.
  const Case cases[] = {
      {"status tag", [](int fd) { send_text(fd, frame(5, 2, "{}")); }, std::nullopt, "unexpected frame tag 5 from keeper"},
      {"mid-frame", [](int fd) { send_text(fd, frame(4, 10, "{\"ok\"")); }, std::nullopt,
       "keeper closed the connection mid-frame"},
      {"at once", [](int) {}, std::nullopt, "keeper closed the connection mid-frame"},
      {"oversized", [](int fd) { send_text(fd, frame(4, store_keeper::kFrameCap + 1, "")); }, std::nullopt,
       "oversized reply frame (67108865 bytes)"},
      {"ok as text", reply(R"({"ok":"true","result":1})"), std::nullopt, "store refused"},
      {"no message", reply(R"({"ok":false,"error":{"kind":"x"}})"), std::nullopt, "store refused"},
      {"message", reply(R"({"id":1,"ok":false,"error":{"message":"api: not built yet"}})"), std::nullopt,
       "api: not built yet"},
      {"no result", reply(R"({"ok":true})"), "null", ""},
      {"result", reply(R"({"ok":true,"result":{"version":3}})"), R"({"version":3})", ""},
      {"not json", reply("{nope"), std::nullopt, "parse error"},
      {"silent",
       [](int fd) {
         char b;
         // Reading until the client hangs up keeps the connection open without a reply, so it is
         // the client's own time limit that ends the call, reported as EAGAIN.
         while (::read(fd, &b, 1) > 0) {
         }
       },
       std::nullopt, std::strerror(EAGAIN)},
  };
  for (const auto& c : cases) {
    std::optional<FrameKeeper> keeper;
    keeper.emplace(graph, c.answer);
    auto got = call(graph, "api", Json{{"op", "version"}});
    // Every case uses the same graph and so the same socket path; this keeper has to be gone
    // before the next one is set up.
    keeper.reset();
    if (c.result) {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(got->dump(), *c.result) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_NE(got.error().find(c.error), std::string::npos) << c.name << ": " << got.error();
      // A parse failure carries further detail from the JSON library, so that case is held to a
      // substring and the others to the exact text.
      if (std::string_view(c.name) != "not json") {
        EXPECT_EQ(got.error(), c.error) << c.name;
      }
    }
  }
  // The limit belongs to the whole process, so later tests in this binary would otherwise run with
  // 200 ms.
  internal::io_timeout_ms = 30000;
}

TEST(StoreClientSocket, RequestIsOneCompactFrame) {
  const fs::path graph = tree() / "graph.json";
  FrameKeeper keeper(graph, reply(R"({"ok":true,"result":[]})"));
  ASSERT_TRUE(call(graph, "op", Json{{"op", "defer"}, {"id", "n1"}}));
  // The text is compared byte for byte: no blanks, and keys in the order they were added, with
  // "op" ahead of "id".
  EXPECT_EQ(keeper.finish(), R"({"id":1,"method":"op","params":{"op":"defer","id":"n1"}})");
}

TEST(StoreClientSocket, OtherConnectFailuresAreUnreachableWithoutFallback) {
  // A file where a directory should be: neither missing nor refused.
  jiv::testing::write_file(tree() / "plain", "x");
  // Nothing exists at this path, so an attempt to fall back would end in a different error than
  // the one expected below.
  EnvScope no_worker("JIV_AGENTS_WORKER", (tree() / "must-not-run").string());
  auto got = call(tree() / "plain" / "graph.json", "begin", Json::object());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), std::string("unreachable: ") + std::strerror(ENOTDIR));
}

TEST(StoreClientSocket, AForeignListenerIsRefused) {
  // Dropping to another user id, as the child does below, needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs to listen as another user";
  const fs::path graph = tree() / "graph.json";
  const fs::path sock = store_socket_for(graph);
  // The socket is bound here but not yet listening; the child calls listen after it has changed
  // its user.
  int fd = listening_socket(sock, false);
  pid_t pid = ::fork();
  if (pid == 0) {
    // The peer's credentials are those of the process that called listen.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
    ::listen(fd, 4);
    // One connection is enough: the child accepts it, reads until the client hangs up, and exits
    // with 0.
    int c = ::accept(fd, nullptr, nullptr);
    char b;
    while (c >= 0 && ::read(c, &b, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(fd);
  // Wait until the child listens: a refused connect would take the fallback.
  EnvScope no_worker("JIV_AGENTS_WORKER", (tree() / "must-not-run").string());
  // An empty front ends the worker lookup, so tries made before the child listens fail quickly
  // with a "not found" error and the loop goes on.
  EnvScope no_front("JIV_AGENTS_FRONT", "");
  Outcome got = Err(std::string());
  // Up to 2000 tries with a pause of 1 ms, so roughly two seconds for the child to start
  // listening.
  for (int i = 0; i < 2000; ++i) {
    got = call(graph, "begin", Json::object());
    if (got.error().rfind("unreachable", 0) == 0) break;
    ::usleep(1000);
  }
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "unreachable: the store keeper socket is owned by uid 65534");
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Exit code 3 would mean the child could not change its user, and the refusal above would then
  // prove nothing.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Closing a bound socket does not delete its file.
  fs::remove(sock);
}

// A one-shot worker stand-in is a shell script: what the client does with what
// a worker prints and how it ends is what is under test here.
fs::path script(const std::string& name, const std::string& body) {
  const fs::path p = tree() / name;
  jiv::testing::write_file(p, "#!/bin/sh\n" + body + "\n");
  // The client runs the script as a program, so the file needs its execute bit.
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

// A readable reply counts even when the worker exits with 1. Without output the exit code is
// reported, and death by a signal shows as -1. The scripts drain standard input first so that the
// request can be written in full.
TEST(StoreClientExec, WhatTheWorkerPrintsAndHowItEnds) {
  const fs::path graph = tree() / "graph.json";
  struct Case {
    const char* body;
    std::optional<std::string> result;
    std::string error;
  } cases[] = {
      {R"(cat > /dev/null; echo '{"id":1,"ok":false,"error":{"message":"the graph is locked"}}'; exit 1)", std::nullopt,
       "the graph is locked"},
      {R"(cat > /dev/null; printf '{"ok":true,"result":{"v":1}}')", R"({"v":1})", ""},
      {"cat > /dev/null; exit 2", std::nullopt, "store-exec exited with code 2 and no reply"},
      {"cat > /dev/null; kill -9 $$", std::nullopt, "store-exec exited with code -1 and no reply"},
      {"cat > /dev/null; echo nope", std::nullopt, "store-exec reply is not JSON: "},
  };
  for (const auto& c : cases) {
    EnvScope worker("JIV_AGENTS_WORKER", script("worker", c.body).string());
    auto got = call(graph, "begin", Json::object());
    if (c.result) {
      ASSERT_TRUE(got) << c.body << ": " << got.error();
      EXPECT_EQ(got->dump(), *c.result);
    } else {
      ASSERT_FALSE(got) << c.body;
      // Only the start is compared, because the "not JSON" error goes on after the colon.
      EXPECT_EQ(got.error().substr(0, c.error.size()), c.error) << c.body;
    }
  }
}

TEST(StoreClientExec, ArgumentsAndRequestOnStandardInput) {
  // The script writes next to itself through $0, giving worker.args and worker.in. A bar follows
  // each argument, so an empty one still shows up, as two bars in a row.
  EnvScope worker("JIV_AGENTS_WORKER",
                  script("worker", "printf '%s|' \"$@\" > \"$0.args\"; cat > \"$0.in\"; echo '{\"ok\":true}'").string());
  ASSERT_TRUE(call(tree() / "graph.json", "ready", Json{{"board", true}}));
  EXPECT_EQ(jiv::testing::read_file(tree() / "worker.args"), "--store-exec|--graph|" + (tree() / "graph.json").string() + "|");
  EXPECT_EQ(jiv::testing::read_file(tree() / "worker.in"), R"({"id":1,"method":"ready","params":{"board":true}})");
  // A graph path that is not UTF-8 travels as an empty --graph.
  ASSERT_TRUE(call(tree() / "g\xff.json", "ready", Json(nullptr)));
  EXPECT_EQ(jiv::testing::read_file(tree() / "worker.args"), "--store-exec|--graph||");
}

TEST(StoreClientExec, AStaleSocketFileFallsBack) {
  const fs::path graph = tree() / "graph.json";
  ::close(listening_socket(store_socket_for(graph), false));
  // Confirms that closing left the file behind, so the call meets a refused connection and not a
  // missing socket.
  ASSERT_TRUE(fs::exists(store_socket_for(graph)));
  EnvScope worker("JIV_AGENTS_WORKER", script("worker", "cat >/dev/null; echo '{\"ok\":true,\"result\":7}'").string());
  auto got = call(graph, "begin", Json::object());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, Json(7));
}

TEST(StoreClientExec, OutputPastTheFrameCapIsRefused) {
  // The script prints 67108865 blanks, one byte more than 64 MiB (67108864).
  EnvScope worker("JIV_AGENTS_WORKER",
                  script("worker", "cat >/dev/null; head -c 67108865 /dev/zero | tr '\\0' ' '").string());
  auto got = call(tree() / "graph.json", "begin", Json::object());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "store-exec reply exceeds 64 MiB");
}

TEST(StoreClientExec, WorkerLookup) {
  const fs::path worker = script("jiv-agents-worker", "exit 0");
  fs::create_directories(tree() / "front");
  {
    // A directory is skipped; the front's directory is looked in next.
    EnvScope a("JIV_AGENTS_WORKER", (tree() / "front").string());
    // Just the directory part matters here: no file named jiv-agents exists, but the worker script
    // lies beside that path.
    EnvScope b("JIV_AGENTS_FRONT", (tree() / "jiv-agents").string());
    EXPECT_EQ(mux_config::worker_binary(), worker);
  }
  {
    // An empty front ends the search, wherever a worker may lie.
    EnvScope a("JIV_AGENTS_WORKER", std::nullopt);
    EnvScope b("JIV_AGENTS_FRONT", "");
    EnvScope c("PATH", tree().string());
    EXPECT_EQ(mux_config::worker_binary(), std::nullopt);
    auto got = call(tree() / "graph.json", "begin", Json::object());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "jiv-agents-worker not found (set JIV_AGENTS_WORKER or install the runtime)");
  }
  {
    EnvScope a("JIV_AGENTS_WORKER", worker.string());
    EXPECT_EQ(mux_config::worker_binary(), worker);
  }
}

TEST(StoreClientExec, TheRealOneShotLane) {
  EnvScope worker("JIV_AGENTS_WORKER", jiv::testing::bin("jiv-agents-worker").string());
  const fs::path graph = tree() / "db" / "graph.json";
  fs::create_directories(graph.parent_path());
  // No graph file has been written at this point, only its directory, and "begin" must still
  // answer with a version.
  auto got = call(graph, "begin", Json::object());
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->contains("version")) << got->dump();
  auto refused = call(graph, "no_such_method", Json::object());
  ASSERT_FALSE(refused);
  // The wording belongs to the worker, so the test asks merely that there is some.
  EXPECT_FALSE(refused.error().empty());
}

}  // namespace
}  // namespace jiv::store_client
