/*
 * Finds a phase by cutting the first word off a message, reducing it to a verb and looking that up
 * in a map parsed from embedded TOML. Text that fails a step gives none, but a broken embedded
 * table aborts the process at the first lookup.
 */
#include "spawn/phase/spawn_phase.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>

#include <toml++/toml.h>

namespace jiv::embedded {
extern const std::string_view spawn_phase_toml;
}

namespace jiv::spawn_phase {

namespace {

// Capitals and colons are excluded, so "/Review" is no verb.
bool verb_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'; }

// The verb-to-phase map, built once from the embedded table.
const std::map<std::string, std::string>& verb_phases() {
  static const std::map<std::string, std::string> map = [] {
    std::map<std::string, std::string> out;
    toml::table t;
    try {
      t = toml::parse(embedded::spawn_phase_toml);
    } catch (const toml::parse_error& e) {
      std::fputs("embedded spawn_phase.toml must parse\n", stderr);
      std::abort();
    }
    const auto* phases = t["phases"].as_table();
    if (!phases) {
      std::fputs("embedded spawn_phase.toml lacks [phases]\n", stderr);
      std::abort();
    }
    // emplace keeps the first entry, so a verb listed under two phases stays with the one visited
    // first. Entries that are not strings are skipped.
    for (const auto& [phase, verbs] : *phases)
      if (const auto* arr = verbs.as_array())
        for (const auto& v : *arr)
          if (auto s = v.value<std::string>()) out.emplace(*s, std::string(phase.str()));
    return out;
  }();
  return map;
}

}  // namespace

std::optional<std::string> params_seed(const json_text::Json& params) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find("message");
  if (it == params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> verb_of_token(std::string_view w) {
  // The longer "/jiv:" must be tried before the bare slash; otherwise "/jiv:do" would leave
  // "jiv:do", which the colon makes invalid.
  if (w.rfind("$jiv:", 0) == 0)
    w.remove_prefix(5);
  else if (w.rfind("/jiv:", 0) == 0)
    w.remove_prefix(5);
  else if (!w.empty() && w[0] == '/')
    w.remove_prefix(1);
  else
    return std::nullopt;
  if (w.empty()) return std::nullopt;
  for (char c : w)
    if (!verb_char(c)) return std::nullopt;
  return std::string(w);
}

std::optional<std::string> seed_phase(std::string_view seed) {
  // For "  \t/pr", i stops at 3 and j at 6, giving "/pr".
  size_t i = 0;
  while (i < seed.size() && std::isspace(static_cast<unsigned char>(seed[i]))) ++i;
  size_t j = i;
  while (j < seed.size() && !std::isspace(static_cast<unsigned char>(seed[j]))) ++j;
  if (j == i) return std::nullopt;
  auto verb = verb_of_token(seed.substr(i, j - i));
  if (!verb) return std::nullopt;
  const auto& map = verb_phases();
  auto it = map.find(*verb);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

}  // namespace jiv::spawn_phase
