// Verb seeds: the leading verb token of a prompt in one harness's own spelling, and
// the verbs the installed plugin tree ships, which Codex reaches as skills.
#include <algorithm>
#include <mutex>

#include "base/text/text.h"
#include "harness/capabilities/harness_capabilities.h"
#include "harness/provider/provider.h"
#include "home/state_layout/state_layout.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"
#include "registry/identity/naming.h"

namespace jiv::provider {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMarkerCap = 64 * 1024;

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::optional<std::string> utf8_nonempty(const char* name) {
  auto v = env::var(name);
  if (!v || v->empty() || !text::valid_utf8(*v)) return std::nullopt;
  return v;
}

bool is_native(const harness_capabilities::HarnessCapabilities& row, std::string_view slash_verb) {
  return std::find(row.native_verbs.begin(), row.native_verbs.end(), slash_verb) != row.native_verbs.end();
}

// Filled once, with the first non-empty verb set a process reads.
struct VerbCache {
  std::mutex mu;
  std::optional<std::set<std::string>> verbs;
};
VerbCache& verb_cache() {
  static VerbCache cache;
  return cache;
}

}  // namespace

std::string render_verb_seed(std::string_view prompt, std::string_view harness) {
  const std::string original(prompt);
  std::string_view trimmed = text::trim(prompt);
  size_t word_end = 0;
  while (word_end < trimmed.size() && !blank(trimmed[word_end])) ++word_end;
  const std::string_view word = trimmed.substr(0, word_end);
  auto token = parse_verb_token(word);
  if (!token) return original;
  auto contract = harness_capabilities::packaged_cache().get();
  if (!contract) return original;
  const auto& rows = contract->get().harness;
  auto it = rows.find(std::string(harness));
  if (it == rows.end()) return original;
  const auto& row = it->second;
  const std::string tail(trimmed.substr(word_end));
  const std::string verb(token->verb);
  const std::string& prefix = row.slash_prefix;
  const bool dollar = word[0] == '$';
  if (row.command_surface == "slash") {
    if (token->namespaced) {
      if (!prefix.empty()) return "/" + prefix + verb + tail;
      // agy's slash commands carry no namespace of their own.
      return (harness == "agy" ? "/" : "/jiv:") + verb + tail;
    }
    if (!dollar && !prefix.empty() && !is_native(row, "/" + verb)) return "/" + prefix + verb + tail;
    return original;
  }
  if (row.command_surface == "codex-skill") {
    if (dollar) return original;
    if (token->namespaced) return "$jiv:" + verb + tail;
    if (is_native(row, "/" + verb)) return original;
    if (naming::is_word_code_verb(verb) || jivane_verbs().count(verb)) return "$jiv:" + verb + tail;
    return original;
  }
  return original;
}

std::optional<fs::path> plugin_root() {
  for (const char* name : {"CLAUDE_PLUGIN_ROOT", "CODEX_PLUGIN_ROOT", "JIV_REPO_ROOT"})
    if (auto v = utf8_nonempty(name)) return fs::path(*v);
  fs::path base;
  if (auto home = utf8_nonempty("JIV_HOME"))
    base = *home;
  else
    base = fs::path(env::var("HOME").value_or("/")) / ".jiv";
  auto marker = safe_read::read_regular(state_layout::place(base, "plugin-root"), kMarkerCap);
  if (!marker) return std::nullopt;
  fs::path candidate(std::string(text::trim(*marker)));
  std::error_code ec;
  if (!fs::is_regular_file(candidate / ".claude-plugin" / "plugin.json", ec)) return std::nullopt;
  return candidate;
}

std::set<std::string> read_verbs_from(const fs::path& root) {
  std::set<std::string> verbs;
  std::error_code ec;
  for (auto it = fs::directory_iterator(root / "skills", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code fe;
    std::string name = it->path().filename().string();
    if (fs::is_regular_file(it->path() / "SKILL.md", fe) && text::valid_utf8(name)) verbs.insert(name);
  }
  ec.clear();
  for (auto it = fs::directory_iterator(root / "commands", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const fs::path& p = it->path();
    std::string ext = p.extension().string(), stem = p.stem().string();
    if (ext == ".md" && text::valid_utf8(stem)) verbs.insert(stem);
  }
  return verbs;
}

std::set<std::string> jivane_verbs() {
  auto& cache = verb_cache();
  {
    std::lock_guard lock(cache.mu);
    if (cache.verbs) return *cache.verbs;
  }
  auto root = plugin_root();
  if (!root) return {};
  auto verbs = read_verbs_from(*root);
  if (!verbs.empty()) {
    std::lock_guard lock(cache.mu);
    if (!cache.verbs) cache.verbs = verbs;
  }
  return verbs;
}

}  // namespace jiv::provider
