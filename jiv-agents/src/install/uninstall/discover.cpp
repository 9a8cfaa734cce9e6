/*
 * Looks for what an installation left on this machine and pairs each find with the action that
 * would undo it. discover() does the search through files, PATH and a few query commands, and
 * returns items, while listing() and how() turn them into text. The actions found are only
 * described here, not carried out. Most probes treat a missing file, an unreadable directory or a
 * failed query as nothing found, so one broken tool doesn't stop the rest of the search.
 */
#include "install/uninstall/discover.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "install/uninstall/internal/files.h"
#include "install/uninstall/strip.h"
#include "mux/wire/places.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/env/env.h"
#include "os/process_proof/process_proof.h"

namespace jiv::uninstall {

namespace fs = std::filesystem;
using internal::shown;
using internal::text_of;

namespace {

// The verb waits for its children, as the installers it calls may take their
// time; the bound only keeps a hung one from holding the terminal for ever.
constexpr uint64_t kChildBoundSecs = 1800;

// The error_code overload turns an unreadable or missing path into false instead of an exception,
// and is_regular below does the same.
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

fs::path home() { return fs::path(env::var("HOME").value_or("")); }

// Joins with single spaces and no quoting, so the result is for reading, not for a shell.
std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// Folds three outcomes into one result: a child that gave no output record becomes "program:
// reason", a success gives its standard output, and any other end gives the command, its code and
// its complaint. The complaint is standard error, or standard output when that is blank.
// crontab_list() searches this text, so the child's own words must stay in it.
Result<std::string, std::string> finish(const std::vector<std::string>& argv,
                                        Result<bounded_cmd::Output, bounded_cmd::Error> r) {
  if (!r) return tl::unexpected(argv[0] + ": " + r.error().message());
  const auto& o = *r;
  if (o.success()) return text::utf8_lossy(o.out);
  int code = o.exit_code().value_or(-1);
  std::string detail(text::trim(o.err));
  if (detail.empty()) detail = std::string(text::trim(o.out));
  return tl::unexpected("`" + joined(argv) + "` exited " + std::to_string(code) + ": " + detail);
}

// The list must hold at least the program name, as both the first element and the range after it
// are used unchecked.
bounded_cmd::Command command_of(const std::vector<std::string>& argv) {
  bounded_cmd::Command c;
  c.program = argv[0];
  c.args.assign(argv.begin() + 1, argv.end());
  return c;
}

// Gives "[12, 34]" for two pids and "[]" for none.
std::string pid_list(const std::vector<action::DaemonPid>& pids) {
  std::string out = "[";
  for (std::size_t i = 0; i < pids.size(); ++i) out += (i ? ", " : "") + std::to_string(pids[i].pid);
  return out + "]";
}

// Both quotes are part of the search, so "jivane" isn't found inside "jiv@jivane". The text isn't
// parsed, so a match may be a key or a value at any depth.
bool holds_quoted(const std::string& text, const std::string& word) {
  return text.find("\"" + word + "\"") != std::string::npos;
}

// The bootstrap cache of the front end: under XDG_CACHE_HOME, else ~/.cache.
fs::path bootstrap_cache() {
  if (auto x = env::nonempty("XDG_CACHE_HOME")) return fs::path(*x) / "jiv-bootstrap";
  return home() / ".cache" / "jiv-bootstrap";
}

fs::path mux_dir() {
  if (auto d = env::nonempty("JIV_MUX_DIR")) return fs::path(*d);
  return proto::resolved_state_root() / "mux";
}

// A missing directory sets ec at once and gives false, and so does an error midway. The predicate
// is a plain function pointer, so a lambda passed here can't capture anything.
bool dir_has(const fs::path& dir, bool (*pred)(const fs::path&)) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (pred(it->path())) return true;
  return false;
}

}  // namespace

std::string how(const Action& a) {
  // Has one overload for each kind of action. std::visit needs a call that fits every alternative,
  // so a new action doesn't compile until it has its text here.
  struct V {
    std::string operator()(const action::RunCommand& r) const { return joined(r.argv); }
    std::string operator()(const action::LaunchAgent& l) const {
      return "launchctl bootout gui/<uid>/" + l.label + "; rm " + shown(l.plist);
    }
    std::string operator()(const action::StripJsonHooks& s) const { return "edit " + shown(s.path); }
    std::string operator()(const action::StripCodexConfig& s) const { return "edit " + shown(s.path); }
    std::string operator()(const action::StripRcExports& s) const { return "edit " + shown(s.path); }
    std::string operator()(const action::StripCrontab&) const { return "edit crontab (drop the managed block)"; }
    std::string operator()(const action::RemovePath& r) const { return "rm -r " + shown(r.path); }
    std::string operator()(const action::StopDaemon& d) const { return "SIGTERM pid " + pid_list(d.pids); }
    std::string operator()(const action::StopMux&) const { return "jiv mux kill-server --all"; }
  };
  return std::visit(V{}, a);
}

std::string listing(const std::vector<Item>& items) {
  if (items.empty()) return "jiv uninstall: no installed jiv items found.\n";
  std::string out = "jiv uninstall: found " + std::to_string(items.size()) + " item(s):\n";
  for (const auto& i : items) out += "  - " + i.title + "  [" + how(i.action) + "]\n";
  return out;
}

// A non-empty variable is used as it stands and isn't joined to the home directory. Without HOME
// the relative path is returned alone and so depends on the working directory.
fs::path env_dir(const char* variable, const char* relative) {
  if (auto v = env::nonempty(variable)) return fs::path(*v);
  auto h = env::var("HOME");
  if (!h) return fs::path(relative);
  return fs::path(*h) / relative;
}

// Walks PATH from left to right and returns the first regular file of that name, so a directory
// with the same name is passed over. An empty entry stands for the working directory: "/a::/b"
// tries /a/name, then name, then /b/name.
std::optional<fs::path> on_path(const std::string& name) {
  auto path = env::var("PATH");
  if (!path) return std::nullopt;
  std::string_view rest(*path);
  while (true) {
    auto colon = rest.find(':');
    // At the last entry colon is npos, and substr then takes all that is left.
    fs::path candidate = fs::path(std::string(rest.substr(0, colon))) / name;
    if (is_regular(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

std::vector<std::string> argv(std::initializer_list<const char*> words) {
  return std::vector<std::string>(words.begin(), words.end());
}

// Blocks until the child ends or the bound of 1800 seconds is reached. The exit status decides
// between output and error.
Result<std::string, std::string> run(const std::vector<std::string>& a) {
  return finish(a, bounded_cmd::output_with_timeout_result(command_of(a), kChildBoundSecs));
}

Result<std::string, std::string> run_stdin(const std::vector<std::string>& a, const std::string& input) {
  return finish(a, bounded_cmd::output_with_timeout_stdin(command_of(a), kChildBoundSecs, input));
}

std::vector<std::pair<std::string, fs::path>> launch_agents() {
  std::vector<std::pair<std::string, fs::path>> out;
  std::error_code ec;
  for (fs::directory_iterator it(home() / "Library" / "LaunchAgents", ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = text::utf8_lossy(it->path().filename().string());
    if (!name.ends_with(".plist")) continue;
    // Cuts the 6 characters of ".plist", so "local.jiv.x.plist" gives the label "local.jiv.x".
    std::string label = name.substr(0, name.size() - 6);
    bool ours = label.starts_with("local.jiv.");
    // The com.user.autocorrect prefix alone doesn't prove ownership, so the file must also name
    // one of the two scripts.
    if (!ours && label.starts_with("com.user.autocorrect")) {
      std::string body = text_of(it->path());
      ours = body.find("autocorrect-review.sh") != std::string::npos ||
             body.find("autocorrect-watcher.sh") != std::string::npos;
    }
    if (ours) out.emplace_back(label, it->path());
  }
  // Directory iteration has no fixed order, so sorting by label keeps the listing the same between
  // runs.
  std::sort(out.begin(), out.end());
  return out;
}

// Has three outcomes: the table's text, an error, or neither. crontab -l fails for a user without
// a table, and its "no crontab" message is what tells that ordinary case from a real failure.
CrontabListing crontab_list() {
  auto r = run(argv({"crontab", "-l"}));
  if (r) return {*r, std::nullopt};
  if (r.error().find("no crontab") != std::string::npos) return {};
  return {std::nullopt, r.error()};
}

// One trace out of three is enough: either plugin directory, or the quoted name in the import
// manifest.
bool agy_plugin_in() {
  if (is_dir(home() / ".gemini" / "config" / "plugins" / "jivane")) return true;
  if (is_dir(env_dir("AGY_PLUGIN_HOME", ".gemini/antigravity-cli/plugins") / "jivane")) return true;
  return holds_quoted(text_of(home() / ".gemini" / "config" / "import_manifest.json"), "jivane");
}

// Returns the pid and command line of this user's processes that match the pattern. pgrep also
// exits with a failure when nothing matches, so no match and a failed pgrep both give an empty
// list.
std::vector<std::pair<uint32_t, std::string>> processes(const std::string& pattern) {
  std::vector<std::pair<uint32_t, std::string>> out;
  // macOS's pgrep lists the whole command line with -l -f; procps lists only the
  // process name with -l, and the whole command line with -a.
#ifdef __APPLE__
  const char* list_flag = "-l";
#else
  const char* list_flag = "-a";
#endif
  auto r = run({"pgrep", list_flag, "-f", "-U", std::to_string(::getuid()), pattern});
  if (!r) return out;
  const uint32_t self = static_cast<uint32_t>(::getpid());
  std::string_view rest(*r);
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = text::trim(rest.substr(0, nl));
    // The last line may lack a newline, and rest must then become empty or the loop would not end.
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    auto sp = line.find(' ');
    if (sp == std::string_view::npos) continue;
    std::string_view num = line.substr(0, sp);
    if (num.starts_with('+')) num.remove_prefix(1);
    uint32_t pid = 0;
    auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), pid);
    // The number must fill the whole first word: "12x" stops at the x, so that line is skipped.
    if (ec != std::errc{} || p != num.data() + num.size() || num.empty()) continue;
    // This process's own command line may match the pattern too, and it must not be listed as
    // something to stop.
    if (pid == self) continue;
    out.emplace_back(pid, std::string(line.substr(sp + 1)));
  }
  return out;
}

std::vector<Item> discover() {
  std::vector<Item> items;
  auto add = [&](std::string title, Action a) { items.push_back({std::move(title), std::move(a)}); };
  const fs::path h = home();

  for (auto& [label, plist] : launch_agents()) add("launchd agent " + label, action::LaunchAgent{label, plist});

  // The strip functions serve as a dry run here: their result only decides whether the item is
  // listed, and nothing is written back. A crontab that can't be read adds no item.
  if (auto c = crontab_list(); c.text && strip_crontab(*c.text)) add("autocorrect crontab block", action::StripCrontab{});

  const fs::path claude_dir = env_dir("CLAUDE_CONFIG_DIR", ".claude");
  // These two removals are done by the claude program itself, so without it on PATH they aren't
  // offered, whatever its files say. The codex and agy checks follow the same rule.
  if (on_path("claude")) {
    if (holds_quoted(text_of(claude_dir / "plugins" / "installed_plugins.json"), "jiv@jivane"))
      add("Claude Code plugin jiv@jivane", action::RunCommand{argv({"claude", "plugin", "uninstall", "jiv@jivane"})});
    if (holds_quoted(text_of(claude_dir / "plugins" / "known_marketplaces.json"), "jivane"))
      add("Claude Code marketplace jivane",
          action::RunCommand{argv({"claude", "plugin", "marketplace", "remove", "jivane"})});
  }

  const fs::path codex_dir = env_dir("CODEX_HOME", ".codex");
  // Read before the PATH check because the hooks check further down uses the same text even when
  // codex is gone.
  const std::string codex_toml = text_of(codex_dir / "config.toml");
  if (on_path("codex")) {
    if (codex_toml.find("[plugins.\"jiv@jivane\"]") != std::string::npos)
      add("Codex plugin jiv@jivane", action::RunCommand{argv({"codex", "plugin", "remove", "jiv@jivane"})});
    if (codex_toml.find("[marketplaces.jivane]") != std::string::npos)
      add("Codex marketplace jivane", action::RunCommand{argv({"codex", "plugin", "marketplace", "remove", "jivane"})});
  }

  if (on_path("agy") && agy_plugin_in())
    add("agy plugin jivane", action::RunCommand{argv({"agy", "plugin", "uninstall", "jivane"})});

  if (dir_has(h / ".jiv", [](const fs::path& p) { return p.filename().string().starts_with("opencode-install-"); }) &&
      on_path("jiv-agents"))
    add("OpenCode plugin files", action::RunCommand{argv({"jiv-agents", "plugin-install", "opencode", "--uninstall"})});

  const std::pair<const char*, fs::path> settings[] = {
      {"Claude settings hooks", claude_dir / "settings.json"},
      {"Gemini settings hooks", h / ".gemini" / "settings.json"},
      {"Codex legacy hooks.json", codex_dir / "hooks.json"},
  };
  for (const auto& [name, path] : settings) {
    // With exceptions off, text that isn't JSON gives a discarded value, and the file is left out
    // of the listing.
    auto parsed = json_text::Json::parse(text_of(path), nullptr, false);
    if (parsed.is_discarded()) continue;
    if (strip_json(parsed) > 0)
      add(std::string(name) + " (" + shown(path) + ")", action::StripJsonHooks{path});
  }

  if (strip_codex_toml(codex_toml))
    add("Codex config hooks (" + shown(codex_dir / "config.toml") + ")",
        action::StripCodexConfig{codex_dir / "config.toml"});

  for (const char* rc : {".zshrc", ".bashrc"})
    if (strip_rc(text_of(h / rc)))
      add(std::string("build-dir export in ~/") + rc, action::StripRcExports{h / rc});

  if (fs::path ext = env_dir("PI_CODING_AGENT_DIR", ".pi/agent") / "extensions" / "jivane.ts"; is_regular(ext))
    add("pi extension jivane.ts", action::RemovePath{ext});

  if (on_path("uv"))
    if (auto d = run(argv({"uv", "--color", "never", "tool", "dir"}))) {
      std::string dir(text::trim(*d));
      if (!dir.empty() && is_dir(fs::path(dir) / "jiv"))
        add("Python CLI (uv tool jiv)", action::RunCommand{argv({"uv", "tool", "uninstall", "jiv"})});
    }

  if (on_path("brew"))
    if (auto v = run(argv({"brew", "list", "--versions", "jiv"})); v && !text::trim(*v).empty())
      add("Homebrew formula jiv", action::RunCommand{argv({"brew", "uninstall", "jiv"})});

  if (fs::path cache = bootstrap_cache(); is_dir(cache)) add("bootstrap cache", action::RemovePath{cache});

  if (auto procs = processes(kDaemonPattern); !procs.empty()) {
    action::StopDaemon stop;
    // A pid can be reused after its process ends, so the start time is kept beside it to identify
    // the process that was seen. All matches share a single item.
    for (const auto& [pid, cmd] : procs) stop.pids.push_back({pid, process_proof::process_start_time(pid)});
    add("jiv-agents daemon", stop);
  }

  if (dir_has(mux_dir(), [](const fs::path& p) { return p.extension() == ".sock"; }))
    add("jiv mux sessions", action::StopMux{});

  // Cargo records each crate under a key such as "name version (source)". Searching for the
  // opening quote, the name and a space keeps jiv from matching the entry of jiv-agents.
  const std::string crates = text_of(env_dir("CARGO_HOME", ".cargo") / ".crates.toml");
  if (on_path("cargo"))
    for (const char* name : {"jiv-agents", "jiv"})
      if (crates.find("\"" + std::string(name) + " ") != std::string::npos)
        add(std::string("Rust binaries (cargo crate ") + name + ")", action::RunCommand{argv({"cargo", "uninstall", name})});

  return items;
}

}  // namespace jiv::uninstall
