/*
 * Replaces this process with the Python program, so a successful call never comes back.
 * forward_to_python builds the word list and leaves the exec to exec_python; control returns to it
 * only after a failure, hence the plain return of 2.
 */
#include "backlog/forward/forward.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "evidence/scrape/scrape.h"

namespace jiv::backlog::forward {

int forward_to_python(std::string_view verb, const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 2);
  argv.emplace_back("backlog");
  argv.emplace_back(verb);
  argv.insert(argv.end(), args.begin(), args.end());
  exec_python(argv);
  return 2;
}

void exec_python(const std::vector<std::string>& argv) {
  const std::string program = scrape::jiv_py();
  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 2);
  // The pointers borrow from program and argv, which outlive the exec call; the array must end in
  // a null pointer.
  cargv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& w : argv) cargv.push_back(const_cast<char*>(w.c_str()));
  cargv.push_back(nullptr);
  // Standard output may hold help text the router printed before; the new image
  // must not find it lost in this process's buffer.
  std::fflush(stdout);
  if (program.find('/') != std::string::npos)
    ::execv(program.c_str(), cargv.data());
  else
    ::execvp(program.c_str(), cargv.data());
  // Saved at once, since fprintf may change errno.
  const int err = errno;
  std::fprintf(stderr,
               "jiv-agents backlog: the Python CLI could not be exec'd: %s\n"
               "       reinstall jiv, run `jiv doctor update --rust` to install the native runtime, or set JIV_PY.\n",
               std::strerror(err));
}

}  // namespace jiv::backlog::forward
