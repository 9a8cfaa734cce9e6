#pragma once
// How the lifecycle verbs print: whole texts on stderr, and stdout flushed
// after each, so a receipt stands before what a later child prints.

#include <cstdio>
#include <string>

namespace jiv::backlog::workflow_verbs::print {

inline void err(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stderr); }
inline void out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace jiv::backlog::workflow_verbs::print
