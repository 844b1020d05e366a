// AudioHardwareTapping.h of the macOS 14.2 SDK (sources: ../PROVENANCE.md). As in the SDK,
// process taps are created and destroyed from Objective-C only, and only from macOS 14.2 on.
#ifdef __OBJC__

#ifndef AudioHardwareTapping_h
#define AudioHardwareTapping_h

#include <Availability.h>
#include <CoreAudio/AudioHardware.h>

@class CATapDescription;

#if defined(__cplusplus)
extern "C" {
#endif

extern OSStatus AudioHardwareCreateProcessTap(CATapDescription* inDescription,
                                              AudioObjectID* outTapID)
    API_AVAILABLE(macos(14.2)) API_UNAVAILABLE(ios, watchos, tvos);
extern OSStatus AudioHardwareDestroyProcessTap(AudioObjectID inTapID)
    API_AVAILABLE(macos(14.2)) API_UNAVAILABLE(ios, watchos, tvos);

#if defined(__cplusplus)
}
#endif

#endif

#endif
