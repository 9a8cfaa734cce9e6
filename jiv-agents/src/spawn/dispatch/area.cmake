# The spawn entry path: substrate and placement rules, the working directory, the
# flag checks, the in-process spawn road with its driver table, the launch-workdir
# door and the role flags of the spawn request.
jiv_area(
  DEPS base/json_text base/result base/text cli/door claims/store drivers/claude drivers/claude_bg drivers/claude_headless drivers/codex drivers/codex_exec drivers/gemini drivers/harness_daemon drivers/jivane drivers/opencode harness/capabilities harness/effort_surface harness/provider home/paths merge/posture os/bounded_cmd os/census os/env os/safe_read registry/identity registry/state spawn/gate spawn/phase board/budget evidence/scrape
  # The spawn-axes door answers dispatch credit, node seeding and registry questions.
  DEPS registry/self graph/nodes
  # ... and the keeper lane's posture and minting, pi's sessions and routes, resume
  # pins and the wake name.
  DEPS drivers/agy drivers/grok drivers/pi drivers/zcode mail/dispatch_credit loops/reentry resume/pin
  DEPS registry/row registry/receipt)
