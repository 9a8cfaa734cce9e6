/*
 * Rewrites a dispatch command's leading verb into the form a harness understands and checks that a
 * configured skill can be found. The harness's contract row decides the rewrite through its
 * command surface, slash prefix and native verbs; the text after the verb is carried over
 * untouched. The built-in target command goes through the same rewrite. On the codex surface an
 * otherwise undecided verb is looked up among the skills and commands under the plugin roots,
 * which are read from disk on each call.
 */
#include "backlog/dispatch/normalize.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "base/text/text.h"
#include "harness/capabilities/harness_capabilities.h"
#include "harness/provider/provider.h"
#include "merge/posture/merge_posture.h"
#include "os/env/env.h"

namespace jiv::backlog::dispatch_resolve {

namespace fs = std::filesystem;
using harness_capabilities::HarnessCapabilities;
using harness_capabilities::HarnessContract;

namespace {

// The first word and what follows it (the rest keeps its leading blanks).
std::pair<std::string_view, std::string_view> split_first(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Decoding whole code points lets Unicode blanks end the word. An invalid byte is treated as
    // part of the word. "/target   {id}" splits into "/target" and "   {id}", so joining the parts
    // restores the spacing.
    auto cp = text::decode_lenient(s, i);
    if (cp.valid && text::is_unicode_space(cp.cp)) break;
    i += cp.len;
  }
  return {s.substr(0, i), s.substr(i)};
}

// Native verbs are compared as written, slash included: "/compact" matches and "compact" does not.
bool is_native(const HarnessCapabilities& row, std::string_view word) {
  return std::find(row.native_verbs.begin(), row.native_verbs.end(), word) != row.native_verbs.end();
}

// Roots named by the environment are taken without checking that they exist. The walk up from the
// working directory adds at most one more, the nearest directory that has both `skills` and
// `commands`.
std::vector<fs::path> plugin_roots() {
  std::vector<fs::path> roots;
  for (const char* var : {"CLAUDE_PLUGIN_ROOT", "CODEX_PLUGIN_ROOT", "JIV_REPO_ROOT"})
    if (auto v = env::nonempty(var)) roots.emplace_back(*v);
  std::error_code ec;
  fs::path dir = fs::current_path(ec);
  if (ec) return roots;
  for (;;) {
    if (fs::is_directory(dir / "skills", ec) && fs::is_directory(dir / "commands", ec)) {
      roots.push_back(dir);
      break;
    }
    // At the filesystem root the parent is the directory itself, so without this test the walk
    // would not end.
    if (!dir.has_parent_path() || dir.parent_path() == dir) break;
    dir = dir.parent_path();
  }
  return roots;
}

}  // namespace

// The returned pointer refers into `contract`, which must outlive its use.
Result<const HarnessCapabilities*, std::string> contract_caps(const HarnessContract& contract,
                                                               const std::string& harness) {
  auto it = contract.harness.find(harness);
  if (it != contract.harness.end()) return &it->second;
  std::vector<std::string> known;
  for (const auto& [name, row] : contract.harness) known.push_back(name);
  return Err("unknown harness " + text::python_repr(harness) +
             "; the harness-capability map (jiv.agents.harness_map) knows: " + text::join(known, ", "));
}

std::string refused_reason(const std::string& harness) {
  return "harness " + text::python_repr(harness) +
         " has no maintained jivane dispatch lane and is deprecated; route this work to its successor 'agy' (or a "
         "claude/codex/opencode harness) - no prose build brief is generated";
}

Result<std::string, std::string> normalize_command_with(const HarnessContract& contract, std::string_view command,
                                                        const std::string& harness) {
  auto caps = contract_caps(contract, harness);
  if (!caps) return Err(caps.error());
  const HarnessCapabilities& row = **caps;
  // The surface is checked before the command is read, so a refused harness gets its refusal even
  // for an empty command.
  if (row.command_surface == "refused") return Err(refused_reason(harness));
  const std::string trimmed(text::trim(command, text::Blanks::Unicode));
  auto [word, rest] = split_first(trimmed);
  if (word.empty()) return trimmed;
  auto token = provider::parse_verb_token(word);
  // Text that does not open with a verb token is prose or a foreign form and goes through with
  // just its outer blanks removed.
  if (!token) return trimmed;
  const std::string name(token->verb);
  const std::string tail(rest);
  const std::string& prefix = row.slash_prefix;
  if (row.command_surface == "slash") {
    // A bare "$name" is not a jivane verb on a slash surface, while "$jiv:name" carries the
    // namespace and is rewritten below.
    if (word[0] == '$' && !token->namespaced) return trimmed;
    if (token->namespaced) {
      if (!prefix.empty()) {
        // A word already in the harness's own prefix is kept, so normalising twice is stable. With
        // prefix "skill:", "$jiv:target" becomes "/skill:target".
        if (word.size() > prefix.size() && word[0] == '/' && word.substr(1, prefix.size()) == prefix) return trimmed;
        return "/" + prefix + name + tail;
      }
      // Of the slash harnesses without a prefix, agy takes the bare verb; the others keep the
      // "jiv:" namespace.
      if (harness == "agy") return "/" + name + tail;
      return "/jiv:" + name + tail;
    }
    // The harness's own commands must not gain a prefix, which would turn them into different
    // commands.
    if (is_native(row, word)) return trimmed;
    return "/" + prefix + name + tail;
  }
  if (row.command_surface == "codex-skill") {
    if (word[0] == '$') return trimmed;
    // The namespace is settled before the native check: "/jiv:review" becomes "$jiv:review"
    // although the bare "/review" is native and stays.
    if (token->namespaced) return "$jiv:" + name + tail;
    if (is_native(row, word)) return trimmed;
    // The plugin's verbs are listed only when nothing cheaper decided.
    if (merge_posture::is_target_family(trimmed) || jivane_verbs().count(name)) return "$jiv:" + name + tail;
    return trimmed;
  }
  // A surface with no rule here leaves the command as it was, trimmed.
  return trimmed;
}

Result<std::string, std::string> dispatch_command(const HarnessContract& contract, const std::string& harness,
                                                  bool merge_permitted) {
  // Checked ahead of the normaliser so that an undeclared harness gets this message rather than
  // the general unknown-harness one. "{id}" stays in the result as a literal placeholder.
  if (!contract.harness.count(harness))
    return Err("harness " + text::python_repr(harness) +
               " has no declared command surface: a native jivane skill invocation for it must be measured (a row "
               "in harness_capabilities.toml) before one can be generated");
  return normalize_command_with(contract, merge_permitted ? "/target {id}" : "/target --no-merge {id}", harness);
}

// Verbs from different roots merge into one set, so a name shipped twice appears once.
std::set<std::string> jivane_verbs() {
  std::set<std::string> out;
  for (const auto& root : plugin_roots()) {
    std::error_code ec;
    // The error-code overloads keep a missing or unreadable directory from throwing; the loop then
    // ends, and the commands directory is still tried.
    for (fs::directory_iterator it(root / "skills", ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code e2;
      // A skill directory counts only if it holds SKILL.md.
      if (!it->is_directory(e2) || !fs::is_regular_file(it->path() / "SKILL.md", e2)) continue;
      std::string name = it->path().filename().string();
      if (text::valid_utf8(name)) out.insert(name);
    }
    ec.clear();
    for (fs::directory_iterator it(root / "commands", ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code e2;
      // A command is named by its file without the extension: `plan.md` gives "plan".
      if (!it->is_regular_file(e2) || it->path().extension() != ".md") continue;
      std::string name = it->path().stem().string();
      if (text::valid_utf8(name)) out.insert(name);
    }
  }
  return out;
}

std::optional<std::string> skill_presence_refusal(const std::string& skill) {
  // A namespaced name such as "jiv:ship" is accepted without looking in these roots.
  if (skill.find(':') != std::string::npos) return std::nullopt;
  std::vector<fs::path> candidates;
  if (auto home = env::var("HOME")) candidates.push_back(fs::path(*home) / ".claude" / "skills");
  std::error_code ec;
  if (fs::path here = fs::current_path(ec); !ec) candidates.push_back(here / ".claude" / "skills");
  // A name from configuration is joined into a path: one that could leave the
  // skills roots is refused before any lookup.
  const bool unsafe = skill.empty() || skill == "." || skill == ".." || skill.find('/') != std::string::npos ||
                      skill.find('\\') != std::string::npos || skill.find('\0') != std::string::npos;
  std::vector<std::string> searched;
  for (const auto& c : candidates) {
    // Only directories that exist are listed as searched, so the message does not name roots that
    // were absent.
    if (!fs::is_directory(c, ec)) continue;
    searched.push_back(text::utf8_lossy(c.string()));
    if (!unsafe && fs::is_regular_file(c / skill / "SKILL.md", ec)) return std::nullopt;
  }
  // With no root to look in, absence proves nothing and the skill is let through. An unsafe name
  // is still refused.
  if (searched.empty() && !unsafe) return std::nullopt;
  return "skill " + text::python_repr(skill) + " resolves in none of the roots searched (" + text::join(searched, ", ") +
         "); install it there or change config.dispatch.verb_registry";
}

}  // namespace jiv::backlog::dispatch_resolve
