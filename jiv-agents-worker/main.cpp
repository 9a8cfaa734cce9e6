// The jiv-agents-worker program: every lane is chosen and run by the worker entry.
#include <string>
#include <vector>

#include "worker/entry/entry.h"

int main(int argc, char** argv) {
  return jiv::jiv_agents_worker::main(std::vector<std::string>(argv + 1, argv + argc));
}
