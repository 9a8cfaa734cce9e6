# Context windows of models: the id-based default window.
jiv_area(DEPS base/result)
