# The process environment: the one place that reads environment variables.
jiv_area()
