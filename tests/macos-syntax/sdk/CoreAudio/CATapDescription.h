// CATapDescription.h of the macOS 14.2 SDK (sources: ../PROVENANCE.md), for the parts the
// helper uses or is about to. As in the SDK, the class exists for Objective-C only.
//
// The 14.2 SDK has no initialiser for "a device stream, with these processes left out": that one
// arrived in the 14.5 SDK, without an availability marking of its own, so it is declared here
// only for an SDK of that version or later, as a build with the 14.2 SDK sees it.
#ifdef __OBJC__

#ifndef CATapDescription_h
#define CATapDescription_h

#include <Availability.h>
#import <Foundation/NSArray.h>
#import <Foundation/NSString.h>
#import <Foundation/NSUUID.h>
#import <Foundation/NSValue.h>

NS_ASSUME_NONNULL_BEGIN

typedef NS_ENUM(NSInteger, CATapMuteBehavior) {
    CATapUnmuted = 0,
    CATapMuted = 1,
    CATapMutedWhenTapped = 2
} API_AVAILABLE(macos(13.0), ios(16.0));

API_AVAILABLE(macos(12.0), ios(15.0))
@interface CATapDescription : NSObject

- (instancetype)init;
- (instancetype)initStereoGlobalTapButExcludeProcesses:(NSArray<NSNumber*>*)processesObjectIDsToExcludeFromTap;
- (instancetype)initMonoMixdownOfProcesses:(NSArray<NSNumber*>*)processesObjectIDsToIncludeInTap;
- (instancetype)initMonoGlobalTapButExcludeProcesses:(NSArray<NSNumber*>*)processesObjectIDsToExcludeFromTap;
- (instancetype)initWithProcesses:(NSArray<NSNumber*>*)processesObjectIDsToIncludeInTap
                     andDeviceUID:(NSString*)deviceUID
                       withStream:(NSInteger)stream;
#if __MAC_OS_X_VERSION_MAX_ALLOWED >= __MAC_14_5
- (instancetype)initExcludingProcesses:(NSArray<NSNumber*>*)processesObjectIDsToExcludeFromTap
                          andDeviceUID:(NSString*)deviceUID
                            withStream:(NSInteger)stream;
#endif

@property (atomic, copy) NSString* name;
@property (atomic, copy) NSUUID* UUID;
@property (atomic, copy, readwrite) NSArray<NSNumber*>* processes;
@property (atomic, readwrite, getter=isMono) BOOL mono;
@property (atomic, readwrite, getter=isExclusive) BOOL exclusive;
@property (atomic, readwrite, getter=isMixdown) BOOL mixdown;
@property (atomic, readwrite, getter=isPrivate, setter=setPrivate:) BOOL privateTap;
@property (atomic, readwrite, getter=isMuted) CATapMuteBehavior muteBehavior;
@property (atomic, copy, nullable) NSString* deviceUID;
@property (atomic, copy, nullable) NSNumber* stream;

@end

NS_ASSUME_NONNULL_END

#endif

#endif
