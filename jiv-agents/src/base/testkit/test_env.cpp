/*
 * Gives tests their file helpers, the paths of the programs they run, and a way to run a child
 * process under a deadline. Paths come from environment variables, with built-in defaults, and the
 * scratch tree is one path shared by the whole process, to be set through `current_tree` before
 * helpers that build on `tree()` are called. `run` collects a child's output and exit code and
 * records a test failure if it cannot set up or the child overstays. `alone_in_this_process` uses
 * `run` to start this same test program again for a single test.
 */
#include "base/testkit/test_env.h"
#include "os/census/census.h"
#include "os/env/env.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

extern char** environ;

namespace jiv::testing {

namespace fs = std::filesystem;

// Hands out a mutable reference to the one stored path, so assigning through it changes what
// `tree()` returns from then on; until then the path is empty.
fs::path& current_tree() {
  static fs::path p;
  return p;
}

const fs::path& tree() { return current_tree(); }

static std::string env_or(const char* name, const std::string& fallback) { return env::var(name).value_or(fallback); }

fs::path bin(const std::string& program) { return fs::path(env_or("JIV_BIN_DIR", JIV_DEFAULT_BIN_DIR)) / program; }

fs::path fake_bin(const std::string& program) {
  return fs::path(env_or("JIV_FAKE_BIN_DIR", JIV_DEFAULT_FAKE_BIN_DIR)) / program;
}

fs::path source_path(const std::string& relative) {
  return fs::path(env_or("JIV_SOURCE_DIR", JIV_DEFAULT_SOURCE_DIR)) / relative;
}

void write_file(const fs::path& path, const std::string& text) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_file(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// A missing root gives an empty list, and an error on the way ends the walk with what was found so
// far. The order is the directory's own, so sort before comparing.
std::vector<fs::path> files_under(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (!fs::exists(root, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file()) out.push_back(it->path());
  return out;
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  // Real results are at most 07777, so 0xffff cannot be mistaken for a mode.
  if (::stat(path.c_str(), &st) != 0) return 0xffff;
  return st.st_mode & 07777;
}

std::optional<std::pair<unsigned, unsigned>> entry_of(const fs::path& path) {
  struct stat st {};
  // Looks at the entry itself, so a symbolic link is reported as a link, where `mode_of` follows
  // it to its target.
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return std::make_pair(unsigned(st.st_mode & S_IFMT), unsigned(st.st_mode & 07777));
}

std::filesystem::path idle_footprint_probe_dir() {
  const std::filesystem::path dir = tree() / "idle-footprint";
  const std::filesystem::path probe = dir / "jiv-footprint-cause";
  // Written once per tree; later calls find the script in place and just return its directory.
  if (!std::filesystem::exists(probe)) {
    write_file(probe,
               "#!/bin/sh\n"
               "echo '{\"admission\":{\"verdict\":\"admit\",\"axis\":\"fleet_cpu_share\",\"reason\":\"idle\","
               "\"share_low\":0.01,\"share_high\":0.01,\"bound\":\"machine_load\",\"fleet_cores\":0.1,"
               "\"machine_cores\":8.0,\"capacity_cores\":8.0,\"ceiling\":0.85},\"top\":[]}'\n");
    std::filesystem::permissions(probe, std::filesystem::perms::owner_all);
  }
  return dir;
}

bool make_device_like(const fs::path& path) {
  // Making a device node usually needs privilege, so a FIFO stands in as another entry that is not
  // a regular file. Both calls fail if the path already exists.
  return ::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0 || ::mkfifo(path.c_str(), 0666) == 0;
}

// The umask belongs to the whole process, so scopes must nest and other threads see the change
// too.
UmaskScope::UmaskScope(unsigned mask) : saved_(::umask(static_cast<mode_t>(mask))) {}
UmaskScope::~UmaskScope() { ::umask(static_cast<mode_t>(saved_)); }

ProcResult run(const std::vector<std::string>& argv, const RunOptions& opts) {
  ProcResult r;
  int stdin_fd = -1;
  if (opts.stdin_file) {
    stdin_fd = ::open(opts.stdin_file->c_str(), O_RDONLY | O_CLOEXEC);
    if (stdin_fd < 0) {
      ADD_FAILURE() << "cannot open " << opts.stdin_file->string();
      return r;
    }
  }
  int in[2], out[2], err[2];
  // Close-on-exec keeps the pipe ends out of the new program apart from the copies made by `dup2`.
  // If the child kept the write end of its own input, it would never see end of file.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) {
    ADD_FAILURE() << "pipe failed";
    return r;
  }
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto name = kv.substr(0, kv.find('='));
    // Drops each inherited variable that the options name; those with a value are added back
    // below, and those without one stay unset.
    if (opts.env.count(name)) continue;
    envs.push_back(kv);
  }
  for (auto& [k, v] : opts.env)
    if (v) envs.push_back(k + "=" + *v);
  // These arrays point into `argv` and `envs`, which must not change until the exec. Building them
  // before the fork leaves the child with system calls alone.
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    // Puts the child in its own process group, so that the kill at the deadline also reaches
    // processes it started.
    setpgid(0, 0);
    dup2(stdin_fd >= 0 ? stdin_fd : in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (opts.cwd && chdir(opts.cwd->c_str()) != 0) _exit(126);
    // Does no PATH search, so argv[0] must be a path, and a relative one is resolved after the
    // chdir. Exit code 127 means the exec failed, 126 the chdir.
    execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
  close(in[0]);
  // End of file arrives on a pipe once its last write end is closed, so the parent has to give up
  // its own copies.
  close(out[1]);
  close(err[1]);
  if (stdin_fd >= 0) close(stdin_fd);
  // Makes a write to a child that has closed its input fail with an error, which ends the feeding
  // below, instead of killing the test program.
  signal(SIGPIPE, SIG_IGN);
  size_t written = 0;
  int inw = in[1];
  if (opts.input.empty() || opts.stdin_file) {
    close(inw);
    inw = -1;
  } else {
    // A blocking write of a large input could wait on a child that is itself waiting for its
    // output to be read.
    fcntl(inw, F_SETFL, O_NONBLOCK);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(opts.timeout_ms);
  int o = out[0], e = err[0];
  bool timed_out = false;
  // Runs until both outputs reach end of file and the input is delivered, so a background process
  // holding an output open keeps it going up to the deadline.
  while (o >= 0 || e >= 0 || inw >= 0) {
    pollfd fds[3];
    int n = 0;
    if (o >= 0) fds[n++] = {o, POLLIN, 0};
    if (e >= 0) fds[n++] = {e, POLLIN, 0};
    if (inw >= 0) fds[n++] = {inw, POLLOUT, 0};
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    if (poll(fds, n, static_cast<int>(left)) < 0) continue;
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == inw) {
        ssize_t w = write(inw, opts.input.data() + written, opts.input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if (w < 0 || written == opts.input.size()) {
          close(inw);
          inw = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      std::string& dst = fds[i].fd == o ? r.out : r.err;
      if (got > 0) {
        dst.append(buf, static_cast<size_t>(got));
      } else {
        close(fds[i].fd);
        (fds[i].fd == o ? o : e) = -1;
      }
    }
  }
  if (timed_out) {
    kill(-pid, SIGKILL);
    ADD_FAILURE() << "child " << argv[0] << " outlived " << opts.timeout_ms << " ms";
  }
  for (int fd : {o, e, inw})
    if (fd >= 0) close(fd);
  int status = 0;
  waitpid(pid, &status, 0);
  // Death by a signal is reported as a shell does it: SIGKILL, signal 9, gives 137.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// Returns true in the process started for this one test, where the body should run. Elsewhere it
// runs that process, records a failure unless the test passed there, and returns false, so the
// caller should leave the body out. Must be called from inside a running test.
bool alone_in_this_process() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  // The marker names the test, so a test of the new run that is not the one
  // asked for (none should run, the filter names one) still runs alone itself.
  if (env::var("JIV_TEST_ALONE") == name) return true;
  std::error_code ec;
  auto self = census::own_executable(ec);
  if (ec) {
    ADD_FAILURE() << "cannot find this test program: " << ec.message();
    return false;
  }
  RunOptions o;
  o.env["JIV_TEST_ALONE"] = name;
  // A shard of a whole program's run passes its share on: the new run is of one test.
  o.env["GTEST_TOTAL_SHARDS"] = std::nullopt;
  o.env["GTEST_SHARD_INDEX"] = std::nullopt;
  o.timeout_ms = 300000;
  auto r = run({self.string(), "--gtest_filter=" + name}, o);
  // A filter that matched nothing passes too: the test must have run, and passed.
  EXPECT_TRUE(r.exit_code == 0 && r.out.find("[  PASSED  ] 1 test.") != std::string::npos)
      << name << " run alone in a new process (exit " << r.exit_code << "):\n"
      << r.out << r.err;
  return false;
}

}  // namespace jiv::testing
