/*
 * Replaces the Core Foundation, Core Audio, blocks runtime and GCD calls the macOS backend makes,
 * recording each call in the shared Host and counting references so tests can check ownership.
 * Core Foundation objects are heap Object subclasses kept in a live set; an object released for
 * good moves to a freed set, so a further release counts as bad without reading freed memory. Heap
 * block copies are counted in a map: a registration holds its own copy until removal, and a queued
 * notification holds one more reference until it runs. Tests call reset() from SetUp, which checks
 * for leftovers and clears every record. The GCD replacements run submitted work at once on the
 * calling thread.
 */
#include "fake_apple.hpp"

#include <Block.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <utility>

namespace talvorin::testing::fake_apple {
namespace {

struct Object {
  virtual ~Object() = default;
  // Starts at 1 for the creator's ownership; CFRelease deletes the object when the count reaches
  // 0.
  int references = 1;
};

struct String final : Object {
  std::string text;
  bool directPointer = true;
};

struct Array final : Object {
  std::vector<CFTypeRef> items;
  // True only when created with kCFTypeArrayCallBacks; only then are items retained on creation
  // and released with the array.
  bool retainsItems = false;
};

struct Dictionary final : Object {
  std::vector<std::pair<CFTypeRef, CFTypeRef>> entries;
  bool retainsEntries = false;
};

// The two instances below give kCFBooleanTrue and kCFBooleanFalse their addresses. They are never
// tracked, so retain and release ignore them.
struct BooleanValue {
  bool value;
};

const BooleanValue trueValue{true};
const BooleanValue falseValue{false};

// The layout clang gives a CFSTR constant.
struct ConstantString {
  // Compared with the address of __CFConstantStringClassReference to recognise a CFSTR literal;
  // text and length are then read straight from the constant.
  const int* isa;
  int flags;
  const char* text;
  long length;
};

// Every dispatch_queue_t made here points at one of these; labelOf reads its label, and
// dispatch_release deletes it.
struct FakeQueue {
  std::string label;
};

// The layout clang gives a block (the documented blocks ABI): a header, then what it captured.
struct BlockDescriptor {
  unsigned long reserved;
  unsigned long size;
  void (*copy)(void* destination, const void* source);  // with kHasCopyDispose only
  void (*dispose)(const void* block);
};

struct BlockLayout {
  void* isa;
  int flags;
  int reserved;
  // The function a call through the block jumps to; a copy keeps it unchanged.
  void (*invoke)(void*, ...);
  BlockDescriptor* descriptor;
};

// Set in a block's flags when its descriptor carries copy and dispose helpers. These must run so
// that captured C++ objects such as shared_ptr are copied and destroyed properly.
constexpr int kHasCopyDispose = 1 << 25;

// Heap block copies alive, with their reference counts.
std::map<const void*, int>& heapBlocks() {
  static std::map<const void*, int> blocks;
  return blocks;
}

// Counts releases of pointers that are not live heap block copies.
int& badBlockReleaseCount() {
  static int count = 0;
  return count;
}

// A registration Core Audio holds: the call as made, and Core Audio's own copy of the block.
struct HeldListener {
  ListenerCall call;
  // Taken at registration, released only by a matching successful removal.
  AudioObjectPropertyListenerBlock copy = nullptr;
};

std::vector<HeldListener>& heldListeners() {
  static std::vector<HeldListener> listeners;
  return listeners;
}

struct QueuedNotification {
  // A separate reference, so the block survives removal of its registration until the notification
  // runs.
  AudioObjectPropertyListenerBlock copy = nullptr;
  std::vector<AudioObjectPropertyAddress> addresses;
};

std::vector<QueuedNotification>& queuedNotifications() {
  static std::vector<QueuedNotification> notifications;
  return notifications;
}

// Removal matches all three fields, while notify and queueNotification compare the selector only.
bool sameAddress(const AudioObjectPropertyAddress& a, const AudioObjectPropertyAddress& b) {
  return a.mSelector == b.mSelector && a.mScope == b.mScope && a.mElement == b.mElement;
}

std::set<const void*>& live() {
  static std::set<const void*> objects;
  return objects;
}

// Objects released for good, until their address is used again: a release of one of them is
// a bad release, found without reading freed memory.
std::set<const void*>& freed() {
  static std::set<const void*> objects;
  return objects;
}

int& badReleaseCount() {
  static int count = 0;
  return count;
}

// One Host for the whole process; reset() replaces it with a default-constructed one.
Host& theHost() {
  static Host instance;
  return instance;
}

}  // namespace
}  // namespace talvorin::testing::fake_apple

extern "C" {
// Symbols clang's code refers to for constant strings and blocks.
int __CFConstantStringClassReference[24];
// Only the addresses of these arrays matter: they are stored as a block's isa and compared with
// it.
void* _NSConcreteStackBlock[32];
void* _NSConcreteGlobalBlock[32];
void* _NSConcreteMallocBlock[32];
}

namespace talvorin::testing::fake_apple {
namespace {

// Rules out tracked, freed and boolean pointers first, so only an unknown pointer is read as a
// ConstantString. The value must still point at readable memory, because its isa is dereferenced.
bool isConstantString(CFTypeRef value) {
  return live().count(value) == 0 && freed().count(value) == 0 && value != &trueValue &&
         value != &falseValue &&
         static_cast<const ConstantString*>(value)->isa == __CFConstantStringClassReference;
}

template <typename T>
const T* alive(CFTypeRef value) {
  // Only tracked pointers are cast; each of them was created as an Object, so the static cast is
  // valid, and dynamic_cast then filters by kind.
  if (live().count(value) == 0) return nullptr;
  return dynamic_cast<const T*>(static_cast<const Object*>(value));
}

void retain(CFTypeRef value) {
  // Untracked values, such as constant strings and booleans, have no count to raise.
  if (live().count(value) != 0)
    ++const_cast<Object*>(static_cast<const Object*>(value))->references;
}

template <typename T>
T* track(std::unique_ptr<T> object) {
  // An address may be reused after a delete, so it leaves the freed set before it is tracked as
  // live again; release() hands ownership to CFRelease, which deletes it.
  freed().erase(object.get());
  live().insert(object.get());
  return object.release();
}

}  // namespace

Host& host() {
  return theHost();
}

void reset() {
  // Checks leftovers from the previous test before clearing, so a leak fails that test instead of
  // disappearing silently.
  EXPECT_EQ(liveObjects(), 0) << "Core Foundation objects outlived the previous test";
  EXPECT_EQ(liveBlocks(), 0) << "block copies outlived the previous test";
  live().clear();
  freed().clear();
  badReleaseCount() = 0;
  heapBlocks().clear();
  badBlockReleaseCount() = 0;
  heldListeners().clear();
  queuedNotifications().clear();
  theHost() = Host{};
}

int liveBlocks() {
  return static_cast<int>(heapBlocks().size());
}
int badBlockReleases() {
  return badBlockReleaseCount();
}

int registeredListeners() {
  return static_cast<int>(heldListeners().size());
}

void notify(AudioObjectID object, const std::vector<AudioObjectPropertyAddress>& addresses) {
  // A copy of the list: a listener may remove itself or another.
  const std::vector<HeldListener> listeners = heldListeners();
  for (const HeldListener& held : listeners) {
    // Matches on the object and the first address's selector only; addresses must not be empty,
    // since at(0) throws std::out_of_range on an empty list.
    if (held.call.object == object && held.call.address.mSelector == addresses.at(0).mSelector) {
      held.copy(static_cast<UInt32>(addresses.size()), addresses.data());
    }
  }
}

void queueNotification(AudioObjectID object,
                       const std::vector<AudioObjectPropertyAddress>& addresses) {
  for (const HeldListener& held : heldListeners()) {
    if (held.call.object == object && held.call.address.mSelector == addresses.at(0).mSelector) {
      // Block_copy of a heap copy only raises its count, so the block stays alive after a removal
      // releases the registration's reference.
      queuedNotifications().push_back({Block_copy(held.copy), addresses});
    }
  }
}

void runQueuedNotifications() {
  // Moved out and then cleared, because a moved-from vector has no guaranteed state. Anything
  // queued while these run waits for the next call.
  std::vector<QueuedNotification> notifications = std::move(queuedNotifications());
  queuedNotifications().clear();
  for (const QueuedNotification& notification : notifications) {
    notification.copy(static_cast<UInt32>(notification.addresses.size()),
                      notification.addresses.data());
    Block_release(notification.copy);
  }
}

int liveObjects() {
  return static_cast<int>(live().size());
}
int badReleases() {
  return badReleaseCount();
}

// With directPointer false, CFStringGetCStringPtr returns null, and a caller has to convert
// through CFStringGetCString.
CFStringRef makeString(const std::string& text, bool directPointer) {
  auto string = std::make_unique<String>();
  string->text = text;
  string->directPointer = directPointer;
  return static_cast<CFStringRef>(static_cast<const void*>(track(std::move(string))));
}

std::string labelOf(dispatch_queue_t queue) {
  // Valid only for queues made by dispatch_queue_create here.
  return reinterpret_cast<const FakeQueue*>(queue)->label;
}

// Tries booleans, then tracked strings, arrays and dictionaries, then CFSTR constants. A
// dictionary with a non-string key, null, and anything unrecognised become "<invalid>". For
// example, a key made with CFSTR("name") takes the constant path and becomes the JSON key "name".
nlohmann::json toJson(CFTypeRef value) {
  if (value == &trueValue) return true;
  if (value == &falseValue) return false;
  if (const auto* string = alive<String>(value)) return string->text;
  if (const auto* array = alive<Array>(value)) {
    nlohmann::json items = nlohmann::json::array();
    for (CFTypeRef item : array->items) items.push_back(toJson(item));
    return items;
  }
  if (const auto* dictionary = alive<Dictionary>(value)) {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [key, entry] : dictionary->entries) {
      const nlohmann::json keyText = toJson(key);
      if (!keyText.is_string()) return "<invalid>";
      object[keyText.get<std::string>()] = toJson(entry);
    }
    return object;
  }
  // The null check must come first, because isConstantString dereferences the pointer.
  if (value != nullptr && isConstantString(value)) {
    const auto* constant = static_cast<const ConstantString*>(value);
    return std::string(constant->text, static_cast<std::size_t>(constant->length));
  }
  return "<invalid>";
}

}  // namespace talvorin::testing::fake_apple

using namespace talvorin::testing::fake_apple;

// The blocks runtime.

void* _Block_copy(const void* block) {
  if (block == nullptr) return nullptr;
  const auto* source = static_cast<const BlockLayout*>(block);
  // Copying a heap copy returns the same pointer with its count raised by one.
  if (const auto found = heapBlocks().find(block); found != heapBlocks().end()) {
    ++found->second;
    return const_cast<void*>(block);
  }
  // Global blocks are never copied; the same block is returned, and nothing is counted.
  if (source->isa == static_cast<void*>(_NSConcreteGlobalBlock)) return const_cast<void*>(block);
  // A stack block is copied byte for byte, descriptor->size bytes, and marked as a heap block.
  void* copy = std::malloc(source->descriptor->size);
  std::memcpy(copy, block, source->descriptor->size);
  static_cast<BlockLayout*>(copy)->isa = static_cast<void*>(_NSConcreteMallocBlock);
  // The copy helper copies captured objects properly, for example raising a captured shared_ptr's
  // count, which a byte copy alone would not do.
  if ((source->flags & kHasCopyDispose) != 0) source->descriptor->copy(copy, block);
  heapBlocks()[copy] = 1;
  return copy;
}

void _Block_release(const void* block) {
  const auto found = heapBlocks().find(block);
  // Null, global and already freed blocks are all counted here as bad releases.
  if (found == heapBlocks().end()) {
    ++badBlockReleaseCount();
    return;
  }
  if (--found->second > 0) return;
  heapBlocks().erase(found);
  const auto* layout = static_cast<const BlockLayout*>(block);
  // The dispose helper destroys what the block captured before its memory is freed.
  if ((layout->flags & kHasCopyDispose) != 0) layout->descriptor->dispose(block);
  std::free(const_cast<void*>(block));
}

// Core Foundation.

const CFAllocatorRef kCFAllocatorDefault = nullptr;
const CFBooleanRef kCFBooleanTrue = static_cast<CFBooleanRef>(static_cast<const void*>(&trueValue));
const CFBooleanRef kCFBooleanFalse =
    static_cast<CFBooleanRef>(static_cast<const void*>(&falseValue));
// Empty structures: only their addresses are compared, at creation, to decide whether contents are
// retained.
const CFArrayCallBacks kCFTypeArrayCallBacks{};
const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks{};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks{};

void CFRelease(CFTypeRef value) {
  // The boolean constants live forever, so releasing them is allowed and does nothing.
  if (value == &trueValue || value == &falseValue) return;
  if (live().count(value) == 0) {
    // An untracked pointer that is not a CFSTR constant, including one already freed, counts as a
    // bad release.
    if (!isConstantString(value)) ++badReleaseCount();
    return;
  }
  auto* object = const_cast<Object*>(static_cast<const Object*>(value));
  if (--object->references > 0) return;
  live().erase(value);
  // Marked freed before the children are released, so a repeat release of this address is caught.
  freed().insert(value);
  // Contents are released only if they were retained on creation, keeping every retain paired with
  // one release.
  if (auto* array = dynamic_cast<Array*>(object); array != nullptr && array->retainsItems) {
    for (CFTypeRef item : array->items) CFRelease(item);
  }
  if (auto* dictionary = dynamic_cast<Dictionary*>(object);
      dictionary != nullptr && dictionary->retainsEntries) {
    for (const auto& [key, entry] : dictionary->entries) {
      CFRelease(key);
      CFRelease(entry);
    }
  }
  delete object;
}

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* text, CFStringEncoding) {
  return makeString(text);
}

CFIndex CFStringGetLength(CFStringRef string) {
  const auto* fake = alive<String>(string);
  return fake == nullptr ? 0 : static_cast<CFIndex>(fake->text.size());
}

// Allows 3 bytes per character; for example, a length of 5 gives 15. Here, length is the byte
// count of the text.
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding) {
  return length * 3;
}

const char* CFStringGetCStringPtr(CFStringRef string, CFStringEncoding) {
  const auto* fake = alive<String>(string);
  // Null when directPointer is false, which forces a caller onto the buffer path.
  return fake != nullptr && fake->directPointer ? fake->text.c_str() : nullptr;
}

Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex bufferSize, CFStringEncoding) {
  const auto* fake = alive<String>(string);
  // Fails unless the buffer is strictly larger than the text, leaving room for the terminator: 4
  // bytes of text need a bufferSize of at least 5.
  if (fake == nullptr || static_cast<CFIndex>(fake->text.size()) >= bufferSize) return false;
  std::memcpy(buffer, fake->text.c_str(), fake->text.size() + 1);
  return true;
}

CFArrayRef CFArrayCreate(CFAllocatorRef, const void** values, CFIndex count,
                         const CFArrayCallBacks* callBacks) {
  auto array = std::make_unique<Array>();
  // Retains only when given the standard CFType callbacks, as Core Foundation does.
  array->retainsItems = callBacks == &kCFTypeArrayCallBacks;
  for (CFIndex i = 0; i < count; ++i) {
    array->items.push_back(values[i]);
    if (array->retainsItems) retain(values[i]);
  }
  return static_cast<CFArrayRef>(static_cast<const void*>(track(std::move(array))));
}

CFDictionaryRef CFDictionaryCreate(CFAllocatorRef, const void** keys, const void** values,
                                   CFIndex count, const CFDictionaryKeyCallBacks* keyCallBacks,
                                   const CFDictionaryValueCallBacks* valueCallBacks) {
  auto dictionary = std::make_unique<Dictionary>();
  // Both callback sets must be the CFType ones for keys and values to be retained.
  dictionary->retainsEntries = keyCallBacks == &kCFTypeDictionaryKeyCallBacks &&
                               valueCallBacks == &kCFTypeDictionaryValueCallBacks;
  for (CFIndex i = 0; i < count; ++i) {
    dictionary->entries.emplace_back(keys[i], values[i]);
    if (dictionary->retainsEntries) {
      retain(keys[i]);
      retain(values[i]);
    }
  }
  return static_cast<CFDictionaryRef>(static_cast<const void*>(track(std::move(dictionary))));
}

// Core Audio.

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object,
                                        const AudioObjectPropertyAddress* address,
                                        UInt32 qualifierSize, const void* qualifier,
                                        UInt32* outDataSize) {
  // Records the size the caller passed in, before the hook may overwrite it. Without a hook the
  // property is reported unknown; outDataSize must not be null.
  const PropertyRead read{object, *address, qualifierSize, qualifier, *outDataSize};
  host().reads.push_back(read);
  return host().propertyDataSize ? host().propertyDataSize(read, *outDataSize)
                                 : kAudioHardwareUnknownPropertyError;
}

OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    UInt32 qualifierSize, const void* qualifier, UInt32* ioDataSize,
                                    void* outData) {
  // Same recording as above; the hook receives the caller's buffer and may change the size.
  const PropertyRead read{object, *address, qualifierSize, qualifier, *ioDataSize};
  host().reads.push_back(read);
  return host().propertyData ? host().propertyData(read, *ioDataSize, outData)
                             : kAudioHardwareUnknownPropertyError;
}

OSStatus AudioObjectAddPropertyListenerBlock(AudioObjectID object,
                                             const AudioObjectPropertyAddress* address,
                                             dispatch_queue_t queue,
                                             AudioObjectPropertyListenerBlock listener) {
  // Recorded even if the registration is refused, so tests see each attempt.
  const ListenerCall call{object, *address, queue, static_cast<const void*>(listener)};
  host().listeners.push_back(call);
  // A refused registration holds nothing and takes no block copy.
  if (host().addListenerStatus != noErr) return host().addListenerStatus;
  // Core Audio keeps its own copy, released on a matching removal.
  heldListeners().push_back({call, Block_copy(listener)});
  return noErr;
}

OSStatus AudioObjectRemovePropertyListenerBlock(AudioObjectID object,
                                                const AudioObjectPropertyAddress* address,
                                                dispatch_queue_t queue,
                                                AudioObjectPropertyListenerBlock listener) {
  const ListenerCall call{object, *address, queue, static_cast<const void*>(listener)};
  // Recorded before the status is checked, so refused removals are visible too.
  host().removals.push_back(call);
  if (host().removeListenerStatus != noErr) return host().removeListenerStatus;
  auto& held = heldListeners();
  // Object, address, queue and block must all match; queue and block are compared as pointers.
  const auto found = std::find_if(held.begin(), held.end(), [&call](const HeldListener& entry) {
    return entry.call.object == call.object && sameAddress(entry.call.address, call.address) &&
           entry.call.queue == call.queue && entry.call.block == call.block;
  });
  if (found == held.end()) return kAudioHardwareIllegalOperationError;
  // Saved before erase, which invalidates the iterator; the release comes after the entry is gone.
  const AudioObjectPropertyListenerBlock copy = found->copy;
  held.erase(found);
  Block_release(copy);
  return noErr;
}

OSStatus AudioHardwareCreateAggregateDevice(CFDictionaryRef description,
                                            AudioObjectID* outDeviceID) {
  // Converted while the description is still alive; the caller may release it once the call
  // returns.
  host().aggregateDescriptions.push_back(toJson(description));
  // The ID is written only on success, so on failure the caller's value stays as it was.
  if (host().createAggregateStatus == noErr) *outDeviceID = host().nextAggregateID;
  return host().createAggregateStatus;
}

OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID deviceID) {
  host().ioCalls.push_back("destroy aggregate " + std::to_string(deviceID));
  return noErr;
}

OSStatus AudioDeviceCreateIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                                   AudioDeviceIOProcID* outIOProcID) {
  // The text records only whether procedure and client data were non-null, not their values.
  host().ioCalls.push_back("create " + std::to_string(device) +
                           (proc != nullptr ? " with proc" : " without proc") +
                           (clientData != nullptr ? " and client data" : ""));
  *outIOProcID = host().nextIOProcID;
  return noErr;
}

OSStatus AudioDeviceDestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) {
  // "same proc" means the ID equals the one the last created procedure was given.
  host().ioCalls.push_back("destroy " + std::to_string(device) +
                           (procID == host().nextIOProcID ? " same proc" : " other proc"));
  return noErr;
}

OSStatus AudioDeviceStart(AudioObjectID device, AudioDeviceIOProcID procID) {
  host().ioCalls.push_back("start " + std::to_string(device) +
                           (procID == host().nextIOProcID ? " same proc" : " other proc"));
  return noErr;
}

OSStatus AudioDeviceStop(AudioObjectID device, AudioDeviceIOProcID procID) {
  host().ioCalls.push_back("stop " + std::to_string(device) +
                           (procID == host().nextIOProcID ? " same proc" : " other proc"));
  return noErr;
}

// Grand Central Dispatch.

dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta) {
  // Plain addition: with a base of 0 the result is the delta itself, which is how the delay tests
  // read it.
  return when + static_cast<dispatch_time_t>(delta);
}

dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t attr) {
  host().queuesCreated.emplace_back(label);
  // Records whether the serial attribute was passed, in creation order alongside the labels.
  host().queuesSerial.push_back(attr == DISPATCH_QUEUE_SERIAL);
  return reinterpret_cast<dispatch_queue_t>(new FakeQueue{label});
}

void dispatch_async(dispatch_queue_t queue, dispatch_block_t block) {
  // Records an immediate submission, then runs the block on the calling thread before returning.
  host().submissions.push_back({labelOf(queue), false, 0});
  block();
}

void dispatch_after(dispatch_time_t when, dispatch_queue_t queue, dispatch_block_t block) {
  // Records the deadline as given and runs the block at once, whatever the time.
  host().submissions.push_back({labelOf(queue), true, static_cast<std::int64_t>(when)});
  block();
}

void dispatch_release(dispatch_object_t object) {
  auto* queue = reinterpret_cast<FakeQueue*>(object);
  host().queuesReleased.push_back(queue->label);
  // The queue is freed here, so its dispatch_queue_t must not be used afterwards.
  delete queue;
}

void dispatch_main() {
  // Never returns: a test that reaches the dispatch main loop ends the process.
  std::abort();
}
