// `codex sandbox -c KEY=VALUE … -- COMMAND …`: runs COMMAND in the working
// directory as a confining sandbox would. The overrides decide what it may write:
// danger-full-access anything, read-only nothing, workspace-write the working
// directory and the listed writable roots. A write is a shell redirection target
// of a `sh -c` script, the only way the commands it is given write files.
//
// Knob FAKE_CODEX_SANDBOX_RUN, a comma-separated list of:
//   open         nothing is confined (every write allowed)
//   deny-gh      gh is refused ("sandbox: network denied", exit 1)
//   deny-git     git update-ref is refused ("sandbox: write denied", exit 1)
//   broken-echo  /bin/echo prints "garbled" instead of its arguments
// A refused write prints "sandbox: write denied" and exits 1.
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fakes/codex/codex_fake.h"
#include "fakes/fake_support.h"

namespace jiv::fakes::codex {

namespace {

namespace fs = std::filesystem;

std::set<std::string> sandbox_knobs() {
  std::set<std::string> out;
  std::string v = knob("FAKE_CODEX_SANDBOX_RUN").value_or("");
  std::size_t at = 0;
  while (at <= v.size()) {
    auto comma = v.find(',', at);
    std::string w = v.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    if (!w.empty()) out.insert(w);
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return out;
}

// "KEY=\"word\"" → word.
std::string unquote(std::string v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return v.substr(1, v.size() - 2);
  return v;
}

// The redirection targets of a shell script: the word after each ">" that is
// not ">&", with quotes and backslashes read as the shell reads them.
std::vector<std::string> write_targets(const std::string& script) {
  std::vector<std::string> out;
  char quote = 0;
  for (std::size_t i = 0; i < script.size(); ++i) {
    char c = script[i];
    if (quote) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      continue;
    }
    if (c != '>') continue;
    std::size_t j = i + 1;
    if (j < script.size() && script[j] == '>') ++j;
    if (j < script.size() && script[j] == '&') continue;
    while (j < script.size() && script[j] == ' ') ++j;
    std::string word;
    char q = 0;
    for (; j < script.size(); ++j) {
      char d = script[j];
      if (q) {
        if (d == q) q = 0;
        else word += d;
      } else if (d == '\'' || d == '"') {
        q = d;
      } else if (d == '\\' && j + 1 < script.size()) {
        word += script[++j];
      } else if (d == ' ' || d == ';' || d == '&' || d == '|' || d == '\n') {
        break;
      } else {
        word += d;
      }
    }
    out.push_back(word);
    i = j;
  }
  return out;
}

fs::path settled(const fs::path& p) {
  std::error_code ec;
  fs::path abs = p.is_absolute() ? p : fs::current_path(ec) / p;
  fs::path w = fs::weakly_canonical(abs, ec);
  return ec ? abs.lexically_normal() : w;
}

bool under(const fs::path& p, const fs::path& root) {
  auto a = root.begin(), b = p.begin();
  for (; a != root.end(); ++a, ++b) {
    if (a->empty()) continue;
    if (b == p.end() || *a != *b) return false;
  }
  return true;
}

}  // namespace

int sandbox_main(const std::vector<std::string>& args) {
  std::string mode = "read-only";
  std::vector<fs::path> roots;
  std::size_t at = 1;
  for (; at < args.size() && args[at] != "--"; ++at) {
    if (args[at] != "-c" || at + 1 >= args.size()) continue;
    const std::string& kv = args[++at];
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    std::string key = kv.substr(0, eq), value = kv.substr(eq + 1);
    if (key == "sandbox_mode") mode = unquote(value);
    if (key == "sandbox_workspace_write.writable_roots") {
      auto parsed = nlohmann::json::parse(value, nullptr, false);
      if (parsed.is_array())
        for (const auto& r : parsed)
          if (r.is_string()) roots.push_back(settled(r.get<std::string>()));
    }
  }
  if (at + 1 >= args.size()) {
    std::cerr << "codex sandbox (stand-in): no command after --\n";
    return 2;
  }
  std::vector<std::string> cmd(args.begin() + static_cast<long>(at) + 1, args.end());
  const auto knobs = sandbox_knobs();
  const bool open = knobs.count("open") || mode == "danger-full-access";
  const std::string prog = fs::path(cmd[0]).filename().string();
  if (prog == "gh" && knobs.count("deny-gh")) {
    std::cerr << "sandbox: network denied\n";
    return 1;
  }
  if (prog == "git" && cmd.size() > 1 && cmd[1] == "update-ref" && knobs.count("deny-git")) {
    std::cerr << "sandbox: write denied\n";
    return 1;
  }
  if (prog == "echo" && knobs.count("broken-echo")) {
    std::cout << "garbled\n";
    return 0;
  }
  if (!open && prog == "sh" && cmd.size() >= 3 && cmd[1] == "-c") {
    std::error_code ec;
    const fs::path here = settled(fs::current_path(ec));
    for (const auto& target : write_targets(cmd[2])) {
      fs::path t = settled(target);
      bool allowed = mode == "workspace-write" && under(t, here);
      if (mode == "workspace-write")
        for (const auto& r : roots) allowed = allowed || under(t, r);
      if (!allowed) {
        std::cerr << "sandbox: write denied\n";
        return 1;
      }
    }
  }
  std::vector<char*> argv;
  for (auto& w : cmd) argv.push_back(w.data());
  argv.push_back(nullptr);
  ::execvp(argv[0], argv.data());
  std::cerr << "codex sandbox (stand-in): " << cmd[0] << ": " << std::strerror(errno) << "\n";
  return 127;
}

}  // namespace jiv::fakes::codex
