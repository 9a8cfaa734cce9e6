/*
 * Supplies the constant 1 from an inline, multiply includable function.
 */
#pragma once
inline int low() { return 1; }
