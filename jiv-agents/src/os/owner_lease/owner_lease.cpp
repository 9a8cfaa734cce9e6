#include "os/owner_lease/owner_lease.h"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>

#include "base/text/text.h"
#include "os/env/env.h"
#include "os/process_proof/process_proof.h"

namespace jiv::test_run {

namespace {

// The text as an unsigned decimal that fits `T`.
template <class T>
std::optional<T> unsigned_of(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  auto v = text::parse_decimal<uint64_t>(*raw);
  if (!v || *v > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(*v);
}

bool valid_session(const std::optional<std::string>& raw) {
  if (!raw) return false;
  size_t n = raw->size();
  if (n < 1 || n > 128) return false;
  for (char c : *raw) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::optional<Owner> sandbox_owner_from_env() {
  auto pid = unsigned_of<uint32_t>(env::var("JIV_OWNER_PID"));
  if (!pid || *pid < 2) return std::nullopt;
  auto birth = unsigned_of<uint64_t>(env::var("JIV_OWNER_BIRTH"));
  if (!birth || *birth == 0) return std::nullopt;
  auto session = env::var("JIV_OWNER_SESSION");
  if (!valid_session(session)) return std::nullopt;
  return Owner{*pid, *birth, *session};
}

std::optional<Owner> declared_owner_from_env() {
  // A test switch: an agent's process must not tie a daemon's life to a process
  // of its choosing.
  auto pid = unsigned_of<uint32_t>(env::operator_switch("JIV_TEST_OWNER_PID"));
  auto birth = unsigned_of<uint64_t>(env::operator_switch("JIV_TEST_OWNER_BIRTH"));
  if (!pid || !birth) return std::nullopt;
  return Owner{*pid, *birth, std::nullopt};
}

bool any_owner_variable_set() {
  return env::var("JIV_OWNER_PID") || env::var("JIV_OWNER_BIRTH") || env::var("JIV_OWNER_SESSION");
}

std::optional<Owner> daemon_owner_from_env() {
  if (auto lease = sandbox_owner_from_env()) return lease;
  if (any_owner_variable_set()) return std::nullopt;
  return declared_owner_from_env();
}

bool owner_alive(uint32_t pid, uint64_t birth) {
  auto start = process_proof::process_start_time(pid);
  // Start times derived from the boot time carry a small jitter on this platform;
  // the same tolerance the rest of the system uses tells one incarnation apart.
  return start && process_proof::same_start_time(birth, *start);
}

bool spawn_owner_watchdog(uint32_t pid, uint64_t birth, const std::string& thread_name, std::function<void()> on_gone) {
  // std::thread reports a thread it could not start by throwing; the caller decides what an unwatched start means.
  try {
    std::thread t([pid, birth, on_gone = std::move(on_gone)]() {
      while (owner_alive(pid, birth)) std::this_thread::sleep_for(std::chrono::milliseconds(250));
      on_gone();
    });
    pthread_setname_np(t.native_handle(), thread_name.substr(0, 15).c_str());
    t.detach();
    return true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "jiv-agents: owner watchdog thread spawn failed owner_pid=%u: %s; the caller runs unwatched\n",
                 pid, e.what());
    return false;
  }
}

}  // namespace jiv::test_run
