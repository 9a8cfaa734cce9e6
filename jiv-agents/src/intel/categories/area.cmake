# The category scoring of `intel --categories RUN --fold FOLD`: the records of
# a saved fold's rows, the facet files and the run file with their strict
# readers; the facets of the sampled rows, the placement and suggestion checks,
# each category's metrics, the metric names, the scorecard against a prior
# scored fold, and the enriched fold printed back.
jiv_area(
  DEPS base/json_text base/result base/text graph/api graph/store intel/insights os/safe_read session/truth
  LIBS nlohmann_json::nlohmann_json)
