/*
 * Simulates the Core Audio host with an in-memory world of objects keyed by AudioObjectID, each
 * holding a kind, properties keyed by selector and scope (stored either as raw bytes or as text),
 * and chosen failure statuses keyed by selector. Setup methods build and change that world without
 * being logged. The Core Audio-shaped calls each check a chosen per-operation status first, then
 * validate, then act, and record their outcome through log(). Listener matches are collected under
 * the one mutex and posted to their queues after it is released. IO procedures are shared records:
 * cycles run them outside the lock while tracking in-flight threads, so stop, destroy and restart
 * can wait for calls made on other threads.
 */
#include "support/simulated_host.hpp"

#include <algorithm>
#include <utility>

namespace talvorin::testing {

namespace {

// Size reported by getPropertyDataSize for every string property, whatever the length of its text.
constexpr UInt32 kStringReferenceSize = 8;

// Copies min(capacity, stored size) bytes and reports that count. For example, an 8-byte Float64
// into a 4-byte buffer copies the first 4 and sets 4, and into 16 bytes it copies 8. It returns
// noErr in every case, so truncation is never a failure.
OSStatus copyOut(const std::vector<std::uint8_t>& bytes, UInt32& ioDataSize, void* outData) {
  const auto size = static_cast<UInt32>(std::min<std::size_t>(ioDataSize, bytes.size()));
  if (size > 0) std::memcpy(outData, bytes.data(), size);
  ioDataSize = size;
  return noErr;
}

}  // namespace

// Maps each operation to the Core Audio function name stored in the call log; getPropertyString
// shares the name of getPropertyData.
const char* SimulatedHost::operationName(Operation operation) {
  switch (operation) {
    case Operation::getPropertyDataSize:
      return "AudioObjectGetPropertyDataSize";
    case Operation::getPropertyData:
    case Operation::getPropertyString:
      return "AudioObjectGetPropertyData";
    case Operation::addPropertyListener:
      return "AudioObjectAddPropertyListenerBlock";
    case Operation::removePropertyListener:
      return "AudioObjectRemovePropertyListenerBlock";
    case Operation::createProcessTap:
      return "AudioHardwareCreateProcessTap";
    case Operation::destroyProcessTap:
      return "AudioHardwareDestroyProcessTap";
    case Operation::setProcessTapDescription:
      return "AudioObjectSetPropertyData";
    case Operation::createAggregateDevice:
      return "AudioHardwareCreateAggregateDevice";
    case Operation::destroyAggregateDevice:
      return "AudioHardwareDestroyAggregateDevice";
    case Operation::createIOProcID:
      return "AudioDeviceCreateIOProcID";
    case Operation::destroyIOProcID:
      return "AudioDeviceDestroyIOProcID";
    case Operation::deviceStart:
      return "AudioDeviceStart";
    case Operation::deviceStop:
      return "AudioDeviceStop";
  }
  // Reached only for values outside the listed enumerators.
  return "?";
}

AudioStreamBasicDescription SimulatedHost::defaultAggregateFormat() {
  // Float32 interleaved at 48000 Hz with 2 channels.
  return float32InterleavedFormat(48000.0, 2);
}

// The system object exists from the start with its default output set to kAudioObjectUnknown and
// an empty process list, so system-level reads succeed before any setup.
SimulatedHost::SimulatedHost() : aggregateFormat_(defaultAggregateFormat()) {
  objects_[kAudioObjectSystemObject].kind = Kind::system;
  setProperty<AudioObjectID>(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice,
                             kAudioObjectUnknown);
  rewriteProcessList();
}

SimulatedHost::~SimulatedHost() = default;

// ---- The world -------------------------------------------------------------------------

AudioObjectID SimulatedHost::newObject(Kind kind) {
  // Ids are handed out in increasing order; the caller must hold the mutex.
  const AudioObjectID id = nextObjectID_++;
  objects_[id].kind = kind;
  return id;
}

// Returns the object, creating it if missing; the caller holds the mutex.
SimulatedHost::Object& SimulatedHost::objectFor(AudioObjectID object) {
  auto found = objects_.find(object);
  if (found != objects_.end()) return found->second;
  // When an id is named explicitly, for example 4242, the next generated id becomes at least 4243,
  // so newObject cannot reuse it.
  nextObjectID_ = std::max(nextObjectID_, object + 1);
  return objects_[object];
}

// Rebuilds the process-list bytes from processes_ in insertion order, as packed AudioObjectIDs; it
// must run under the mutex after every change to processes_.
void SimulatedHost::rewriteProcessList() {
  std::vector<std::uint8_t> bytes(processes_.size() * sizeof(AudioObjectID));
  for (std::size_t i = 0; i < processes_.size(); ++i) {
    std::memcpy(bytes.data() + i * sizeof(AudioObjectID), &processes_[i].first,
                sizeof(AudioObjectID));
  }
  objects_[kAudioObjectSystemObject]
      .properties[{kAudioHardwarePropertyProcessObjectList, kAudioObjectPropertyScopeGlobal}] =
      Property{false, std::move(bytes), {}};
}

// Builds a device with a string UID, an alive flag of 1 and a nominal rate of 48000; it is not
// logged and notifies no one.
AudioObjectID SimulatedHost::addOutputDevice(std::string uid) {
  AudioObjectID id = 0;
  {
    // The lock is scoped to the id allocation, because the setters below lock the same
    // non-recursive mutex themselves.
    std::lock_guard lock(mutex_);
    id = newObject(Kind::device);
  }
  setStringProperty(id, kAudioDevicePropertyDeviceUID, std::move(uid));
  setProperty<UInt32>(id, kAudioDevicePropertyDeviceIsAlive, 1);
  setProperty<Float64>(id, kAudioDevicePropertyNominalSampleRate, 48000.0);
  return id;
}

// A dead device stops its IO procedures but does not wait for cycles already running; marking a
// device alive again restarts none of them.
void SimulatedHost::setDeviceAlive(AudioObjectID device, bool alive) {
  setProperty<UInt32>(device, kAudioDevicePropertyDeviceIsAlive, alive ? 1U : 0U);
  if (!alive) {
    std::lock_guard lock(mutex_);
    for (const auto& proc : ioProcs_) {
      if (proc->device == device) proc->running = false;
    }
  }
  notifyListeners(device, kAudioDevicePropertyDeviceIsAlive);
}

// Listeners are notified even when the rate did not change.
void SimulatedHost::setNominalSampleRate(AudioObjectID device, double rate) {
  setProperty<Float64>(device, kAudioDevicePropertyNominalSampleRate, rate);
  notifyListeners(device, kAudioDevicePropertyNominalSampleRate);
}

// Stores the format as raw bytes, then notifies listeners of the tap format even if it is
// unchanged.
void SimulatedHost::setTapFormat(AudioObjectID tap, const AudioStreamBasicDescription& format) {
  setProperty(tap, kAudioTapPropertyFormat, format);
  notifyListeners(tap, kAudioTapPropertyFormat);
}

// Stops every procedure, waits for their in-flight calls on other threads, then drops all
// procedures, taps and aggregate devices; devices, processes and listeners remain.
void SimulatedHost::restartService() {
  {
    std::unique_lock lock(mutex_);
    for (const auto& proc : ioProcs_) proc->running = false;
    // The loop iterates over a copy, because waiting releases the lock and ioProcs_ could change
    // meanwhile.
    for (const auto& proc : std::vector<std::shared_ptr<IOProc>>(ioProcs_)) {
      waitForOtherCalls(lock, *proc);
    }
    ioProcs_.clear();
    std::erase_if(objects_, [](const auto& entry) {
      return entry.second.kind == Kind::tap || entry.second.kind == Kind::aggregateDevice;
    });
  }
  // The notification goes out after the lock is released.
  notifyListeners(kAudioObjectSystemObject, kAudioHardwarePropertyServiceRestarted);
}

// Notifies only on a real change: the new bytes differ from the stored ones, or the stored value
// was text.
void SimulatedHost::setDefaultOutputDevice(AudioObjectID device) {
  std::vector<Listener> toNotify;
  {
    std::lock_guard lock(mutex_);
    Property& property = objects_[kAudioObjectSystemObject].properties[{
        kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal}];
    std::vector<std::uint8_t> bytes(sizeof(AudioObjectID));
    std::memcpy(bytes.data(), &device, sizeof(device));
    // A missing property is inserted empty by operator[], and its 0 bytes differ from the new 4,
    // so it counts as a change.
    const bool changed = property.isString || property.bytes != bytes;
    property = Property{false, std::move(bytes), {}};
    if (changed) {
      toNotify = listenersFor(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice);
    }
  }
  fire(std::move(toNotify));
}

// Fires regardless of whether the value changed.
void SimulatedHost::notifyDefaultOutputListeners() {
  notifyListeners(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice);
}

// Collects matches under the lock and posts them after releasing it.
void SimulatedHost::notifyListeners(AudioObjectID object, AudioObjectPropertySelector selector) {
  std::vector<Listener> toNotify;
  {
    std::lock_guard lock(mutex_);
    toNotify = listenersFor(object, selector);
  }
  fire(std::move(toNotify));
}

std::vector<SimulatedHost::Listener> SimulatedHost::listenersFor(
    AudioObjectID object, AudioObjectPropertySelector selector) const {
  std::vector<Listener> result;
  for (const Listener& listener : listeners_) {
    if (listener.object == object && listener.address.mSelector == selector) {
      result.push_back(listener);
    }
  }
  return result;
}

// Like the real system: each notification is a task on the listener's queue, never a call
// from inside the change.
void SimulatedHost::fire(std::vector<Listener> listeners) {
  // Each task calls the block with count 1 and the listener's own registered address, copied into
  // the task so it outlives this loop.
  for (Listener& listener : listeners) {
    listener.queue->async(
        [block = std::move(listener.block), address = listener.address] { block(1, &address); });
  }
}

// Registers a process object, rewrites the system process list, stores PID, bundle ID and input
// flag, then notifies process-list listeners.
AudioObjectID SimulatedHost::addProcess(std::int32_t pid, std::string bundleID, bool runningInput) {
  AudioObjectID id = 0;
  {
    std::lock_guard lock(mutex_);
    id = newObject(Kind::process);
    // Duplicate PIDs are allowed; PID translation returns the first match in insertion order.
    processes_.emplace_back(id, pid);
    rewriteProcessList();
  }
  setProperty<SInt32>(id, kAudioProcessPropertyPID, pid);
  setStringProperty(id, kAudioProcessPropertyBundleID, std::move(bundleID));
  setProperty<UInt32>(id, kAudioProcessPropertyIsRunningInput, runningInput ? 1U : 0U);
  notifyListeners(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList);
  return id;
}

// Updates the flag without notifying anyone.
void SimulatedHost::setRunningInput(AudioObjectID process, bool runningInput) {
  setProperty<UInt32>(process, kAudioProcessPropertyIsRunningInput, runningInput ? 1U : 0U);
}

// Removes the process object with all its properties; listeners are notified even when the id was
// not present.
void SimulatedHost::removeProcess(AudioObjectID process) {
  {
    std::lock_guard lock(mutex_);
    std::erase_if(processes_, [process](const auto& entry) { return entry.first == process; });
    objects_.erase(process);
    rewriteProcessList();
  }
  notifyListeners(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList);
}

// Stored apart from processes_, so a parent can be set for a PID that has no process object.
void SimulatedHost::setParentProcessID(std::int32_t pid, std::int32_t parentPID) {
  std::lock_guard lock(mutex_);
  parents_[pid] = parentPID;
}

std::optional<std::int32_t> SimulatedHost::parentProcessID(std::int32_t pid) {
  std::lock_guard lock(mutex_);
  const auto found = parents_.find(pid);
  if (found == parents_.end()) return std::nullopt;
  return found->second;
}

// Requires both a stored description and a live object with that id.
std::optional<TapDescription> SimulatedHost::tapDescription(AudioObjectID tap) const {
  std::lock_guard lock(mutex_);
  const auto found = tapDescriptions_.find(tap);
  if (found == tapDescriptions_.end() || !objects_.contains(tap)) return std::nullopt;
  return found->second;
}

// A nullopt bundle ID is stored as an entry, and a lookup of that PID returns nullopt.
void SimulatedHost::setRunningApplication(std::int32_t pid, std::optional<std::string> bundleID) {
  std::lock_guard lock(mutex_);
  runningApplications_[pid] = std::move(bundleID);
}

// A copy of every PID passed to runningApplicationBundleID, hits and misses, in call order.
Snapshot<std::int32_t> SimulatedHost::runningApplicationLookups() const {
  std::lock_guard lock(mutex_);
  return Snapshot<std::int32_t>(runningApplicationLookups_);
}

// ---- Raw properties --------------------------------------------------------------------

void SimulatedHost::setPropertyBytes(AudioObjectID object, AudioObjectPropertySelector selector,
                                     std::vector<std::uint8_t> bytes,
                                     AudioObjectPropertyScope scope) {
  // Creates the object if missing and replaces any earlier value for this selector and scope, text
  // included; no listener is notified.
  std::lock_guard lock(mutex_);
  objectFor(object).properties[{selector, scope}] = Property{false, std::move(bytes), {}};
}

void SimulatedHost::setStringProperty(AudioObjectID object, AudioObjectPropertySelector selector,
                                      std::string value, AudioObjectPropertyScope scope) {
  // Marks the property as text, so only getPropertyString can read it.
  std::lock_guard lock(mutex_);
  objectFor(object).properties[{selector, scope}] = Property{true, {}, std::move(value)};
}

void SimulatedHost::removeProperty(AudioObjectID object, AudioObjectPropertySelector selector,
                                   AudioObjectPropertyScope scope) {
  // Unlike the setters, this does not create a missing object.
  std::lock_guard lock(mutex_);
  auto found = objects_.find(object);
  if (found != objects_.end()) found->second.properties.erase({selector, scope});
}

void SimulatedHost::setPropertyStatus(AudioObjectID object, AudioObjectPropertySelector selector,
                                      OSStatus status) {
  // The status is keyed by selector only, so it fails reads of that selector in every scope; noErr
  // removes it.
  std::lock_guard lock(mutex_);
  auto& statuses = objectFor(object).statuses;
  if (status == noErr) {
    statuses.erase(selector);
  } else {
    statuses[selector] = status;
  }
}

// Direct inspection that bypasses chosen statuses and the call log; returns nullopt for a missing
// object, a missing property or a text property.
std::optional<std::vector<std::uint8_t>> SimulatedHost::propertyBytes(
    AudioObjectID object, AudioObjectPropertySelector selector,
    AudioObjectPropertyScope scope) const {
  std::lock_guard lock(mutex_);
  auto found = objects_.find(object);
  if (found == objects_.end()) return std::nullopt;
  auto property = found->second.properties.find({selector, scope});
  if (property == found->second.properties.end() || property->second.isString) return std::nullopt;
  return property->second.bytes;
}

// Same lookup as propertyBytes, but only text properties are returned.
std::optional<std::string> SimulatedHost::stringProperty(AudioObjectID object,
                                                         AudioObjectPropertySelector selector,
                                                         AudioObjectPropertyScope scope) const {
  std::lock_guard lock(mutex_);
  auto found = objects_.find(object);
  if (found == objects_.end()) return std::nullopt;
  auto property = found->second.properties.find({selector, scope});
  if (property == found->second.properties.end() || !property->second.isString) {
    return std::nullopt;
  }
  return property->second.text;
}

bool SimulatedHost::hasObject(AudioObjectID object) const {
  std::lock_guard lock(mutex_);
  return objects_.contains(object);
}

// ---- Chosen failures -------------------------------------------------------------------

void SimulatedHost::setStatus(Operation operation, OSStatus status) {
  std::lock_guard lock(mutex_);
  // The operation's enum value is the array index; noErr restores normal behaviour.
  statuses_[static_cast<std::size_t>(operation)] = status;
}

// No lock is taken here, because every caller already holds the mutex.
OSStatus SimulatedHost::operationStatus(Operation operation) const {
  return statuses_[static_cast<std::size_t>(operation)];
}

// While enabled, successful createIOProcID calls hand back null and store nothing.
void SimulatedHost::returnNullIOProcID(bool enabled) {
  std::lock_guard lock(mutex_);
  nullIOProcID_ = enabled;
}

// ---- Taps and aggregate devices --------------------------------------------------------

void SimulatedHost::setTapUID(std::optional<std::string> uid) {
  // nullopt means generated UIDs; the setting applies only to taps created afterwards.
  std::lock_guard lock(mutex_);
  tapUID_ = std::move(uid);
}

// Copied into each later tap as a chosen status on its UID selector.
void SimulatedHost::setTapUIDStatus(OSStatus status) {
  std::lock_guard lock(mutex_);
  tapUIDStatus_ = status;
}

// Copied at creation time into both tap formats and aggregate input stream formats.
void SimulatedHost::setAggregateFormat(const AudioStreamBasicDescription& format) {
  std::lock_guard lock(mutex_);
  aggregateFormat_ = format;
}

void SimulatedHost::setAggregateNominalRate(double rate) {
  std::lock_guard lock(mutex_);
  aggregateNominalRate_ = rate;
}

// Becomes a chosen stream-format status on each aggregate device created afterwards.
void SimulatedHost::setAggregateFormatStatus(OSStatus status) {
  std::lock_guard lock(mutex_);
  aggregateFormatStatus_ = status;
}

// Becomes a chosen nominal-rate status on each aggregate device created afterwards.
void SimulatedHost::setAggregateNominalRateStatus(OSStatus status) {
  std::lock_guard lock(mutex_);
  aggregateNominalRateStatus_ = status;
}

// Holds every successfully created tap's description, including taps destroyed since.
Snapshot<TapDescription> SimulatedHost::createdTaps() const {
  std::lock_guard lock(mutex_);
  return Snapshot<TapDescription>(createdTaps_);
}

Snapshot<AggregateDeviceDescription> SimulatedHost::createdAggregateDevices() const {
  std::lock_guard lock(mutex_);
  return Snapshot<AggregateDeviceDescription>(createdAggregateDevices_);
}

// Lists tap objects still present in the world.
Snapshot<AudioObjectID> SimulatedHost::liveTaps() const {
  std::lock_guard lock(mutex_);
  Snapshot<AudioObjectID> result;
  for (const auto& [id, object] : objects_) {
    if (object.kind == Kind::tap) result.push_back(id);
  }
  return result;
}

Snapshot<AudioObjectID> SimulatedHost::liveAggregateDevices() const {
  std::lock_guard lock(mutex_);
  Snapshot<AudioObjectID> result;
  for (const auto& [id, object] : objects_) {
    if (object.kind == Kind::aggregateDevice) result.push_back(id);
  }
  return result;
}

// Copies each record's device, id, client data and running flag so callers never touch the shared
// records.
Snapshot<SimulatedHost::IOProcRecord> SimulatedHost::ioProcs() const {
  std::lock_guard lock(mutex_);
  Snapshot<IOProcRecord> result;
  for (const auto& proc : ioProcs_) {
    result.push_back({proc->device, proc->id, proc->clientData, proc->running});
  }
  return result;
}

std::size_t SimulatedHost::listenerCount() const {
  std::lock_guard lock(mutex_);
  return listeners_.size();
}

std::size_t SimulatedHost::listenerCount(AudioObjectID object,
                                         AudioObjectPropertySelector selector) const {
  std::lock_guard lock(mutex_);
  // Uses the same matching as notification, so scope is not considered.
  return listenersFor(object, selector).size();
}

// ---- The IO thread ---------------------------------------------------------------------

OSStatus SimulatedHost::deliverCycle(const AudioBufferList& input) {
  std::unique_lock lock(mutex_);
  std::shared_ptr<IOProc> chosen;
  for (const auto& proc : ioProcs_) {
    if (!proc->running) continue;
    if (chosen) return kAudioHardwareIllegalOperationError;
    chosen = proc;
  }
  if (!chosen) return kAudioHardwareNotRunningError;
  // Ownership of the lock passes to runCycle, which releases it before calling the procedure.
  return runCycle(std::move(lock), chosen, input);
}

// Runs the first running procedure registered on the device, or reports not running.
OSStatus SimulatedHost::deliverCycle(AudioObjectID device, const AudioBufferList& input) {
  std::unique_lock lock(mutex_);
  for (const auto& proc : ioProcs_) {
    if (proc->device == device && proc->running) return runCycle(std::move(lock), proc, input);
  }
  return kAudioHardwareNotRunningError;
}

OSStatus SimulatedHost::runCycle(std::unique_lock<std::mutex> lock,
                                 const std::shared_ptr<IOProc>& proc,
                                 const AudioBufferList& input) {
  // Registered as in flight before the lock is released, so a stop that takes the lock next
  // waits for this call.
  const auto self = std::this_thread::get_id();
  // Recorded per thread, so a procedure that calls back into stop or destroy is not made to wait
  // on itself.
  proc->inFlight.push_back(self);
  AudioTimeStamp now{};
  // All three timestamps share one sample time, and the counter advances by 1 per cycle across
  // every device.
  now.mSampleTime = sampleTime_;
  sampleTime_ += 1.0;
  const AudioTimeStamp inputTime = now;
  const AudioTimeStamp outputTime = now;
  AudioBufferList output{};
  // Everything the call needs is read while the lock is held.
  const AudioDeviceIOProc function = proc->proc;
  void* const clientData = proc->clientData;
  const AudioObjectID device = proc->device;
  // Released so the procedure can call other host methods, which lock the same mutex, without
  // deadlocking.
  lock.unlock();

  const OSStatus result =
      function(device, &now, &input, &inputTime, &output, &outputTime, clientData);

  lock.lock();
  // Removes a single entry for this thread, leaving any outer nested call still registered.
  proc->inFlight.erase(std::find(proc->inFlight.begin(), proc->inFlight.end(), self));
  lock.unlock();
  // Wakes stop, destroy or restart calls waiting for this procedure to go idle.
  ioProcIdle_.notify_all();
  return result;
}

// Blocks until every in-flight entry belongs to the calling thread, releasing the lock while it
// waits; with no in-flight calls it returns at once.
void SimulatedHost::waitForOtherCalls(std::unique_lock<std::mutex>& lock, const IOProc& proc) {
  const auto self = std::this_thread::get_id();
  ioProcIdle_.wait(lock, [&] {
    return std::all_of(proc.inFlight.begin(), proc.inFlight.end(),
                       [&](std::thread::id id) { return id == self; });
  });
}

// ---- The call log ----------------------------------------------------------------------

OSStatus SimulatedHost::log(Operation operation, AudioObjectID object,
                            AudioObjectPropertySelector selector, OSStatus status) {
  // Called with the mutex held; it returns the status so each entry point can end with return
  // log(...).
  calls_.push_back(Call{operationName(operation), object, selector, status});
  return status;
}

Snapshot<SimulatedHost::Call> SimulatedHost::calls() const {
  std::lock_guard lock(mutex_);
  return Snapshot<Call>(calls_);
}

// Only the function names from the call log, in call order.
Snapshot<std::string> SimulatedHost::operations() const {
  std::lock_guard lock(mutex_);
  Snapshot<std::string> result;
  result.reserve(calls_.size());
  for (const Call& call : calls_) result.push_back(call.operation);
  return result;
}

void SimulatedHost::clearCalls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

// ---- AudioHardware ---------------------------------------------------------------------

const SimulatedHost::Property* SimulatedHost::findForRead(AudioObjectID object,
                                                          const AudioObjectPropertyAddress& address,
                                                          OSStatus& status) const {
  // Checks run in order: a missing object, then a chosen status for the selector in any scope,
  // then the exact selector and scope pair. The caller holds the mutex.
  auto found = objects_.find(object);
  if (found == objects_.end()) {
    status = kAudioHardwareBadObjectError;
    return nullptr;
  }
  if (auto failing = found->second.statuses.find(address.mSelector);
      failing != found->second.statuses.end()) {
    status = failing->second;
    return nullptr;
  }
  auto property = found->second.properties.find({address.mSelector, address.mScope});
  if (property == found->second.properties.end()) {
    status = kAudioHardwareUnknownPropertyError;
    return nullptr;
  }
  status = noErr;
  return &property->second;
}

namespace {

// Only the global-scope translation on the system object is answered by computation instead of
// from stored properties.
bool isPIDTranslation(AudioObjectID object, const AudioObjectPropertyAddress& address) {
  return object == kAudioObjectSystemObject &&
         address.mSelector == kAudioHardwarePropertyTranslatePIDToProcessObject &&
         address.mScope == kAudioObjectPropertyScopeGlobal;
}

}  // namespace

// The qualifier is ignored: translation always reports 4 bytes, strings report 8, and byte
// properties report their stored length.
OSStatus SimulatedHost::getPropertyDataSize(AudioObjectID object,
                                            const AudioObjectPropertyAddress& address,
                                            UInt32 /*qualifierSize*/, const void* /*qualifier*/,
                                            UInt32& outDataSize) {
  std::lock_guard lock(mutex_);
  constexpr auto operation = Operation::getPropertyDataSize;
  if (const OSStatus status = operationStatus(operation); status != noErr) {
    return log(operation, object, address.mSelector, status);
  }
  // A chosen status on the translation selector skips this branch, so findForRead returns that
  // status.
  if (isPIDTranslation(object, address) && objects_.contains(object) &&
      !objects_.at(object).statuses.contains(address.mSelector)) {
    outDataSize = sizeof(AudioObjectID);
    return log(operation, object, address.mSelector, noErr);
  }
  OSStatus status = noErr;
  const Property* property = findForRead(object, address, status);
  if (property != nullptr) {
    outDataSize =
        property->isString ? kStringReferenceSize : static_cast<UInt32>(property->bytes.size());
  }
  return log(operation, object, address.mSelector, status);
}

// Checks run in order: the chosen operation status, then a non-null output buffer, then the PID
// translation, then a stored byte property.
OSStatus SimulatedHost::getPropertyData(AudioObjectID object,
                                        const AudioObjectPropertyAddress& address,
                                        UInt32 qualifierSize, const void* qualifier,
                                        UInt32& ioDataSize, void* outData) {
  std::lock_guard lock(mutex_);
  constexpr auto operation = Operation::getPropertyData;
  if (const OSStatus status = operationStatus(operation); status != noErr) {
    return log(operation, object, address.mSelector, status);
  }
  // Checked even when ioDataSize is zero.
  if (outData == nullptr) return log(operation, object, address.mSelector, kAudio_ParamError);

  if (isPIDTranslation(object, address) && objects_.contains(object) &&
      !objects_.at(object).statuses.contains(address.mSelector)) {
    // The qualifier must be exactly 4 bytes, so a 2-byte PID fails here.
    if (qualifier == nullptr || qualifierSize != sizeof(std::int32_t)) {
      return log(operation, object, address.mSelector, kAudioHardwareBadPropertySizeError);
    }
    std::int32_t pid = 0;
    std::memcpy(&pid, qualifier, sizeof(pid));
    // With no matching PID the answer is kAudioObjectUnknown with noErr, not an error.
    AudioObjectID process = kAudioObjectUnknown;
    for (const auto& [id, processPID] : processes_) {
      if (processPID == pid) {
        process = id;
        break;
      }
    }
    std::vector<std::uint8_t> bytes(sizeof(process));
    std::memcpy(bytes.data(), &process, sizeof(process));
    return log(operation, object, address.mSelector, copyOut(bytes, ioDataSize, outData));
  }

  OSStatus status = noErr;
  const Property* property = findForRead(object, address, status);
  if (property == nullptr) return log(operation, object, address.mSelector, status);
  // Text can be read only through getPropertyString.
  if (property->isString) {
    return log(operation, object, address.mSelector, kAudioHardwareUnsupportedOperationError);
  }
  return log(operation, object, address.mSelector, copyOut(property->bytes, ioDataSize, outData));
}

// Returns the text of a string property; outValue is written only on success.
OSStatus SimulatedHost::getPropertyString(AudioObjectID object,
                                          const AudioObjectPropertyAddress& address,
                                          std::string& outValue) {
  std::lock_guard lock(mutex_);
  constexpr auto operation = Operation::getPropertyString;
  if (const OSStatus status = operationStatus(operation); status != noErr) {
    return log(operation, object, address.mSelector, status);
  }
  OSStatus status = noErr;
  const Property* property = findForRead(object, address, status);
  if (property == nullptr) return log(operation, object, address.mSelector, status);
  if (!property->isString) {
    return log(operation, object, address.mSelector, kAudioHardwareUnsupportedOperationError);
  }
  outValue = property->text;
  return log(operation, object, address.mSelector, noErr);
}

// Validates the queue, the block and the object, then stores the registration with a new
// increasing id. Registering the same object and address again adds a second entry. outListenerID
// is written only on success.
OSStatus SimulatedHost::addPropertyListener(AudioObjectID object,
                                            const AudioObjectPropertyAddress& address,
                                            std::shared_ptr<DispatchQueue> queue,
                                            PropertyListener listener,
                                            PropertyListenerID& outListenerID) {
  std::lock_guard lock(mutex_);
  constexpr auto operation = Operation::addPropertyListener;
  if (const OSStatus status = operationStatus(operation); status != noErr) {
    return log(operation, object, address.mSelector, status);
  }
  if (!queue || !listener) return log(operation, object, address.mSelector, kAudio_ParamError);
  if (!objects_.contains(object)) {
    return log(operation, object, address.mSelector, kAudioHardwareBadObjectError);
  }
  const PropertyListenerID id = nextListenerID_++;
  listeners_.push_back(Listener{id, object, address, std::move(queue), std::move(listener)});
  outListenerID = id;
  return log(operation, object, address.mSelector, noErr);
}

OSStatus SimulatedHost::removePropertyListener(AudioObjectID object,
                                               const AudioObjectPropertyAddress& address,
                                               PropertyListenerID listenerID) {
  std::lock_guard lock(mutex_);
  constexpr auto operation = Operation::removePropertyListener;
  if (const OSStatus status = operationStatus(operation); status != noErr) {
    return log(operation, object, address.mSelector, status);
  }
  // As in Core Audio, the registration must be named by the same object and address.
  const auto found = std::find_if(listeners_.begin(), listeners_.end(), [&](const Listener& entry) {
    return entry.id == listenerID && entry.object == object &&
           entry.address.mSelector == address.mSelector && entry.address.mScope == address.mScope;
  });
  // Reached for an id already removed or for a registration named with another object, selector or
  // scope.
  if (found == listeners_.end()) {
    return log(operation, object, address.mSelector, kAudioHardwareIllegalOperationError);
  }
  listeners_.erase(found);
  return log(operation, object, address.mSelector, noErr);
}

// On failure nothing is created, outTapID is untouched, and the log names kAudioObjectUnknown with
// selector 0.
OSStatus SimulatedHost::createProcessTap(const TapDescription& description,
                                         AudioObjectID& outTapID) {
  std::lock_guard lock(mutex_);
  constexpr auto operation = Operation::createProcessTap;
  if (const OSStatus status = operationStatus(operation); status != noErr) {
    return log(operation, kAudioObjectUnknown, 0, status);
  }
  const AudioObjectID id = newObject(Kind::tap);
  Object& tap = objects_[id];
  // A generated UID embeds the object id, so it differs for every tap.
  const std::string uid = tapUID_.value_or("SIMULATED-TAP-" + std::to_string(id));
  tap.properties[{kAudioTapPropertyUID, kAudioObjectPropertyScopeGlobal}] = Property{true, {}, uid};
  std::vector<std::uint8_t> tapFormat(sizeof(AudioStreamBasicDescription));
  // The tap format is copied from the current aggregate format.
  std::memcpy(tapFormat.data(), &aggregateFormat_, sizeof(AudioStreamBasicDescription));
  tap.properties[{kAudioTapPropertyFormat, kAudioObjectPropertyScopeGlobal}] =
      Property{false, std::move(tapFormat), {}};
  if (tapUIDStatus_ != noErr) tap.statuses[kAudioTapPropertyUID] = tapUIDStatus_;
  // createdTaps_ keeps every description for inspection, while tapDescriptions_ holds those of
  // live taps only.
  createdTaps_.push_back(description);
  tapDescriptions_[id] = description;
  outTapID = id;
  return log(operation, id, 0, noErr);
}

// Only objects of tap kind can be destroyed here; listeners registered on the tap are left in
// place.
OSStatus SimulatedHost::destroyProcessTap(AudioObjectID tapID) {
  std::lock_guard lock(mutex_);
  constexpr auto operation = Operation::destroyProcessTap;
  if (const OSStatus status = operationStatus(operation); status != noErr) {
    return log(operation, tapID, 0, status);
  }
  auto found = objects_.find(tapID);
  if (found == objects_.end() || found->second.kind != Kind::tap) {
    return log(operation, tapID, 0, kAudioHardwareBadObjectError);
  }
  objects_.erase(found);
  tapDescriptions_.erase(tapID);
  return log(operation, tapID, 0, noErr);
}

// Accepts a new description only for a live tap whose kind, device UID and uuid are unchanged;
// createdTaps_ keeps the original.
OSStatus SimulatedHost::setProcessTapDescription(AudioObjectID tapID,
                                                 const TapDescription& description) {
  std::lock_guard lock(mutex_);
  constexpr auto operation = Operation::setProcessTapDescription;
  if (const OSStatus status = operationStatus(operation); status != noErr) {
    return log(operation, tapID, kAudioTapPropertyDescription, status);
  }
  const auto found = tapDescriptions_.find(tapID);
  if (found == tapDescriptions_.end() || !objects_.contains(tapID)) {
    return log(operation, tapID, kAudioTapPropertyDescription, kAudioHardwareBadObjectError);
  }
  // A live tap changes what it records, never what it is.
  if (description.kind != found->second.kind || description.deviceUID != found->second.deviceUID ||
      description.uuid != found->second.uuid) {
    return log(operation, tapID, kAudioTapPropertyDescription, kAudioHardwareIllegalOperationError);
  }
  found->second = description;
  return log(operation, tapID, kAudioTapPropertyDescription, noErr);
}

// Builds an input stream format, a nominal rate, a UID and an alive flag from the settings current
// at this moment, plus any chosen statuses for format and rate.
OSStatus SimulatedHost::createAggregateDevice(const AggregateDeviceDescription& description,
                                              AudioObjectID& outDeviceID) {
  std::lock_guard lock(mutex_);
  constexpr auto operation = Operation::createAggregateDevice;
  if (const OSStatus status = operationStatus(operation); status != noErr) {
    return log(operation, kAudioObjectUnknown, 0, status);
  }
  const AudioObjectID id = newObject(Kind::aggregateDevice);
  Object& device = objects_[id];
  std::vector<std::uint8_t> format(sizeof(AudioStreamBasicDescription));
  std::memcpy(format.data(), &aggregateFormat_, sizeof(AudioStreamBasicDescription));
  device.properties[{kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeInput}] =
      Property{false, std::move(format), {}};
  std::vector<std::uint8_t> rate(sizeof(Float64));
  std::memcpy(rate.data(), &aggregateNominalRate_, sizeof(Float64));
  device.properties[{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal}] =
      Property{false, std::move(rate), {}};
  // The device UID is the description's uid, stored as text.
  device.properties[{kAudioDevicePropertyDeviceUID, kAudioObjectPropertyScopeGlobal}] =
      Property{true, {}, description.uid};
  std::vector<std::uint8_t> alive(sizeof(UInt32));
  const UInt32 one = 1;
  std::memcpy(alive.data(), &one, sizeof one);
  device.properties[{kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal}] =
      Property{false, std::move(alive), {}};
  if (aggregateFormatStatus_ != noErr) {
    device.statuses[kAudioDevicePropertyStreamFormat] = aggregateFormatStatus_;
  }
  if (aggregateNominalRateStatus_ != noErr) {
    device.statuses[kAudioDevicePropertyNominalSampleRate] = aggregateNominalRateStatus_;
  }
  createdAggregateDevices_.push_back(description);
  outDeviceID = id;
  return log(operation, id, 0, noErr);
}

OSStatus SimulatedHost::destroyAggregateDevice(AudioObjectID deviceID) {
  std::unique_lock lock(mutex_);
  constexpr auto operation = Operation::destroyAggregateDevice;
  if (const OSStatus status = operationStatus(operation); status != noErr) {
    return log(operation, deviceID, 0, status);
  }
  auto found = objects_.find(deviceID);
  if (found == objects_.end() || found->second.kind != Kind::aggregateDevice) {
    // A missing or non-aggregate id yields bad device here, whereas destroyProcessTap yields bad
    // object.
    return log(operation, deviceID, 0, kAudioHardwareBadDeviceError);
  }
  // Stops the device's procedures, waits for their calls on other threads, then erases them; the
  // wait runs over a copy because it releases the lock.
  objects_.erase(found);
  // The device's IO procedures go with it, once no other thread is inside them.
  for (const auto& proc : ioProcs_) {
    if (proc->device == deviceID) proc->running = false;
  }
  const std::vector<std::shared_ptr<IOProc>> procs = ioProcs_;
  for (const auto& proc : procs) {
    if (proc->device == deviceID) waitForOtherCalls(lock, *proc);
  }
  std::erase_if(ioProcs_, [deviceID](const auto& proc) { return proc->device == deviceID; });
  return log(operation, deviceID, 0, noErr);
}

// Both the device and the id must match, so the same id used with another device is not found; the
// caller holds the mutex.
std::shared_ptr<SimulatedHost::IOProc> SimulatedHost::findIOProc(AudioObjectID device,
                                                                 AudioDeviceIOProcID id) const {
  for (const auto& proc : ioProcs_) {
    if (proc->device == device && proc->id == id) return proc;
  }
  return nullptr;
}

// The proc must be non-null and the target must be a device or an aggregate device. The null-ID
// switch is checked only after that validation. New records start not running.
OSStatus SimulatedHost::createIOProcID(AudioObjectID deviceID, AudioDeviceIOProc proc,
                                       void* clientData, AudioDeviceIOProcID& outProcID) {
  std::lock_guard lock(mutex_);
  constexpr auto operation = Operation::createIOProcID;
  if (const OSStatus status = operationStatus(operation); status != noErr) {
    return log(operation, deviceID, 0, status);
  }
  if (proc == nullptr) return log(operation, deviceID, 0, kAudio_ParamError);
  auto found = objects_.find(deviceID);
  if (found == objects_.end() ||
      (found->second.kind != Kind::device && found->second.kind != Kind::aggregateDevice)) {
    return log(operation, deviceID, 0, kAudioHardwareBadDeviceError);
  }
  if (nullIOProcID_) {
    outProcID = nullptr;
    return log(operation, deviceID, 0, noErr);
  }
  auto record = std::make_shared<IOProc>();
  record->device = deviceID;
  record->proc = proc;
  record->clientData = clientData;
  // An opaque, distinct, non-null token; nothing ever calls through it.
  record->id = reinterpret_cast<AudioDeviceIOProcID>(0x10000 + 0x10 * nextIOProcToken_++);
  ioProcs_.push_back(record);
  outProcID = record->id;
  return log(operation, deviceID, 0, noErr);
}

// What every call on a registered IO procedure starts with: the chosen status, then the
// lookup. Returns the procedure, or null with the logged failing status in `failure`.
std::shared_ptr<SimulatedHost::IOProc> SimulatedHost::ioProcForCall(Operation operation,
                                                                    AudioObjectID deviceID,
                                                                    AudioDeviceIOProcID procID,
                                                                    OSStatus& failure) {
  // The caller holds the mutex; a null return means failure holds the status that was logged.
  if (const OSStatus status = operationStatus(operation); status != noErr) {
    failure = log(operation, deviceID, 0, status);
    return nullptr;
  }
  auto proc = findIOProc(deviceID, procID);
  if (!proc) {
    // A known object with no matching pair yields illegal operation, and an unknown object yields
    // bad device.
    failure = log(operation, deviceID, 0,
                  objects_.contains(deviceID) ? kAudioHardwareIllegalOperationError
                                              : kAudioHardwareBadDeviceError);
  }
  return proc;
}

// Stops the procedure, waits for its calls on other threads, then drops the record, so no other
// thread is inside it when this returns.
OSStatus SimulatedHost::destroyIOProcID(AudioObjectID deviceID, AudioDeviceIOProcID procID) {
  std::unique_lock lock(mutex_);
  constexpr auto operation = Operation::destroyIOProcID;
  OSStatus failure = noErr;
  const auto proc = ioProcForCall(operation, deviceID, procID, failure);
  if (!proc) return failure;
  proc->running = false;
  waitForOtherCalls(lock, *proc);
  std::erase(ioProcs_, proc);
  return log(operation, deviceID, 0, noErr);
}

// Starting an already running procedure succeeds; the device's alive flag is not checked.
OSStatus SimulatedHost::deviceStart(AudioObjectID deviceID, AudioDeviceIOProcID procID) {
  std::lock_guard lock(mutex_);
  constexpr auto operation = Operation::deviceStart;
  OSStatus failure = noErr;
  const auto proc = ioProcForCall(operation, deviceID, procID, failure);
  if (!proc) return failure;
  proc->running = true;
  return log(operation, deviceID, 0, noErr);
}

// Returns only after calls on other threads have left the procedure, so no cycle is running
// elsewhere once it succeeds.
OSStatus SimulatedHost::deviceStop(AudioObjectID deviceID, AudioDeviceIOProcID procID) {
  std::unique_lock lock(mutex_);
  constexpr auto operation = Operation::deviceStop;
  OSStatus failure = noErr;
  const auto proc = ioProcForCall(operation, deviceID, procID, failure);
  if (!proc) return failure;
  proc->running = false;
  waitForOtherCalls(lock, *proc);
  return log(operation, deviceID, 0, noErr);
}

// Records every lookup, hit or miss, and is not part of the call log.
std::optional<std::string> SimulatedHost::runningApplicationBundleID(std::int32_t pid) {
  std::lock_guard lock(mutex_);
  runningApplicationLookups_.push_back(pid);
  auto found = runningApplications_.find(pid);
  if (found == runningApplications_.end()) return std::nullopt;
  return found->second;
}

}  // namespace talvorin::testing
