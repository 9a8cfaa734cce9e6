// The files the install writes, computed from the source tree without writing anything.
#include <algorithm>
#include <cstdio>

#include "base/text/text.h"
#include "harness/provider/provider.h"
#include "install/opencode_install/internal/files.h"
#include "install/opencode_install/opencode_install.h"

namespace fs = std::filesystem;

namespace jiv::opencode_install {
namespace {

// With no list to collect into, the line goes to stderr with a newline added. Collected lines
// carry no newline, so the caller adds its own when printing.
void warn(std::vector<std::string>* warnings, std::string line) {
  if (warnings) {
    warnings->push_back(std::move(line));
    return;
  }
  std::fputs(line.c_str(), stderr);
  std::fputc('\n', stderr);
}

// Changes only the ASCII letters A to Z and ignores the locale, so the bytes of a UTF-8 name pass
// through untouched.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The permission key of a Claude Code tool name, or none.
std::optional<std::string_view> permission_key(std::string_view tool, bool is_2x) {
  // Matching ignores case, and several tools can share a key: Edit, Write and MultiEdit all become
  // "edit". Only bash and task have a different key under 2.x.
  const std::string t = lower_ascii(tool);
  if (t == "read") return "read";
  if (t == "edit" || t == "write" || t == "multiedit") return "edit";
  if (t == "grep") return "grep";
  if (t == "glob") return "glob";
  if (t == "bash") return is_2x ? "shell" : "bash";
  if (t == "task") return is_2x ? "subagent" : "task";
  if (t == "skill") return "skill";
  if (t == "webfetch") return "webfetch";
  if (t == "websearch") return "websearch";
  if (t == "todowrite") return "todowrite";
  return std::nullopt;
}

// The first line with `key` decides; an empty value or a block-scalar indicator is absent.
std::optional<std::string_view> front_value(std::string_view front, std::string_view key) {
  // The split is at the first colon, so a value may contain more of them. The search ends at the
  // first matching key even when its value is empty: "model:" followed by a later "model: a/b"
  // still gives none. The result is a view into front and lives only as long as that text.
  for (std::string_view line : internal::lines_of(front)) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (text::trim(line.substr(0, colon)) != key) continue;
    std::string_view v = text::trim(line.substr(colon + 1));
    if (v.empty() || v == ">" || v == "|" || v == ">-" || v == ">+" || v == "|-" || v == "|+") return std::nullopt;
    return v;
  }
  return std::nullopt;
}

std::string_view trim_leading_ws(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == '\f' || s[i] == '\v'))
    ++i;
  return s.substr(i);
}

// Keys keep the order of first appearance without repeats, so Edit, Write and an unknown Foo give
// just "edit" and one warning about Foo.
std::vector<std::string> permission_keys(const std::vector<std::string>& names, std::string_view stem, bool is_2x,
                                         std::vector<std::string>* warnings) {
  std::vector<std::string> keys;
  for (const auto& name : names) {
    auto key = permission_key(name, is_2x);
    if (!key) {
      warn(warnings, "opencode install: agent " + std::string(stem) + ": tool " + name +
                         " has no opencode permission key; dropped from the record");
      continue;
    }
    if (std::find(keys.begin(), keys.end(), *key) == keys.end()) keys.emplace_back(*key);
  }
  return keys;
}

// Writes one item of the 2.x rule list. The action goes in unquoted, so a wildcard has to arrive
// already in quotes, since a bare * starts an alias in YAML.
void rule(std::string& out, std::string_view action, std::string_view effect) {
  out += "  - action: ";
  out += action;
  out += "\n    resource: \"*\"\n    effect: ";
  out += effect;
  out += "\n";
}

// An unreadable file and one that is not UTF-8 look the same to the caller, so this suits only the
// optional sources that have a fallback.
std::optional<std::string> read_text_file(const fs::path& p) {
  auto bytes = internal::read_bytes(p);
  if (!bytes || !text::valid_utf8(*bytes)) return std::nullopt;
  return bytes;
}

}  // namespace

// Backslash and double quote are the characters escaped, so say "hi" becomes "say \"hi\"" and the
// value cannot end early.
std::string yaml_quote(std::string_view t) {
  std::string out = "\"";
  for (char c : t) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else
      out += c;
  }
  return out + "\"";
}

// No value means the text is not a bracket list, while "[]" gives an empty list. agent_file
// depends on the difference: an empty allowlist makes it skip the agent, but an absent one adds no
// restriction.
std::optional<std::vector<std::string>> bracket_names(std::string_view value) {
  if (value.empty() || value.front() != '[') return std::nullopt;
  while (!value.empty() && value.front() == '[') value.remove_prefix(1);
  while (!value.empty() && value.back() == ']') value.remove_suffix(1);
  std::vector<std::string> names;
  size_t pos = 0;
  for (;;) {
    size_t comma = value.find(',', pos);
    std::string_view piece = text::trim(value.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    while (!piece.empty() && piece.front() == '"') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == '"') piece.remove_suffix(1);
    while (!piece.empty() && piece.front() == '\'') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == '\'') piece.remove_suffix(1);
    // Empty pieces are dropped, so "[Read, 'Bash',]" gives Read and Bash despite the trailing
    // comma.
    if (!piece.empty()) names.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return names;
}

std::optional<std::string> agent_file(std::string_view text, std::string_view stem, bool is_2x,
                                      std::vector<std::string>* warnings) {
  // Until a closing marker is found, front stays empty and body is the whole text, so a file
  // without front matter still becomes an agent described by its stem.
  std::string_view front, body = text;
  if (text.size() >= 3 && text.starts_with("---")) {
    size_t close = text.find("\n---", 3);
    if (close != std::string_view::npos) {
      front = text.substr(3, close - 3);
      // Skips the newline and three dashes of the closing marker, then one more character for the
      // line end. In "---\nname: x\n---\nBody", close is 11, after is 15 and the body starts at
      // 16. When the text ends at the marker, the size check avoids a substr past the end, which
      // would throw.
      size_t after = close + 4;
      body = after + 1 <= text.size() ? text.substr(after + 1) : std::string_view();
      while (!body.empty() && body.front() == '\n') body.remove_prefix(1);
    }
  }
  std::string out = "---\ndescription: ";
  auto description = front_value(front, "description");
  out += yaml_quote(description ? *description : stem);
  out += "\nmode: subagent\n";
  // Only a model written as provider/model is carried over. A bare name gets no model line.
  if (auto model = front_value(front, "model"); model && model->find('/') != std::string_view::npos) {
    out += "model: ";
    out += *model;
    out += "\n";
  }
  std::optional<std::vector<std::string>> allow, deny;
  if (auto v = front_value(front, "tools")) allow = bracket_names(*v);
  if (auto v = front_value(front, "disallowedTools")) deny = bracket_names(*v);
  std::vector<std::string> allow_keys, deny_keys;
  if (allow) allow_keys = permission_keys(*allow, stem, is_2x, warnings);
  if (deny) deny_keys = permission_keys(*deny, stem, is_2x, warnings);
  // With an allowlist but no usable key, the file would deny everything and allow nothing, so the
  // agent is left out. An explicit empty list ends here too.
  if (allow && allow_keys.empty()) {
    warn(warnings, "opencode install: agent " + std::string(stem) +
                       " skipped: its tools allowlist maps to no opencode permission key");
    return std::nullopt;
  }
  const char* header = is_2x ? "permissions:\n" : "permission:\n";
  bool headed = false;
  // The catch-all deny must come before the allows, because OpenCode lets the last matching rule
  // win. In the reverse order the deny would cancel every allow.
  if (allow) {
    out += header;
    headed = true;
    if (is_2x) {
      rule(out, "\"*\"", "deny");
      for (const auto& k : allow_keys) rule(out, k, "allow");
    } else {
      out += "  \"*\": deny\n";
      for (const auto& k : allow_keys) out += "  " + k + ": allow\n";
    }
  }
  if (!deny_keys.empty()) {
    // The section key may appear once in the front matter, so it is written here only when no
    // allowlist has already opened the section.
    if (!headed) out += header;
    for (const auto& k : deny_keys) {
      if (is_2x)
        rule(out, k, "deny");
      else
        out += "  " + k + ": deny\n";
    }
  }
  out += "---\n\n";
  out += trim_leading_ws(body);
  return out;
}

// Builds the map from install path to file content in stages: plugin, commands, agents, primary
// agent, skills. An unreadable plugin or agent file fails the whole build, whereas a missing
// command description falls back and a missing orchestrator only warns.
Result<EntryMap, std::string> build_entries(const fs::path& root, bool is_2x, std::vector<std::string>* warnings) {
  EntryMap entries;
  std::string error;
  const fs::path plugin = root / internal::kPluginSource;
  auto plugin_bytes = internal::read_bytes(plugin, &error);
  if (!plugin_bytes) return Err("opencode install: " + plugin.string() + ": " + error);
  entries["plugins/jivane.js"] = std::move(*plugin_bytes);

  for (const auto& name : provider::read_verbs_from(root)) {
    std::optional<std::string> description;
    // The description comes from the command file first, then the skill, then a plain "jivane"
    // plus the verb, so every verb gets a command.
    if (auto t = read_text_file(root / "commands" / (name + ".md"))) description = frontmatter_value(*t);
    if (!description)
      if (auto t = read_text_file(root / "skills" / name / "SKILL.md")) description = frontmatter_value(*t);
    if (!description) description = "jivane " + name;
    // The installed command only points at the skill. $ARGUMENTS stays literal here because
    // OpenCode fills it in when the command is run.
    entries["commands/jiv:" + name + ".md"] = "---\ndescription: " + yaml_quote(*description) +
                                              "\n---\nLoad the jivane skill \"" + name +
                                              "\" with the skill tool, then execute it in this session with these "
                                              "arguments:\n\n$ARGUMENTS\n";
  }

  std::error_code ec;
  // A missing agents directory sets ec, so the loop body never runs and the build goes on without
  // subagents.
  for (fs::directory_iterator it(root / "agents", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path p = it->path();
    const std::string stem = p.stem().string();
    if (p.extension() != ".md" || !text::valid_utf8(stem)) continue;
    auto bytes = internal::read_bytes(p, &error);
    // Sets the error text by hand, since the read itself succeeded, so that one return below
    // serves both kinds of failure.
    if (bytes && !text::valid_utf8(*bytes)) {
      bytes.reset();
      error = "stream did not contain valid UTF-8";
    }
    if (!bytes) return Err("opencode install: " + p.string() + ": " + error);
    // No value means the agent was skipped with a warning already given, so the build carries on
    // without that file.
    if (auto rendered = agent_file(*bytes, stem, is_2x, warnings)) entries["agents/jiv:" + stem + ".md"] = *rendered;
  }

  // The orchestrator text is taken whole, without reading front matter from it, and placed under a
  // fixed header with mode primary, unlike the subagents above.
  if (auto orchestrator = read_text_file(root / ".opencode" / "jiv-orchestrator.md")) {
    entries["agents/jiv.md"] = "---\ndescription: " + yaml_quote("jivane orchestrator: think, plan, do, review, ship") +
                               "\nmode: primary\n---\n\n" + std::string(trim_leading_ws(*orchestrator));
  } else {
    warn(warnings,
         "opencode install: no .opencode/jiv-orchestrator.md in the source tree; the jiv primary agent is not written");
  }

  ec.clear();
  for (fs::directory_iterator it(root / "skills", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path p = it->path();
    const std::string name = p.filename().string();
    // A directory entry counts as a skill only if it holds a regular SKILL.md, so stray files and
    // other folders are passed over.
    if (!text::valid_utf8(name) || !internal::is_regular(p / "SKILL.md")) continue;
    // The prefix keeps the paths of each skill under its own folder, so equal file names in two
    // skills do not collide in the map.
    JIV_TRY(walk_files(p, "skills/" + name, entries));
  }
  return entries;
}

}  // namespace jiv::opencode_install
