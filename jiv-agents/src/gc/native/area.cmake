# Retiring a removed session from its harness's own live surface: the OpenCode
# serve archive, the Codex session index, the Claude background roster. The
# registry's removal accounting calls it through the remover it registers.
jiv_area(
  DEPS base/result base/time_text drivers/claude drivers/opencode home/paths os/process_proof registry/cleanup registry/state
  LIBS fmt::fmt
  DEPS registry/row registry/receipt
  # The cursor-agent arm ends the worker servers below the agent's process.
  DEPS drivers/cursor_agent
  # The mux member retirement: the workspace members, and the mux's own retire
  # command run bounded through the `jiv` program.
  DEPS base/json_text base/text evidence/scrape gc/inventory loopcheck/reads
  LIBS nlohmann_json::nlohmann_json)
