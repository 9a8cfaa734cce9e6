# Who the calling process is: its owned session from the environment, the ancestry
# and the registry row of its working directory; the parent proof and the
# provenance stamped on the spawn requests it sends.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text claims/store home/paths journal/events os/census os/env os/process_proof registry/identity registry/state
  # A spawn on a node is owned by the role that covers the node.
  DEPS mail/dispatch_credit
  # The tests read the journal the refusals go to.
  DEPS store/store_conn
  LIBS fmt::fmt nlohmann_json::nlohmann_json
  DEPS registry/row)
