/*
 * Checks the revalidate and gate doors by calling their request functions directly, mostly on
 * small worktrees built under the test tree. The revalidate cases pin which check answers first:
 * root, binding, worktree, expected identity, then the sources in declared order. The gate cases
 * pin where a binding is taken from (the request, its env object or the process environment) and
 * how a refusal becomes a context_ code with the inner answer as text. Cases that alter a declared
 * source stamp the binding again, since a stale digest would be refused before the check under
 * test.
 */
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "base/digest/sha256.h"
#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "session/task_context/binding.h"
#include "session/task_context/doors.h"
#include "session/task_context/testing/binding_fixture.h"

namespace jiv::task_context {
namespace {

namespace fs = std::filesystem;
using test_fixture::plain_binding;
using test_fixture::stamp;
using testing::tree;


// Describes a source from the content a test claims for it and never looks at the disk. Passing
// content that differs from the file is how the cases below declare a source that is stale or
// missing.
Json declared(const std::string& path, const std::string& content) {
  return Json{{"path", path},
              {"content_revision", "rev-1"},
              {"content_digest", digest::hex(digest::sha256(content))},
              {"byte_size", content.size()}};
}

// A worktree with two sources on disk and a bound binding that declares them.
struct Worktree {
  // Initialised before the constructor body runs, so the body can already write files under it.
  fs::path root = tree() / "wt";
  // Kept without a digest, so a case can copy it, change a member and stamp the copy.
  Json plain;
  Json bound;

  Worktree() {
    testing::write_file(root / "src/a.txt", "alpha\n");
    testing::write_file(root / "b.txt", "bravo");
    plain = plain_binding(root.string());
    plain["required_sources"] = Json::array({declared("src/a.txt", "alpha\n"), declared("b.txt", "bravo")});
    // The sum of the declared sizes: "alpha\n" has 6 bytes and "bravo" has 5. Cases that swap the
    // sources pass a new sum along with them.
    plain["source_bytes"] = 11;
    bound = stamp(plain);
  }
};

TEST(Revalidate, PassesWhenPlaceIdentityAndSourcesHold) {
  Worktree w;
  // Each expected word equals the binding's own, and both files hold the declared bytes.
  Json a = revalidate_request(Json{{"root", w.root.string()},
                                   {"binding", w.bound},
                                   {"expect", {{"node", "N1"}, {"attempt", "att-1"}, {"session", "sess-1"}}}});
  EXPECT_EQ(a, (Json{{"ok", true}, {"node", "N1"}, {"attempt", "att-1"}, {"stage", "prepared"},
                     {"checked_sources", 2}}));
}

TEST(Revalidate, EdgeCasesInTheirOrder) {
  Worktree w;
  const std::string root = w.root.string();
  struct Case {
    const char* name;
    // A function, so each request is built only when its case runs. The lambdas capture the locals
    // of this test by reference and must not outlive it.
    std::function<Json()> request;
    Json want;
  };
  // Replaces the declared sources and stamps the result. The caller passes the total, which has to
  // match the sizes in the list.
  auto with_sources = [&](Json sources, std::uint64_t total) {
    Json p = w.plain;
    p["required_sources"] = std::move(sources);
    p["source_bytes"] = total;
    return stamp(p);
  };
  // On disk b.txt holds 5 bytes. Declared as 4 it is stale by its file size, before any hashing;
  // declared as 6 the read ends at 5 and the count falls short; declared as "BRAVO" the sizes
  // agree and only the hash tells them apart.
  const std::vector<Case> cases = {
      {"no root", [&] { return Json{{"binding", w.bound}}; }, refusal("malformed_binding: missing root")},
      {"blank root", [&] { return Json{{"root", " \u3000"}, {"binding", w.bound}}; },
       refusal("malformed_binding: missing root")},
      {"no binding", [&] { return Json{{"root", root}}; }, refusal("malformed_binding: missing binding")},
      {"changed binding", [&] {
         Json b = w.bound;
         // Not stamped again on purpose: the digest is checked while loading, before worktree,
         // identity or sources are compared.
         b["session"] = "other";
         return Json{{"root", root}, {"binding", b}};
       },
       refusal("binding_digest_mismatch")},
      {"trailing slash on an existing directory",
       [&] { return Json{{"root", root + "/"}, {"binding", w.bound}}; },
       Json{{"ok", true}, {"node", "N1"}, {"attempt", "att-1"}, {"stage", "prepared"}, {"checked_sources", 2}}},
      {"trailing slash on a missing directory",
       [&] {
         // This directory is never made, so neither spelling can be resolved and only equal text
         // would match. One trailing slash is then enough to differ, while in the case above both
         // spellings resolve to one directory.
         Json p = plain_binding((tree() / "gone").string());
         return Json{{"root", (tree() / "gone").string() + "/"}, {"binding", stamp(p)}};
       },
       refusal("wrong_worktree: binding is bound to " + (tree() / "gone").string() + ", gate ran against " +
               (tree() / "gone").string() + "/")},
      {"another worktree",
       [&] { return Json{{"root", tree().string()}, {"binding", w.bound}}; },
       refusal("wrong_worktree: binding is bound to " + root + ", gate ran against " + tree().string())},
      {"wrong node: the binding's value first",
       [&] { return Json{{"root", root}, {"binding", w.bound}, {"expect", {{"node", "N2"}}}}; },
       refusal("wrong_node: expected N1, got N2")},
      {"node is compared untrimmed",
       [&] { return Json{{"root", root}, {"binding", w.bound}, {"expect", {{"node", "N1 "}}}}; },
       refusal("wrong_node: expected N1, got N1 ")},
      {"node before attempt",
       [&] {
         // Both words are wrong and attempt comes first in the request, yet node is reported: the
         // order is fixed by the door and not by the request.
         return Json{{"root", root}, {"binding", w.bound}, {"expect", {{"attempt", "x"}, {"node", "y"}}}};
       },
       refusal("wrong_node: expected N1, got y")},
      {"attempt", [&] { return Json{{"root", root}, {"binding", w.bound}, {"expect", {{"attempt", "x"}}}}; },
       refusal("wrong_attempt: expected att-1, got x")},
      {"session", [&] { return Json{{"root", root}, {"binding", w.bound}, {"expect", {{"session", "x"}}}}; },
       refusal("foreign_session: expected sess-1, got x")},
      {"expect members that are no text, or an expect that is no object, check nothing",
       [&] { return Json{{"root", root}, {"binding", w.bound}, {"expect", {{"node", nullptr}, {"session", 4}}}}; },
       Json{{"ok", true}, {"node", "N1"}, {"attempt", "att-1"}, {"stage", "prepared"}, {"checked_sources", 2}}},
      {"a missing first source; the second is never reached",
       [&] {
         // Neither file exists, and the refusal names the first one declared. The total is 2, one
         // byte for each.
         return Json{{"root", root},
                     {"binding", with_sources(Json::array({declared("nope.txt", "x"), declared("also-missing", "y")}),
                                              2)}};
       },
       refusal("missing_source: nope.txt")},
      {"a source one byte longer than declared",
       [&] { return Json{{"root", root}, {"binding", with_sources(Json::array({declared("b.txt", "brav")}), 4)}}; },
       refusal("stale_source: b.txt")},
      {"a source shorter than declared",
       [&] { return Json{{"root", root}, {"binding", with_sources(Json::array({declared("b.txt", "bravo!")}), 6)}}; },
       refusal("stale_source: b.txt")},
      {"same size, other bytes",
       [&] { return Json{{"root", root}, {"binding", with_sources(Json::array({declared("b.txt", "BRAVO")}), 5)}}; },
       refusal("stale_source: b.txt")},
      {"a digest declared in upper case never matches",
       [&] {
         Json s = declared("b.txt", "bravo");
         std::string d = s["content_digest"];
         // Size and bytes are right, so the letter case of the hex is the only difference. The
         // answer is stale_source and not malformed_binding, so loading lets upper-case hex
         // through and the exact comparison turns it down. The cast to unsigned char is needed
         // because toupper is undefined for negative values.
         for (auto& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         s["content_digest"] = d;
         return Json{{"root", root}, {"binding", with_sources(Json::array({s}), 5)}};
       },
       refusal("stale_source: b.txt")},
      {"a directory is missing", [&] {
         // The path exists, but only a regular file can be opened as a source, so a directory
         // counts as missing even though it is declared with size 0.
         return Json{{"root", root}, {"binding", with_sources(Json::array({declared("src", "")}), 0)}};
       },
       refusal("missing_source: src")},
      {"zero sources",
       [&] { return Json{{"root", root}, {"binding", with_sources(Json::array(), 0)}}; },
       Json{{"ok", true}, {"node", "N1"}, {"attempt", "att-1"}, {"stage", "prepared"}, {"checked_sources", 0}}},
      {"an observed binding passes",
       [&] {
         Json p = w.plain;
         // The stage does not decide whether a binding holds; it is only passed on in the answer.
         p["stage"] = "observed";
         return Json{{"root", root}, {"binding", stamp(p)}};
       },
       Json{{"ok", true}, {"node", "N1"}, {"attempt", "att-1"}, {"stage", "observed"}, {"checked_sources", 2}}},
  };
  for (const auto& c : cases) EXPECT_EQ(revalidate_request(c.request()), c.want) << c.name;
}

TEST(Revalidate, WorktreeThroughALinkMatchesItsTarget) {
  Worktree w;
  const fs::path link = tree() / "wt-link";
  // The link's path differs from the bound one as text, so the match comes from resolving both to
  // one canonical path. The sources are then opened through the link.
  fs::create_directory_symlink(w.root, link);
  EXPECT_EQ(revalidate_request(Json{{"root", link.string()}, {"binding", w.bound}})["ok"], true);
}

// A source the request names may be anything at that path: a FIFO would block
// a plain open and a device would never end; both are missing, at once.
TEST(Revalidate, AFifoOrALinkToADeviceIsMissingWithoutBlocking) {
  Worktree w;
  ASSERT_EQ(::mkfifo((w.root / "pipe").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", w.root / "zero");
  for (std::string name : {"pipe", "zero"}) {
    Json p = w.plain;
    // Four zero bytes are what the device would begin with. Were it opened, the read would ask for
    // one byte more than declared and the answer would be stale, so missing shows that it was
    // turned away at the open.
    p["required_sources"] = Json::array({declared(name, std::string(4, '\0'))});
    p["source_bytes"] = 4;
    EXPECT_EQ(revalidate_request(Json{{"root", w.root.string()}, {"binding", stamp(p)}}),
              refusal("missing_source: " + name));
  }
}

TEST(Gate, NoBindingDeclared) {
  Worktree w;
  const fs::path file = tree() / "bound.json";
  // The file holds a good binding and the process environment names it, so an undeclared answer
  // below proves that the variable was not consulted.
  testing::write_file(file, w.bound.dump());
  testing::EnvScope env("JIV_TASK_CONTEXT_FILE", file.string());
  const Json undeclared{{"ok", true}, {"declared", false}};
  EXPECT_EQ(gate_request(Json{{"node", "N1"}, {"root", w.root.string()}, {"env", Json::object()}}), undeclared)
      << "an env object stands for the whole environment";
  // The value is trimmed, so blanks name no file, and in the next request a value that is no text
  // counts as absent. Neither request has a root, which is not asked for until a binding is
  // declared.
  EXPECT_EQ(gate_request(Json{{"env", {{"JIV_TASK_CONTEXT_FILE", "  "}}}}), undeclared);
  EXPECT_EQ(gate_request(Json{{"env", {{"JIV_TASK_CONTEXT_FILE", 5}}}}), undeclared);
  // Without an env object the process environment names the file.
  Json from_env = gate_request(Json{{"node", "N1"}, {"root", w.root.string()}, {"env", "not an object"}});
  EXPECT_EQ(from_env["declared"], true) << from_env.dump();
  // Overrides the outer scope for the rest of the test. Locals are destroyed in reverse order, so
  // this scope ends before the outer one.
  testing::EnvScope unset("JIV_TASK_CONTEXT_FILE", std::nullopt);
  EXPECT_EQ(gate_request(Json::object()), undeclared);
}

TEST(Gate, DeclaredBindingsPassOrGiveAContextCode) {
  Worktree w;
  const std::string root = w.root.string();
  // Without `expect` the gate builds one from its own node, so N1 is still checked against the
  // binding. On success the full revalidate answer is nested under `answer`.
  Json pass = gate_request(Json{{"node", "N1"}, {"root", root}, {"binding", w.bound}});
  EXPECT_EQ(pass, (Json{{"ok", true},
                        {"declared", true},
                        {"answer",
                         {{"ok", true}, {"node", "N1"}, {"attempt", "att-1"}, {"stage", "prepared"},
                          {"checked_sources", 2}}}}));

  struct Case {
    const char* name;
    Json request;
    // The code is context_ plus the inner reason up to its first colon, so "wrong_node: expected
    // N1, got N9" gives context_wrong_node.
    std::string reason;
    // The refused revalidate answer as compact JSON text and not as an object, so its spacing and
    // member order are compared as well.
    std::string detail;
  };
  // Members the request leaves out still reach revalidate in some form: an absent node is checked
  // as the empty text, and an absent root goes on as null, which counts as missing there.
  const std::vector<Case> cases = {
      {"binding null is declared", Json{{"node", "N1"}, {"root", root}, {"binding", nullptr}},
       "context_malformed_binding",
       R"({"ok":false,"reason":"malformed_binding: invalid type: null, expected struct BoundBinding"})"},
      {"no node: the empty node is checked", Json{{"root", root}, {"binding", w.bound}}, "context_wrong_node",
       R"({"ok":false,"reason":"wrong_node: expected N1, got "})"},
      {"no root is passed on as null", Json{{"node", "N1"}, {"binding", w.bound}}, "context_malformed_binding",
       R"({"ok":false,"reason":"malformed_binding: missing root"})"},
      {"expect naming the node overrides the gate's", Json{{"node", "N1"}, {"root", root}, {"binding", w.bound},
                                                          {"expect", {{"node", "N9"}}}},
       "context_wrong_node", R"({"ok":false,"reason":"wrong_node: expected N1, got N9"})"},
      {"a wrong attempt", Json{{"node", "N1"}, {"root", root}, {"binding", w.bound}, {"expect", {{"attempt", "2"}}}},
       "context_wrong_attempt", R"({"ok":false,"reason":"wrong_attempt: expected att-1, got 2"})"},
  };
  for (const auto& c : cases) {
    Json a = gate_request(c.request);
    EXPECT_EQ(a, (Json{{"ok", false}, {"reason", c.reason}, {"detail", c.detail}})) << c.name;
  }
  // {"node": null} neither fills in nor checks the node.
  EXPECT_EQ(gate_request(Json{{"node", "zzz"}, {"root", root}, {"binding", w.bound}, {"expect", {{"node", nullptr}}}})
                ["ok"],
            true);
  // A source changed after the binding was stamped.
  testing::write_file(w.root / "b.txt", "bravO");
  // The new content also has 5 bytes, so the size check passes and the hash finds the change.
  // src/a.txt is declared first and is still fresh, so the refusal names b.txt.
  EXPECT_EQ(gate_request(Json{{"node", "N1"}, {"root", root}, {"binding", w.bound}}),
            (Json{{"ok", false},
                  {"reason", "context_stale_source"},
                  {"detail", R"({"ok":false,"reason":"stale_source: b.txt"})"}}));
}

TEST(Gate, AnUnusableBindingFileIsUnreadable) {
  // The root /w need not exist, because a fault in the binding file is answered before
  // revalidation starts.
  auto gate_on = [](const fs::path& file) {
    return gate_request(Json{{"node", "N1"}, {"root", "/w"}, {"env", {{"JIV_TASK_CONTEXT_FILE", file.string()}}}});
  };
  auto unreadable = [](const std::string& detail) {
    return Json{{"ok", false}, {"reason", "context_binding_unreadable"}, {"detail", detail}};
  };
  // Valid JSON, but a binding file must hold an object. This is answered as unreadable, whereas a
  // null binding inside the request goes on to loading and is called malformed.
  testing::write_file(tree() / "array.json", "[1, 2]");
  EXPECT_EQ(gate_on(tree() / "array.json"), unreadable("binding file is not a JSON object"));
  EXPECT_EQ(gate_on(tree() / "missing.json"), unreadable("No such file or directory"));
  // The encoding is checked before parsing, so the detail speaks of UTF-8 and not of a JSON error.
  testing::write_file(tree() / "latin1.json", "{\"a\":\"\xe9\"}");
  EXPECT_EQ(gate_on(tree() / "latin1.json"), unreadable("stream did not contain valid UTF-8"));
  // With no writer at the other end a plain open would wait forever; the door refuses it because
  // it is not a regular file.
  ASSERT_EQ(::mkfifo((tree() / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(gate_on(tree() / "fifo"), unreadable("is not a regular file"));
  testing::write_file(tree() / "broken.json", "{\"a\":");
  Json broken = gate_on(tree() / "broken.json");
  EXPECT_EQ(broken["reason"], "context_binding_unreadable");
  // Only the mention of the line is pinned, so the rest of the parser's message may change without
  // breaking this test.
  EXPECT_NE(broken["detail"].get<std::string>().find("line 1"), std::string::npos) << broken.dump();
}

}  // namespace
}  // namespace jiv::task_context
