# Backlog triage: which project a run covers and where a project's checkout
# lives according to the workspace settings.
jiv_area(
  DEPS teams/territory)
