# The jiv-agents entry: fast tiers, the verb table and the status verb.
jiv_area(
  DEPS os/fd cli/pending backlog/cli backlog/orphan_plans backlog/style_check board/fold board/org board/pr_closure board/pr_reads pr_status/door fleet/orphan_reap backlog/gates claims/incident client/verbs os/atomic_file os/file_lock os/private_mode os/safe_read registry/launch registry/self base/json_text base/result base/text base/time_text base/version cli/state_verb client/rpc config/agents_config drivers/claude drivers/codex gc/native graph/select_read graph/store graph/api graph/nodes home/paths hooks/entry journal/events journal/store_export mail/envelope mail/threads protocol/wire registry/doors registry/identity registry/rename registry/worktree_verdict os/machine spawn/compose spawn/dispatch spawn/gate store/store_conn board/rundown
  DEPS claims/verbs client/restart fleet/cargo_builds fleet/census fleet/incident_verb fleet/test_run home/cutover home/state_migrate home/reclaim loopcheck/engine loops/target routing/route_slot teams/territory
  # The client verbs' row lookup heals session tokens through the harness stores.
  DEPS resume/lifecycle plans/decision_trace
  DEPS merge/authorized_door merge/main_ci_proof merge/provenance
  # graph-get hands a tracker request on stdin to the tracker door.
  DEPS tracker/door
  DEPS evidence/subscribe evidence/wait harness/manifest mail/machine_mail registry/adopt
  DEPS claims/store session/finalize session/first_check session/lifecycle session/task_context
  # Compaction marks, the bash census, the session start bytes and the mail lesson.
  DEPS mail/teach session/bash_census session/compaction session/start_bytes
  # The context-hooks runner is a fast verb.
  DEPS session/context_hooks
  DEPS feed/activity
  DEPS needs/day
  # The session and mail backfill verbs.
  DEPS session/backfill mail/backfill
  # The worker wake pass's dry run.
  DEPS loops/wake
  # The status readout carries the arms and the stuck work.
  DEPS loops/arm_repair loops/stuck_work loops/tick_ledger loops/verb
  # The parked runner of held mail is a fast verb.
  DEPS mail/inject
  # The Claude ask is handed the session truth probe at start.
  DEPS drivers/claude_bg evidence/truth_probe mail/inject
  # Operator questions are asked and closed in the first tier.
  DEPS needs/questions
  # Calls for help in a transcript that has no loop manifest yet.
  DEPS needs/distress
  # The operator's inbox.
  DEPS needs/inbox
  # One beat of a lead's check-in.
  DEPS checkin/beat
  # The resume road's verbs.
  DEPS client/resume resume/routes
  # Attaching a terminal, the revival proof and check.
  DEPS resume/attach resume/pane_rebind resume/revival
  # The announce verb, the mail receipt, the self notice and the control drain.
  DEPS mail/announce_read mail/control_drain mail/notify_self mail/receipt
  # Cross-host mail.
  DEPS mail/remote
  # The lead verbs about a lead's own team and the active-backlog receipt.
  DEPS base/std_streams teams/drain teams/lead_state
  # A team's check-in history and verdict, and a stopped lead's escalation texts.
  DEPS lead/tenure lead/termination lead/verdict
  # The org chart's vacant roles.
  DEPS teams/org_vacancies
  # A bare rename is the retask payload door.
  DEPS loops/retask
  # The re-entry plan verb.
  DEPS loops/reentry
  # The prove-it verdict rows and their routing.
  DEPS gates/prove_it
  # The plan checks: kill criteria and the plan surface check.
  DEPS gates/acceptance gates/kill_criteria gates/surface_check
  # The delivery evidence verbs: the evidence gate's door and verify-evidence.
  DEPS gates/ruling_evidence gates/verify_evidence
  # The machine's GitHub request budget door and the GitHub facts cache verb.
  DEPS pr_watch/gh_budget github/facts_cache
  # The canonical checkout's post-merge sync door and its fast-forward check.
  DEPS pr_watch/sync pr_watch/canonical_check
  # The draft-to-ready door, reached through graph-get's stdin.
  DEPS pr_watch/draft_ready
  # The PR watcher's parked PRs and its health report.
  DEPS pr_watch/park pr_watch/verb
  # The release notes door.
  DEPS pr_watch/release_notes
  # The PR authoring verbs.
  DEPS pr/body_check pr/create pr/heal pr/list pr/push pr/rebase pr/test_delta pr/worktree
  # The review summary and review publishing verbs.
  DEPS review/publish review/summary
  # The blueprint judge verb, the source pin verb and the honesty sweep.
  DEPS review/judge pr_watch/source_pin review/honesty
  # Work attribution's probe verb and door, and the roster reap with the sweep's
  # probes, removal and resume evidence.
  DEPS attribution/node_route_verb attribution/worked_nodes attribution/roster_reap gc/reap_verb gc/sweep gc/native
  # The intel verb (its windows mode hands over to the lead evaluation).
  DEPS intel/verb
  # The wave verb: a plan's wave check, fork and join.
  DEPS plans/wave
  # The scratch sweep and its report.
  DEPS plans/scratch
  # The eval attempt verb.
  DEPS evals/eval_attempt evals/arm evals/evals_macro
  # The eval history's readings.
  DEPS evals/trend
  # The corrections verification verb.
  DEPS intel/corrections
  # The session digest.
  DEPS fleet/digest
  # The plugin installation verb and the component verdict of an update.
  DEPS install/plugin_install install/component_update
  # The stall causes, the notify watch and the fleet-task door.
  DEPS feed/stalls feed/fleet_task feed/operator_notice
  # The conformance verbs' door router.
  DEPS harness/reader
  # The Codex sandbox probe door.
  DEPS harness/sandbox_probe
  # The capability leaves, the target family, the harness roster and the verbs listing.
  DEPS harness/leaves
  TEST_LIBS jiv_os_machine_testing jiv_loops_arm_repair_testing)
