#pragma once
// What a command that writes to given streams answered: its exit status and
// everything it wrote to each stream.

#include <cstdio>
#include <sstream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace jiv::testing {

struct Captured {
  int code = -1;
  std::string out, err;
};

/// Calls `command(out, err)` with two fresh string streams.
template <class Command>
Captured captured(Command&& command) {
  std::ostringstream out, err;
  Captured r;
  r.code = static_cast<int>(std::forward<Command>(command)(out, err));
  r.out = out.str();
  r.err = err.str();
  return r;
}

/// Everything written to a temporary file, read back from its start; the file is closed.
inline std::string read_back(std::FILE* f) {
  std::rewind(f);
  std::string s;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) s.append(buf, n);
  std::fclose(f);
  return s;
}

/// Calls `command(out, err)` with two fresh temporary files, for a command that
/// writes to C streams.
template <class Command>
Captured captured_files(Command&& command) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  Captured r;
  r.code = static_cast<int>(std::forward<Command>(command)(out, err));
  r.out = read_back(out);
  r.err = read_back(err);
  return r;
}

/// Calls `command()` with this process's standard output and error captured,
/// for a verb that prints to them itself.
template <class Command>
Captured captured_stdio(Command&& command) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  Captured r;
  r.code = static_cast<int>(std::forward<Command>(command)());
  r.out = ::testing::internal::GetCapturedStdout();
  r.err = ::testing::internal::GetCapturedStderr();
  return r;
}

}  // namespace jiv::testing
