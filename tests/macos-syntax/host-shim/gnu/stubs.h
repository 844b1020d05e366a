// The host C library's stubs for a 64-bit target, whatever the target's architecture (see
// bits/wordsize.h beside this file).
#include <gnu/stubs-64.h>
