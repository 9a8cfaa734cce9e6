#include "front/door/front_door.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "base/text/visible.h"
#include "base/version/version.h"
#include "evidence/scrape/scrape.h"
#include "front/door/spawn_seam.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/env/env.h"
#include "os/file_id/file_id.h"

extern char** environ;

namespace jiv::front_door {

namespace fs = std::filesystem;

namespace {

// The front end is this very program when JIV_PY, or a link beside jiv, names jiv:
// handing the verb to it would start this hand-over again, without end.
bool is_this_program(const fs::path& program) {
  auto self = file_id::identify("/proc/self/exe");
  auto other = file_id::identify(program);
  return self && other && self->dev == other->dev && self->ino == other->ino;
}

// Replaces this process with the front end, given `agents` and the words, the
// environment (and its marker) inherited; returns only when that failed.
int hand_to_front_end(const fs::path& front, std::span<const std::string> words) {
  const std::string verb = text::visible_controls(words.empty() ? std::string() : words.front());
  if (is_this_program(front)) {
    std::fprintf(stderr,
                 "jiv: agents %s: the Python front end %s is this jiv program; refusing to hand the verb back to "
                 "itself\n",
                 verb.c_str(), text::visible_controls(front.string()).c_str());
    return 2;
  }
  std::vector<std::string> argv = {front.string(), "agents"};
  argv.insert(argv.end(), words.begin(), words.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  ::execve(front.c_str(), cargv.data(), environ);
  const int err = errno;
  std::fprintf(stderr, "jiv: agents %s: could not run the Python front end %s: %s\n", verb.c_str(),
               text::visible_controls(front.string()).c_str(), std::strerror(err));
  return 127;
}

int run_agents(std::span<const std::string> words) {
  if (auto front = locate_front_end()) return hand_to_front_end(*front, words);
  if (words.empty()) {
    std::fprintf(stderr, "usage: jiv --version\n");
    return 2;
  }
  if (words.front() == "spawn") return run_spawn_seam(words.subspan(1));
  std::fprintf(stderr, "jiv: agents %s needs the Python front end (jiv-py), which is not installed\n",
               text::visible_controls(words.front()).c_str());
  return 2;
}

}  // namespace

std::optional<fs::path> locate_front_end() {
  if (auto pinned = env::nonempty("JIV_PY")) {
    // A pinned program is used as named; only a bare name is looked up on PATH.
    if (pinned->find('/') != std::string::npos) return fs::path(*pinned);
    return bounded_cmd::search_env_path(*pinned);
  }
  const std::string beside = scrape::jiv_py();
  if (beside.find('/') != std::string::npos) return fs::path(beside);
  return bounded_cmd::search_env_path("jiv-py");
}

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (args.size() == 1 && (args[0] == "--version" || args[0] == "-V")) {
    std::printf("jiv %.*s\n", static_cast<int>(version::text().size()), version::text().data());
    return 0;
  }
  // jiv-agents hands its verbs over as `jiv agents <words>` (marked with
  // JIV_AGENTS_RUNTIME=python); an operator's own `jiv agents` line takes the same road.
  if (!args.empty() && args[0] == "agents") return run_agents(std::span(args).subspan(1));
  std::fprintf(stderr, "usage: jiv --version\n");
  return 2;
}

}  // namespace jiv::front_door
