// The sync command's runner: `bash -lc` in the checkout, its own process group,
// its streams into capture files so that only their tails are ever held, a
// chain file other processes can see it by, and a kill of the whole group at
// the deadline.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "base/text/text.h"
#include "claims/store/probes.h"
#include "os/env/env.h"
#include "pr_watch/sync/sync_canonical.h"

namespace jiv::sync_canonical {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kTailBytes = 8000;

ShellOutcome cannot_run(const std::string& why) {
  return ShellOutcome{"", "post-merge sync: failed to run bash -lc: " + why, 127, false};
}

void write_chain(const fs::path& root, pid_t pid) {
  auto probe = claims::probe_pid(pid);
  nlohmann::ordered_json doc;
  doc["pid"] = static_cast<std::uint64_t>(pid);
  if (probe.kind == claims::PidProbe::Kind::Alive)
    doc["created_ms"] = probe.start_ms;
  else
    doc["created_ms"] = nullptr;
  std::error_code ec;
  // One level only: a checkout that is missing stays missing, and the run then fails to start.
  fs::create_directory(chain_file(root).parent_path(), ec);
  std::ofstream(chain_file(root), std::ios::binary | std::ios::trunc) << doc.dump();
}

// Removes the chain file only while it still names `pid`: another chain may have written it since.
void clear_chain(const fs::path& root, pid_t pid) {
  std::ifstream in(chain_file(root), std::ios::binary);
  if (!in) return;
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto doc = nlohmann::json::parse(text::trim(body), nullptr, false);
  if (!doc.is_object() || !doc.contains("pid") || !doc["pid"].is_number_unsigned()) return;
  if (doc["pid"].get<std::uint64_t>() != static_cast<std::uint64_t>(pid)) return;
  std::error_code ec;
  fs::remove(chain_file(root), ec);
}

}  // namespace

std::string read_tail_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  std::uintmax_t len = ec ? 0 : size;
  std::uintmax_t back = std::min<std::uintmax_t>(len, kTailBytes);
  in.seekg(static_cast<std::streamoff>(len - back), std::ios::beg);
  if (!in) return {};
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text::utf8_lossy(bytes);
}

ShellOutcome run_shell_until(const std::string& command, const fs::path& checkout, std::chrono::seconds limit) {
  fs::path capture = fs::path(env::nonempty("TMPDIR").value_or("/tmp")) /
                     ("jiv-sync-" + std::to_string(::getpid()) + "-" + std::to_string(nanos()));
  std::error_code ec;
  fs::create_directories(capture, ec);
  if (ec) return ShellOutcome{"", "post-merge sync: cannot create capture dir " + capture.string(), 127, false};
  struct RemoveCapture {
    fs::path dir;
    ~RemoveCapture() {
      std::error_code e;
      fs::remove_all(dir, e);
    }
  } cleanup{capture};

  int out_fd = ::open((capture / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  int err_fd = out_fd < 0 ? -1 : ::open((capture / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out_fd < 0 || err_fd < 0) {
    std::string why = std::strerror(errno);
    if (out_fd >= 0) ::close(out_fd);
    return cannot_run(why);
  }

  // The chain file must name the shell before the shell's first word runs, or
  // a command that writes the chain file itself races the runner's write. The
  // child is held on a pipe until the file is written; its start time, which
  // the file records, is its fork's and survives the exec.
  // The chain file must name the shell before the shell's first word runs, or
  // a command that writes the chain file itself races the runner's write. The
  // child is held on a pipe until the file is written; its start time, which
  // the file records, is its fork's and survives the exec. A second pipe,
  // closed by a successful exec, carries the errno of a child that could not
  // start, so a missing checkout reads as a failure to run, not as the
  // command's own exit.
  int gate[2] = {-1, -1};
  int fail[2] = {-1, -1};
  if (::pipe2(gate, O_CLOEXEC) != 0 || ::pipe2(fail, O_CLOEXEC) != 0) {
    std::string why = std::strerror(errno);
    for (int fd : {gate[0], gate[1], out_fd, err_fd})
      if (fd >= 0) ::close(fd);
    return cannot_run(why);
  }
  std::vector<std::string> words{"bash", "-lc", command};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls until the exec.
    ::setpgid(0, 0);
    char go = 0;
    ssize_t got;
    do {
      got = ::read(gate[0], &go, 1);
    } while (got < 0 && errno == EINTR);
    if (got != 1) ::_exit(127);
    int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd >= 0 && ::dup2(null_fd, 0) >= 0 && ::dup2(out_fd, 1) >= 0 && ::dup2(err_fd, 2) >= 0 &&
        ::chdir(checkout.c_str()) == 0)
      ::execvp("bash", argv.data());
    int e = errno;
    ssize_t w = ::write(fail[1], &e, sizeof e);
    (void)w;
    ::_exit(127);
  }
  int fork_errno = errno;
  ::close(gate[0]);
  ::close(fail[1]);
  ::close(out_fd);
  ::close(err_fd);
  if (pid < 0) {
    ::close(gate[1]);
    ::close(fail[0]);
    return cannot_run(std::strerror(fork_errno));
  }
  // Set from both sides so the group exists before either the child runs or a deadline kill names it.
  ::setpgid(pid, pid);
  write_chain(checkout, pid);
  char go = 'g';
  ssize_t sent;
  do {
    sent = ::write(gate[1], &go, 1);
  } while (sent < 0 && errno == EINTR);
  ::close(gate[1]);
  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read(fail[0], &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  ::close(fail[0]);
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    clear_chain(checkout, pid);
    return cannot_run(std::strerror(child_errno));
  }

  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  bool timed_out = false;
  for (;;) {
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) break;
    if (got < 0 && errno != EINTR) {
      std::string why = std::strerror(errno);
      ::kill(-pid, SIGKILL);
      clear_chain(checkout, pid);
      return cannot_run(why);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // The whole group goes, so the chain's background children end with it.
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  clear_chain(checkout, pid);

  ShellOutcome o;
  o.timed_out = timed_out;
  o.exit = timed_out ? 124 : WIFSIGNALED(status) ? -1 : WEXITSTATUS(status);
  o.stdout_text = read_tail_text(capture / "stdout");
  o.stderr_text = read_tail_text(capture / "stderr");
  return o;
}

ShellOutcome real_shell(const std::string& command, const fs::path& checkout) {
  return run_shell_until(command, checkout, std::chrono::seconds(600));
}

}  // namespace jiv::sync_canonical
