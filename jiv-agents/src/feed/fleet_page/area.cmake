# The fleet capacity page: the fleet report rendered as the HTML page the web
# board serves.
jiv_area(
  DEPS fleet/report)
