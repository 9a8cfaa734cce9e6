// Project detection from the entries' directories, the scope label and the filter.
#include "backlog/triage/scoping.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backlog/triage/project_root.h"
#include "base/testkit/test_env.h"

namespace jiv::backlog::triage {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

// Places each test in a temporary repository whose root text is used to build the entries'
// directories.
class Scoping : public ::testing::Test {
 protected:
  void SetUp() override {
    was_ = fs::current_path();
    fs::create_directories(t::tree() / "repo" / ".git");
    fs::create_directories(t::tree() / "repo" / "sub");
    // Made canonical so that the entries' directories match the root found from the current
    // directory even when the temporary tree lies behind a symbolic link.
    root_ = fs::canonical(t::tree() / "repo").string();
    fs::current_path(root_);
  }
  void TearDown() override { fs::current_path(was_); }
  // Without a project the key is left out altogether, which is a different case from an empty
  // name.
  Json at(const std::string& cwd, std::optional<std::string> project) {
    Json e = {{"cwd", cwd}};
    if (project) e["project"] = *project;
    return e;
  }
  fs::path was_;
  std::string root_;
};

// The root entry decides even when it comes after one below it, and a root entry without a project
// stops the search with nothing. "repo-other/a" guards against plain prefix matching: it begins
// with the root's text but is not below it. An empty project name still counts as found, so the
// answer is "" and not nothing.
TEST_F(Scoping, DetectionFromTheEntriesDirectories) {
  struct Case {
    const char* why;
    Entries entries;
    std::optional<std::string> want;
  };
  for (const Case& c : std::vector<Case>{
           {"nothing under the root", {at("/elsewhere", "x"), Json{{"project", "y"}}}, std::nullopt},
           {"first below the root names it", {at(root_ + "/a", "one"), at(root_ + "/b", "two")}, "one"},
           {"a sibling sharing the prefix is not below", {at(root_ + "-other/a", "sib"), at(root_ + "/a", "in")}, "in"},
           {"below without a project leaves the search open", {at(root_ + "/a", std::nullopt), at(root_ + "/b", "b")}, "b"},
           {"the root itself decides alone", {at(root_ + "/a", "below"), at(root_, "rooted")}, "rooted"},
           {"the root without a project gives nothing", {at(root_ + "/a", "below"), at(root_, std::nullopt)}, std::nullopt},
           {"dots are folded", {at(root_ + "/x/../sub/./deep", "dots")}, "dots"},
           {"dots onto the root", {at(root_ + "/sub/..", "r")}, "r"},
           {"a trailing slash is the root", {at(root_ + "/", "slash")}, "slash"},
           {"an empty project is a project", {at(root_ + "/a", "")}, ""},
           {"empty and non-text cwd are skipped", {Json{{"cwd", ""}, {"project", "e"}}, Json{{"cwd", 3}, {"project", "n"}}}, std::nullopt},
       })
    EXPECT_EQ(detect_project(c.entries), c.want) << c.why;
}

// With the home set to the repository root, "~/a" becomes a directory below it. Unless the tilde
// is expanded first, nothing would match.
TEST_F(Scoping, TildeIsTheHome) {
  t::EnvScope home("HOME", root_);
  EXPECT_EQ(detect_project({at("~/a", "tilde")}), "tilde");
}

// The project is detected as `app` from the first entry, and the filter then goes by name alone,
// so the `app` entry at "/x" is kept too. A name beats the `all` flag, and an unknown name such as
// "none" keeps nothing rather than falling back to everything.
TEST_F(Scoping, LabelsAndFilter) {
  const Entries e = {at(root_ + "/a", "app"), Json{{"project", "lib"}}, Json{{"id", "bare"}}, at("/x", "app")};
  // Writes one mark per kept entry, "-" for one without a project, so order and number are
  // compared together.
  auto ids = [](const Entries& kept) {
    std::string s;
    for (const Json& x : kept) s += x.value("project", std::string("-")) + ",";
    return s;
  };
  struct Case {
    std::optional<std::string> project;
    bool all;
    Entries entries;
    std::string label, kept;
  };
  for (const Case& c : std::vector<Case>{
           {"lib", false, e, "project 'lib'", "lib,"},
           {"lib", true, e, "project 'lib'", "lib,"},
           {std::nullopt, true, e, "all projects", "app,lib,-,app,"},
           {std::nullopt, false, e, "project 'app' (auto-detected)", "app,app,"},
           {"", false, e, "project 'app' (auto-detected)", "app,app,"},
           {std::nullopt, false, {Json{{"project", "lib"}}},
            "all projects (no project detected - run an intake to register this repo)", "lib,"},
           {"none", false, e, "project 'none'", ""},
       }) {
    // Label and filter are checked on the same inputs because they work out the scope separately
    // and must agree.
    EXPECT_EQ(resolve_scope(c.project, c.all, c.entries), c.label);
    EXPECT_EQ(ids(filter_by_project(c.entries, c.project, c.all)), c.kept) << c.label;
  }
}

// Detection reads the entries while the configured root comes from settings, so finding a name by
// the first says nothing about the second.
TEST_F(Scoping, ProjectRootIsNotTheDetectedProjectsDirectory) {
  // A detected project with no workspace entry has no configured root, whatever the entries record.
  const Entries e = {at(root_, "app")};
  EXPECT_EQ(detect_project(e), "app");
  EXPECT_EQ(project_root_from_settings("app"), std::nullopt);
}

}  // namespace
}  // namespace jiv::backlog::triage
