/*
 * Hands out the shared patterns, each built on the first call of its accessor and reused from then
 * on. C++ runs such a static's initialiser once even when threads race for it; if the compile step
 * throws, the static stays unset and the next call tries again.
 */
#include "backlog/maintenance_validity/internal/patterns.h"

#include <stdexcept>
#include <string>

namespace jiv::backlog::validity::patterns {

namespace {

regex::Regex compile(const char* pattern, const char* what) {
  auto re = regex::Regex::compile(pattern, regex::flag::jit);
  if (!re) throw std::logic_error(std::string(what) + ": " + re.error().message());
  return std::move(*re);
}

}  // namespace

const regex::Regex& paths() {
  static const regex::Regex re = compile(R"((?:[\w.\-]+/)+[\w.\-]+)", "path regex");
  return re;
}

const regex::Regex& symbols() {
  static const regex::Regex re = compile("`([^`]{2,64})`", "symbol regex");
  return re;
}

const regex::Regex& retro_trailer() {
  static const regex::Regex re = compile(
      R"(<!--\s*retro-triage\s+source_pr=([0-9]+|None)\s+finding_hash=([0-9a-f]+)\s*-->)", "retro trailer regex");
  return re;
}

const regex::Regex& badge() {
  // The longer form comes first because alternatives are tried from the left: with the short one
  // first, "![P1](u)" would lose only "![P1]" and leave "(u)" in the text.
  static const regex::Regex re = compile(R"(!\[[^\]]*\]\([^)]*\)|!\[[^\]]*\])", "badge regex");
  return re;
}

const regex::Regex& blanks() {
  static const regex::Regex re = compile(R"(\s+)", "ws regex");
  return re;
}

}  // namespace jiv::backlog::validity::patterns
