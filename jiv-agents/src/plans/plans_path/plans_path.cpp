/*
 * Works out where a checkout keeps its plans and what a new plan file is called.
 * `plans_content_dir` takes the first source that answers: Claude's own settings, the configured
 * `plans_dir`, or the checkout's space directory, into which it may first move an old
 * `.jiv/plans`, so asking for the path can change the disk. Configured paths pass through
 * `resolve_template`, which expands variables, placeholders and "~" in that order. The commands
 * print the directory, or join it to a file name built from a date pattern, a slug and a node id.
 * The only state shared between calls here is a warn-once flag.
 */
#include "plans/plans_path/plans_path.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <functional>
#include <cctype>
#include <cstdio>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "config/agents_config/agents_config.h"
#include "home/paths/paths.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

namespace jiv::plans_path {

namespace fs = std::filesystem;

namespace {

// A git query the path helpers make is quick; the bound only keeps a wedged git from hanging its caller.
constexpr std::uint64_t kGitBoundSecs = 60;

// Atomic because `plans_dirs` probes several checkouts at once, and each thread can arrive at the
// warning in `project_name`.
std::atomic<bool> g_warned_derived_name{false};

std::string quoted_form(const std::string& s) { return json_text::quote(s, false); }

// Replaces "$NAME" and "${NAME}" in one pass; a value is not searched again for "$". A variable
// that is unset or not valid UTF-8 becomes nothing, so "$A/x" turns into "/x". A "$" before any
// other character, or at the end, stays as it is.
std::string expand_env(const std::string& t) {
  std::string out;
  for (std::size_t i = 0; i < t.size();) {
    if (t[i] != '$' || i + 1 >= t.size()) {
      out += t[i++];
      continue;
    }
    auto var_value = [](const std::string& name) {
      auto v = env::configured(name.c_str());
      return v && text::valid_utf8(*v) ? *v : std::string();
    };
    char n = t[i + 1];
    if (n == '{') {
      auto close = t.find('}', i + 2);
      // Without a closing brace only the "$" is copied here, and the scan goes on at the brace as
      // ordinary text.
      if (close == std::string::npos) {
        out += t[i++];
        continue;
      }
      out += var_value(t.substr(i + 2, close - i - 2));
      i = close + 1;
    } else if (std::isalpha(static_cast<unsigned char>(n)) || n == '_') {
      std::size_t j = i + 1;
      while (j < t.size() && (std::isalnum(static_cast<unsigned char>(t[j])) || t[j] == '_')) ++j;
      out += var_value(t.substr(i + 1, j - i - 1));
      i = j;
    } else {
      out += t[i++];
    }
  }
  return out;
}

fs::path root_or_dot(const std::optional<fs::path>& root) { return root ? *root : fs::path("."); }

}  // namespace

// Only "~" and a leading "~/" are expanded. "~bob/x", an empty path, and any path while HOME is
// unset come back unchanged.
fs::path expanduser(const fs::path& p) {
  std::string s = p.string();
  auto home = env::var("HOME");
  if (s.empty() || !home) return p;
  if (s == "~") return fs::path(*home);
  if (s.rfind("~/", 0) == 0) return fs::path(*home) / s.substr(2);
  return p;
}

Result<std::string, TemplateError> vault_root(const std::optional<fs::path>& /*root*/) {
  // The vault is the operator's: only the home configuration names it, so a
  // repository's own configuration cannot point the paths at another tree.
  auto enabled = agents_config::config_lookup_global({"obsidian", "enabled"});
  // A missing value and one that is no boolean both count as disabled; the feature needs an
  // explicit true.
  if (!enabled || enabled->as_bool() != true)
    return Err(TemplateError{"path template uses {vault} but obsidian.enabled is false"});
  auto vault = agents_config::config_lookup_global({"obsidian", "vault"});
  if (!vault || !vault->as_string() || vault->as_string()->empty())
    return Err(TemplateError{"path template uses {vault} but obsidian.vault is not set"});
  fs::path v = expanduser(*vault->as_string());
  if (v.is_absolute()) return text::utf8_lossy(v.string());
  auto home = env::var("HOME");
  if (!home || !text::valid_utf8(*home)) return Err(TemplateError{"no HOME to anchor the vault under"});
  // A relative vault hangs under HOME, not under the checkout: "notes" with HOME at /home/u gives
  // "/home/u/notes".
  return (fs::path(*home) / v).string();
}

// Tries the configured project.id, then the last segment of the origin remote, then the
// directory's own name. Whatever the source, the name must pass the same check before it is
// returned, because templates insert it into paths.
Result<std::string, TemplateError> project_name(const std::optional<fs::path>& root) {
  fs::path r = root_or_dot(root);
  std::string name;
  bool derived = true;
  if (auto id = agents_config::config_lookup(r, {"project", "id"});
      id && id->as_string() && !id->as_string()->empty()) {
    name = *id->as_string();
    derived = false;
  } else {
    bounded_cmd::Command cmd("git", {"-C", text::utf8_lossy(r.string()), "config", "--get", "remote.origin.url"});
    if (auto out = bounded_cmd::output_with_timeout(cmd, kGitBoundSecs); out && out->success()) {
      std::string url(text::trim(text::utf8_lossy(out->out)));
      while (!url.empty() && url.back() == '/') url.pop_back();
      // Cutting at ":" as well as "/" handles the scp-like form: "git@host:app.git" leaves
      // "app.git", then "app". A remote that yields nothing usable leaves `name` empty and falls
      // back to the directory.
      auto cut = url.find_last_of("/:");
      std::string last = cut == std::string::npos ? url : url.substr(cut + 1);
      if (last.size() >= 4 && last.ends_with(".git")) last.resize(last.size() - 4);
      if (!last.empty() && last.find('/') == std::string::npos && last.find('\\') == std::string::npos) name = last;
    }
    if (name.empty()) {
      if (!r.has_filename() || r.filename().empty()) return Err(TemplateError{"project root has no name"});
      name = text::utf8_lossy(r.filename().string());
    }
  }
  // ".." is refused anywhere in the name, so "a..b" fails too. "." arises when no root is given
  // and git has no answer, since the root then defaults to ".".
  if (name.empty() || name == "." || name.find("..") != std::string::npos || name.find('/') != std::string::npos ||
      name.find('\\') != std::string::npos || name.find('\0') != std::string::npos)
    return Err(TemplateError{"unsafe project name for internal/ path: " + quoted_form(name)});
  // `derived` is tested first, so a checkout with a pinned id does not use up the warning;
  // `exchange` lets one caller alone see false.
  if (derived && !g_warned_derived_name.exchange(true))
    std::fprintf(stderr,
                 "jiv: warning: config.project.id is unset; internal/ paths derive an unstable folder name (%s) from "
                 "the git remote or checkout dir. Set config.project.id to pin it and stop stray internal/<name>/ "
                 "folders.\n",
                 quoted_form(name).c_str());
  return name;
}

namespace {

// The "{name}" placeholders of `text` through `value_of` ("{{" and "}}" for
// literal braces, a lone "}" kept); the error text of the first that fails.
Result<std::string, std::string> substitute_placeholders(
    const std::string& text, const std::function<Result<std::string, std::string>(const std::string&)>& value_of) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    // Doubled braces are tested before single ones, or "{{x}}" would be read as a placeholder.
    // With slug "a", "{{x}}-{slug}" becomes "{x}-a". Inserted values are not scanned again.
    if (text.compare(i, 2, "{{") == 0) {
      out += '{';
      i += 2;
    } else if (text.compare(i, 2, "}}") == 0) {
      out += '}';
      i += 2;
    } else if (text[i] == '{') {
      auto close = text.find('}', i + 1);
      if (close == std::string::npos) return Err(std::string("unterminated {{ in template"));
      auto value = value_of(text.substr(i + 1, close - i - 1));
      if (!value) return Err(std::move(value.error()));
      out += *value;
      i = close + 1;
    } else {
      out += text[i++];
    }
  }
  return out;
}

Result<std::string, std::string> unknown_placeholder(const std::string& name) {
  return Err("unknown placeholder {" + name + "} in template");
}

}  // namespace

// The order matters: variables go first, so their values may hold placeholders, and "~" goes last,
// so it also works when a value brought it in. With BASE set to "~/p", project "app" and HOME at
// /home/u, "$BASE/{project}" becomes "~/p/app" and then "/home/u/p/app". A result that is still
// relative is anchored at the root, if there is one.
Result<fs::path, TemplateError> resolve_template(const std::string& tmpl, const std::optional<fs::path>& root) {
  auto substituted = substitute_placeholders(expand_env(tmpl), [&](const std::string& name) -> Result<std::string, std::string> {
    if (name == "project") {
      auto p = project_name(root);
      if (!p) return Err(p.error().text);
      return *p;
    }
    if (name == "vault") {
      auto v = vault_root(root);
      if (!v) return Err(v.error().text);
      return *v;
    }
    return unknown_placeholder(name);
  });
  // The message quotes the template as configured, before any expansion, so the user can find it
  // in the settings.
  if (!substituted) return Err(TemplateError{"path template in " + quoted_form(tmpl) + ": " + substituted.error()});
  const std::string& pass2 = *substituted;
  fs::path p = expanduser(pass2);
  if (p.is_relative() && root) p = *root / p;
  return paths::resolve_loose(p);
}

// JIV_SPACES_DIR wins, then paths.spaces_dir, then a "spaces" directory under the state directory.
// `skip_env` turns off JIV_SPACES_DIR alone; JIV_STATE_DIR is still read. `migration_guard` uses
// it to learn where the space would be without that override.
fs::path spaces_root(const std::optional<fs::path>& root, bool skip_env) {
  const fs::path r = root_or_dot(root);
  if (!skip_env)
    if (auto dir = env::var("JIV_SPACES_DIR"); dir && !dir->empty())
      return paths::resolve_loose(expanduser(fs::path(text::utf8_lossy(*dir))));
  // A template that fails to resolve is not an error here; the search goes on to the state
  // directory.
  if (auto v = agents_config::config_lookup(r, {"paths", "spaces_dir"}); v && v->as_string() && !v->as_string()->empty())
    if (auto resolved = resolve_template(*v->as_string(), root)) return *resolved;
  fs::path state;
  if (auto dir = env::var("JIV_STATE_DIR"); dir && !dir->empty()) {
    state = paths::resolve_loose(expanduser(fs::path(*dir)));
  } else {
    auto v = agents_config::config_lookup(r, {"state_dir"});
    const std::string tmpl = v && v->as_string() ? *v->as_string() : std::string("~/.jiv/");
    // An unresolvable state_dir falls back to .jiv under HOME, and without HOME to a relative
    // ".jiv", so the function always has a path to return.
    if (auto resolved = resolve_template(tmpl, root)) {
      state = *resolved;
    } else if (auto home = env::var("HOME")) {
      state = fs::path(*home) / ".jiv";
    } else {
      state = ".jiv";
    }
  }
  return state / "spaces";
}

// Merges into a `dst` that already exists and overwrites regular files of the same name. It stops
// at the first error it returns and leaves what was copied so far; the source is not modified.
Result<void, std::string> copy_dir_recursive(const fs::path& src, const fs::path& dst) {
  std::error_code ec;
  fs::create_directories(dst, ec);
  if (ec) return Err("create " + dst.string() + ": " + ec.message());
  fs::directory_iterator it(src, ec), end;
  if (ec) return Err("list " + src.string() + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return Err("list " + src.string() + ": " + ec.message());
    const fs::path from = it->path(), to = dst / from.filename();
    // The type is read without following links. A link to a directory would otherwise be entered
    // like a real one and its contents copied.
    const auto status = it->symlink_status(ec);
    if (ec) return Err("type of " + from.string() + ": " + ec.message());
    if (fs::is_directory(status)) {
      if (auto sub = copy_dir_recursive(from, to); !sub) return sub;
    } else if (fs::is_symlink(status)) {
      // The link itself moves with the tree: following it could copy a file
      // from anywhere on the machine into the space.
      fs::copy_symlink(from, to, ec);
      if (ec) return Err("copy " + from.string() + ": " + ec.message());
    } else {
      fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
      if (ec) return Err("copy " + from.string() + ": " + ec.message());
    }
  }
  return {};
}

namespace {

// The local settings file is asked before the shared one. A file that cannot be read or parsed, or
// has no non-empty string under the key, is passed over, so the other can still answer. A relative
// value is anchored at the checkout.
std::optional<fs::path> claude_plans_directory(const fs::path& anchor) {
  for (const char* name : {"settings.local.json", "settings.json"}) {
    const fs::path file = anchor / ".claude" / name;
    if (!agents_config::within_search_ceiling(file)) continue;
    auto text = safe_read::read_regular(file, 1 << 20);
    if (!text) continue;
    auto doc = json_text::parse(*text);
    if (!doc || !doc->is_object()) continue;
    auto it = doc->find("plansDirectory");
    if (it == doc->end() || !it->is_string() || it->get_ref<const std::string&>().empty()) continue;
    fs::path p(it->get<std::string>());
    if (p.is_relative()) p = anchor / p;
    return paths::resolve_loose(p);
  }
  return std::nullopt;
}

// A space elsewhere than the checkout's own (a JIV_SPACES_DIR pointing away)
// is no place to move the checkout's plans into.
bool migration_guard(const fs::path& legacy, const fs::path& space_plans) {
  std::error_code ec;
  // Climbs to the nearest directory holding a .git entry. Its type is not checked, because a
  // linked worktree has a file of that name instead of a directory. Outside any repository the
  // climb ends at the top, where a path is its own parent, and the move is allowed.
  for (fs::path dir = paths::resolve_loose(legacy.parent_path());; dir = dir.parent_path()) {
    if (fs::exists(fs::symlink_status(dir / ".git", ec))) {
      const fs::path repo = paths::canonical_repo_root(dir).value_or(paths::worktree_repo_root(dir));
      const fs::path expected = spaces_root(dir, true) / paths::space_slug(repo);
      const std::string have = paths::resolve_loose(space_plans).string();
      const std::string want = paths::resolve_loose(expected).string();
      return have.starts_with(want);
    }
    if (dir == dir.parent_path() || dir.empty()) return true;
  }
}

void migrate_legacy(const fs::path& anchor, const fs::path& legacy, const fs::path& space_plans) {
  std::error_code ec;
  fs::create_directories(space_plans.parent_path(), ec);
  if (ec) return;
  // A rename cannot cross file systems, so on failure the tree is copied instead, and the old one
  // is removed only after the copy reports success.
  fs::rename(legacy, space_plans, ec);
  if (ec) {
    if (!copy_dir_recursive(legacy, space_plans)) return;
    fs::remove_all(legacy, ec);
    if (ec) return;
  }
  // Written once and never over an existing marker; a failed write is dropped.
  const fs::path marker = anchor / ".jiv" / "MOVED-TO";
  int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // The marker names the space directory itself, one level above the moved plans.
  const std::string body = space_plans.parent_path().string() + "\n";
  (void)!::write(fd, body.data(), body.size());
  ::close(fd);
}

}  // namespace

// Returns nullopt only when a configured template cannot be resolved. The directory it returns
// need not exist.
std::optional<fs::path> plans_content_dir(const fs::path& anchor) {
  if (auto claude = claude_plans_directory(anchor)) return claude;
  auto v = agents_config::config_lookup(anchor, {"plans_dir"});
  const std::string value = v && v->as_string() ? *v->as_string() : std::string(".jiv/plans/");
  // The default is recognised by its exact spelling, even when configured explicitly. ".jiv/plans"
  // without the final slash is an ordinary relative path and stays inside the checkout.
  if (value != ".jiv/plans/") {
    std::string_view lead = value;
    while (!lead.empty() && std::isspace(static_cast<unsigned char>(lead.front()))) lead.remove_prefix(1);
    // A plain relative value such as "docs/plans" is joined to the anchor directly; one with a
    // leading "/" or "~", or holding "$" or "{", needs the template steps.
    if (!lead.empty() && lead.front() != '/' && lead.front() != '~' && value.find('$') == std::string::npos &&
        value.find('{') == std::string::npos)
      return paths::resolve_loose(anchor / value);
    auto resolved = resolve_template(value, anchor);
    if (!resolved) return std::nullopt;
    return *resolved;
  }
  const fs::path repo = paths::canonical_repo_root(anchor).value_or(paths::resolve_loose(anchor));
  const fs::path space_plans = spaces_root(anchor, false) / paths::space_slug(repo) / "plans";
  const fs::path legacy = anchor / ".jiv" / "plans";
  std::error_code ec;
  // Moves only a real legacy directory, and only while the space has no plans, so existing plans
  // there are not mixed with old ones. `exists` follows links, hence the separate test for a
  // symlink. The guard comes last, after the plain checks have passed.
  if (space_plans.lexically_normal() != legacy.lexically_normal() && !fs::exists(space_plans, ec) &&
      fs::exists(legacy, ec) && !fs::is_symlink(fs::symlink_status(legacy, ec)) && migration_guard(legacy, space_plans))
    migrate_legacy(anchor, legacy, space_plans);
  return space_plans;
}

// Only the first positional counts. If the current directory cannot be read, "." stands in for it.
fs::path anchor_of(const std::vector<std::string>& positionals) {
  if (!positionals.empty()) return fs::path(positionals.front());
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? fs::path(".") : cwd;
}

int run_plan_dir(const std::vector<std::string>& args) {
  const fs::path anchor = anchor_of(args);
  if (auto dir = plans_content_dir(anchor)) {
    std::printf("%s\n", dir->c_str());
    return 0;
  }
  std::fprintf(stderr, "error: could not resolve the plans dir for %s\n", anchor.c_str());
  return 1;
}

namespace {

// One to eight characters: a lowercase letter, then letters of either case or digits. "task" fits,
// "2ab" does not.
bool id_prefix_shape(std::string_view p) {
  if (p.empty() || p.size() > 8 || p.front() < 'a' || p.front() > 'z') return false;
  return std::all_of(p.begin() + 1, p.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

bool lower_hex(std::string_view h, std::size_t min, std::size_t max) {
  return h.size() >= min && h.size() <= max &&
         std::all_of(h.begin(), h.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Splits at the first dash, so "task-01ab" passes, while "a-b-1234" fails because "b-1234" is not
// hex.
bool node_id_shape(std::string_view id) {
  auto dash = id.find('-');
  return dash != std::string_view::npos && id_prefix_shape(id.substr(0, dash)) && lower_hex(id.substr(dash + 1), 4, 8);
}

std::string_view without_trailing_dashes(std::string_view s) {
  while (!s.empty() && s.back() == '-') s.remove_suffix(1);
  return s;
}

// Conversions the formatter knows stay; any other letter after "%" prints literally.
std::string guard_conversions(const std::string& tmpl) {
  static constexpr std::string_view kConversions = "ABCDFGHIMRSTUVWXYZabcdeghjmnprtuwxyz";
  std::string out;
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    out += tmpl[i];
    if (tmpl[i] != '%' || i + 1 >= tmpl.size()) continue;
    const char next = tmpl[i + 1];
    if (!std::isalpha(static_cast<unsigned char>(next))) continue;
    // A doubled percent sign makes `strftime` print the text as it stands: "%Q" becomes "%%Q" and
    // comes out as "%Q". The modifiers E and O are not in the list either, so "%Ey" also prints
    // literally.
    if (kConversions.find(next) == std::string_view::npos) out += '%';
    out += next;
    ++i;
  }
  return out;
}

// Only "%%" and "%" before a letter are conversions the formatter is given.
bool formattable(const std::string& guarded) {
  for (std::size_t i = 0; i < guarded.size(); ++i) {
    if (guarded[i] != '%') continue;
    // A percent sign at the very end, as in "100%", has nothing to convert and is refused, as is
    // one before a digit or a flag such as "%-d".
    if (i + 1 >= guarded.size()) return false;
    const char next = guarded[i + 1];
    if (next != '%' && !std::isalpha(static_cast<unsigned char>(next))) return false;
    ++i;
  }
  return true;
}

std::optional<std::int64_t> epoch_seconds(const std::string& v) {
  return text::parse_decimal<std::int64_t>(v, text::DecimalForm{.plus = true, .minus = true});
}

int plan_path_fail(int code, const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return code;
}

}  // namespace

// Reads the id from the end of the stem. For "20250101-fix-task-01ab.md" and prefix "task", the
// last dash leaves "01ab" and the one before it leaves "task", giving "task-01ab". Anything from
// "#" on is ignored. Some text and a dash must precede the id, so "task-01ab.md" alone gives
// nullopt.
std::optional<std::string> plan_filename_node_id(std::string_view file_name, std::string_view prefix) {
  std::string_view name = file_name.substr(0, file_name.find('#'));
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || name.substr(dot + 1) != "md") return std::nullopt;
  std::string_view stem = name.substr(0, dot);
  auto last = stem.rfind('-');
  if (last == std::string_view::npos || !lower_hex(stem.substr(last + 1), 4, 8)) return std::nullopt;
  auto before = stem.substr(0, last).rfind('-');
  if (before == std::string_view::npos) return std::nullopt;
  std::string_view id_prefix = stem.substr(before + 1, last - before - 1);
  // Trailing dashes do not count in the comparison, so a caller may pass "task-" as well as
  // "task".
  if (!id_prefix_shape(id_prefix) || without_trailing_dashes(id_prefix) != without_trailing_dashes(prefix))
    return std::nullopt;
  return std::string(id_prefix) + "-" + std::string(stem.substr(last + 1));
}

// Exit code 2 reports bad arguments and 1 a directory or name that cannot be produced; only
// success prints to stdout.
int run_plan_path(const std::vector<std::string>& args) {
  std::optional<std::string> slug;
  std::string node;
  bool name_only = false;
  std::optional<std::int64_t> now;
  std::vector<std::string> positionals;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool takes = a == "--slug" || a == "--node" || a == "--now";
    // A value is taken as it stands, even with a leading dash, so "--now -1" works; only a flag at
    // the very end lacks one.
    if (takes && i + 1 >= args.size()) return plan_path_fail(2, "error: unknown flag " + a);
    if (a == "--slug") {
      slug = args[++i];
    } else if (a == "--node") {
      node = args[++i];
    } else if (a == "--now") {
      const std::string& v = args[++i];
      now = epoch_seconds(v);
      std::tm probe{};
      const std::time_t t = now ? static_cast<std::time_t>(*now) : 0;
      // Converting once here reports a number too large for a calendar date as a bad argument,
      // before any directory is resolved.
      if (!now || ::gmtime_r(&t, &probe) == nullptr) return plan_path_fail(2, "error: --now wants epoch seconds, got " + v);
    } else if (a == "--name-only") {
      name_only = true;
    } else if (!a.empty() && a.front() == '-') {
      return plan_path_fail(2, "error: unknown flag " + a);
    } else {
      positionals.push_back(a);
    }
  }
  if (!slug)
    return plan_path_fail(
        2, "usage: jiv-agents state plan-path --slug <slug> [--node <id>] [--name-only] [--now <epoch>] [cwd]");
  const fs::path anchor = anchor_of(positionals);
  auto dir = plans_content_dir(anchor);
  if (!dir) return plan_path_fail(1, "error: plans dir unresolved");

  auto v = agents_config::config_lookup(anchor, {"plans_filename"});
  const std::string tmpl = v && v->as_string() ? *v->as_string() : std::string("%Y%m%d-{slug}-{node}.md");
  const std::string guarded = guard_conversions(tmpl);
  if (!formattable(guarded))
    return plan_path_fail(1, "error: plans_filename " + quoted_form(tmpl) + " cannot be formatted as a date");
  std::tm tm{};
  const std::time_t t = now ? static_cast<std::time_t>(*now) : std::time(nullptr);
  // An explicit --now is read as UTC, so the name does not depend on the machine's time zone: 0
  // always gives 19700101. The current time is formatted in local time.
  if (now ? ::gmtime_r(&t, &tm) == nullptr : ::localtime_r(&t, &tm) == nullptr)
    return plan_path_fail(1, "error: plans_filename " + quoted_form(tmpl) + " cannot be formatted as a date");
  std::string dated;
  if (!guarded.empty()) {
    // strftime answers 0 both for an empty result and for a buffer too small: grow until it fits.
    for (std::size_t cap = 256; cap <= (1u << 20); cap *= 4) {
      std::string buf(cap, '\0');
      const std::size_t n = std::strftime(buf.data(), buf.size(), guarded.c_str(), &tm);
      // At the last size, 1 MiB, a 0 is accepted as an empty result, which ends the loop.
      if (n > 0 || cap >= (1u << 20)) {
        dated.assign(buf.data(), n);
        break;
      }
    }
  }
  // Placeholders are filled after the date, so a percent sign in the slug never reaches
  // `strftime`. Without --node, "{node}" becomes empty.
  auto named = substitute_placeholders(dated, [&](const std::string& name) -> Result<std::string, std::string> {
    if (name == "slug") return *slug;
    if (name == "node") return node;
    return unknown_placeholder(name);
  });
  if (!named) return plan_path_fail(1, "error: " + named.error());
  std::string name;
  // Runs of dashes shrink to one. With the default pattern, --now 0, slug "fix" and no node, the
  // name is "19700101-fix-.md", and the next step drops the dash before the extension to give
  // "19700101-fix.md".
  for (char c : *named)
    if (c != '-' || name.empty() || name.back() != '-') name += c;
  if (name.ends_with("-.md")) name.replace(name.size() - 4, 4, ".md");
  name.erase(0, name.find_first_not_of('-') == std::string::npos ? name.size() : name.find_first_not_of('-'));

  // Reads the id back from the finished name, so a pattern without "{node}" fails here instead of
  // printing a path that does not name the requested node. A node of another shape is not checked.
  if (!node.empty() && node_id_shape(node)) {
    auto found = plan_filename_node_id(name, std::string_view(node).substr(0, node.find('-')));
    if (found != node)
      return plan_path_fail(1, "error: plan filename " + quoted_form(name) + " names " + found.value_or("no node id") +
                                   ", but requested node " + quoted_form(node));
  }
  const fs::path path = *dir / name;
  std::printf("%s\n", text::utf8_lossy((name_only ? path.filename() : path).string()).c_str());
  return 0;
}

}  // namespace jiv::plans_path
