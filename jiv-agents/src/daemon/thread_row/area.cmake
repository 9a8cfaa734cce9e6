# Which registry rows are Codex app-server thread agents and the identity their
# thread is reopened under; the start-up recovery and the thread lanes share it.
jiv_area(
  DEPS base/text registry/row)
