// The shared objects' part of a fast verb's start: a program that loads the
// shared libraries jiv-agents loads (libm and libc, through the same dynamic
// loader) and is linked the way the programs are, with nothing of its own to
// set up before main: no stream or locale set-up, no processor probe, no
// initialiser. The start-up bench times it beside /bin/true and the start-up
// floor, so what the libraries' load costs shows apart from what the
// program's own units cost.
#include <cmath>
#include <cstdio>

int main(int argc, char** argv) {
  // Never taken when timed; the call keeps libm among the loaded libraries.
  if (argc > 2) std::printf("%s %f\n", argv[1], std::exp(static_cast<double>(argc)));
  return 0;
}
