// The launch pre-filter runs on every Bash command a hook sees, and the full
// recogniser on the ones it lets through; both beside one plain substring search
// over the same command.
#include <string>
#include <string_view>

#include "base/testkit/bench_util.h"
#include "registry/launch/launch_recognition.h"

int main() {
  using namespace jiv::bench;
  const std::string plain = "cd /work/repo && cargo test --workspace -- --nocapture 2>&1 | tail -n 200";
  const std::string launch =
      "cd /work/repo && FOO=1 timeout 600 nohup claude --bg -n scout --model opus '/work ab-12ef fix the login' "
      "2>&1 | tee /tmp/log; codex exec -C sub '/review ab-12ef'";
  volatile bool yes = false;
  volatile size_t found = 0;
  auto baseline = time_calls(
      [&] {
        for (int i = 0; i < 1000; ++i) found = found + plain.find("claude");
      },
      200);
  auto filter = time_calls(
      [&] {
        for (int i = 0; i < 1000; ++i) yes = jiv::launch_record::may_launch(plain);
      },
      200);
  auto parse = time_calls(
      [&] {
        for (int i = 0; i < 1000; ++i) found = found + jiv::launch_record::parse_command(launch, "/w").size();
      },
      200);
  if (yes || jiv::launch_record::parse_command(launch, "/w").size() != 2) return 1;
  report("may_launch x1000 on a plain command vs one substring search", filter, baseline);
  report("parse_command x1000 on a two-launch command vs one substring search", parse, baseline);
  return 0;
}
