// The ssh that GIT_SSH_COMMAND names for a checkout of the GitHub model: it maps
// git@github.com:<owner>/<repo>.git to the model's bare repository and runs git's
// own upload-pack or receive-pack there, so real fetches and pushes land in it.
#include <string>
#include <vector>

#include "fakes/fake_support.h"
#include "fakes/github_model/github_model.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  jiv::fakes::log_call("github-ssh", args);
  return jiv::fakes::github::ssh_shim(args);
}
