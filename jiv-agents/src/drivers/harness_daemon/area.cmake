# The keeper of a long-lived daemon that many agents of one harness share: its
# lock, its recorded state, the health probe and the boot, for any adapter.
jiv_area(
  DEPS base/json_text base/result base/text os/atomic_file os/process_proof os/safe_read
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
