# Binding a pull request to the backlog nodes it names: primary or additional
# reference, refusing a claim that would tie a node to two repositories, and the
# path test that keeps the nodes working inside one repository.
jiv_area(
  DEPS backlog/merge_state backlog/pr_url backlog/ready base/json_text base/text graph/nodes graph/store graph/writes os/env
  LIBS nlohmann_json::nlohmann_json)
