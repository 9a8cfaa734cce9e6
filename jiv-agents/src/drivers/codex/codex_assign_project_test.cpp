#include "drivers/codex/codex_assign_project.h"

#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/captured.h"
#include "base/testkit/test_env.h"
#include "drivers/codex/codex_inject.h"
#include "fakes/codex_app_server.h"

namespace jiv::codex_inject::assign_project_tests {
namespace {

namespace fs = std::filesystem;
using fakes::AppFrame;
using OJson = nlohmann::ordered_json;
using testing::tree;

// A repository and the app-server whose one project holds its root; the
// metadata update is answered with `update_reply` ({id} replaced).
struct Fixture {
  fs::path repo = tree() / "repo";
  testing::EnvScope env{{{"CODEX_HOME", (tree() / "codex").string()}}};
  fakes::FakeAppServer server{codex_app_server_socket_path()};
  std::string update_reply;
  explicit Fixture(std::string reply) : update_reply(std::move(reply)) {
    fs::create_directories(repo / "sub");
    const std::string init = "git init -q '" + repo.string() + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(init.c_str()), 0);
    const std::string root = fs::canonical(repo).string();
    server.set_script([this, root](const std::string&, const std::string& method, const std::string& id) {
      std::string f;
      if (method == "initialize") f = R"({"id":"init","result":{}})";
      else if (method == "project/list")
        f = R"({"id":{id},"result":{"data":[{"id":"P1","name":"repo","roots":[{"path":")" + root +
            R"("}]}],"nextCursor":null}})";
      else if (method == "thread/metadata/update") f = update_reply;
      else f = R"({"id":{id},"result":{}})";
      for (size_t p; (p = f.find("{id}")) != std::string::npos;) f.replace(p, 4, id);
      return std::vector<AppFrame>{AppFrame::of(f)};
    });
  }
  std::vector<OJson> updates() const {
    std::vector<OJson> out;
    for (const auto& r : server.received())
      if (auto j = OJson::parse(r, nullptr, false); j.value("method", "") == "thread/metadata/update") out.push_back(j);
    return out;
  }
};

testing::Captured run(std::vector<std::string> args) {
  return testing::captured(
      [&](std::ostream& out, std::ostream& err) { return run_codex_assign_project_to(args, out, err); });
}

TEST(CodexAssignProject, UsageErrorsExitTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{}, "codex-assign-project: --cwd is required\n"},
      {{"--thread-id", "t"}, "codex-assign-project: --cwd is required\n"},
      {{"--cwd", "/x", "--cwd"}, "codex-assign-project: --cwd is required\n"},
      {{"x", "--cwd", "/x"}, "codex-assign-project: unknown flag: x\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST(CodexAssignProject, TheAnswerSaysWhetherTheThreadWasFiled) {
  struct Case {
    const char* name;
    std::string reply;
    bool with_thread;
    std::string out;
  };
  const Case cases[] = {
      {"an empty result assigns", R"({"id":{id},"result":{}})", true,
       R"({"available":true,"projectId":"P1","assigned":true})"},
      {"an error refuses", R"({"id":{id},"error":{"message":"no"}})", true,
       R"({"available":true,"projectId":"P1","assigned":false})"},
      {"even a null error refuses", R"({"id":{id},"error":null})", true,
       R"({"available":true,"projectId":"P1","assigned":false})"},
      {"no thread sends no update", R"({"id":{id},"result":{}})", false,
       R"({"available":true,"projectId":"P1","assigned":false})"},
  };
  for (const auto& c : cases) {
    Fixture f(c.reply);
    std::vector<std::string> args = {"--cwd", (f.repo / "sub").string()};
    if (c.with_thread) args.insert(args.end(), {"--thread-id", "thr-9"});
    auto r = run(args);
    EXPECT_EQ(r.code, 0) << c.name << r.err;
    EXPECT_EQ(r.out, c.out + "\n") << c.name;
    auto sent = f.updates();
    ASSERT_EQ(sent.size(), c.with_thread ? 1u : 0u) << c.name;
    if (c.with_thread) {
      EXPECT_EQ(sent[0].dump(),
                R"({"id":2,"method":"thread/metadata/update","params":{"threadId":"thr-9","projectId":"P1"}})");
    }
  }
}

TEST(CodexAssignProject, ADirectoryOutsideAnyRepositoryIsUnresolved) {
  Fixture f(R"({"id":{id},"result":{}})");
  fs::create_directories(tree() / "plain");
  testing::EnvScope ceiling({{"GIT_CEILING_DIRECTORIES", tree().string()}});
  auto r = run({"--cwd", (tree() / "plain").string(), "--thread-id", "thr-9"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "{\"available\":false,\"reason\":\"project-unresolved\"}\n");
  EXPECT_TRUE(f.updates().empty());
}

TEST(CodexAssignProject, AnUnansweredUpdateIsNotAssigned) {
  Fixture f(R"({"id":{id},"result":{}})");
  f.server.set_script([](const std::string&, const std::string& method, const std::string&) {
    if (method == "initialize") return std::vector<AppFrame>{AppFrame::of(R"({"id":"init","result":{}})")};
    return std::vector<AppFrame>{};
  });
  // The wait ends at its bound; the answer is a plain false.
  EXPECT_FALSE(assign_thread_to_project("thr-9", "P1"));
}

}  // namespace
}  // namespace jiv::codex_inject::assign_project_tests
