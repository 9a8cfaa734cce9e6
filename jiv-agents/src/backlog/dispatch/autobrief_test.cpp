/*
 * Checks the brief rules against real files: config, stored briefs and session transcripts are
 * written beneath a test tree, and the results are compared, often byte for byte. InProject moves
 * the process into a project directory there, and it must outlive the calls under test because the
 * current directory and environment are shared by the whole process. claude_session writes a
 * transcript and sourced builds a node that points at it. Only the last test, on plain string
 * functions, needs none of this.
 */
#include "backlog/dispatch/autobrief.h"

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "mail/header/mail_header.h"

namespace jiv::backlog::autobrief {
namespace {

namespace t = jiv::testing;
namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;
using nlohmann::json;

// Runs the test from a project directory of its own, where the brief looks up its settings.
struct InProject {
  fs::path dir = t::tree() / "proj";
  std::string old;
  // Taken out of the environment so that a value from the shell running the tests cannot become
  // the sender.
  t::EnvScope self{"JIV_AGENT_SELF", std::nullopt};
  InProject() {
    fs::create_directories(dir);
    char buf[4096];
    // If the directory cannot be read, "/" gives the destructor somewhere valid to return to.
    old = ::getcwd(buf, sizeof buf) ? buf : "/";
    EXPECT_EQ(::chdir(dir.c_str()), 0);
  }
  ~InProject() { EXPECT_EQ(::chdir(old.c_str()), 0); }
  void config(const std::string& toml) const { t::write_file(dir / ".jiv/config.toml", toml); }
  // The default directory, used when the config names no usable briefs_dir.
  static fs::path state_briefs() { return t::tree() / "home/.jiv/briefs"; }
};

// A Claude Code session of `turns` user and assistant lines, one second apart from `start`.
std::string claude_session(const std::string& id, int turns, double start = 1'700'000'000,
                           const std::string& filler = "") {
  // The folder name has to correspond to the source_cwd "/proj" that sourced() sets, or the
  // session would not be found.
  fs::path file = t::tree() / "home/.claude/projects/-proj" / (id + ".jsonl");
  std::string body;
  for (int i = 0; i < turns; ++i) {
    // Even turns are the user's and odd ones the assistant's, so a 12-turn session ends with
    // "assistant: turn 11".
    const char* role = i % 2 ? "assistant" : "user";
    body += json{{"type", role},
                 {"timestamp", std::to_string(start + i)},
                 {"message", {{"role", role}, {"content", "turn " + std::to_string(i) + filler}}}}
                .dump() +
            "\n";
  }
  t::write_file(file, body);
  return file.string();
}

// Has neither details nor created_at, so by itself it can give only a tail with no time window;
// tests add the fields they need.
OJson sourced(const std::string& session) {
  return OJson{{"id", "ab-1a2b"}, {"source_harness", "claude"}, {"source_session_id", session}, {"source_cwd", "/proj"}};
}

TEST(DispatchBrief, ThePrecedenceOfTheRules) {
  InProject p;
  fs::create_directories(InProject::state_briefs());
  t::write_file(InProject::state_briefs() / "ab-1a2b.md", "  from the file  \n");
  // Longer than the 8192-byte limit, to show that an explicit brief is trimmed but not cut.
  std::string big(10000, 'x');
  struct Case {
    const char* what;
    OJson node;
    std::string label;
    std::optional<std::string> text;
  };
  // The first row also qualifies for the stored file, so its label proves precedence. The rows
  // expecting "none" carry no details, which leaves synthesis with nothing to use.
  for (const Case& c : std::vector<Case>{
           {"explicit, whole", OJson{{"dispatch_brief", " " + big + " "}, {"has_brief", true}, {"id", "ab-1a2b"}},
            "explicit", big},
           {"the file", OJson{{"dispatch_brief", "   "}, {"has_brief", true}, {"id", "ab-1a2b"}}, "sidecar",
            "from the file"},
           {"has_brief as text", OJson{{"has_brief", "true"}, {"id", "ab-1a2b"}}, "none", std::nullopt},
           {"no file of that id", OJson{{"has_brief", true}, {"id", "ab-9f9f"}}, "none", std::nullopt},
           {"an id as a number", OJson{{"has_brief", true}, {"id", 5}}, "none", std::nullopt},
           {"details", OJson{{"has_brief", false}, {"id", "ab-1a2b"}, {"details", "do it"}}, "synth-details", {}},
       }) {
    DispatchBrief b = resolve_dispatch_brief(c.node);
    EXPECT_EQ(b.label, c.label) << c.what;
    // Only the presence of text is checked here; its exact bytes are covered by the synthesis
    // test.
    if (c.label == "synth-details")
      EXPECT_TRUE(b.text) << c.what;
    else
      EXPECT_EQ(b.text, c.text) << c.what;
  }
  // A file over the budget is cut to it; one of blanks, or not UTF-8, leads to synthesis.
  t::write_file(InProject::state_briefs() / "ab-1a2b.md", std::string(9000, 'y'));
  // The details give synthesis something to work with, so a rejected file shows up as
  // "synth-details".
  OJson filed{{"has_brief", true}, {"id", "ab-1a2b"}, {"details", "d"}};
  DispatchBrief cut = resolve_dispatch_brief(filed);
  EXPECT_EQ(cut.label, "sidecar");
  // All characters are one byte, so the cut lands exactly: 8180 bytes of text plus the 12-byte
  // marker.
  EXPECT_EQ(cut.text->size(), 8192u);
  EXPECT_TRUE(cut.text->ends_with("\n[truncated]"));
  for (std::string content : {std::string(" \n\t "), std::string("bad \xff byte")}) {
    t::write_file(InProject::state_briefs() / "ab-1a2b.md", content);
    EXPECT_EQ(resolve_dispatch_brief(filed).label, "synth-details");
  }
}

TEST(DispatchBrief, TheBriefsDirectory) {
  InProject p;
  OJson node{{"has_brief", true}, {"id", "ab-1a2b"}};
  // The directory name starts with a space, as does the setting below, so trimming the path would
  // miss this file.
  t::write_file(p.dir / " mine/ab-1a2b.md", "relative and untrimmed");
  t::write_file(InProject::state_briefs() / "ab-1a2b.md", "the default");
  p.config("[paths]\nbriefs_dir = \" mine\"\n");
  EXPECT_EQ(resolve_dispatch_brief(node).text, "relative and untrimmed");
  // A blank value, a number and an empty config must all lead back to the default directory.
  for (const char* toml : {"[paths]\nbriefs_dir = \"   \"\n", "[paths]\nbriefs_dir = 3\n", ""}) {
    p.config(toml);
    EXPECT_EQ(resolve_dispatch_brief(node).text, "the default") << toml;
  }
  {
    // With both variables gone there is no state directory, and the node has no details to fall
    // back on.
    t::EnvScope none({{"JIV_STATE_DIR", std::nullopt}, {"HOME", std::nullopt}});
    EXPECT_EQ(resolve_dispatch_brief(node).label, "none");
  }
  // An id that could name a file elsewhere is never looked up.
  t::write_file(InProject::state_briefs() / "outside.md", "escaped");
  // A file is written for each id, so "none" comes from the id being refused and not from a
  // missing file. The first id would otherwise reach outside.md.
  for (const char* id : {"../briefs/outside", "..", "ab/1a2b", "AB-1A2B"}) {
    t::write_file(InProject::state_briefs() / (std::string(id) + ".md"), "escaped");
    OJson odd{{"has_brief", true}, {"id", id}};
    EXPECT_EQ(resolve_dispatch_brief(odd).label, "none") << id;
  }
}

TEST(DispatchBrief, TheSynthesizedTextByteForByte) {
  InProject p;
  t::EnvScope self("JIV_AGENT_SELF", "  lead-7 ");
  // Each field tests a different treatment: the title is trimmed, _reading keeps its blanks, and
  // the harness has its quote replaced and its newline removed. With no session id there is no
  // tail.
  OJson node{{"id", "abc"},
             {"slug", "fix-login"},
             {"title", " say \"hi\" "},
             {"_reading", "  reading: as is  "},
             {"details", " the details "},
             {"source_harness", "cl\"aude\n"}};
  auto [text, label] = synthesize(node);
  EXPECT_EQ(label, "synth-details");
  EXPECT_EQ(*text,
            "<jiv_spawn from=\"lead-7\" harness=\"cl'aude\" node=\"abc fix-login\" source=\"synth-details\">\n"
            "reply: jiv agents mail send lead-7\n"
            "title: say \"hi\"\n"
            "  reading: as is  \n"
            "details:\n"
            "the details\n"
            "</jiv_spawn>");
  // Without a sender there is no `from` and no reply line; an id with a quote, no slug.
  t::EnvScope blank("JIV_AGENT_SELF", "   ");
  OJson bare{{"id", "a\"b"}, {"description", "desc"}};
  EXPECT_EQ(*synthesize(bare).first,
            "<jiv_spawn node=\"a'b\" source=\"synth-details\">\ndetails:\ndesc\n</jiv_spawn>");
  // With the environment value blank, the session id becomes the sender, trimmed in both the tag
  // and the reply line. Without a harness it still brings no tail.
  bare["source_session_id"] = " sess-1 ";
  EXPECT_EQ(*synthesize(bare).first,
            "<jiv_spawn from=\"sess-1\" node=\"a'b\" source=\"synth-details\">\nreply: jiv agents mail send sess-1\n"
            "details:\ndesc\n</jiv_spawn>");
  EXPECT_EQ(resolve_dispatch_brief(OJson{{"id", "ab-1a2b"}, {"dispatch_brief", "  "}}).label, "none");
}

TEST(DispatchBrief, TheDetailsAndTailBudgets) {
  InProject p;
  claude_session("sess-abcdefghij", 4);
  auto with_details = [](std::size_t n) {
    OJson node = sourced("sess-abcdefghij");
    node["details"] = std::string(n, 'd');
    return node;
  };
  // 399 and 400 lie on either side of the length at which details suppress the tail.
  EXPECT_EQ(synthesize(with_details(399)).second, "synth-details+tail");
  EXPECT_EQ(synthesize(with_details(400)).second, "synth-details");
  EXPECT_EQ(synthesize(sourced("sess-abcdefghij")).second, "synth-tail");
  auto [long_text, long_label] = synthesize(with_details(7000));
  EXPECT_EQ(long_label, "synth-details");
  std::string section = long_text->substr(long_text->find("details:\n") + 9);
  section = section.substr(0, section.rfind("\n</jiv_spawn>"));
  // The details are cut to 6144 bytes: 6132 of text and 12 of marker.
  EXPECT_EQ(section, std::string(6132, 'd') + "\n[truncated]");

  std::string tail = transcript_tail_text(sourced("sess-abcdefghij"), 7680);
  EXPECT_EQ(tail,
            "--- source-transcript tail (claude sess-abc, near created_at) ---\n"
            "user: turn 0\nassistant: turn 1\nuser: turn 2\nassistant: turn 3");
  // A budget of 70 leaves 58 bytes before the marker, so even the 65-byte heading is cut.
  EXPECT_EQ(transcript_tail_text(sourced("sess-abcdefghij"), 70), clamp_bytes(tail, 70));
  // The tail gets what the details leave of 7680 bytes; twelve cut turns fit in it.
  claude_session("sess-long", 12, 1'700'000'000, std::string(590, 'w'));
  OJson node = sourced("sess-long");
  node["details"] = std::string(300, 'd');
  auto [both, both_label] = synthesize(node);
  EXPECT_EQ(both_label, "synth-details+tail");
  std::size_t at = both->find("--- source-transcript tail");
  ASSERT_NE(at, std::string::npos);
  std::string tail_section = both->substr(at, both->size() - at - std::string("\n</jiv_spawn>").size());
  // 7680 less the 300 bytes of details.
  EXPECT_LE(tail_section.size(), 7380u);
  EXPECT_NE(tail_section.find("assistant: turn 11"), std::string::npos);
  EXPECT_EQ(tail_section, transcript_tail_text(node, 7380));
}

TEST(DispatchBrief, TheTailKeepsPlainTurnsNearTheCreation) {
  InProject p;
  const double start = 1'700'000'000;
  fs::path file = claude_session("s-1", 20, start);
  OJson node = sourced("s-1");
  std::string tail = transcript_tail_text(node, 7680);
  EXPECT_EQ(tail.find("turn 7\n"), std::string::npos);
  EXPECT_NE(tail.find("user: turn 8\n"), std::string::npos) << "the 12 most recent of 20";

  // The window reaches start + 125 s while the last turn is at start + 19 s, so nothing is dropped
  // by time.
  node["created_at"] = "2023-11-14T22:13:25Z";  // start + 5 s
  tail = transcript_tail_text(node, 7680);
  EXPECT_TRUE(tail.ends_with("turn 19")) << "every turn lies within 120 s of the creation";
  // This is 800 s before the first turn, so the window closes 680 s too early for it.
  node["created_at"] = "2023-11-14T22:00:00Z";
  EXPECT_EQ(transcript_tail_text(node, 7680), "") << "every turn lies more than 120 s after the creation";

  // Mail is dropped, a turn of several lines is one line, a long one is cut.
  std::string mail = mail_header::render_header(false, "boss", "jvmail-0123456789ab", std::nullopt) + "\ncome here";
  std::string lines;
  for (const auto& [role, content] : std::vector<std::pair<std::string, json>>{
           {"user", mail},
           {"assistant", "one\n\n  two\tthree "},
           {"user", std::string(700, 'z')},
       })
    lines += json{{"type", role}, {"message", {{"role", role}, {"content", content}}}}.dump() + "\n";
  // Replaces the 20-turn session under the same id with lines that carry no timestamps.
  t::write_file(file, lines);
  node.erase("created_at");
  tail = transcript_tail_text(node, 7680);
  // A turn keeps 588 bytes before the marker, and "user: " takes 6 of them.
  EXPECT_EQ(tail, "--- source-transcript tail (claude s-1, near created_at) ---\nassistant: one two three\nuser: " +
                      std::string(588 - 6, 'z') + "\n[truncated]");
}

TEST(DispatchBrief, ClampAndAttr) {
  // The text is 8200 bytes long, with a three-byte character lying across the first cut position,
  // 8180.
  std::string text(8179, 'a');
  text += "\xe2\x82\xac";  // bytes 8179 to 8181
  text += std::string(8200 - text.size(), 'b');
  std::string cut = clamp_bytes(text, 8192);
  EXPECT_EQ(cut.size(), 8191u);
  EXPECT_EQ(cut, std::string(8179, 'a') + "\n[truncated]");
  EXPECT_EQ(clamp_bytes("short", 12), "short");
  // The string is exactly 14 bytes: a length equal to the limit is not cut.
  EXPECT_EQ(clamp_bytes("exactly twelve", 14), "exactly twelve");
  // The limit equals the marker's length, leaving no room for text.
  EXPECT_EQ(clamp_bytes("0123456789abcdef", 12), "\n[truncated]");
  struct Case {
    std::string in, out;
  };
  // Angle brackets and ampersands pass through unescaped; only quotes and line breaks are
  // replaced.
  for (const Case& c : std::vector<Case>{
           {" a\"b ", "a'b"},
           {"line\none\r\n", "line one"},
           {"<&>", "<&>"},
           {"\n\"\n", "'"},
       })
    EXPECT_EQ(attr(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace jiv::backlog::autobrief
