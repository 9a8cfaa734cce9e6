#include "mux/input/config_set.h"

#include <fmt/format.h>

#include <cstring>

#include "evidence/scrape/scrape.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/env/env.h"

namespace jiv::client::config_set {

std::vector<std::string> command_line(const std::string& program, const std::string& key, const std::string& value) {
  // The values are the client's own state and go on argv as they are.
  std::vector<std::string> argv = {program, "config", "set", key, value};
  if (!env::nonempty("JIV_CONFIG")) argv.emplace_back("--local");
  return argv;
}

std::optional<std::string> spawn_config_set(std::string key, std::string value) {
  auto argv = command_line(scrape::jiv_bin(), key, value);
  bounded_cmd::Command cmd(argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()));
  // At the limit the runner kills the child's whole group and reaps it, so a
  // hung write leaves no process behind.
  auto ran = bounded_cmd::output_with_timeout_result(std::move(cmd), kLimitSecs);
  if (!ran) {
    if (ran.error().os_error != 0) return std::string("jiv config set spawn failed: ") + std::strerror(ran.error().os_error);
    return fmt::format("jiv config set {} {} failed", key, value);
  }
  if (ran->timed_out) return std::string("jiv config set timed out");
  if (!ran->success()) return fmt::format("jiv config set {} {} failed", key, value);
  return std::nullopt;
}

std::string unsaved_notice(std::string_view change) {
  return fmt::format("{} holds for this session only: settings could not be saved", change);
}

std::string_view change_name(std::string_view key) {
  if (key == "mux.status_row") return "status row";
  if (key == "split.opens") return "split target";
  return key;
}

Writer::Writer(std::function<void(std::string)> on_error, Run run)
    : on_error_(std::move(on_error)), run_(std::move(run)), thread_([this] { work(); }) {}

Writer::~Writer() {
  {
    std::lock_guard<std::mutex> hold(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void Writer::write(std::string key, std::string value) {
  {
    std::lock_guard<std::mutex> hold(mu_);
    queue_.emplace_back(std::move(key), std::move(value));
  }
  cv_.notify_all();
}

void Writer::work() {
  for (;;) {
    std::pair<std::string, std::string> next;
    {
      std::unique_lock<std::mutex> hold(mu_);
      cv_.wait(hold, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    const std::string key = next.first;
    // The child's own error text names the verb and its arguments, which tell
    // the user nothing they can act on; the plain notice is shown once.
    if (auto err = run_(std::move(next.first), std::move(next.second)); err && on_error_ && !told_) {
      told_ = true;
      on_error_(unsaved_notice(change_name(key)));
    }
  }
}

}  // namespace jiv::client::config_set
