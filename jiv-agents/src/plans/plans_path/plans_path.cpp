#include "plans/plans_path/plans_path.h"

#include <atomic>
#include <cctype>
#include <cstdio>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "config/agents_config/agents_config.h"
#include "home/paths/paths.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/env/env.h"

namespace jiv::plans_path {

namespace fs = std::filesystem;

namespace {

// A git query the path helpers make is quick; the bound only keeps a wedged git from hanging its caller.
constexpr std::uint64_t kGitBoundSecs = 60;

std::atomic<bool> g_warned_derived_name{false};

std::string quoted_form(const std::string& s) { return json_text::quote(s, false); }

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
  if (!enabled || enabled->as_bool() != true)
    return Err(TemplateError{"path template uses {vault} but obsidian.enabled is false"});
  auto vault = agents_config::config_lookup_global({"obsidian", "vault"});
  if (!vault || !vault->as_string() || vault->as_string()->empty())
    return Err(TemplateError{"path template uses {vault} but obsidian.vault is not set"});
  fs::path v = expanduser(*vault->as_string());
  if (v.is_absolute()) return text::utf8_lossy(v.string());
  auto home = env::var("HOME");
  if (!home || !text::valid_utf8(*home)) return Err(TemplateError{"no HOME to anchor the vault under"});
  return (fs::path(*home) / v).string();
}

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
  if (name.empty() || name == "." || name.find("..") != std::string::npos || name.find('/') != std::string::npos ||
      name.find('\\') != std::string::npos || name.find('\0') != std::string::npos)
    return Err(TemplateError{"unsafe project name for internal/ path: " + quoted_form(name)});
  if (derived && !g_warned_derived_name.exchange(true))
    std::fprintf(stderr,
                 "jiv: warning: config.project.id is unset; internal/ paths derive an unstable folder name (%s) from "
                 "the git remote or checkout dir. Set config.project.id to pin it and stop stray internal/<name>/ "
                 "folders.\n",
                 quoted_form(name).c_str());
  return name;
}

Result<fs::path, TemplateError> resolve_template(const std::string& tmpl, const std::optional<fs::path>& root) {
  std::string pass1 = expand_env(tmpl);
  auto fail = [&](const std::string& why) {
    return Err(TemplateError{"path template in " + quoted_form(tmpl) + ": " + why});
  };
  std::string pass2;
  for (std::size_t i = 0; i < pass1.size();) {
    if (pass1.compare(i, 2, "{{") == 0) {
      pass2 += '{';
      i += 2;
    } else if (pass1.compare(i, 2, "}}") == 0) {
      pass2 += '}';
      i += 2;
    } else if (pass1[i] == '{') {
      auto close = pass1.find('}', i + 1);
      if (close == std::string::npos) return fail("unterminated {{ in template");
      std::string name = pass1.substr(i + 1, close - i - 1);
      if (name == "project") {
        auto p = project_name(root);
        if (!p) return fail(p.error().text);
        pass2 += *p;
      } else if (name == "vault") {
        auto v = vault_root(root);
        if (!v) return fail(v.error().text);
        pass2 += *v;
      } else {
        return fail("unknown placeholder {" + name + "} in template");
      }
      i = close + 1;
    } else {
      pass2 += pass1[i++];
    }
  }
  fs::path p = expanduser(pass2);
  if (p.is_relative() && root) p = *root / p;
  return paths::resolve_loose(p);
}

std::optional<std::filesystem::path> plans_content_dir(const std::filesystem::path&) { return std::nullopt; }

}  // namespace jiv::plans_path
