// Seeds the GitHub model the gh stand-in answers from (test-only):
//   repo O/R                      a bare repository with a first commit on main
//   clone O/R DIR                 a checkout whose origin is git@github.com:O/R.git
//   pr open O/R --head B [--base main] [--title T] [--body B] [--author A] [--association A (MEMBER)]
//   pr merge O/R N                a real merge commit written into the base
//   pr close O/R N
//   pr review O/R N LOGIN [--state S]   a review by LOGIN (state COMMENTED by default)
//   issue open O/R --title T [--body B] [--created TS]   prints the new issue's number
//   issue close O/R N [--at TS]
//   revert O/R N                  a merged PR whose title and body revert N
//   knob PATH --http CODE | --delay-ms N | --hang | --garbage | --graphql | --clear
//   logout | login
#include <string>
#include <vector>

#include "fakes/fake_support.h"
#include "fakes/github_model/github_model.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  (void)jiv::fakes::fake_dir();
  return jiv::fakes::github::seed(args);
}
