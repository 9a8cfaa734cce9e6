# The delivery contract a stopping session's plan may declare, as the stop
# decision reads it: whether there is one, its fingerprint and its answer.
jiv_area()
