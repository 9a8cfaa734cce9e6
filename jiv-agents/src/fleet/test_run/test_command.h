#pragma once
// What makes a command line a test run, as the guards and the test hold judge
// it: a cargo test or nextest run, or pytest run as a module.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jiv::test_run {

/// Where the words after a cargo test command's subcommand begin: the program's
/// file name is "cargo" and, past any "+toolchain" words, "test" or "t", or
/// "nextest" followed by "run" or "r"; none for any other command.
std::optional<std::size_t> cargo_test_args_start(const std::vector<std::string>& words);

/// True for a Python interpreter's file name: "python", "python3", or
/// "python3." and decimal digits.
bool is_python_interpreter(std::string_view name);

/// True when the arguments run the Python module `module` with -m: the word
/// "-m" then the module, or the two as one word.
bool has_dash_m_module(const std::vector<std::string>& args, std::string_view module);

}  // namespace jiv::test_run
