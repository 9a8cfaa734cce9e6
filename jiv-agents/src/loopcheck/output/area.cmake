# The stop decision's answer record ({decision, termination_reason, message,
# fires, fingerprint}), shared by the decision engine and the delivery gate.
jiv_area(
  DEPS session/lifecycle
  LIBS nlohmann_json::nlohmann_json)
