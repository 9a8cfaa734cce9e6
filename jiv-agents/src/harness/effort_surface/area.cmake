# How each harness spells a reasoning effort, and which substrates it can be started on.
jiv_area(
  DEPS base/json_text base/result drivers/claude harness/capabilities)
