#include "session/context_hooks/producers.h"

#include <sys/wait.h>

#include <cstring>

#include "base/json_text/json_text.h"
#include "base/text/text.h"

namespace jiv::context_hooks {

using json_text::Json;

namespace {

constexpr std::string_view kPlaceholder = "${PLUGIN_ROOT}";

// Every occurrence of the placeholder; nothing else is expanded.
std::string expand(std::string_view arg, const std::string& root) {
  std::string out;
  for (std::size_t at = 0;;) {
    const std::size_t hit = arg.find(kPlaceholder, at);
    out.append(arg.substr(at, hit == std::string_view::npos ? std::string_view::npos : hit - at));
    if (hit == std::string_view::npos) return out;
    out += root;
    at = hit + kPlaceholder.size();
  }
}

// Trailing white space off, leading kept.
std::string trim_end(std::string_view s) {
  const std::string_view t = text::trim(s, text::Blanks::Unicode);
  if (t.empty()) return std::string();
  return std::string(s.substr(0, static_cast<std::size_t>(t.data() - s.data()) + t.size()));
}

const std::string* string_at(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

ProducerOut unreadable(std::string error) {
  ProducerOut out;
  out.error = std::move(error);
  return out;
}

std::string system_error_text(const bounded_cmd::Error& e) {
  if (e.os_error == 0) return e.text;
  return std::string(std::strerror(e.os_error)) + " (os error " + std::to_string(e.os_error) + ")";
}

}  // namespace

std::chrono::nanoseconds bounded_timeout(std::chrono::duration<double> timeout) {
  using namespace std::chrono;
  constexpr duration<double> kDay = hours(24);
  if (!(timeout > duration<double>::zero())) return nanoseconds(0);
  return duration_cast<nanoseconds>(timeout < kDay ? timeout : kDay);
}

Result<BoundedOutcome, bounded_cmd::Error> wait_bounded(bounded_cmd::Command cmd, std::optional<std::string_view> input,
                                                        std::chrono::duration<double> timeout) {
  // The runner's own event wait (exit notice and pipe readiness) stands in for a
  // fixed poll: the child is noticed the moment it ends, and its output is read
  // meanwhile, so it may write more than a pipe holds without stalling.
  const auto deadline = std::chrono::steady_clock::now() + bounded_timeout(timeout);
  auto ran = input ? bounded_cmd::output_until_stdin(std::move(cmd), deadline, *input)
                   : bounded_cmd::output_until(std::move(cmd), deadline);
  if (!ran) return Err(ran.error());
  BoundedOutcome o;
  o.out = std::move(ran->out);
  o.err = std::move(ran->err);
  o.timed_out = ran->timed_out;
  o.out_capped = ran->out_capped;
  if (!o.timed_out) {
    const int st = ran->status;
    o.code = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : 1;
  }
  return o;
}

ProducerOut run_producer(const Producer& producer, std::string_view payload, std::chrono::duration<double> timeout,
                         const std::filesystem::path& plugin_root, std::string_view role_word) {
  const std::string root = plugin_root.string();
  std::vector<std::string> argv;
  argv.reserve(producer.argv.size());
  for (const auto& a : producer.argv) argv.push_back(expand(a, root));
  bounded_cmd::Command cmd(argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()));
  cmd.env["JIV_SESSION_ROLE"] = std::string(role_word);
  // A producer's diagnostics are meant for the hook's own stderr.
  cmd.inherit_stderr = true;
  auto ran = wait_bounded(std::move(cmd), payload, timeout);
  if (!ran) return unreadable("spawn failed: " + system_error_text(ran.error()));
  if (ran->timed_out)
    return unreadable("timed out after " +
                      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(bounded_timeout(timeout)).count()) +
                      "s");
  if (const int code = ran->code.value_or(1); code != 0) return unreadable("hook exited " + std::to_string(code));
  // The runner keeps at most 64 MiB of a stream; a producer that printed more is
  // not delivered cut short. The wording is this system's own: no rule names the case.
  if (ran->out_capped) return unreadable("output over 64 MiB");
  if (const std::size_t bad = text::first_invalid_utf8(ran->out); bad != std::string::npos)
    return unreadable("Utf8Error: invalid utf-8 sequence from index " + std::to_string(bad));
  ProducerOut out;
  out.status = "observed";
  auto answer = json_text::parse(ran->out);
  if (answer && answer->is_object()) {
    auto hso = answer->find("hookSpecificOutput");
    if (hso != answer->end())
      if (const std::string* t = string_at(*hso, "additionalContext")) out.text = *t;
    if (out.text.empty()) {
      if (const std::string* t = string_at(*answer, "additionalContext"))
        out.text = *t;
      else if (const std::string* t2 = string_at(*answer, "additional_context"))
        out.text = *t2;
    }
    if (const std::string* m = string_at(*answer, "systemMessage")) out.system_message = *m;
  } else {
    out.text = trim_end(ran->out);
  }
  return out;
}

}  // namespace jiv::context_hooks
