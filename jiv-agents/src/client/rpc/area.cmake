# The daemon client: requests, routing, result formatting, help and usage texts.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text config/agents_config drivers/claude drivers/codex drivers/codex_exec harness/capabilities os/census spawn/phase harness/provider home/paths journal/event_store journal/events os/bounded_cmd os/env os/private_mode os/safe_read protocol/wire registry/state spawn/dispatch
  # The spawn verb stamps its caller as the parent and the provenance of the request.
  DEPS claims/store registry/self
  # A spawn for a backlog node runs in the node's project.
  DEPS graph/nodes
  # The Claude driver takes its asks before the daemon is asked.
  DEPS drivers/claude_bg
  # The OpenCode driver takes the asks of its serve threads.
  DEPS drivers/opencode
  # The Gemini and native harness drivers take their asks in their slots.
  DEPS drivers/agy drivers/gemini drivers/jivane drivers/zcode
  # Driver events and the quoting of values in messages.
  DEPS drivers/claude
  # The rename verb's line for the daemon's answer.
  DEPS registry/rename
  # A spawn or ask keeps each store it journals to open for the whole run.
  DEPS store/store_conn
  LIBS Threads::Threads
  DEPS registry/row
  # A daemon is signalled only while its pid provably names it.
  DEPS os/process_proof
  # The agent table's model and pull-request cells, read as the list serves them.
  DEPS evidence/list_row
  # The retired sessions of the list, as the reap receipts give them.
  DEPS attribution/reap_text
  # The one-line receipt of a removal and the tail of a stop line.
  DEPS gc/rm_receipt)
# The restart tests run the real daemon program.
jiv_runs_programs(test_client_rpc)
