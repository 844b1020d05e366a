// Declarations, written from Apple's public documentation, of the parts of objc/objc.h that the
// helper's Objective-C++ uses. BOOL is bool on arm64 and signed char on x86_64, as in the SDK.
#ifndef _OBJC_OBJC_H_
#define _OBJC_OBJC_H_

#if defined(__x86_64__)
typedef signed char BOOL;
#define YES ((BOOL)1)
#define NO ((BOOL)0)
#else
typedef bool BOOL;
#define YES true
#define NO false
#endif

#ifndef nil
#define nil nullptr
#endif

#endif
