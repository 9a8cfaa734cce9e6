/*
 * Drives the project lookup against a fake app-server on a socket in the test tree and checks both
 * the returned id and the requests that were sent. Projects holds the scripted replies per method,
 * and the server's script picks from them as requests arrive. A test fills the replies first, then
 * makes the call, then inspects what the server received. The cases cover a match by root,
 * widening by name, creation, and listings that must resolve nothing.
 */
#include "drivers/codex/codex_projects.h"

#include <map>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "fakes/codex_app_server.h"

namespace jiv::codex_inject {
namespace {

namespace fs = std::filesystem;
using fakes::AppFrame;

// An app-server whose project methods answer from per-method scripts ({id} replaced).
struct Projects {
  fakes::FakeAppServer server{testing::tree() / "app.sock"};
  // Held by the script while it picks a reply and counts its use. The tests fill answers without
  // it, so that has to happen before the call that connects.
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> answers;
  std::map<std::string, size_t> used;
  Projects() {
    server.set_script([this](const std::string&, const std::string& method, const std::string& id) {
      // Answered here so that the handshake succeeds without each test scripting it.
      if (method == "initialize") return std::vector<AppFrame>{AppFrame::of(R"({"id":"init","result":{}})")};
      std::lock_guard<std::mutex> lock(mu);
      auto& list = answers[method];
      // A method with no scripted reply gets an error, so a request the test did not expect fails
      // the lookup.
      if (list.empty()) return std::vector<AppFrame>{AppFrame::of("{\"id\":" + id + ",\"error\":{}}")};
      // The last reply repeats once the list is used up: with two replies, successive calls get
      // index 0, 1, 1 and so on.
      std::string f = list[std::min(used[method]++, list.size() - 1)];
      // Puts the request's own id in place of each "{id}", four characters at a time, until none
      // is left.
      for (size_t p; (p = f.find("{id}")) != std::string::npos;) f.replace(p, 4, id);
      return std::vector<AppFrame>{AppFrame::of(f)};
    });
  }
  // Keeps the project methods in the order received and drops the handshake, so the expected lists
  // show just the lookup's own steps.
  std::vector<std::string> methods() {
    std::vector<std::string> out;
    for (const auto& r : server.received()) {
      auto m = nlohmann::ordered_json::parse(r).value("method", "");
      if (m.starts_with("project/")) out.push_back(m);
    }
    return out;
  }
};

// Both arguments are raw JSON pasted into the reply, so a string cursor must bring its own quotes,
// as in R"("c1")".
std::string page(const std::string& data, const std::string& cursor = "null") {
  return R"({"id":{id},"result":{"data":)" + data + R"(,"nextCursor":)" + cursor + "}}";
}

// B has the right name but a root that does not match; C has another name but lists a link to the
// repository. The bare "plain" entry has no path and is passed over. A single project/list shows
// that C was settled from the listing without a read or update.
TEST(CodexProjects, the_root_match_wins_over_the_name_and_follows_symbolic_links) {
  auto repo = testing::tree() / "repo";
  fs::create_directories(repo);
  fs::create_symlink(repo, testing::tree() / "link");
  Projects p;
  p.answers["project/list"] = {page(R"([{"id":"B","name":"repo","roots":[{"path":"/nowhere"}]},
               {"id":"C","name":"other","roots":["plain",{"path":")" +
                                    (testing::tree() / "link").string() + R"("}]}])")};
  EXPECT_EQ(ensure_project_for_root_on(p.server.socket(), repo), "C");
  EXPECT_EQ(p.methods(), std::vector<std::string>{"project/list"});
}

// Both pages hold a project named "repo", and A is chosen because it is listed first. Cursor "c1"
// leads to the second page, whose empty cursor ends the listing. The update must keep "/a" and add
// the canonical root after it.
TEST(CodexProjects, the_project_of_the_repositorys_name_is_widened_with_the_root) {
  auto repo = testing::tree() / "repo";
  fs::create_directories(repo);
  Projects p;
  p.answers["project/list"] = {page(R"([{"id":"A","name":"repo","roots":[{"path":"/a"}]}])", R"("c1")"),
                               page(R"([{"id":"B","name":"repo"}])", R"("")")};
  p.answers["project/read"] = {R"({"id":{id},"result":{"project":{}}})"};  // no roots: the listing's stand
  p.answers["project/update"] = {R"({"id":{id},"result":{"project":{"id":"A"}}})"};
  EXPECT_EQ(ensure_project_for_root_on(p.server.socket(), repo), "A");
  EXPECT_EQ(p.methods(), (std::vector<std::string>{"project/list", "project/list", "project/read", "project/update"}));
  auto update = nlohmann::ordered_json::parse(p.server.received().back());
  // Comparing the dumped text also pins the order of the members, which ordered_json keeps from
  // the request.
  EXPECT_EQ(update["params"].dump(),
            R"({"projectId":"A","roots":[{"path":"/a"},{"path":")" + fs::canonical(repo).string() + R"("}]})");
}

TEST(CodexProjects, an_unknown_root_gets_a_new_project_under_a_key_of_its_own) {
  auto repo = testing::tree() / "repo";
  fs::create_directories(repo);
  Projects p;
  p.answers["project/list"] = {page("[]")};
  p.answers["project/create"] = {R"({"id":{id},"result":{"project":{"id":"N"}}})"};
  EXPECT_EQ(ensure_project_for_root_on(p.server.socket(), repo), "N");
  auto create = nlohmann::ordered_json::parse(p.server.received().back());
  const std::string canon = fs::canonical(repo).string();
  EXPECT_EQ(create["params"].dump(),
            R"({"name":"repo","roots":[{"path":")" + canon + R"("}],"idempotencyKey":"jiv:)" + canon + R"("})");
}

// In each case a create reply is scripted, so a lookup that wrongly went on to create would return
// "N" instead of nothing.
TEST(CodexProjects, broken_listings_resolve_nothing) {
  auto repo = testing::tree() / "repo";
  fs::create_directories(repo);
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {"an entry with an empty id", {page(R"([{"id":"","name":"repo"}])")}},
      {"a cursor that repeats", {page("[]", R"("c")"), page("[]", R"("c")")}},
      {"a refused page", {R"({"id":{id},"error":{"message":"no"}})"}},
  };
  for (const auto& [name, list] : cases) {
    SCOPED_TRACE(name);
    Projects p;
    p.answers["project/list"] = list;
    p.answers["project/create"] = {R"({"id":{id},"result":{"project":{"id":"N"}}})"};
    EXPECT_EQ(ensure_project_for_root_on(p.server.socket(), repo), std::nullopt);
    // Checks that the lookup stopped at the listing and sent no read, update or create.
    for (const auto& m : p.methods()) EXPECT_EQ(m, "project/list");
  }
  // A missing directory fails to resolve before the connection is made, so the server must count
  // none.
  Projects none;
  EXPECT_EQ(ensure_project_for_root_on(none.server.socket(), testing::tree() / "missing"), std::nullopt);
  EXPECT_EQ(none.server.connections(), 0);
}

}  // namespace
}  // namespace jiv::codex_inject
