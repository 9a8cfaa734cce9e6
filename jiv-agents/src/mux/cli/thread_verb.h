#pragma once
// `jiv mux thread <name> [--portal N]`: a live agent's thread row shown in a
// portal seat or a freshly placed pane of a running server, in one round trip.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace jiv::mux_cli::thread_verb {

/// The text of JIV_PANE without surrounding white space and its leading "%" signs.
std::string pane_from_current(std::string_view text);

/// A pane number: decimal digits with one optional leading "+", within 64 bits.
std::optional<uint64_t> parse_pane_number(std::string_view text);

/// The positional name without surrounding white space.
std::string trim_name(std::string_view name);

/// The verb: the words after `mux thread` and the server name the environment gives; the exit code.
int thread(std::span<const std::string> words, const std::optional<std::string>& env);

}  // namespace jiv::mux_cli::thread_verb
