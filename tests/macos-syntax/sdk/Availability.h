// The availability markings of the SDK, as clang reads them: every Apple declaration below
// carries the macOS release it was introduced in (see PROVENANCE.md), and the check compiles for
// a macOS 14.2 deployment target with -Werror=unguarded-availability-new, so a call to anything
// newer than 14.2 outside an availability check fails as it fails in Xcode.
//
// __MAC_OS_X_VERSION_MAX_ALLOWED says which SDK these declarations stand for: the 14.2 SDK,
// the oldest that declares process taps. What a later SDK added is declared behind it.
#ifndef __AVAILABILITY__
#define __AVAILABILITY__

#define __MAC_10_0 1000
#define __MAC_10_1 1010
#define __MAC_10_3 1030
#define __MAC_10_4 1040
#define __MAC_10_5 1050
#define __MAC_10_6 1060
#define __MAC_10_7 1070
#define __MAC_10_9 1090
#define __MAC_12_0 120000
#define __MAC_13_0 130000
#define __MAC_14_2 140200
#define __MAC_14_5 140500

#define __MAC_OS_X_VERSION_MAX_ALLOWED __MAC_14_2

// __OSX_AVAILABLE_STARTING(__MAC_x_y, __IPHONE_...): the older spelling, macOS part only.
#define __OSX_AVAILABLE_STARTING(_mac, _ios) __TALVORIN_INTRODUCED##_mac
#define __TALVORIN_INTRODUCED__MAC_10_0 __attribute__((availability(macos, introduced = 10.0)))
#define __TALVORIN_INTRODUCED__MAC_10_1 __attribute__((availability(macos, introduced = 10.1)))
#define __TALVORIN_INTRODUCED__MAC_10_3 __attribute__((availability(macos, introduced = 10.3)))
#define __TALVORIN_INTRODUCED__MAC_10_4 __attribute__((availability(macos, introduced = 10.4)))
#define __TALVORIN_INTRODUCED__MAC_10_5 __attribute__((availability(macos, introduced = 10.5)))
#define __TALVORIN_INTRODUCED__MAC_10_6 __attribute__((availability(macos, introduced = 10.6)))
#define __TALVORIN_INTRODUCED__MAC_10_7 __attribute__((availability(macos, introduced = 10.7)))
#define __TALVORIN_INTRODUCED__MAC_10_9 __attribute__((availability(macos, introduced = 10.9)))

// API_AVAILABLE(macos(14.2), ios(17.0)) and API_UNAVAILABLE(ios, watchos, tvos), for up to
// three platforms each.
#define __API_AVAILABLE_PLATFORM_macos(x) macos, introduced = x
#define __API_AVAILABLE_PLATFORM_ios(x) ios, introduced = x
#define __API_AVAILABLE_PLATFORM_tvos(x) tvos, introduced = x
#define __API_AVAILABLE_PLATFORM_watchos(x) watchos, introduced = x
#define __API_A(x) __attribute__((availability(__API_AVAILABLE_PLATFORM_##x)))
#define __API_AVAILABLE1(a) __API_A(a)
#define __API_AVAILABLE2(a, b) __API_A(a) __API_A(b)
#define __API_AVAILABLE3(a, b, c) __API_A(a) __API_A(b) __API_A(c)
#define __API_GET_MACRO3(_1, _2, _3, NAME, ...) NAME
#define API_AVAILABLE(...) \
  __API_GET_MACRO3(__VA_ARGS__, __API_AVAILABLE3, __API_AVAILABLE2, __API_AVAILABLE1, )(__VA_ARGS__)

#define __API_UNAVAILABLE_PLATFORM_macos macos, unavailable
#define __API_UNAVAILABLE_PLATFORM_ios ios, unavailable
#define __API_UNAVAILABLE_PLATFORM_tvos tvos, unavailable
#define __API_UNAVAILABLE_PLATFORM_watchos watchos, unavailable
#define __API_U(x) __attribute__((availability(__API_UNAVAILABLE_PLATFORM_##x)))
#define __API_UNAVAILABLE1(a) __API_U(a)
#define __API_UNAVAILABLE2(a, b) __API_U(a) __API_U(b)
#define __API_UNAVAILABLE3(a, b, c) __API_U(a) __API_U(b) __API_U(c)
#define API_UNAVAILABLE(...) \
  __API_GET_MACRO3(__VA_ARGS__, __API_UNAVAILABLE3, __API_UNAVAILABLE2, __API_UNAVAILABLE1, )(__VA_ARGS__)

#endif
