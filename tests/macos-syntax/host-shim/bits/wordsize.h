// The check compiles for Apple's 64-bit targets against this Linux host's C library, whose
// word-size header knows only the host's own architecture; every Mac the helper runs on is LP64.
#define __WORDSIZE 64
#define __WORDSIZE_TIME64_COMPAT32 1
#define __SYSCALL_WORDSIZE 64
