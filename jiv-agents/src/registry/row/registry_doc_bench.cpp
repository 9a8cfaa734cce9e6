// Registry document decode and encode at 1,000 rows, and name-mint start to
// exit beside a trivial process.
#include <optional>
#include <string>

#include "base/json_text/json_text.h"
#include "base/testkit/bench_util.h"
#include "registry/row/registry_doc.h"

namespace {

// A registry document of `rows` rows shaped like live ones: sub-records,
// lists, integers and members this build does not name.
std::string sample_document(int rows) {
  std::string text =
      R"({"schema_version":40,"min_writer_version":40,"writer_rev":"0123456789abcdef0123456789abcdef01234567","agents":[)";
  for (int i = 0; i < rows; ++i) {
    if (i) text += ',';
    const std::string n = std::to_string(i);
    text +=
        R"({"name":"ab-t-)" + n + R"(-fix-login-opus","aliases":["w)" + n + R"("],"short_id":"k)" + n +
        R"(","provider":"anthropic","model":"claude-opus-4-1","context_used_pct":42,"context_used_tokens":81234,)"
        R"("cwd":"/work/repo","project_root":"/work/repo","harness":"claude","harness_session_id":"0b5f2c1e-aaaa-4bbb-8ccc-)" +
        std::to_string(100000000000 + i) +
        R"(","transcript_path":"/home/u/.claude/projects/x.jsonl","node":"ab-1f2e3d4c","mcp_channel_id":null,)"
        R"("status":"busy","last_message_at":"2026-01-01T00:00:00Z","created_at":"2026-01-01T00:00:00Z","pid":)" +
        n +
        R"(,"pid_start_time":1767225600000000,"log_path":null,)"
        R"("inside_leg":{"state":"working","seq":12,"received_at":"2026-01-01T00:00:00Z","ttl_ms":120000},)"
        R"("screen_state":{"state":"idle","rule":"prompt","seq":3,"at":"2026-01-01T00:00:00Z","ttl_ms":120000},)"
        R"("role_level":2,"jiv_id":"11111111-2222-4333-8444-555555555555","future_member":{"nested":[1,2.5,null]}})";
  }
  text += "]}";
  return text;
}

}  // namespace

int main() {
  using namespace jiv::bench;
  const std::string text = sample_document(1000);
  auto doc = jiv::state::decode_registry_text(text);
  if (!doc || jiv::state::encode_registry_text(*doc) != text) return 1;

  // Baselines: the JSON library alone parsing the same text into a plain value,
  // and writing that value back; the ratios are what the row codecs add.
  std::string sink;
  std::optional<jiv::json_text::Json> plain;
  auto parse = time_calls([&] { plain = jiv::json_text::parse(text); }, 50);
  auto dump = time_calls([&] { sink = jiv::json_text::compact_dumps(*plain, false); }, 50);
  auto decode = time_calls([&] { doc = jiv::state::decode_registry_text(text); }, 50);
  auto encode = time_calls([&] { sink = jiv::state::encode_registry_text(*doc); }, 50);
  report("registry decode 1000 rows vs plain JSON parse", decode, parse);
  report("registry encode 1000 rows vs plain JSON write", encode, dump);

  auto trivial = time_command({"/bin/true"}, 200);
  auto mint = time_command({bin_dir() + "/jiv-agents", "name-mint", "ab-1f2e3d4c", "--verb", "fix", "--source", "pw",
                            "--slug", "Flaky test", "--model", "sonnet-4"},
                           200);
  report("jiv-agents name-mint vs /bin/true", mint, trivial);
  return 0;
}
