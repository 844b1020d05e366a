// The parts of AudioHardware.h that the helper's sources use, copied declaration by declaration
// from the macOS 14.2 SDK (sources: ../PROVENANCE.md): property reads and listeners, the
// selectors read or listened to, aggregate devices and their dictionary keys, IO procedures.
#ifndef CoreAudio_AudioHardware_h
#define CoreAudio_AudioHardware_h

#include <Availability.h>
#include <CoreAudio/AudioHardwareBase.h>
#include <CoreFoundation/CFDictionary.h>
#include <dispatch/dispatch.h>

// Up to CF_ASSUME_NONNULL_END, pointer parameters count as nonnull unless marked _Nullable, which
// is why the qualifier data, the dispatch queue and the IO-proc client data carry that mark. Under
// C++, CF_EXTERN_C_BEGIN gives every function below C linkage, so any definition linked against
// these declarations must use the unmangled C names.
CF_ASSUME_NONNULL_BEGIN
CF_EXTERN_C_BEGIN

CF_ENUM(int) {
    // The system object owns the selectors in the first selector enum below, such as the default
    // output device and the process list; its ID 1 is distinct from kAudioObjectUnknown, which is
    // 0.
    kAudioObjectSystemObject = 1
};

// The ^ syntax needs the clang blocks extension; the listener receives a count and an array of
// that many changed addresses, so one call can report several properties.
typedef void (^AudioObjectPropertyListenerBlock)(UInt32 inNumberAddresses,
                                                 const AudioObjectPropertyAddress* inAddresses);

// Reports in outDataSize the bytes a read of this address would need, so a variable-length value
// such as a list can be sized before AudioObjectGetPropertyData is called.
extern OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID,
                                               const AudioObjectPropertyAddress* inAddress,
                                               UInt32 inQualifierDataSize,
                                               const void* _Nullable inQualifierData,
                                               UInt32* outDataSize)
    __OSX_AVAILABLE_STARTING(__MAC_10_4, __IPHONE_2_0);

// ioDataSize is in and out: it carries the size of the caller's buffer in and the number of bytes
// written out.
extern OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID,
                                           const AudioObjectPropertyAddress* inAddress,
                                           UInt32 inQualifierDataSize,
                                           const void* _Nullable inQualifierData,
                                           UInt32* ioDataSize, void* outData)
    __OSX_AVAILABLE_STARTING(__MAC_10_4, __IPHONE_2_0);

// Writes inDataSize bytes from inData to the property, as with a live tap's description ('tdsc').
extern OSStatus AudioObjectSetPropertyData(AudioObjectID inObjectID,
                                           const AudioObjectPropertyAddress* inAddress,
                                           UInt32 inQualifierDataSize,
                                           const void* _Nullable inQualifierData,
                                           UInt32 inDataSize, const void* inData)
    __OSX_AVAILABLE_STARTING(__MAC_10_4, __IPHONE_2_0);

// Core Audio retains the queue and Block_copy's the block until the matching removal, which
// must name the same object, address, queue and block.
extern OSStatus AudioObjectAddPropertyListenerBlock(AudioObjectID inObjectID,
                                                    const AudioObjectPropertyAddress* inAddress,
                                                    dispatch_queue_t _Nullable inDispatchQueue,
                                                    AudioObjectPropertyListenerBlock inListener)
    __OSX_AVAILABLE_STARTING(__MAC_10_7, __IPHONE_7_0);

// The removal must repeat the object, address, queue and block of the add; a block copied anew is
// a different pointer and names no registration.
extern OSStatus AudioObjectRemovePropertyListenerBlock(AudioObjectID inObjectID,
                                                       const AudioObjectPropertyAddress* inAddress,
                                                       dispatch_queue_t _Nullable inDispatchQueue,
                                                       AudioObjectPropertyListenerBlock inListener)
    __OSX_AVAILABLE_STARTING(__MAC_10_7, __IPHONE_7_0);

// The system object.
CF_ENUM(AudioObjectPropertySelector) {
    // Four-character literals are multi-character int constants whose values the compiler defines.
    kAudioHardwarePropertyDefaultOutputDevice = 'dOut',
    kAudioHardwarePropertyServiceRestarted = 'srst',
    kAudioHardwarePropertyProcessObjectList = 'prs#',
    kAudioHardwarePropertyTranslatePIDToProcessObject = 'id2p',
    kAudioHardwarePropertyTapList = 'tps#',
};

// The description is a dictionary keyed by the kAudioAggregateDevice* strings below; on success
// the new device's ID is written to outDeviceID.
extern OSStatus AudioHardwareCreateAggregateDevice(CFDictionaryRef inDescription,
                                                   AudioObjectID* outDeviceID)
    __OSX_AVAILABLE_STARTING(__MAC_10_9, __IPHONE_7_0);
extern OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID inDeviceID)
    __OSX_AVAILABLE_STARTING(__MAC_10_9, __IPHONE_7_0);

typedef OSStatus (*AudioDeviceIOProc)(AudioObjectID inDevice, const AudioTimeStamp* inNow,
                                      const AudioBufferList* inInputData,
                                      const AudioTimeStamp* inInputTime,
                                      AudioBufferList* outOutputData,
                                      const AudioTimeStamp* inOutputTime,
                                      void* _Nullable inClientData);
// The ID has the same function-pointer type as the procedure but is the handle that
// AudioDeviceCreateIOProcID writes, not the procedure itself.
typedef AudioDeviceIOProc AudioDeviceIOProcID;

// The created ID is what AudioDeviceStart, AudioDeviceStop and AudioDeviceDestroyIOProcID then
// name, each together with the same device.
extern OSStatus AudioDeviceCreateIOProcID(AudioObjectID inDevice, AudioDeviceIOProc inProc,
                                          void* _Nullable inClientData,
                                          AudioDeviceIOProcID _Nullable* _Nonnull outIOProcID)
    __OSX_AVAILABLE_STARTING(__MAC_10_5, __IPHONE_2_0);
extern OSStatus AudioDeviceDestroyIOProcID(AudioObjectID inDevice, AudioDeviceIOProcID inIOProcID)
    __OSX_AVAILABLE_STARTING(__MAC_10_5, __IPHONE_2_0);
extern OSStatus AudioDeviceStart(AudioObjectID inDevice, AudioDeviceIOProcID _Nullable inProcID)
    __OSX_AVAILABLE_STARTING(__MAC_10_0, __IPHONE_2_0);
extern OSStatus AudioDeviceStop(AudioObjectID inDevice, AudioDeviceIOProcID _Nullable inProcID)
    __OSX_AVAILABLE_STARTING(__MAC_10_0, __IPHONE_2_0);

// Keys of the aggregate-device description dictionary, as C strings for CFSTR. The SDK's
// comments give "private" and "tapautostart" CFNumber values.
#define kAudioAggregateDeviceUIDKey "uid"
#define kAudioAggregateDeviceNameKey "name"
#define kAudioAggregateDeviceIsPrivateKey "private"
// The value under "taps" is a list of sub-tap dictionaries, each keyed by kAudioSubTapUIDKey and
// kAudioSubTapDriftCompensationKey.
#define kAudioAggregateDeviceTapListKey "taps"
#define kAudioAggregateDeviceTapAutoStartKey "tapautostart"

// Keys of one sub-tap dictionary in the tap list.
#define kAudioSubTapUIDKey "uid"
#define kAudioSubTapDriftCompensationKey "drift"

// Process objects.
CF_ENUM(AudioObjectPropertySelector) {
    kAudioProcessPropertyPID = 'ppid',
    kAudioProcessPropertyBundleID = 'pbid',
    kAudioProcessPropertyDevices = 'pdv#',
    kAudioProcessPropertyIsRunning = 'pir?',
    kAudioProcessPropertyIsRunningInput = 'piri',
    kAudioProcessPropertyIsRunningOutput = 'piro',
};

// Taps. 'tdsc' is the tap's CATapDescription, settable on a live tap.
CF_ENUM(AudioObjectPropertySelector) {
    kAudioTapPropertyUID = 'tuid',
    kAudioTapPropertyDescription = 'tdsc',
    kAudioTapPropertyFormat = 'tfmt',
};

CF_EXTERN_C_END
CF_ASSUME_NONNULL_END

#include <CoreAudio/AudioHardwareDeprecated.h>

#endif
