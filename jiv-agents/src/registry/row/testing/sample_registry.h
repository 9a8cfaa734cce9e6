#pragma once
// The registry document the benchmarks time their row work on, so the figures
// of the document codec and of the store's own row encoding are of the same rows.

#include <string>

namespace jiv::state::testing {

/// A registry document of `rows` rows shaped like live ones: sub-records,
/// lists, integers and members this build does not name.
inline std::string sample_registry_text(int rows) {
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

}  // namespace jiv::state::testing
