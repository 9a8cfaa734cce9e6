#pragma once
// The verb's two streams. Standard output is flushed before anything goes to
// standard error, so a reader of both sees them in the order they were written.

#include <cstdio>
#include <string>
#include <string_view>

namespace jiv::backlog::decisions_cli::print {

/// The label the verb's messages begin with.
inline constexpr std::string_view kLabel = "backlog decisions";

/// `s` on standard output.
inline void out(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }

/// `s` on standard error, after what standard output holds.
inline void err(const std::string& s) {
  std::fflush(stdout);
  std::fwrite(s.data(), 1, s.size(), stderr);
}

}  // namespace jiv::backlog::decisions_cli::print
