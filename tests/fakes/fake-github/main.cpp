// The admin side of the GitHub model the gh stand-in answers from:
//   fake-github repo create OWNER/NAME   a bare repository at
//                                        <fake_dir>/github/OWNER/NAME/repo.git
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "fakes/fake_support.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() != 3 || args[0] != "repo" || args[1] != "create" || args[2].find('/') == std::string::npos ||
      args[2].find('\'') != std::string::npos) {
    std::cerr << "usage: fake-github repo create OWNER/NAME\n";
    return 2;
  }
  const fs::path repo = jiv::fakes::fake_dir() / "github" / args[2] / "repo.git";
  std::error_code ec;
  fs::create_directories(repo, ec);
  if (ec) {
    std::cerr << "fake-github: " << repo.string() << ": " << ec.message() << "\n";
    return 1;
  }
  const std::string cmd = "git init --quiet --bare '" + repo.string() + "'";
  return std::system(cmd.c_str()) == 0 ? 0 : 1;
}
