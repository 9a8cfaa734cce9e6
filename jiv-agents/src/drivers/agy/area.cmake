# The agy keeper lane: the permission posture of a keeper-held launch, the
# command line that mints a conversation, and the bounded minting run itself.
jiv_area(
  DEPS base/json_text base/result base/text drivers/codex harness/capabilities os/bounded_cmd os/env
  LIBS Threads::Threads nlohmann_json::nlohmann_json)
