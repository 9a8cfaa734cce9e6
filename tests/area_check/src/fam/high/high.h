/*
 * Declares high(), whose body sits in a separate source file.
 */
#pragma once
int high();
