# The jiv program's front door: the routing of every command line (the chain of
# word classifiers, then the declared command tree), the forwards to jiv-agents,
# the worker's paths and law lanes and the Python front end, the agents org
# aliases, process admission of an agent's spawn, and the spawn seam served in
# process when no front end is installed (the composition, the account of the
# spawn, then the native spawn entry).
jiv_area(
  DEPS base/json_text base/result base/text base/version board/backlog_list cli/entry config/agents_config doctor/cost doctor/event_cli history/agents_history history/transcript_transfer client/rpc drivers/claude front/cli_args front/gate_verbs front/pane_spawn install/bootstrap install/config_defaults install/doctor_update install/setup_autowire install/setup_run install/uninstall install/update_prebuilt mux/admission mux/cli mux/client os/census
       mux/server
       mux/session mux/settings mux/wire os/atomic_file os/bounded_cmd os/env os/safe_read spawn/compose
       spawn/dispatch spawn/gate web/attention_api web/backlog web/bridge web/snapshot)
