# The one refusal of a verb or mode whose subsystem is not built yet, below
# every verb area so a least form can answer with it.
jiv_area()
