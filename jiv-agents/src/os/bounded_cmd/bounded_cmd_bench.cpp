// Start-up of the `state-root` fast verb beside a trivial process, and the cost
// of one bounded child command beside a plain fork-exec-wait.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "base/testkit/bench_util.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/env/env.h"

int main() {
  using namespace jiv::bench;
  namespace fs = std::filesystem;
  // Run from a scratch directory outside any repository, as a hook often is.
  fs::path work = fs::path(scratch_dir()) / "foundation-bench";
  fs::create_directories(work);
  if (chdir(work.c_str()) != 0) return 1;

  const std::string agents = bin_dir() + "/jiv-agents";
  auto trivial = time_command({"/bin/true"}, 300);
  auto with_env = time_command({agents, "state-root"}, 300);
  report("jiv-agents state-root (JIV_STATE_DIR set) vs /bin/true", with_env, trivial);

  // Without JIV_STATE_DIR the verb consults the config candidates (project, canonical root, global).
  std::string saved = jiv::env::var("JIV_STATE_DIR").value_or("");
  unsetenv("JIV_STATE_DIR");
  auto with_config = time_command({agents, "state-root"}, 300);
  if (!saved.empty()) setenv("JIV_STATE_DIR", saved.c_str(), 1);
  report("jiv-agents state-root (config lookup) vs /bin/true", with_config, trivial);

  auto plain = time_calls(
      [] {
        pid_t pid = fork();
        if (pid == 0) {
          execl("/bin/true", "true", static_cast<char*>(nullptr));
          _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
      },
      300);
  auto bounded =
      time_calls([] { (void)jiv::bounded_cmd::output_with_timeout(jiv::bounded_cmd::Command("/bin/true"), 10); }, 300);
  report("bounded_cmd /bin/true vs plain fork-exec-wait", bounded, plain);
  return 0;
}
