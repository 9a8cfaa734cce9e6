# The `hook` verb: the table of hook verbs and their handlers.
jiv_area(
  DEPS base/json_text base/text gates/effect hooks/core hooks/guards hooks/integrity hooks/lead_guard hooks/pretooluse hooks/prompt hooks/rules hooks/session_state hooks/stop hooks/write_gate loopcheck/engine store/store_conn)
