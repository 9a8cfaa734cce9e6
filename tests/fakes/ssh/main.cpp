// Stand-in for `ssh` as cross-host mail runs it:
//   ssh HOST -- sh -lc 'exec jiv "$@"' sh 'W1' ... 'Wn'
// It checks that shape (the host first, then "--", the login shell, the script
// in single quotes, its name, and every word after it in the POSIX single-quote
// form), logs the call, and then plays the remote machine: it joins the words
// after "--" with blanks, as ssh does for the remote shell, and runs them with
// `sh -c` here. The `jiv` that login shell finds (the test's $HOME/.profile puts
// the stand-in on its PATH) records the words it received, so a test proves the
// quoting end to end.
// Knobs: FAKE_SSH_EXIT makes the call exit with that status without running
// anything (255 is ssh's own failure, a host it could not reach).
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "fakes/fake_support.h"

namespace f = jiv::fakes;

namespace {

// A word as the POSIX form writes it: "'", segments holding no "'" joined by
// "'\''", then "'".
bool posix_quoted(const std::string& w) {
  if (w.size() < 2 || w.front() != '\'' || w.back() != '\'') return false;
  std::string inner = w.substr(1, w.size() - 2);
  const std::string escaped = "'\\''";
  for (std::size_t at; (at = inner.find(escaped)) != std::string::npos;) inner.erase(at, escaped.size());
  return inner.find('\'') == std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  f::log_call("ssh", args);
  bool shaped = args.size() >= 6 && !args[0].empty() && args[0].front() != '-' && args[1] == "--" &&
                args[2] == "sh" && args[3] == "-lc" && args[4] == "'exec jiv \"$@\"'" && args[5] == "sh";
  for (std::size_t i = 6; shaped && i < args.size(); ++i) shaped = posix_quoted(args[i]);
  if (!shaped) {
    std::cerr << "ssh (stand-in): the arguments are not host -- sh -lc 'exec jiv \"$@\"' sh 'word'...\n";
    return 64;
  }
  if (auto code = f::knob("FAKE_SSH_EXIT")) return std::atoi(code->c_str());
  std::string remote;
  for (std::size_t i = 2; i < args.size(); ++i) remote += (i > 2 ? " " : "") + args[i];
  ::execl("/bin/sh", "sh", "-c", remote.c_str(), static_cast<char*>(nullptr));
  std::cerr << "ssh (stand-in): cannot run /bin/sh\n";
  return 127;
}
