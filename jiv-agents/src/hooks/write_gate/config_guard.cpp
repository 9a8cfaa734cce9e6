/*
 * Decides whether a tool call would drop a stray file at the top of the Claude config directory or
 * the jiv state root, and returns the refusal text if so. An Edit or Write gives its path
 * directly, while a Bash command is searched with regular expressions for write destinations. Both
 * routes turn the path into an absolute one and pass it to the same check. That check compares
 * text against the physical form of each root, and no result means no objection.
 */
#include <sys/stat.h>

#include "base/regex/regex_engine.h"
#include "hooks/write_gate/guards.h"
#include "os/env/env.h"

namespace jiv::write_gate {

namespace {

// A lone `/` becomes the empty string, so appending `/.claude` to it still gives `/.claude` with
// one slash.
std::string strip_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string home_dir() { return strip_slashes(env::var("HOME").value_or(std::string())); }

// Keeps both spellings: `dir` is what the messages show, `phys` is what paths are compared with.
Root root_of(std::string dir) { return Root{dir, physicalize(dir).string()}; }

std::string regex_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view("\\^$.|?*+()[]{}/-").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

bool allowed_top_name(std::string_view name) {
  return name == "CLAUDE.md" || name == "settings.json" || name == "keybindings.json" ||
         name == "settings.local.json" || (name.size() >= 12 && name.substr(0, 12) == ".claude.json");
}

// Directly inside: the root itself, or one component below it.
bool directly_inside(std::string_view path, std::string_view root) {
  // With root `/h/.claude`, `/h/.claude/x` passes, `/h/.claude/jobs/x` fails on its second slash,
  // and `/h/.claudeX` fails because no slash follows the root.
  if (path == root) return true;
  if (path.size() <= root.size() + 1 || path.substr(0, root.size()) != root || path[root.size()] != '/') return false;
  return path.substr(root.size() + 1).find('/') == std::string_view::npos;
}

std::vector<Root> config_roots() {
  // The ambient directory stays guarded even when CLAUDE_CONFIG_DIR points elsewhere; that one is
  // added only if spelled differently.
  std::vector<Root> roots{root_of(ambient_cfg())};
  if (auto cfg = env::var("CLAUDE_CONFIG_DIR")) {
    std::string dir = strip_slashes(*cfg);
    if (dir != roots[0].dir) roots.push_back(root_of(dir));
  }
  return roots;
}

Root state_root() {
  if (auto v = env::var("JIV_STATE_DIR")) return root_of(strip_slashes(*v));
  if (auto v = env::var("JIV_HOME")) return root_of(strip_slashes(*v));
  return root_of(home_dir() + "/.jiv");
}

std::vector<std::pair<regex::Regex, std::size_t>> shell_patterns() {
  // The spellings of the config directory that a command may contain before the shell expands
  // them, plus the literal paths.
  std::vector<std::string> forms = {R"(\$CLAUDE_CONFIG_DIR)", R"(\$HOME/\.claude)", R"(~/\.claude)",
                                    regex_escape(home_dir()) + R"(/\.claude)"};
  if (auto cfg = env::var("CLAUDE_CONFIG_DIR")) forms.push_back(regex_escape(strip_slashes(*cfg)));
  std::string alt;
  for (const auto& f : forms) alt += (alt.empty() ? "" : "|") + f;
  // The closing group demands an end or a separator after the path. Without it, `~/.claude-old`
  // would match as `~/.claude`.
  const std::string cfgpath = "((" + alt + ")(/[^[:space:];|&<>)]+)?)($|[/[:space:];|&:)])";
  const std::string anypath = R"(((\./)?[^[:space:];|&<>)]+)($|[/[:space:];|&:)]))";
  const std::string ops = "([>]{1,2}|&[>]|[>]&|[>][|]|[>]!)";
  const std::string pre = "(^|[^[:alnum:]_])";
  struct Kind {
    std::string head;
    std::size_t group;
  };
  // The number is the capture group holding the path, counted across head and path together. In `>
  // ~/.claude/a.md` the operator is group 1 and the path group 2. Adding or removing a parenthesis
  // in a head means changing its number.
  const Kind kinds[] = {
      {ops + "[[:space:]]*", 2},
      {pre + "(tee|sponge)[[:space:]]+(-[^[:space:]]+[[:space:]]+)*", 4},
      {pre + "(cp|mv|install|truncate)[[:space:]].*[[:space:]]", 3},
      {pre + "dd[[:space:]].*of=", 2},
      {pre + "(sed|perl|jq|ex|ed)[[:space:]][^;|&]*(-[a-zA-Z]*i|--in-place)[^;|&]*", 4},
  };
  std::vector<std::pair<regex::Regex, std::size_t>> out;
  // Each head is paired with both path forms because the caller takes one match per pattern, so a
  // config path can be found even where the general form matches another word.
  for (const auto& k : kinds)
    for (const auto* x : {&cfgpath, &anypath})
      if (auto re = regex::Regex::compile(k.head + *x)) out.emplace_back(std::move(*re), k.group);
  return out;
}

}  // namespace

std::string ambient_cfg() { return home_dir() + "/.claude"; }

std::string jobdir_for(std::string_view base, std::string_view session_id) {
  // The payload's session id wins over CLAUDE_JOB_DIR, and the placeholder is the last resort. An
  // id of `0123456789` gives `jobs/01234567/tmp`.
  if (!session_id.empty()) {
    // The first eight characters, not bytes: a session id is text.
    std::size_t cut = 0;
    for (int n = 0; n < 8 && cut < session_id.size(); ++n) {
      ++cut;
      while (cut < session_id.size() && (static_cast<unsigned char>(session_id[cut]) & 0xC0) == 0x80) ++cut;
    }
    return std::string(base) + "/jobs/" + std::string(session_id.substr(0, cut)) + "/tmp";
  }
  if (auto job = env::var("CLAUDE_JOB_DIR")) return strip_slashes(*job) + "/tmp";
  return std::string(base) + "/jobs/<session-id>/tmp";
}

// `path` must be absolute and in the same form as `Root::phys`, since containment is decided on
// the text alone.
std::optional<std::string> refuse_for(const std::string& path, const std::vector<Root>& cfg_roots,
                                      const Root& state, std::string_view session_id) {
  std::string_view name = path;
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
  for (const auto& r : cfg_roots) {
    std::string phys = strip_slashes(r.phys);
    if (!directly_inside(path, phys)) continue;
    // The first root that holds the path settles the answer: a permitted name returns here without
    // reaching the state root check.
    if (allowed_top_name(name)) return std::nullopt;
    return path + " is a write directly inside the Claude config dir (" + r.dir +
           "). Scratch belongs in this session's job dir: " + jobdir_for(r.dir, session_id) +
           ". Subdirectories (jobs/, projects/, plugins/) stay allowed.";
  }
  const std::string s = strip_slashes(state.phys);
  if (path == s)
    return path +
           " is the jiv state root itself; a copy there lands a new top-level file. State belongs in a named subfolder "
           "under it, or this session's job dir: " +
           jobdir_for(ambient_cfg(), session_id) + ".";
  // An existing top-level entry may still be rewritten. A failed stat, whatever its cause, is
  // treated as a new entry.
  if (path != s && directly_inside(path, s)) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0)
      return path + " would create a new top-level entry in the jiv state root (" + state.dir +
             "). Nothing writes at the top level: put state in a named subfolder under it, or this session's job "
             "dir: " +
             jobdir_for(ambient_cfg(), session_id) + ".";
  }
  return std::nullopt;
}

std::optional<std::string> config_section(const Payload& p) {
  if (p.tool_name.empty()) return std::nullopt;
  const auto roots = config_roots();
  const Root state = state_root();
  if (p.tool_name == "Edit" || p.tool_name == "Write") {
    if (p.file_path.empty()) return std::nullopt;
    auto target = abs_of(p.file_path, p.cwd);
    if (!target) return std::nullopt;
    return refuse_for(*target, roots, state, p.session_id);
  }
  if (p.tool_name != "Bash" || p.command.empty()) return std::nullopt;
  for (const auto& [re, group] : shell_patterns()) {
    auto m = re.find(p.command_norm);
    if (!m || !*m) continue;
    auto target = abs_of((*m)->group(group).value_or(std::string_view()), p.cwd);
    if (!target) continue;
    // A destination that passes does not end the search, because another pattern may capture a
    // different path from the same command.
    if (auto why = refuse_for(*target, roots, state, p.session_id)) return why;
  }
  return std::nullopt;
}

}  // namespace jiv::write_gate
