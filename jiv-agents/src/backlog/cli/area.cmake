# The `backlog` verb router: the grouped and legacy spellings reduced to one verb
# word through the catalog, the help, the graph-backend gate, the verbs served
# natively, and the forward of every other word to the front end.
jiv_area(
  DEPS backlog/advance backlog/advance_join backlog/groom backlog/maintenance_archive backlog/birth backlog/catalog backlog/create backlog/decisions backlog/find backlog/forward backlog/freshness backlog/get backlog/migrations backlog/next backlog/note_migrate backlog/notes backlog/patch backlog/projections backlog/provenance backlog/rank backlog/reconcile backlog/session backlog/target_binding backlog/triage_health backlog/undispatched backlog/update_cli backlog/worked backlog/workflow_verbs
       graph/api graph/model
  # The decide door and its reindex.
  DEPS needs/decide plans/law_match
  # The parallel lanes' planners and their dispatch.
  DEPS backlog/advance_fill backlog/advance_lanes
  # The maintenance pass.
  DEPS backlog/maintenance)
