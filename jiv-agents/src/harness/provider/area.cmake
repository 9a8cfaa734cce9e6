# The harness names, the verb-token grammar and the verb seeds a harness is sent.
jiv_area(
  DEPS base/json_text base/result base/text evidence/scrape harness/capabilities home/state_layout os/bounded_cmd os/env os/safe_read registry/identity)
