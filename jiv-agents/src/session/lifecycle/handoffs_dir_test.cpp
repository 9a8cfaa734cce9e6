/*
 * Pins down which source decides a notes directory and how templates and file names are formed.
 * The precedence test rewrites the same four configuration files and resets the environment for
 * each row, so rows stay independent of each other. Other tests cover what a table cannot show
 * well: a checkout under a temporary root, a reader meeting a default place that fills up step by
 * step, and settings other than hand-offs. Project names come mostly from a configured id, so that
 * results do not hang on git.
 */
#include "session/lifecycle/handoffs_dir.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::finalize {
namespace {

namespace fs = std::filesystem;
using jiv::testing::EnvScope;
using jiv::testing::tree;
using jiv::testing::write_file;

TEST(HandoffsTemplate, Expansion) {
  const fs::path home = "/home/u";
  struct Case {
    std::string tmpl;
    std::optional<fs::path> home;
    std::optional<std::string> want;
  };
  // The rows mark the edges of expansion: "~" needs a known home, "~bob" is no home reference, and
  // "~" inside a path is plain text. Every "{project}" is replaced, while "{repo}" and the
  // unclosed "{project" reject the template. "project}" without an opening brace is kept as it is.
  const Case cases[] = {
      {"~", home, "/home/u"},
      {"~", std::nullopt, std::nullopt},
      {"~/notes/{project}/handoffs", home, "/home/u/notes/alpha/handoffs"},
      {"~/notes", std::nullopt, std::nullopt},
      {"~bob/{project}", std::nullopt, "~bob/alpha"},
      {"/n/~/x", std::nullopt, "/n/~/x"},
      {"/a/{project}/b/{project}", std::nullopt, "/a/alpha/b/alpha"},
      {"/a/{repo}/h", home, std::nullopt},
      {"/a/{project", home, std::nullopt},
      {"/a/project}", home, "/a/project}"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_handoffs_template(c.tmpl, c.home, "alpha"), c.want) << c.tmpl;
}

TEST(HandoffsDir, FirstRuleThatYieldsWins) {
  const fs::path home = tree() / "hh", cwd = tree() / "proj", settings = tree() / "settings.toml",
                 jiv_config = tree() / "jiv-config.toml";
  // An optional that is empty means the variable is unset or the file is not passed at all, which
  // differs from an empty string, meaning a file without settings.
  struct Case {
    std::string what;
    std::optional<fs::path> explicit_dir;
    std::optional<std::string> handoffs_env, state_env;
    std::optional<std::string> jiv_config_toml, settings_toml;
    std::string cwd_toml, home_toml;
    bool home_known;
    fs::path want;
  };
  // Most rows give a losing source a value as well, so that a wrong order shows up as a wrong
  // path. In the first row the explicit directory beats both "/e" and the home's "/h". The number
  // 4 as a setting must be skipped like an unset one, which lets the home file's "~/hn" win.
  const Case cases[] = {
      {"explicit over the variable", fs::path("/x/explicit"), "/e", std::nullopt, std::nullopt, std::nullopt, "",
       "[paths]\nhandoffs_dir = \"/h\"\n", true, "/x/explicit"},
      {"variable NULL with blanks is ignored", std::nullopt, "  NULL  ", std::nullopt, std::nullopt, std::nullopt, "",
       "", true, home / ".jiv/handoffs/alpha"},
      {"variable is trimmed", std::nullopt, " /e/h ", std::nullopt, std::nullopt, "[paths]\nhandoffs_dir = \"/s\"\n",
       "", "", true, "/e/h"},
      {"project template under the home", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       "[paths]\nhandoffs_dir = \"~/notes/{project}/handoffs\"\n", "", true, home / "notes/alpha/handoffs"},
      {"another placeholder passes to the next file", std::nullopt, std::nullopt, std::nullopt,
       "[paths]\nhandoffs_dir = \"/j/{repo}\"\n", "[paths]\nhandoffs_dir = \"/s/{project}\"\n", "", "", true,
       "/s/alpha"},
      {"the configured file comes first", std::nullopt, std::nullopt, std::nullopt, "[paths]\nhandoffs_dir = \"/j\"\n",
       "[paths]\nhandoffs_dir = \"/s\"\n", "", "", true, "/j"},
      {"null setting counts as unset", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       "[paths]\nhandoffs_dir = \"null\"\n", "[paths]\nhandoffs_dir = \"/c\"\n", "", true, "/c"},
      {"the home file last", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "[paths]\nhandoffs_dir = 4\n", "",
       "[paths]\nhandoffs_dir = \"~/hn\"\n", true, home / "hn"},
      {"state variable Null is ignored", std::nullopt, std::nullopt, "Null", std::nullopt, std::nullopt, "", "", true,
       home / ".jiv/handoffs/alpha"},
      {"state variable keeps its trailing blank", std::nullopt, std::nullopt, "/st ", std::nullopt, std::nullopt, "",
       "", true, "/st /handoffs/alpha"},
      {"unknown home: the working directory's state, a home template passed over", std::nullopt, std::nullopt,
       std::nullopt, std::nullopt, std::nullopt, "[paths]\nhandoffs_dir = \"~/x\"\n", "", false,
       cwd / ".jiv/handoffs/alpha"},
      {"the vault of a real project", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       "[obsidian]\nenabled = true\nvault = \"~/Vault\"\n", "", true, home / "Vault/internal/alpha/handoffs"},
  };
  for (const auto& c : cases) {
    // Unset variables are listed too, so that values from the machine running the tests cannot
    // slip into a row.
    std::map<std::string, std::optional<std::string>> vars = {
        {"HANDOFFS_DIR", c.handoffs_env}, {"JIV_STATE_DIR", c.state_env}, {"TMPDIR", std::nullopt}};
    // The variable is set only for rows that bring a text for that file; otherwise the file exists
    // but nothing points to it.
    vars["JIV_CONFIG"] = c.jiv_config_toml ? std::optional<std::string>(jiv_config.string()) : std::nullopt;
    EnvScope env(vars);
    // Written on every pass, even as empty text, to wipe what the previous row left in the file.
    write_file(jiv_config, c.jiv_config_toml.value_or(""));
    write_file(settings, c.settings_toml.value_or(""));
    // The id gives each row the name "alpha" and also makes the checkout a real project, which the
    // vault row needs if the tree lies under a temporary root. A row's own text follows the
    // `[project]` table and so must open its own table.
    write_file(cwd / ".jiv/config.toml", "[project]\nid = \"alpha\"\n" + c.cwd_toml);
    write_file(home / ".jiv/config.toml", c.home_toml);
    const std::optional<fs::path> h = c.home_known ? std::optional<fs::path>(home) : std::nullopt;
    // The settings file is handed over only when the row has a text for it.
    const std::optional<fs::path> s = c.settings_toml ? std::optional<fs::path>(settings) : std::nullopt;
    EXPECT_EQ(resolve_handoffs_dir(c.explicit_dir, s, cwd, h), c.want) << c.what;
  }
}

TEST(HandoffsDir, TemporaryStrayKeepsOutOfTheVault) {
  const fs::path home = tree() / "stray-home";
  const fs::path tmp = fs::path("/tmp") / ("jiv-handoff-stray-" + std::to_string(::getpid()));
  // Process ids are reused, so remains of an earlier run that stopped halfway are cleared first.
  fs::remove_all(tmp);
  // The vault is enabled and named, but there is no project id, so the stray rule is the one thing
  // that can keep the notes out of it.
  write_file(tmp / ".jiv/config.toml", "[obsidian]\nenabled = true\nvault = \"~/Vault\"\n");
  EnvScope env({{"TMPDIR", std::nullopt},
                {"HANDOFFS_DIR", std::nullopt},
                {"JIV_CONFIG", std::nullopt},
                {"JIV_STATE_DIR", std::nullopt}});
  // The fallback is the home's state directory, and with no id and no origin the project is named
  // after the directory itself.
  EXPECT_EQ(resolve_handoffs_dir(std::nullopt, std::nullopt, tmp, home), home / ".jiv/handoffs" / tmp.filename());
  fs::remove_all(tmp);
}

TEST(HandoffsDir, ReaderAnswersNoneWhenNothingCouldBeListed) {
  const fs::path home = tree() / "rh", cwd = tree() / "rproj";
  write_file(cwd / ".jiv/config.toml", "[project]\nid = \"alpha\"\n");
  EnvScope env({{"HANDOFFS_DIR", std::nullopt}, {"JIV_CONFIG", std::nullopt}, {"JIV_STATE_DIR", std::nullopt}});
  // First stage: the handoffs directory does not exist yet.
  EXPECT_EQ(existing_handoffs_dir(std::nullopt, std::nullopt, cwd, home), std::nullopt);
  fs::create_directories(home / ".jiv/handoffs");
  // Second stage: it exists but is empty, which counts the same as missing.
  EXPECT_EQ(existing_handoffs_dir(std::nullopt, std::nullopt, cwd, home), std::nullopt);
  // An entry of another project is enough for an answer. The path returned for "alpha" still does
  // not exist, so a reader has to cope with that.
  fs::create_directories(home / ".jiv/handoffs/other");
  EXPECT_EQ(existing_handoffs_dir(std::nullopt, std::nullopt, cwd, home), home / ".jiv/handoffs/alpha");
  // Any other rule's directory is answered as the writer would resolve it.
  EXPECT_EQ(existing_handoffs_dir(tree() / "missing", std::nullopt, cwd, home), tree() / "missing");
  // Overrides the unset value from the scope above. The named directory is missing, yet it is
  // answered, since the emptiness check belongs to the default place alone.
  EnvScope named("HANDOFFS_DIR", (tree() / "gone").string());
  EXPECT_EQ(existing_handoffs_dir(std::nullopt, std::nullopt, cwd, home), tree() / "gone");
}

TEST(NotesDir, ConfiguredSettingPassesOverOnesThatDoNotExpand) {
  const fs::path home = tree() / "nd-home", cwd = tree() / "nd-proj", settings = tree() / "nd-settings.toml";
  // "{repo}" cannot be expanded, so this earlier file must give way to the checkout's setting and
  // not end the search.
  write_file(settings, "[paths]\npostmortems_dir = \"/pm/{repo}\"\n");
  write_file(cwd / ".jiv/config.toml", "[project]\nid = \"alpha\"\n[paths]\npostmortems_dir = \"~/pm/{project}\"\n");
  EnvScope env({{"JIV_CONFIG", std::nullopt}});
  EXPECT_EQ(configured_notes_dir("postmortems_dir", settings, cwd, home), home / "pm/alpha");
  // No file sets this key, and the answer is none, without the state directory that
  // resolve_handoffs_dir would fall back to.
  EXPECT_EQ(configured_notes_dir("handoffs_dir", settings, cwd, home), std::nullopt);
}

TEST(NotesName, DatedAndKeptInsideItsDirectory) {
  // 2026-01-05T09:30:00Z
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1767605400));
  // The first id is cut after 16 characters, leaving "20260105T093000Z". Slashes, the blank and
  // the two-byte "é" each become one "_", while dots stay. The last literal is split in two
  // because "\xA9c" would be read as one longer hex escape.
  struct Case {
    std::string id, want;
  } cases[] = {
      {"20260105T093000Z-wx12-0a1b2c", "2026-01-05-20260105T093000Z-handoff.md"},
      {"short", "2026-01-05-short-handoff.md"},
      {"../../../etc/x", "2026-01-05-.._.._.._etc_x-handoff.md"},
      {"..", "2026-01-05-..-handoff.md"},
      {"a/b\xC3\xA9"
       "c d",
       "2026-01-05-a_b_c_d-handoff.md"},
  };
  const fs::path dir = "/notes";
  for (const auto& c : cases) {
    const std::string name = dated_note_name(at, c.id, "-handoff.md");
    EXPECT_EQ(name, c.want) << c.id;
    EXPECT_EQ(name.find('/'), std::string::npos);
    // Normalizing would resolve a ".." segment, so an unchanged parent shows that the name stays a
    // single entry of the directory.
    EXPECT_EQ((dir / name).lexically_normal().parent_path(), dir) << c.id;
  }
}

}  // namespace
}  // namespace jiv::finalize
