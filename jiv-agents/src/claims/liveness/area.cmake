# The session witness: whether the agent session a claim speaks for is alive, from
# the agent registry, and the registry-backed evidence the claim store judges with.
# It sits above the registry, which itself sits above the claim store.
jiv_area(
  DEPS base/text base/time_text claims/store home/paths os/process_proof registry/state
  DEPS registry/row)
