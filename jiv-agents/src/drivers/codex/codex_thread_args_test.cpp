/*
 * Checks the argument parsing, the TOML reading of override values, the sandbox widening and the
 * state directories of a spawn. Most cases sit in tables whose expected result is a single value,
 * so a row shows input and outcome side by side. Comparing dumped JSON text also pins the order of
 * keys, which a comparison of values would show less plainly.
 */
#include "drivers/codex/codex_thread_args.h"

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"

namespace jiv::codex_thread {
namespace {

using Args = std::vector<std::string>;

TEST(HarnessArgs, FormsAndRefusals) {
  struct Case {
    Args args;
    std::string want;  // config dump + "|" + dirs joined, or the refusal
  };
  // The repeated key `k` ends as 2 yet stays ahead of `j`. Directories are neither filtered nor
  // deduplicated: "--add-dir=" adds an empty one, hence the leading comma in ",/x,/x".
  const Case cases[] = {
      {{}, "{}|"},
      {{"--config=model=o3"}, R"({"model":"o3"}|)"},
      {{"-c", "model=o3"}, R"({"model":"o3"}|)"},
      {{"-c", "k=1", "-c", "j=true", "--config", "k=2"}, R"({"k":2,"j":true}|)"},
      {{"--add-dir=", "--add-dir", "/x", "--add-dir=/x"}, "{}|,/x,/x"},
      {{"--add-dir"}, "--add-dir arrives with no directory"},
      {{"-c"}, "config flag -c arrives with no key=value pair"},
      {{"--config"}, "config flag --config arrives with no key=value pair"},
      {{"-c", "model"}, "config value \"model\" is not key=value"},
      {{"--config=model"}, "config value \"model\" is not key=value"},
      {{"--model=o3"},
       "harness token \"--model=o3\" is not one the codex thread lane carries (-c/--config key=value, --add-dir dir); "
       "the spawn front door owns the -- fence and should have routed it to the pane"},
  };
  for (const auto& c : cases) {
    auto r = parse_harness_args(c.args);
    std::string got;
    // Success and refusal are folded into one string, so a case that should fail but parses shows
    // up as a plain mismatch.
    if (r) {
      got = r->config.dump() + "|";
      for (std::size_t i = 0; i < r->add_dirs.size(); ++i) got += (i ? "," : "") + r->add_dirs[i];
    } else {
      got = r.error();
    }
    EXPECT_EQ(got, c.want);
  }
}

// A value in proper quotes loses them, while an unbalanced quote fails to parse and the text is
// kept with its quote character.
TEST(HarnessArgs, OverrideValuesReadAsToml) {
  EXPECT_EQ(toml_value("1.5"), Json(1.5));
  EXPECT_EQ(toml_value("[1, 2]"), Json::parse("[1,2]"));
  EXPECT_EQ(toml_value("\"quoted\""), Json("quoted"));
  EXPECT_EQ(toml_value("\"unbalanced"), Json("\"unbalanced"));
  EXPECT_EQ(toml_value("{ a = 1 }"), Json::parse(R"({"a":1})"));
  EXPECT_EQ(toml_value("o3"), Json("o3"));
}

// The entry 3 goes because it isn't a string, "/a" isn't added twice, and the unrelated key "z"
// survives at the end. A policy without roots still gets an empty list.
TEST(SandboxPolicy, RootsAddedOnceAndNetworkOn) {
  auto p = sandbox_policy_with_roots(
      Json::parse(R"({"type":"workspaceWrite","writableRoots":["/a",3],"networkAccess":false,"z":1})"), {"/a", "/b"});
  EXPECT_EQ(p.dump(), R"({"type":"workspaceWrite","writableRoots":["/a","/b"],"networkAccess":true,"z":1})");
  EXPECT_EQ(sandbox_policy_with_roots(Json::parse(R"({"type":"x"})"), {}).dump(),
            R"({"type":"x","writableRoots":[],"networkAccess":true})");
  EXPECT_EQ(sandbox_policy_with_roots(Json(nullptr), {"/r"}).dump(),
            R"({"writableRoots":["/r"],"networkAccess":true})");
}

TEST(ThreadStateDirs, TheSpawnsOwnDirectoryFirst) {
  // In these braces nlohmann reads a list of key and value pairs as an object and a list of plain
  // strings as an array.
  struct Case {
    std::optional<std::string> worker_dirs;  // JIV_WORKER_ADD_DIRS
    Json params;
    Json want;
  } cases[] = {
      {std::nullopt, Json::object(), Json::object()},
      {std::nullopt, {{"add_dir", ""}}, {{"add_dir", ""}}},
      {std::nullopt, {{"add_dir", "/own"}}, {{"add_dir", "/own"}, {"state_dirs", {"/own"}}}},
      {"/a:/b:/a", {{"state_dirs", {"/old"}}}, {{"state_dirs", {"/a", "/b", "/a"}}}},
      {"/a", {{"add_dir", "/own"}}, {{"add_dir", "/own"}, {"state_dirs", {"/own", "/a"}}}},
      {"/a", {{"add_dir", 7}}, {{"add_dir", 7}, {"state_dirs", {"/a"}}}},
      {std::string("/bad\xff"), {{"x", 1}}, {{"x", 1}}},  // a variable that is not UTF-8 grants nothing
  };
  for (auto& c : cases) {
    // Made inside the loop, so each case runs under its own value of the variable.
    jiv::testing::EnvScope env("JIV_WORKER_ADD_DIRS", c.worker_dirs);
    // Works on a copy, because the failure message prints the untouched input.
    Json p = c.params;
    attach_codex_thread_state_dirs(p);
    EXPECT_EQ(p, c.want) << c.params.dump();
  }
}

}  // namespace
}  // namespace jiv::codex_thread
