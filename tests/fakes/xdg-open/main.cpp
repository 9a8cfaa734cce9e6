// Stand-in for `xdg-open`, the desktop's default-handler launcher: logs its
// arguments (the page it was asked to open) and exits as the handler would,
// 0, or FAKE_XDG_OPEN_EXIT when a test scripts a launcher that fails.
#include <cstdlib>
#include <string>
#include <vector>

#include "fakes/fake_support.h"

int main(int argc, char** argv) {
  namespace f = jiv::fakes;
  const std::vector<std::string> args(argv + 1, argv + argc);
  f::log_call("xdg-open", args);
  if (auto code = f::knob("FAKE_XDG_OPEN_EXIT")) return std::atoi(code->c_str());
  return 0;
}
