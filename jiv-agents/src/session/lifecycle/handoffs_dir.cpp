/*
 * Resolves note directories by trying sources in a fixed order and taking the first that yields a
 * path. For hand-offs that order is the explicit argument, HANDOFFS_DIR, a `paths` template from
 * the configuration files, the Obsidian vault, and last the state directory. The writer's and the
 * reader's entry points share one function, so they agree on the place and differ only in whether
 * an empty default is reported. The project name is passed around as a lazy lookup, which keeps
 * git out of the rules that do not need it.
 */
#include "session/lifecycle/handoffs_dir.h"

#include <functional>
#include <vector>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "os/env/env.h"
#include "registry/receipt/receipt.h"
#include "session/lifecycle/finalize_util.h"

namespace jiv::finalize {

namespace fs = std::filesystem;

namespace {

// The project name runs git, so it is looked up once and only by a rule that needs it.
class ProjectName {
 public:
  // Keeps references, not copies, so the three arguments must outlive this object; here it is a
  // local of the functions that received them.
  ProjectName(const std::optional<fs::path>& settings, const std::optional<fs::path>& home, const fs::path& cwd)
      : settings_(settings), home_(home), cwd_(cwd) {}
  // The returned reference points into the cached name and stays valid as long as this object
  // does.
  const std::string& get() {
    if (!name_) name_ = resolve_project_name(settings_, home_, cwd_);
    return *name_;
  }

 private:
  const std::optional<fs::path>& settings_;
  const std::optional<fs::path>& home_;
  const fs::path& cwd_;
  std::optional<std::string> name_;
};

std::optional<std::string> expand_with(std::string_view tmpl, const std::optional<fs::path>& home,
                                       const std::function<const std::string&()>& project) {
  std::string out;
  // Only "~" alone or a leading "~/" means the home. "~bob/x" and a "~" further inside the path
  // stay as written.
  if (tmpl == "~" || tmpl.rfind("~/", 0) == 0) {
    if (!home) return std::nullopt;
    out = tmpl == "~" ? home->string() : (*home / std::string(tmpl.substr(2))).string();
  } else {
    out = std::string(tmpl);
  }
  static constexpr std::string_view kPlaceholder = "{project}";
  // The callback runs only when the placeholder is present, so a fixed path never costs a project
  // lookup.
  if (out.find(kPlaceholder) != std::string::npos) {
    const std::string& name = project();
    std::string replaced;
    size_t from = 0;
    // The search goes on behind each placeholder in the original text, so an inserted name is not
    // scanned again. "/a/{project}/b/{project}" with "alpha" appends "/a/alpha", then "/b/alpha",
    // then an empty rest.
    for (size_t at; (at = out.find(kPlaceholder, from)) != std::string::npos; from = at + kPlaceholder.size())
      replaced.append(out, from, at - from).append(name);
    replaced.append(out, from);
    out = std::move(replaced);
  }
  // Any "{" still left, such as in "{repo}" or an unclosed "{project", rejects the setting, so no
  // directory with a literal placeholder is created. A lone "}" passes.
  if (out.find('{') != std::string::npos) return std::nullopt;
  return out;
}

// A missing or unreadable directory sets the error code and counts as empty.
bool has_entries(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  return !ec && it != fs::directory_iterator();
}

std::vector<fs::path> config_candidates(const std::optional<fs::path>& settings, const fs::path& cwd,
                                        const std::optional<fs::path>& home) {
  // The order is the precedence. Files are not checked for existence here, since one that cannot
  // be read simply gives no setting.
  std::vector<fs::path> candidates;
  if (auto config = env_dir_unless_null("JIV_CONFIG")) candidates.emplace_back(*config);
  if (settings) candidates.push_back(*settings);
  candidates.push_back(cwd / ".jiv" / "config.toml");
  if (home) candidates.push_back(*home / ".jiv" / "config.toml");
  return candidates;
}

// The first candidate whose `paths.{key}` setting expands.
std::optional<fs::path> first_expanded(const std::vector<fs::path>& candidates, std::string_view key,
                                       const std::optional<fs::path>& home, ProjectName& project) {
  // The explicit reference return type matters: without it the lambda would return a copy, and the
  // std::function would hand out a reference to a dead temporary.
  const auto project_name = [&]() -> const std::string& { return project.get(); };
  for (const auto& c : candidates)
    if (auto setting = read_path_setting(c, key))
      if (auto dir = expand_with(*setting, home, project_name)) return fs::path(*dir);
  return std::nullopt;
}

// The shared resolution; with `only_existing`, the default place answers none
// before the project name is read when nothing could be listed under it.
std::optional<fs::path> resolve(const std::optional<fs::path>& explicit_dir, const std::optional<fs::path>& settings,
                                const fs::path& cwd, const std::optional<fs::path>& home, bool only_existing) {
  // The explicit directory and HANDOFFS_DIR are taken literally; neither "~" nor "{project}" is
  // expanded in them.
  if (explicit_dir) return *explicit_dir;
  if (auto env_dir = env_dir_unless_null("HANDOFFS_DIR")) return fs::path(*env_dir);

  ProjectName project(settings, home, cwd);
  const auto candidates = config_candidates(settings, cwd, home);
  if (auto dir = first_expanded(candidates, "handoffs_dir", home, project)) return *dir;

  // The vault setting is read before the stray test, which may run git; the
  // rule's answer is the same either way.
  if (auto vault = resolve_obsidian_vault(candidates); vault && !vault_write_is_temp_stray(home, cwd))
    if (auto root = resolve_vault_root(*vault, home)) return *root / "internal" / project.get() / "handoffs";

  fs::path state;
  // Read raw, unlike HANDOFFS_DIR, so blanks stay part of the path: "/st " gives "/st /handoffs".
  // A value that is not valid UTF-8 cannot be the null word and is used as a path.
  auto state_env = env::var("JIV_STATE_DIR");
  if (state_env && !state_env->empty() && !(text::valid_utf8(*state_env) && is_null_word(*state_env)))
    state = fs::path(*state_env);
  else
    state = (home ? *home : cwd) / ".jiv";
  // Looks at the parent of all projects' directories, so one project's notes make the answer a
  // path for another project whose own directory may not exist.
  if (only_existing && !has_entries(state / "handoffs")) return std::nullopt;
  return state / "handoffs" / project.get();
}

}  // namespace

fs::path resolve_handoffs_dir(const std::optional<fs::path>& explicit_dir, const std::optional<fs::path>& settings,
                              const fs::path& cwd, const std::optional<fs::path>& home) {
  // Dereferencing is sound because resolve answers none only on the `only_existing` branch, which
  // is off here.
  return *resolve(explicit_dir, settings, cwd, home, false);
}

std::optional<fs::path> existing_handoffs_dir(const std::optional<fs::path>& explicit_dir,
                                              const std::optional<fs::path>& settings, const fs::path& cwd,
                                              const std::optional<fs::path>& home) {
  return resolve(explicit_dir, settings, cwd, home, true);
}

std::optional<fs::path> configured_notes_dir(std::string_view key, const std::optional<fs::path>& settings,
                                             const fs::path& cwd, const std::optional<fs::path>& home) {
  // Has no vault or state fallback, so a caller must handle none.
  ProjectName project(settings, home, cwd);
  return first_expanded(config_candidates(settings, cwd, home), key, home, project);
}

std::optional<std::string> expand_handoffs_template(std::string_view tmpl, const std::optional<fs::path>& home,
                                                    std::string_view project) {
  // A named copy, because the callback has to return a reference to a string that lives through
  // the expansion.
  const std::string name(project);
  return expand_with(tmpl, home, [&]() -> const std::string& { return name; });
}

std::string dated_note_name(std::chrono::system_clock::time_point at, std::string_view session_id,
                            std::string_view suffix) {
  // The first 10 characters of the time stamp are its date. The id is cut by code points before
  // its characters are replaced, while the suffix is appended unchanged and so must not hold a
  // slash.
  return time_text::rfc3339_ms(at).substr(0, 10) + "-" +
         receipt::receipt_filename_part(text::first_code_points(session_id, 16)) + std::string(suffix);
}

}  // namespace jiv::finalize
