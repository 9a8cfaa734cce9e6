# A pane spawn served inside jiv when no front end is installed: the harness's
# interactive command line from the packaged contract, the mux session chosen and
# its server started when none serves it, the worker pane placed through the mux
# verbs, the pane row registered before the seed prompt is typed in through mail's
# pane lane, and the receipt the mux launcher reads.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text harness/capabilities harness/provider home/paths mail/announce mail/header mux/cli
       mux/client mux/session os/bounded_cmd os/entropy os/env os/process_proof registry/identity registry/row registry/state
       spawn/dispatch spawn/phase)
