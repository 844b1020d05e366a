// The Objective-C half of the Core Audio boundary: process taps, which Core Audio describes
// with an Objective-C class, and the running-application lookup of AppKit. Compiled with ARC.
#include "platform/macos/core_audio_hardware.hpp"

#import <AppKit/AppKit.h>
#import <CoreAudio/AudioHardwareTapping.h>
#import <CoreAudio/CATapDescription.h>
#import <Foundation/Foundation.h>
#include <libproc.h>

namespace talvorin {

namespace {

NSArray<NSNumber*>* processObjectArray(const std::vector<AudioObjectID>& objects) {
  NSMutableArray<NSNumber*>* array = [NSMutableArray arrayWithCapacity:objects.size()];
  for (const AudioObjectID object : objects) {
    [array addObject:[NSNumber numberWithUnsignedInt:object]];
  }
  return array;
}

NSString* nsString(const std::string& text) {
  return [NSString stringWithUTF8String:text.c_str()];
}

// The CATapDescription of a portable description; nil when a text does not convert.
CATapDescription* makeTapDescription(const TapDescription& description) {
  NSString* name = nsString(description.name);
  NSString* uuidText = nsString(description.uuid);
  NSUUID* uuid = uuidText == nil ? nil : [[NSUUID alloc] initWithUUIDString:uuidText];
  if (name == nil || uuid == nil) return nil;

  CATapDescription* tap = nil;
  switch (description.kind) {
    case TapDescription::Kind::monoMixdownOfProcesses:
      tap = [[CATapDescription alloc]
          initMonoMixdownOfProcesses:processObjectArray(description.processes)];
      break;
    case TapDescription::Kind::deviceStream: {
      NSString* deviceUID = nsString(description.deviceUID);
      if (deviceUID == nil) return nil;
      // The 14.2 SDK's device-stream initialiser takes the processes to include; an exclusive
      // description reads the same list as the processes to leave out. (The initialiser that
      // says so itself arrived with the 14.5 SDK, and nothing says macOS 14.2 to 14.4 have
      // it.) Built this way, the description is the same on every macOS from 14.2 on.
      tap = [[CATapDescription alloc]
          initWithProcesses:processObjectArray(description.excludedProcesses)
               andDeviceUID:deviceUID
                 withStream:static_cast<NSInteger>(description.stream)];
      [tap setExclusive:YES];
      break;
    }
  }
  if (tap == nil) return nil;
  [tap setName:name];
  [tap setUUID:uuid];
  [tap setPrivate:description.isPrivate];
  [tap setMuteBehavior:static_cast<CATapMuteBehavior>(description.muteBehavior)];
  return tap;
}

}  // namespace

OSStatus CoreAudioHardware::createProcessTap(const TapDescription& description,
                                             AudioObjectID& outTapID) {
  @autoreleasepool {
    CATapDescription* tap = makeTapDescription(description);
    if (tap == nil) return kAudio_ParamError;
    return AudioHardwareCreateProcessTap(tap, &outTapID);
  }
}

// A live tap takes a new description through its 'tdsc' property, whose value is the
// CATapDescription reference itself.
OSStatus CoreAudioHardware::setProcessTapDescription(AudioObjectID tapID,
                                                     const TapDescription& description) {
  @autoreleasepool {
    CATapDescription* tap = makeTapDescription(description);
    if (tap == nil) return kAudio_ParamError;
    const AudioObjectPropertyAddress address = {kAudioTapPropertyDescription,
                                                kAudioObjectPropertyScopeGlobal,
                                                kAudioObjectPropertyElementMain};
    CFTypeRef value = (__bridge CFTypeRef)tap;
    return AudioObjectSetPropertyData(tapID, &address, 0, nullptr, sizeof value, &value);
  }
}

OSStatus CoreAudioHardware::destroyProcessTap(AudioObjectID tapID) {
  return AudioHardwareDestroyProcessTap(tapID);
}

std::optional<std::string> CoreAudioHardware::runningApplicationBundleID(std::int32_t pid) {
  @autoreleasepool {
    NSRunningApplication* application =
        [NSRunningApplication runningApplicationWithProcessIdentifier:pid];
    const char* bundleID = application.bundleIdentifier.UTF8String;
    if (bundleID == nullptr) return std::nullopt;
    return std::string(bundleID);
  }
}

// The BSD process record names the parent; its PID field is unsigned, as PIDs never are.
std::optional<std::int32_t> CoreAudioHardware::parentProcessID(std::int32_t pid) {
  if (pid < 1) return std::nullopt;
  struct proc_bsdinfo info = {};
  const int size = proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, PROC_PIDTBSDINFO_SIZE);
  if (size != PROC_PIDTBSDINFO_SIZE || info.pbi_ppid == 0) return std::nullopt;
  return static_cast<std::int32_t>(info.pbi_ppid);
}

}  // namespace talvorin
