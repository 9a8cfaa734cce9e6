#pragma once
// The scriptable `jiv mux` verbs as the front door calls them: each takes the
// words after its verb (and operation) as typed, with the server name the
// environment gives, and returns the process exit code.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace jiv::mux_cli {

/// `jiv mux tab <op> ...`.
int tab(std::string_view op, std::span<const std::string> words, const std::optional<std::string>& env);

/// `jiv mux ls [--json]`.
int ls(bool json);

/// `jiv mux stats [--json]`: the touch-emission failure count of a server.
int stats(bool json);

/// `jiv mux pane <verb> ...` (`keeper` carries the words after `keeper list`).
int pane(std::string_view verb, std::span<const std::string> words, const std::optional<std::string>& env);

/// `jiv mux view ...` and `jiv mux where ...`.
int view(std::span<const std::string> words, const std::optional<std::string>& env);
int where(std::span<const std::string> words, const std::optional<std::string>& env);

}  // namespace jiv::mux_cli
