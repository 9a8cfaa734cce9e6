#pragma once
// Every environment variable the programs read, with who may set it and why, and
// whether a lazily started daemon inherits it. An agent runs as the operator's
// user with the operator's environment, so a variable the programs honour is in
// every agent's hands: the table says, for each one, whether that is harmless.

#include <cstdint>
#include <span>
#include <string_view>

namespace jiv::env {

/// Who may set a variable and have it honoured.
enum class Setter : std::uint8_t {
  /// A place or a setting: whoever runs the programs, agents included. It says
  /// where things are or how the user wants them, never that a check is skipped.
  Anyone,
  /// A harness or this system's own launch, describing one session or agent;
  /// the shared daemon serves every session, so it never inherits one.
  Session,
  /// A test, benchmark or guard switch: honoured only outside an agent's
  /// process (`operator_switch`), journaled when used.
  Operator,
  /// Read only by test binaries, benchmarks and their helpers.
  TestCode,
};

/// One row of the table.
struct Variable {
  std::string_view name;  ///< the name; a trailing "*" names every variable with that prefix
  Setter setter;          ///< who may set it
  bool to_daemon;         ///< a lazily started daemon inherits it from its first client
  bool own_journal;       ///< the reader journals each use itself (the generic journal skips it)
  std::string_view why;   ///< what it is for
};

/// The whole table: the named rows in byte order, then the prefix rows.
std::span<const Variable> variables();

/// The row of `name` (a named row first, else the longest prefix row), or null.
const Variable* find(std::string_view name);

/// Whether a lazily started daemon inherits `name`. A variable the programs do not
/// read passes: the harnesses the daemon starts read the operator's environment.
bool passes_to_daemon(std::string_view name);

}  // namespace jiv::env
