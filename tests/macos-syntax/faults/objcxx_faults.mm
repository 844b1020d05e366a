// Mistakes the macOS build would reject in its Objective-C++ file, each switched on by
// TALVORIN_FAULT=<n>. Without a fault the file compiles, so the check's failure with one is
// that fault's doing alone.
//
// fault 1: the tap's private flag set through a setter the class does not have
// fault 2: a dispatch object released by hand where ARC owns it
// fault 3: a device-stream tap built with the process list where the device UID belongs
// fault 4: the tap's mute behaviour set from a plain integer without naming the enumeration
// fault 5: a device-stream tap built with an initialiser the 14.2 SDK does not declare
// fault 6: a call to an API newer than the deployment target, outside an availability check
// fault 7: the tap's mute behaviour read through a getter the class does not have
#import <CoreAudio/AudioHardwareTapping.h>
#import <CoreAudio/CATapDescription.h>
#import <Foundation/Foundation.h>
#include <dispatch/dispatch.h>

// As a later SDK would declare it; the deployment target is 14.2.
extern "C" OSStatus talvorinNewerCall(void) API_AVAILABLE(macos(14.4));

namespace talvorin::faults {

OSStatus createTap(NSArray<NSNumber*>* processes, NSString* deviceUID, NSUUID* uuid,
                   AudioObjectID& outTapID) {
#if TALVORIN_FAULT == 3
  CATapDescription* tap = [[CATapDescription alloc] initWithProcesses:processes
                                                         andDeviceUID:processes
                                                           withStream:0];
#elif TALVORIN_FAULT == 5
  CATapDescription* tap = [[CATapDescription alloc] initExcludingProcesses:processes
                                                              andDeviceUID:deviceUID
                                                                withStream:0];
#else
  CATapDescription* tap = [[CATapDescription alloc] initWithProcesses:processes
                                                         andDeviceUID:deviceUID
                                                           withStream:0];
  [tap setExclusive:YES];
#endif
  [tap setUUID:uuid];
#if TALVORIN_FAULT == 1
  [tap setPrivateTap:YES];
#else
  [tap setPrivate:YES];
#endif
#if TALVORIN_FAULT == 4
  [tap setMuteBehavior:0];
#else
  [tap setMuteBehavior:CATapUnmuted];
#endif
#if TALVORIN_FAULT == 7
  if ([tap muteBehavior] != CATapUnmuted) return kAudio_ParamError;
#else
  if ([tap isMuted] != CATapUnmuted) return kAudio_ParamError;
#endif
  return AudioHardwareCreateProcessTap(tap, &outTapID);
}

OSStatus callNewer() {
#if TALVORIN_FAULT == 6
  return talvorinNewerCall();
#else
  if (@available(macOS 14.4, *)) return talvorinNewerCall();
  return kAudioHardwareUnsupportedOperationError;
#endif
}

void dropQueue(dispatch_queue_t queue) {
#if TALVORIN_FAULT == 2
  dispatch_release(queue);
#else
  (void)queue;
#endif
}

}  // namespace talvorin::faults
