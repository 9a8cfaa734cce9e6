/*
 * Builds the child's environment and argument arrays, describes its streams, directory and session
 * as spawn attributes, and starts it with posix_spawnp. The caller gets the pid and is left to
 * reap the child; nothing here waits for it.
 */
#include "drivers/opencode/internal/detached.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

namespace jiv::opencode_serve::internal {

Result<pid_t, int> spawn_detached(const std::vector<std::string>& argv, const std::optional<std::filesystem::path>& cwd,
                                  const std::map<std::string, std::optional<std::string>>& env, int out_fd,
                                  int err_fd) {
  if (argv.empty()) return Err(EINVAL);
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    std::string key(kv.substr(0, eq));
    // Skips overridden variables here, so that a key appears once with its new value, or not at
    // all when the override is nullopt.
    if (env.count(key)) continue;
    envs.emplace_back(kv);
  }
  for (const auto& [k, v] : env)
    if (v) envs.push_back(k + "=" + *v);
  std::vector<char*> cargv, cenv;
  std::vector<std::string> args = argv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  // The pointers refer into envs and args, so neither vector may grow or go away before the spawn
  // call.
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  if (err_fd >= 0) posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  if (cwd) posix_spawn_file_actions_addchdir_np(&fa, cwd->c_str());
  // Its own session, so the child outlives this command and its terminal's signals.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, cargv[0], &fa, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number itself instead of setting errno.
  if (rc != 0) return Err(rc);
  return pid;
}

}  // namespace jiv::opencode_serve::internal
