/*
 * Checks the permission policy from its parts up to whole answers: folding of paths, escape from
 * the session directory, reading of settings, and the order of the rules. The directory layout
 * comes from `Dir`, which builds real directories and a link because the escape check consults the
 * file system. Requests are made by `ask` and answers opened by `decision_of`, so the tables hold
 * only what differs from case to case.
 */
#include "worker/stream/posture.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "worker/stream/frames.h"

namespace jiv::stream_worker {
namespace {

namespace fs = std::filesystem;

TEST(StreamPosture, lexical_normalisation_drops_dots_and_folds_parents) {
  // The pairs cover a ".." with nothing to cancel, a ".." at the root, trailing separators, and
  // paths that fold away to nothing.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"", ""},           {"a/./b", "a/b"},     {"a/b/../c", "a/c"}, {"../a", "../a"}, {"../../a/..", "../.."},
      {"/a/../..", "/.."}, {"/a/b/", "/a/b"},   {"./", ""},          {"a/..", ""},     {"/..", "/.."},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(lexically_normalize(in).string(), out) << in;
}

// The root is canonical so that it can be compared directly with the `cwd` that `build_posture`
// returns. Creating the link throws if it already exists, so this can be built only once in a
// given tree.
struct Dir {
  fs::path root = fs::canonical(testing::tree()) / "work";
  Dir() {
    fs::create_directories(root / "sub");
    fs::create_directories(testing::tree() / "outside");
    fs::create_symlink(testing::tree() / "outside", root / "link");
    // The name begins with "work", so a comparison by characters would wrongly place it inside the
    // root.
    fs::create_directories(testing::tree() / "workshop");
  }
};

TEST(StreamPosture, a_path_escapes_when_it_resolves_outside_the_session_directory) {
  Dir d;
  const std::string abs_out = (testing::tree() / "outside" / "f").string();
  struct Case {
    std::string value;
    bool escapes;
  };
  // The values cover quoting, missing files, climbing, home paths, absolute paths and links.
  // "sub/deeper/new.txt" has two missing levels, so the resolver must strip more than one name
  // before it finds a directory that exists.
  const std::vector<Case> cases = {
      {"", false},
      {"``", false},
      {"sub/new.txt", false},  // does not exist yet: judged by its directory
      {"sub/deeper/new.txt", false},
      {"./a", false},
      {"`sub/a`", false},
      {"'../x'", true},
      {"../x", true},
      {"sub/../../x", true},
      {"~/x", true},
      {"~", true},
      {abs_out, true},
      {"link/f", true},  // a link inside that leads outside
      {(d.root / "sub" / "a").string(), false},
      {(testing::tree() / "workshop" / "a").string(), true},  // a sibling whose name extends the root's
      {"/etc/", true},
  };
  for (const auto& c : cases) EXPECT_EQ(path_escapes_cwd(c.value, d.root), c.escapes) << c.value;
}

// The defaults make an ordinary tool request with id "r1", the id the table test expects back. The
// tool's name travels in the frame's `text`.
StreamFrame ask(const std::string& tool, Json input, const std::string& id = "r1",
                const std::string& subtype = "can_use_tool") {
  StreamFrame f;
  f.kind = FrameKind::control_request;
  f.request_id = id;
  f.subtype = subtype;
  f.text = tool;
  f.input = std::move(input);
  return f;
}

// The first file mixes padded names, patterns, a blank and a number, to show how each is sorted;
// the second shows that the lists are merged.
TEST(StreamPosture, settings_feed_the_allow_and_deny_sets) {
  Dir d;
  testing::write_file(d.root / ".claude" / "settings.json",
                      R"j({"permissions":{"allow":[" Write ","Edit","Edit(src/**)","Read(*)"," ",7],"deny":["WebFetch(x)"," Task "]}})j");
  testing::write_file(d.root / ".claude" / "settings.local.json", R"({"permissions":{"allow":["Glob"]}})");
  Posture p = build_posture(d.root);
  EXPECT_EQ(p.cwd, d.root);
  EXPECT_EQ(p.allow, (std::set<std::string>{"Write", "Edit", "Glob"}));
  EXPECT_EQ(p.deny, (std::set<std::string>{"Edit", "Read", "", "WebFetch", "Task"}));
  // A broken local file costs only its own entries: "Glob" disappears while those from
  // settings.json remain.
  testing::write_file(d.root / ".claude" / "settings.local.json", "not json");
  Posture q = build_posture(d.root);
  EXPECT_EQ(q.allow, (std::set<std::string>{"Write", "Edit"}));
}

// Returns the outer `response` object, which holds the subtype, the id and the nested verdict.
// With no line it returns null, which the `is_object` assertion in the table test catches.
Json decision_of(const ControlAnswer& a) {
  if (!a.line) return Json();
  return Json::parse(*a.line)["response"];
}

TEST(StreamPosture, requests_are_answered_by_the_first_rule_that_denies) {
  Dir d;
  Posture p;
  p.cwd = d.root;
  // "Bash" is listed to show that the shell rule overrides the list, and "Edit" is in both sets to
  // show that `deny` wins.
  p.allow = {"Write", "Bash", "Glob", "Grep", "Edit"};
  p.deny = {"Edit"};
  struct Case {
    const char* what;
    StreamFrame req;
    std::string behavior;  // "allow", or the start of the denial's reason
  };
  // "Read" of "a" passes the path rule and fails only at the lists. Grep's `pattern` is a regular
  // expression, so "/etc/passwd" there is not judged as a path, while its `glob` is. A null input
  // has no paths to judge, so the lists alone decide.
  const std::vector<Case> cases = {
      {"shell even when allowed", ask("Bash", Json{{"command", "ls"}}), "'Bash' runs an unsandboxed shell"},
      {"shell output", ask("BashOutput", Json::object()), "'BashOutput' runs an unsandboxed shell"},
      {"climbing file_path", ask("Write", Json{{"file_path", "../x"}}), "'Write' would touch '../x', which is outside"},
      {"quoted value named as sent", ask("Write", Json{{"path", "`~/x`"}}), "'Write' would touch '`~/x`'"},
      {"notebook", ask("Write", Json{{"notebook_path", "/etc/n.ipynb"}}), "'Write' would touch '/etc/n.ipynb'"},
      {"absolute glob", ask("Glob", Json{{"pattern", "/etc/**"}}), "'Glob' would touch '/etc/**'"},
      {"climbing grep glob", ask("Grep", Json{{"pattern", "x"}, {"glob", "../*.rs"}}), "'Grep' would touch '../*.rs'"},
      {"relative glob", ask("Glob", Json{{"pattern", "**/*.ts"}}), "allow"},
      {"grep regex is no path", ask("Grep", Json{{"pattern", "/etc/passwd"}}), "allow"},
      {"inside", ask("Write", Json{{"file_path", "sub/new.txt"}}), "allow"},
      {"not listed", ask("Read", Json{{"file_path", "a"}}), "'Read' is not wholesale-allowed"},
      {"listed with a pattern too", ask("Edit", Json{{"file_path", "a"}}), "'Edit' is not wholesale-allowed"},
      {"empty tool", ask("", Json::object()), "'' is not wholesale-allowed"},
      {"no input", ask("Write", Json()), "allow"},
  };
  for (const auto& c : cases) {
    ControlAnswer a = answer_control_request(p, c.req);
    Json r = decision_of(a);
    ASSERT_TRUE(r.is_object()) << c.what;
    EXPECT_EQ(r["subtype"], "success") << c.what;
    EXPECT_EQ(r["request_id"], "r1") << c.what;
    if (c.behavior == "allow") {
      EXPECT_EQ(r["response"]["behavior"], "allow") << c.what;
      // The input must come back exactly as sent, including a null one.
      EXPECT_EQ(r["response"]["updatedInput"], c.req.input) << c.what;
      EXPECT_FALSE(a.note) << c.what;
    } else {
      EXPECT_EQ(r["response"]["behavior"], "deny") << c.what;
      const std::string reason = r["response"]["message"].get<std::string>();
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(reason.rfind(c.behavior, 0), 0u) << c.what << ": " << reason;
      ASSERT_TRUE(a.note) << c.what;
      EXPECT_EQ(*a.note, "jiv-agents stream-worker: denied can_use_tool '" + c.req.text + "' (req r1): " + reason);
    }
  }
}

TEST(StreamPosture, other_subtypes_get_an_error_and_a_request_without_id_no_answer) {
  Posture p;
  p.cwd = testing::tree();
  ControlAnswer other = answer_control_request(p, ask("", Json(), "r9", "interrupt"));
  ASSERT_TRUE(other.line);
  // Comparing the whole line fixes the order of the keys as well as their values: they must come
  // out in the order they were inserted.
  EXPECT_EQ(*other.line,
            R"({"type":"control_response","response":{"subtype":"error","request_id":"r9","error":"unsupported control_request subtype 'interrupt' in a headless adopted thread"}})");
  EXPECT_FALSE(other.note);
  ControlAnswer anonymous = answer_control_request(p, ask("Write", Json(), "", "can_use_tool"));
  EXPECT_FALSE(anonymous.line);
  ASSERT_TRUE(anonymous.note);
  EXPECT_EQ(*anonymous.note,
            "jiv-agents stream-worker: control_request (subtype 'can_use_tool') has no request_id; cannot answer");
  ControlAnswer allowed = answer_control_request(p, ask("Write", Json{{"file_path", "a"}}));
  // The path "a" lies inside the directory, so this denial can come only from the empty lists.
  EXPECT_EQ(decision_of(allowed)["response"]["behavior"], "deny") << "nothing is allowed without settings";
}

}  // namespace
}  // namespace jiv::stream_worker
