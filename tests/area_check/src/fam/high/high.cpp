/*
 * Forwards to the inline low(), so high() returns 1.
 */
#include "fam/high/high.h"
#include "fam/low/low.h"
int high() { return low(); }
