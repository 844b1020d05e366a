#include "platform/pulse/pulse_audio_hardware.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include <pulse/subscribe.h>

#include "platform/dispatch.hpp"
#include "platform/pulse/device_monitor_capture.hpp"
#include "platform/pulse/object_registry.hpp"
#include "platform/pulse/process_mix_capture.hpp"
#include "platform/pulse/process_parents.hpp"
#include "platform/pulse/pulse_loop.hpp"
#include "platform/pulse/server_queries.hpp"
#include "platform/pulse/status_codes.hpp"

namespace talvorin {

using namespace pulse;

namespace {

struct TapObject {
  TapDescription::Kind kind = TapDescription::Kind::deviceStream;
  SinkInfo sink;  // device tap
  // A device tap that leaves processes out records the sink's streams one by one, as a
  // process tap does, so that the ones it leaves out can change while it runs.
  bool excludesProcesses = false;
  std::set<std::int32_t> processIDs;  // process tap: recorded; device tap: left out
  std::string uid;

  bool mixesStreams() const {
    return kind == TapDescription::Kind::monoMixdownOfProcesses || excludesProcesses;
  }
};

struct AggregateObject {
  AudioObjectID tap = kAudioObjectUnknown;
  std::string uid;
  AudioStreamBasicDescription format{};
  IOTarget io;
  std::shared_ptr<CaptureEngine> engine;
  // False once its engine died (the record stream was killed, or the server went away): it
  // never records again, and 'livn' says so.
  bool alive = true;
};

struct Listener {
  PropertyListenerID id = 0;
  AudioObjectID object = kAudioObjectUnknown;
  AudioObjectPropertyAddress address{};
  std::shared_ptr<DispatchQueue> queue;
  PropertyListener listener;
};

template <typename Value>
OSStatus writeValue(const Value& value, UInt32& ioDataSize, void* outData) {
  if (outData == nullptr || ioDataSize < sizeof(Value)) return kBadSize;
  std::memcpy(outData, &value, sizeof(Value));
  ioDataSize = sizeof(Value);
  return noErr;
}

// A string-valued property has the size of one string reference, as on macOS.
constexpr UInt32 kStringReferenceSize = sizeof(void*);

}  // namespace

namespace {

// One read of a property: the caller's arguments, and where a string goes.
struct PropertyRead {
  AudioObjectID object;
  UInt32 qualifierSize;
  const void* qualifier;
  UInt32& ioDataSize;
  void* outData;
  std::string* text;  // a string property's value
};

enum class Value { data, string, notification };

// Every property the backend answers or notifies: which kind of object has it, its size (0:
// the server decides), whether it reads as data, as a string or not at all (a notification
// only), whether a listener may watch it, and its reader (lock held, server reachable; a data
// reader gets a buffer of at least `size` bytes).
struct Property {
  ObjectKind kind;
  AudioObjectPropertySelector selector;
  Value value;
  UInt32 size;
  bool listenable;
  OSStatus (PulseAudioHardware::Impl::*read)(PropertyRead&) = nullptr;
};

}  // namespace

struct PulseAudioHardware::Impl {
  PulseLoop loop{"Talvorin audio helper"};

  // All state below is guarded by the mainloop lock: the callbacks run under it.
  ObjectRegistry objects;
  std::map<AudioObjectID, TapObject> taps;
  std::map<AudioObjectID, std::shared_ptr<AggregateObject>> aggregates;
  std::vector<Listener> listeners;
  PropertyListenerID nextListenerID = 1;
  std::optional<std::string> defaultSink;
  bool serverInfoPending = false;
  // The default sink as the server described it when it became the default, kept while the
  // server says nothing new about it: a rebuild for that sink needs no more questions.
  std::optional<SinkInfo> defaultSinkInfo;
  // A record stream on the new default sink's monitor, opened the moment the server names it,
  // for the device tap the rebuild will make.
  std::shared_ptr<DeviceMonitorCapture> standby;
  // What the old default sink's tap held when the rebuild stopped it.
  std::optional<DeviceMonitorCapture::HeldAudio> heldAtSwitch;

  // What the server said last about each sink the helper has looked at: a sink that comes
  // back under its name with another rate or channel count is a change of format.
  std::map<std::string, pa_sample_spec> knownSinkSpecs;
  std::map<std::uint32_t, std::string> sinkIndexNames;

  Impl() {
    PulseLoop::Lock lock(loop);
    loop.setConnectionHandlers([this] { onConnectionLost(); }, [this] { onConnectionRestored(); });
    if (!loop.connected()) return;
    subscribe();
  }

  // Lock held; does not wait, so it also serves on the mainloop thread.
  void subscribe() {
    pa_context_set_subscribe_callback(loop.context(), &Impl::onServerEvent, this);
    const auto mask = static_cast<pa_subscription_mask_t>(
        PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SINK_INPUT |
        PA_SUBSCRIPTION_MASK_CLIENT);
    if (pa_operation* request = pa_context_subscribe(loop.context(), mask, nullptr, nullptr)) {
      pa_operation_unref(request);
    }
  }

  // Lock held, any thread: runs each listener of this object and selector on its queue.
  void notify(AudioObjectID object, AudioObjectPropertySelector selector) {
    for (const Listener& entry : listeners) {
      if (entry.object != object || entry.address.mSelector != selector) continue;
      entry.queue->async(
          [listener = entry.listener, address = entry.address] { listener(1, &address); });
    }
  }

  bool hasListener(AudioObjectPropertySelector selector) const {
    return std::any_of(listeners.begin(), listeners.end(), [selector](const Listener& entry) {
      return entry.address.mSelector == selector;
    });
  }

  // Lock held. The aggregate device stops for good and says so.
  void markDead(AudioObjectID deviceID) {
    const auto found = aggregates.find(deviceID);
    if (found == aggregates.end() || !found->second->alive) return;
    found->second->alive = false;
    if (found->second->engine) found->second->engine->onConnectionLost();
    notify(deviceID, kAudioDevicePropertyDeviceIsAlive);
  }

  void rememberSink(const SinkInfo& sink) {
    knownSinkSpecs[sink.name] = sink.sampleSpec;
    sinkIndexNames[sink.index] = sink.name;
  }

  // Mainloop thread: every device recording through the lost connection is dead. The engines
  // are stopped when the capture stops its devices, which it does on hearing this.
  void onConnectionLost() {
    serverInfoPending = false;
    // The new server's default sink, whatever its name, is news: a capture waiting for a
    // device to come back must hear of it, even under the old name.
    defaultSink.reset();
    defaultSinkInfo.reset();
    standby.reset();
    heldAtSwitch.reset();
    sinkIndexNames.clear();
    for (const auto& [id, aggregate] : aggregates) {
      if (aggregate->engine) markDead(id);
    }
  }

  // Mainloop thread: a new connection is ready; what was built on the old one is gone, as
  // after an audio service restart.
  void onConnectionRestored() {
    subscribe();
    notify(kAudioObjectSystemObject, kAudioHardwarePropertyServiceRestarted);
    requestServerInfo();
  }

  void requestServerInfo() {
    if (listeners.empty() || serverInfoPending) return;
    pa_operation* request = pa_context_get_server_info(loop.context(), &Impl::onServerInfo, this);
    if (request == nullptr) return;
    serverInfoPending = true;
    pa_operation_unref(request);
  }

  // Mainloop thread.
  void onSinkEvent(pa_subscription_event_type_t operation, std::uint32_t index) {
    // What the server says of the default sink from now on is asked for again.
    const bool aboutDefault = defaultSinkInfo && defaultSinkInfo->index == index;
    if (aboutDefault) defaultSinkInfo.reset();
    if (operation == PA_SUBSCRIPTION_EVENT_REMOVE) {
      const auto found = sinkIndexNames.find(index);
      if (found == sinkIndexNames.end()) return;
      if (const auto object = objects.findSink(found->second)) {
        notify(*object, kAudioDevicePropertyDeviceIsAlive);
      }
      sinkIndexNames.erase(found);
      return;
    }
    if (!aboutDefault && !hasListener(kAudioDevicePropertyNominalSampleRate) &&
        !hasListener(kAudioTapPropertyFormat)) {
      return;
    }
    if (pa_operation* request =
            pa_context_get_sink_info_by_index(loop.context(), index, &Impl::onSinkInfo, this)) {
      pa_operation_unref(request);
    }
  }

  // Mainloop thread.
  static void onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    if (eol != 0 || info == nullptr || info->name == nullptr) return;
    auto* self = static_cast<Impl*>(userdata);
    const std::string name = info->name;
    self->sinkIndexNames[info->index] = name;
    if (name == self->defaultSink) self->defaultSinkInfo = sinkInfoOf(*info);
    const auto known = self->knownSinkSpecs.find(name);
    if (known == self->knownSinkSpecs.end()) return;
    const pa_sample_spec& before = known->second;
    if (before.rate == info->sample_spec.rate && before.channels == info->sample_spec.channels) {
      return;
    }
    known->second = info->sample_spec;
    if (const auto object = self->objects.findSink(name)) {
      self->notify(*object, kAudioDevicePropertyNominalSampleRate);
    }
    for (const auto& [tapID, tap] : self->taps) {
      if (!tap.mixesStreams() && tap.sink.name == name) {
        self->notify(tapID, kAudioTapPropertyFormat);
      }
    }
  }

  // Lock held, not on the mainloop thread: the sink as the server has it now. The default
  // sink's description from the server's own news serves while nothing newer came.
  OSStatus sinkNamed(const std::string& name, std::optional<SinkInfo>& outSink) {
    if (defaultSinkInfo && defaultSinkInfo->name == name) {
      outSink = defaultSinkInfo;
      return noErr;
    }
    if (const OSStatus status = querySink(loop, name, outSink); status != noErr) return status;
    if (outSink) rememberSink(*outSink);
    return noErr;
  }

  OSStatus currentSink(AudioObjectID object, std::optional<SinkInfo>& outSink) {
    const std::string* name = objects.sinkName(object);
    return name == nullptr ? kNoSuchObject : sinkNamed(*name, outSink);
  }

  // The format a tap records now: a device tap's follows its sink.
  OSStatus tapFormat(const TapObject& tap, AudioStreamBasicDescription& outFormat) {
    if (tap.mixesStreams()) {
      outFormat = float32InterleavedFormat(ProcessMixCapture::kSampleRate, 1);
      return noErr;
    }
    std::optional<SinkInfo> sink;
    if (const OSStatus status = sinkNamed(tap.sink.name, sink); status != noErr) return status;
    if (!sink) return kNoSuchSink;
    outFormat = float32InterleavedFormat(sink->sampleSpec.rate, sink->sampleSpec.channels);
    return noErr;
  }

  ~Impl() {
    {
      PulseLoop::Lock lock(loop);
      standby.reset();
      for (auto& [id, aggregate] : aggregates) stopEngine(*aggregate);
      aggregates.clear();
      listeners.clear();
    }
    // Answers to requests still on their way must not reach the state destroyed after this.
    loop.stop();
  }

  // The PIDs of process objects, as a tap description names them; fails for an object that
  // is no process.
  OSStatus processIDsOf(const std::vector<AudioObjectID>& processes,
                        std::set<std::int32_t>& outProcessIDs) const {
    outProcessIDs.clear();
    for (const AudioObjectID process : processes) {
      const auto pid = objects.processID(process);
      if (!pid) return kNoSuchObject;
      outProcessIDs.insert(*pid);
    }
    return noErr;
  }

  // The processes that have a client on the server, in PID order.
  OSStatus clientProcesses(std::vector<std::int32_t>& outProcessIDs) {
    std::vector<ClientInfo> clients;
    if (const OSStatus status = queryClients(loop, clients); status != noErr) return status;
    std::set<std::int32_t> unique;
    for (const auto& client : clients) {
      if (client.processID > 0) unique.insert(client.processID);
    }
    outProcessIDs.assign(unique.begin(), unique.end());
    return noErr;
  }

  OSStatus isRunningInput(std::int32_t pid, UInt32& outRunning) {
    outRunning = 0;
    std::vector<SourceOutputInfo> outputs;
    std::set<std::uint32_t> monitors;
    std::vector<ClientInfo> clients;
    OSStatus status = querySourceOutputs(loop, outputs);
    if (status == noErr) status = queryMonitorSources(loop, monitors);
    if (status == noErr) status = queryClients(loop, clients);
    if (status != noErr) return status;
    for (const auto& output : outputs) {
      std::int32_t owner = output.processID;
      if (owner == 0) {
        for (const auto& client : clients) {
          if (client.index == output.client) owner = client.processID;
        }
      }
      // Recording a monitor captures what plays; it is not recording from an input.
      if (owner == pid && !output.corked && !monitors.contains(output.source)) outRunning = 1;
    }
    return noErr;
  }

  OSStatus applicationID(std::int32_t pid, std::string& outValue) {
    std::vector<ClientInfo> clients;
    if (const OSStatus status = queryClients(loop, clients); status != noErr) return status;
    outValue.clear();
    for (const auto& client : clients) {
      if (client.processID == pid && !client.applicationID.empty()) {
        outValue = client.applicationID;
        break;
      }
    }
    return noErr;
  }

  void stopEngine(AggregateObject& aggregate) {
    if (!aggregate.engine) return;
    // A tap stopped for the rebuild a switch brings leaves what it held to the new one.
    auto monitor = std::dynamic_pointer_cast<DeviceMonitorCapture>(aggregate.engine);
    if (monitor && standby) {
      if (auto held = monitor->takeHeld()) heldAtSwitch = std::move(held);
    }
    aggregate.engine->stop();
    aggregate.engine.reset();
  }

  // Mainloop thread.
  static void onServerEvent(pa_context* context, pa_subscription_event_type_t type,
                            std::uint32_t index, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto operation =
        static_cast<pa_subscription_event_type_t>(type & PA_SUBSCRIPTION_EVENT_TYPE_MASK);
    if (facility == PA_SUBSCRIPTION_EVENT_CLIENT) {
      // Processes come and go with their clients: the process object list changed. A change
      // counts too: PulseAudio announces a client as it connects, before the client has named
      // its process, which it does a moment later.
      self->notify(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList);
      return;
    }
    if (facility == PA_SUBSCRIPTION_EVENT_SINK) self->onSinkEvent(operation, index);
    if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT) {
      // Copied: an engine's callback never starts or stops devices, but stay safe anyway.
      std::vector<std::shared_ptr<CaptureEngine>> engines;
      for (const auto& [id, aggregate] : self->aggregates) {
        if (aggregate->engine) engines.push_back(aggregate->engine);
      }
      for (const auto& engine : engines) engine->onSinkInputEvent(operation, index);
      return;
    }
    // The default sink changes with a server event; a removed default sink changes it too.
    (void)context;
    self->requestServerInfo();
  }

  // Mainloop thread.
  static void onServerInfo(pa_context*, const pa_server_info* info, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    self->serverInfoPending = false;
    if (info == nullptr) return;
    std::optional<std::string> current = realDefaultSink(info->default_sink_name);
    if (current == self->defaultSink) return;
    const std::optional<std::string> previous =
        std::exchange(self->defaultSink, std::move(current));
    self->defaultSinkInfo.reset();
    if (self->hasListener(kAudioHardwarePropertyDefaultOutputDevice)) {
      self->followDefaultSink(previous);
    }
    if (!self->defaultSink) {
      self->notify(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice);
      return;
    }
    // The listeners hear of the new default once its description is here, so that the
    // rebuild they start finds it.
    pa_operation* request = pa_context_get_sink_info_by_name(
        self->loop.context(), self->defaultSink->c_str(), &Impl::onDefaultSinkInfo, self);
    if (request == nullptr) {
      self->notify(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice);
      return;
    }
    pa_operation_unref(request);
  }

  // Mainloop thread, while someone follows the default: audio played on the old default sink
  // from now on belongs to players that have moved away with the default, as servers move the
  // streams that follow it. A device tap of the old default holds it back, for the rebuild to
  // throw away; one of the new default (a switch back in time) delivers what it held.
  void followDefaultSink(const std::optional<std::string>& previous) {
    if (standby && standby->sink().name != defaultSink) standby.reset();
    heldAtSwitch.reset();
    for (const auto& [id, aggregate] : aggregates) {
      auto monitor = std::dynamic_pointer_cast<DeviceMonitorCapture>(aggregate->engine);
      if (!monitor || !aggregate->alive) continue;
      if (monitor->sink().name == defaultSink) {
        monitor->resume();
      } else if (monitor->sink().name == previous) {
        monitor->holdFromNow();
      }
    }
  }

  bool anyTapHolding() const {
    return std::any_of(aggregates.begin(), aggregates.end(), [](const auto& entry) {
      auto monitor = std::dynamic_pointer_cast<DeviceMonitorCapture>(entry.second->engine);
      return monitor && monitor->holding();
    });
  }

  // Mainloop thread.
  static void onDefaultSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    if (eol != 0) {
      self->notify(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice);
      return;
    }
    if (info == nullptr || info->name == nullptr || info->name != self->defaultSink) return;
    self->defaultSinkInfo = sinkInfoOf(*info);
    self->rememberSink(*self->defaultSinkInfo);
    if (self->standby || !self->anyTapHolding()) return;
    self->standby = std::make_shared<DeviceMonitorCapture>(self->loop, *self->defaultSinkInfo);
    if (self->standby->open() != noErr) self->standby.reset();
  }

  // The readers of the property table.
  OSStatus readDefaultOutput(PropertyRead& read) {
    std::optional<std::string> name;
    if (const OSStatus status = queryDefaultSinkName(loop, name); status != noErr) return status;
    const AudioObjectID device = name ? objects.sink(*name) : kAudioObjectUnknown;
    return writeValue(device, read.ioDataSize, read.outData);
  }

  OSStatus readProcessList(PropertyRead& read) {
    if (read.outData == nullptr) return kBadSize;
    std::vector<std::int32_t> pids;
    if (const OSStatus status = clientProcesses(pids); status != noErr) return status;
    const std::size_t count = std::min(read.ioDataSize / sizeof(AudioObjectID), pids.size());
    auto* list = static_cast<AudioObjectID*>(read.outData);
    for (std::size_t i = 0; i < count; ++i) list[i] = objects.process(pids[i]);
    read.ioDataSize = static_cast<UInt32>(count * sizeof(AudioObjectID));
    return noErr;
  }

  OSStatus readProcessForPID(PropertyRead& read) {
    if (read.qualifier == nullptr || read.qualifierSize < sizeof(std::int32_t)) return kBadSize;
    std::int32_t pid = 0;
    std::memcpy(&pid, read.qualifier, sizeof pid);
    std::vector<std::int32_t> pids;
    if (const OSStatus status = clientProcesses(pids); status != noErr) return status;
    const bool hasClient = std::find(pids.begin(), pids.end(), pid) != pids.end();
    const AudioObjectID process = hasClient ? objects.process(pid) : kAudioObjectUnknown;
    return writeValue(process, read.ioDataSize, read.outData);
  }

  OSStatus readSinkAlive(PropertyRead& read) {
    std::optional<SinkInfo> sink;
    if (const OSStatus status = currentSink(read.object, sink); status != noErr) return status;
    return writeValue(static_cast<UInt32>(sink ? 1 : 0), read.ioDataSize, read.outData);
  }

  OSStatus readSinkRate(PropertyRead& read) {
    std::optional<SinkInfo> sink;
    if (const OSStatus status = currentSink(read.object, sink); status != noErr) return status;
    if (!sink) return kNoSuchSink;
    return writeValue(static_cast<Float64>(sink->sampleSpec.rate), read.ioDataSize, read.outData);
  }

  OSStatus readSinkUID(PropertyRead& read) {
    *read.text = *objects.sinkName(read.object);
    return noErr;
  }

  OSStatus readPID(PropertyRead& read) {
    const auto pid = static_cast<SInt32>(*objects.processID(read.object));
    return writeValue(pid, read.ioDataSize, read.outData);
  }

  OSStatus readRunningInput(PropertyRead& read) {
    UInt32 running = 0;
    const OSStatus status = isRunningInput(*objects.processID(read.object), running);
    return status != noErr ? status : writeValue(running, read.ioDataSize, read.outData);
  }

  OSStatus readBundleID(PropertyRead& read) {
    return applicationID(*objects.processID(read.object), *read.text);
  }

  OSStatus readTapFormat(PropertyRead& read) {
    AudioStreamBasicDescription format{};
    const OSStatus status = tapFormat(taps.at(read.object), format);
    return status != noErr ? status : writeValue(format, read.ioDataSize, read.outData);
  }

  OSStatus readTapUID(PropertyRead& read) {
    *read.text = taps.at(read.object).uid;
    return noErr;
  }

  OSStatus readAggregateFormat(PropertyRead& read) {
    return writeValue(aggregates.at(read.object)->format, read.ioDataSize, read.outData);
  }

  OSStatus readAggregateRate(PropertyRead& read) {
    const Float64 rate = aggregates.at(read.object)->format.mSampleRate;
    return writeValue(rate, read.ioDataSize, read.outData);
  }

  OSStatus readAggregateAlive(PropertyRead& read) {
    const auto alive = static_cast<UInt32>(aggregates.at(read.object)->alive ? 1 : 0);
    return writeValue(alive, read.ioDataSize, read.outData);
  }

  OSStatus readAggregateUID(PropertyRead& read) {
    *read.text = aggregates.at(read.object)->uid;
    return noErr;
  }

  // The property the address names on an object of that kind; null when there is none.
  static const Property* findProperty(ObjectKind kind, const AudioObjectPropertyAddress& address);

  // Lock held. The property an address names on an object, or the status saying why none.
  OSStatus property(AudioObjectID object, const AudioObjectPropertyAddress& address, Value value,
                    const Property*& outProperty) {
    if (const OSStatus status = loop.usable(); status != noErr) return status;
    const ObjectKind kind = objects.kindOf(object);
    if (kind == ObjectKind::none) return kNoSuchObject;
    outProperty = findProperty(kind, address);
    const bool readable = outProperty != nullptr && outProperty->value != Value::notification;
    if (!readable || (value != Value::notification && outProperty->value != value)) {
      return kUnknownProperty;
    }
    return noErr;
  }
};

PulseAudioHardware::PulseAudioHardware() : impl_(std::make_unique<Impl>()) {}

PulseAudioHardware::~PulseAudioHardware() = default;

namespace {

using Impl = PulseAudioHardware::Impl;
constexpr UInt32 kObjectIDSize = sizeof(AudioObjectID);

const Property kProperties[] = {
    {ObjectKind::system, kAudioHardwarePropertyDefaultOutputDevice, Value::data, kObjectIDSize,
     true, &Impl::readDefaultOutput},
    {ObjectKind::system, kAudioHardwarePropertyProcessObjectList, Value::data, 0, true,
     &Impl::readProcessList},
    {ObjectKind::system, kAudioHardwarePropertyTranslatePIDToProcessObject, Value::data,
     kObjectIDSize, false, &Impl::readProcessForPID},
    {ObjectKind::system, kAudioHardwarePropertyServiceRestarted, Value::notification, 0, true},
    {ObjectKind::sink, kAudioDevicePropertyDeviceUID, Value::string, kStringReferenceSize, false,
     &Impl::readSinkUID},
    {ObjectKind::sink, kAudioDevicePropertyDeviceIsAlive, Value::data, sizeof(UInt32), true,
     &Impl::readSinkAlive},
    {ObjectKind::sink, kAudioDevicePropertyNominalSampleRate, Value::data, sizeof(Float64), true,
     &Impl::readSinkRate},
    {ObjectKind::process, kAudioProcessPropertyPID, Value::data, sizeof(SInt32), false,
     &Impl::readPID},
    {ObjectKind::process, kAudioProcessPropertyIsRunningInput, Value::data, sizeof(UInt32), false,
     &Impl::readRunningInput},
    {ObjectKind::process, kAudioProcessPropertyBundleID, Value::string, kStringReferenceSize, false,
     &Impl::readBundleID},
    {ObjectKind::tap, kAudioTapPropertyUID, Value::string, kStringReferenceSize, false,
     &Impl::readTapUID},
    {ObjectKind::tap, kAudioTapPropertyFormat, Value::data, sizeof(AudioStreamBasicDescription),
     true, &Impl::readTapFormat},
    {ObjectKind::aggregate, kAudioDevicePropertyStreamFormat, Value::data,
     sizeof(AudioStreamBasicDescription), false, &Impl::readAggregateFormat},
    {ObjectKind::aggregate, kAudioDevicePropertyNominalSampleRate, Value::data, sizeof(Float64),
     false, &Impl::readAggregateRate},
    {ObjectKind::aggregate, kAudioDevicePropertyDeviceUID, Value::string, kStringReferenceSize,
     false, &Impl::readAggregateUID},
    {ObjectKind::aggregate, kAudioDevicePropertyDeviceIsAlive, Value::data, sizeof(UInt32), true,
     &Impl::readAggregateAlive},
};

}  // namespace

const Property* PulseAudioHardware::Impl::findProperty(ObjectKind kind,
                                                       const AudioObjectPropertyAddress& address) {
  for (const Property& property : kProperties) {
    if (property.kind != kind || property.selector != address.mSelector) continue;
    // A device records on its input side only: that is where its stream format is.
    if (property.selector == kAudioDevicePropertyStreamFormat &&
        address.mScope != kAudioObjectPropertyScopeInput) {
      return nullptr;
    }
    return &property;
  }
  return nullptr;
}

OSStatus PulseAudioHardware::getPropertyDataSize(AudioObjectID object,
                                                 const AudioObjectPropertyAddress& address, UInt32,
                                                 const void*, UInt32& outDataSize) {
  Impl& self = *impl_;
  PulseLoop::Lock lock(self.loop);
  const Property* property = nullptr;
  if (const OSStatus status = self.property(object, address, Value::notification, property);
      status != noErr) {
    return status;
  }
  if (property->size != 0) {
    outDataSize = property->size;
    return noErr;
  }
  std::vector<std::int32_t> pids;  // 'prs#', the one property whose size the server decides
  if (const OSStatus status = self.clientProcesses(pids); status != noErr) return status;
  outDataSize = static_cast<UInt32>(pids.size() * sizeof(AudioObjectID));
  return noErr;
}

OSStatus PulseAudioHardware::getPropertyData(AudioObjectID object,
                                             const AudioObjectPropertyAddress& address,
                                             UInt32 qualifierSize, const void* qualifier,
                                             UInt32& ioDataSize, void* outData) {
  Impl& self = *impl_;
  PulseLoop::Lock lock(self.loop);
  const Property* property = nullptr;
  if (const OSStatus status = self.property(object, address, Value::data, property);
      status != noErr) {
    return status;
  }
  if (property->size != 0 && (outData == nullptr || ioDataSize < property->size)) return kBadSize;
  PropertyRead read{object, qualifierSize, qualifier, ioDataSize, outData, nullptr};
  return (self.*(property->read))(read);
}

OSStatus PulseAudioHardware::getPropertyString(AudioObjectID object,
                                               const AudioObjectPropertyAddress& address,
                                               std::string& outValue) {
  Impl& self = *impl_;
  PulseLoop::Lock lock(self.loop);
  const Property* property = nullptr;
  if (const OSStatus status = self.property(object, address, Value::string, property);
      status != noErr) {
    return status;
  }
  UInt32 unused = 0;
  PropertyRead read{object, 0, nullptr, unused, nullptr, &outValue};
  return (self.*(property->read))(read);
}

OSStatus PulseAudioHardware::addPropertyListener(AudioObjectID object,
                                                 const AudioObjectPropertyAddress& address,
                                                 std::shared_ptr<DispatchQueue> queue,
                                                 PropertyListener listener,
                                                 PropertyListenerID& outListenerID) {
  Impl& self = *impl_;
  PulseLoop::Lock lock(self.loop);
  if (const OSStatus status = self.loop.usable(); status != noErr) return status;
  const AudioObjectPropertySelector selector = address.mSelector;
  const Property* property = Impl::findProperty(self.objects.kindOf(object), address);
  const bool supported = property != nullptr && property->listenable;
  if (!supported) return kListenerUnsupported;
  if (!queue || !listener) return kBadArgument;
  if (selector == kAudioHardwarePropertyDefaultOutputDevice &&
      !self.hasListener(kAudioHardwarePropertyDefaultOutputDevice)) {
    // The name later server events are compared with.
    std::optional<std::string> name;
    if (const OSStatus status = queryDefaultSinkName(self.loop, name); status != noErr) {
      return status;
    }
    self.defaultSink = std::move(name);
  }
  const PropertyListenerID id = self.nextListenerID++;
  self.listeners.push_back(Listener{id, object, address, std::move(queue), std::move(listener)});
  outListenerID = id;
  return noErr;
}

OSStatus PulseAudioHardware::removePropertyListener(AudioObjectID object,
                                                    const AudioObjectPropertyAddress& address,
                                                    PropertyListenerID listenerID) {
  Impl& self = *impl_;
  PulseLoop::Lock lock(self.loop);
  const auto removed = std::erase_if(self.listeners, [&](const Listener& entry) {
    return entry.id == listenerID && entry.object == object &&
           entry.address.mSelector == address.mSelector;
  });
  return removed == 0 ? kBadArgument : noErr;
}

OSStatus PulseAudioHardware::createProcessTap(const TapDescription& description,
                                              AudioObjectID& outTapID) {
  Impl& self = *impl_;
  PulseLoop::Lock lock(self.loop);
  if (const OSStatus status = self.loop.usable(); status != noErr) return status;
  TapObject tap;
  tap.kind = description.kind;
  if (description.kind == TapDescription::Kind::deviceStream) {
    if (description.stream != 0) return kBadArgument;
    std::optional<SinkInfo> sink;
    if (const OSStatus status = self.sinkNamed(description.deviceUID, sink); status != noErr) {
      return status;
    }
    if (!sink) return kNoSuchSink;
    self.objects.sink(sink->name);
    tap.sink = std::move(*sink);
    tap.excludesProcesses = description.excludesProcesses || !description.excludedProcesses.empty();
    if (const OSStatus status = self.processIDsOf(description.excludedProcesses, tap.processIDs);
        status != noErr) {
      return status;
    }
  } else {
    // No process yet is a tap of silence: a process tree that has not played.
    if (const OSStatus status = self.processIDsOf(description.processes, tap.processIDs);
        status != noErr) {
      return status;
    }
  }
  const AudioObjectID tapID = self.objects.add(ObjectKind::tap);
  tap.uid = description.uuid;
  const bool taken = std::any_of(self.taps.begin(), self.taps.end(),
                                 [&](const auto& entry) { return entry.second.uid == tap.uid; });
  if (tap.uid.empty() || taken) tap.uid = "talvorin-tap-" + std::to_string(tapID);
  self.taps.emplace(tapID, std::move(tap));
  outTapID = tapID;
  return noErr;
}

OSStatus PulseAudioHardware::destroyProcessTap(AudioObjectID tapID) {
  Impl& self = *impl_;
  PulseLoop::Lock lock(self.loop);
  if (self.taps.erase(tapID) == 0) return kNoSuchObject;
  self.objects.forget(tapID);
  return self.loop.connected() ? noErr : kServerUnreachable;
}

OSStatus PulseAudioHardware::setProcessTapDescription(AudioObjectID tapID,
                                                      const TapDescription& description) {
  Impl& self = *impl_;
  PulseLoop::Lock lock(self.loop);
  if (self.loop.inLoopThread()) return kWrongThread;
  if (const OSStatus status = self.loop.usable(); status != noErr) return status;
  const auto found = self.taps.find(tapID);
  if (found == self.taps.end()) return kNoSuchObject;
  TapObject& tap = found->second;
  if (description.kind != tap.kind) return kBadArgument;
  const bool deviceTap = description.kind == TapDescription::Kind::deviceStream;
  if (deviceTap && (description.deviceUID != tap.sink.name || description.stream != 0)) {
    return kBadArgument;
  }
  // A device recorded whole cannot start leaving streams out without a new tap.
  if (!tap.mixesStreams()) return kAudioHardwareUnsupportedOperationError;
  std::set<std::int32_t> processIDs;
  if (const OSStatus status = self.processIDsOf(
          deviceTap ? description.excludedProcesses : description.processes, processIDs);
      status != noErr) {
    return status;
  }
  tap.processIDs = processIDs;
  // Copied: setProcesses waits for the server, releasing the lock meanwhile.
  std::vector<std::shared_ptr<CaptureEngine>> engines;
  for (const auto& [id, aggregate] : self.aggregates) {
    if (aggregate->tap == tapID && aggregate->engine) engines.push_back(aggregate->engine);
  }
  for (const auto& engine : engines) {
    if (const OSStatus status = engine->setProcesses(processIDs); status != noErr) return status;
  }
  return noErr;
}

OSStatus PulseAudioHardware::createAggregateDevice(const AggregateDeviceDescription& description,
                                                   AudioObjectID& outDeviceID) {
  Impl& self = *impl_;
  PulseLoop::Lock lock(self.loop);
  if (const OSStatus status = self.loop.usable(); status != noErr) return status;
  if (description.taps.size() != 1) return kBadArgument;
  const auto tap = std::find_if(self.taps.begin(), self.taps.end(), [&](const auto& entry) {
    return entry.second.uid == description.taps.front().uid;
  });
  if (tap == self.taps.end()) return kUnknownTap;

  auto aggregate = std::make_shared<AggregateObject>();
  aggregate->tap = tap->first;
  aggregate->uid = description.uid;
  if (!tap->second.mixesStreams()) {
    aggregate->format = float32InterleavedFormat(tap->second.sink.sampleSpec.rate,
                                                 tap->second.sink.sampleSpec.channels);
  } else {
    aggregate->format = float32InterleavedFormat(ProcessMixCapture::kSampleRate, 1);
  }
  const AudioObjectID deviceID = self.objects.add(ObjectKind::aggregate);
  self.aggregates.emplace(deviceID, std::move(aggregate));
  outDeviceID = deviceID;
  return noErr;
}

OSStatus PulseAudioHardware::destroyAggregateDevice(AudioObjectID deviceID) {
  Impl& self = *impl_;
  PulseLoop::Lock lock(self.loop);
  if (self.loop.inLoopThread()) return kWrongThread;
  const auto found = self.aggregates.find(deviceID);
  if (found == self.aggregates.end()) return kNoSuchObject;
  self.stopEngine(*found->second);
  self.aggregates.erase(found);
  self.objects.forget(deviceID);
  return self.loop.connected() ? noErr : kServerUnreachable;
}

OSStatus PulseAudioHardware::createIOProcID(AudioObjectID deviceID, AudioDeviceIOProc proc,
                                            void* clientData, AudioDeviceIOProcID& outProcID) {
  Impl& self = *impl_;
  PulseLoop::Lock lock(self.loop);
  if (const OSStatus status = self.loop.usable(); status != noErr) return status;
  const auto found = self.aggregates.find(deviceID);
  if (found == self.aggregates.end()) return kNoSuchObject;
  AggregateObject& aggregate = *found->second;
  // One IO procedure per device is all the helper registers.
  if (proc == nullptr || aggregate.io.proc != nullptr) return kBadArgument;
  aggregate.io = IOTarget{deviceID, proc, clientData};
  outProcID = proc;
  return noErr;
}

OSStatus PulseAudioHardware::destroyIOProcID(AudioObjectID deviceID, AudioDeviceIOProcID procID) {
  Impl& self = *impl_;
  PulseLoop::Lock lock(self.loop);
  if (self.loop.inLoopThread()) return kWrongThread;
  const auto found = self.aggregates.find(deviceID);
  if (found == self.aggregates.end()) return kNoSuchObject;
  AggregateObject& aggregate = *found->second;
  if (procID == nullptr || aggregate.io.proc != procID) return kBadArgument;
  self.stopEngine(aggregate);
  aggregate.io = IOTarget{};
  return self.loop.connected() ? noErr : kServerUnreachable;
}

OSStatus PulseAudioHardware::deviceStart(AudioObjectID deviceID, AudioDeviceIOProcID procID) {
  Impl& self = *impl_;
  PulseLoop::Lock lock(self.loop);
  if (const OSStatus status = self.loop.usable(); status != noErr) return status;
  const auto found = self.aggregates.find(deviceID);
  if (found == self.aggregates.end()) return kNoSuchObject;
  const std::shared_ptr<AggregateObject> aggregate = found->second;
  if (procID == nullptr || aggregate->io.proc != procID) return kBadArgument;
  if (!aggregate->alive) return kStreamFailed;
  if (aggregate->engine) return noErr;
  const auto tap = self.taps.find(aggregate->tap);
  if (tap == self.taps.end()) return kNoSuchObject;

  std::shared_ptr<CaptureEngine> engine;
  if (!tap->second.mixesStreams()) {
    const SinkInfo& sink = tap->second.sink;
    std::shared_ptr<DeviceMonitorCapture> monitor = std::move(self.standby);
    // The stream opened at the switch serves if it records this very sink as the tap has it.
    const bool fits = monitor && monitor->usable() && monitor->sink().index == sink.index &&
                      monitor->sink().name == sink.name &&
                      pa_sample_spec_equal(&monitor->sink().sampleSpec, &sink.sampleSpec) != 0;
    if (fits && self.heldAtSwitch) monitor->spliceAfter(*self.heldAtSwitch);
    self.heldAtSwitch.reset();
    if (!fits) monitor = std::make_shared<DeviceMonitorCapture>(self.loop, sink);
    // Mainloop thread, lock held: a record stream that fails or is killed is a dead device.
    monitor->attach(aggregate->io, [&self, deviceID] { self.markDead(deviceID); });
    engine = std::move(monitor);
  } else {
    ProcessMixCapture::Selection selection;
    selection.exclude = tap->second.kind == TapDescription::Kind::deviceStream;
    selection.processIDs = tap->second.processIDs;
    selection.sink = tap->second.sink.index;
    engine = std::make_shared<ProcessMixCapture>(self.loop, std::move(selection), aggregate->io);
  }
  // start() may wait for the server, releasing the lock meanwhile.
  if (const OSStatus status = engine->start(); status != noErr) return status;
  const auto still = self.aggregates.find(deviceID);
  if (still == self.aggregates.end() || still->second != aggregate || aggregate->engine ||
      aggregate->io.proc != procID) {
    engine->stop();
    return still == self.aggregates.end() ? kNoSuchObject : noErr;
  }
  aggregate->engine = std::move(engine);
  return noErr;
}

OSStatus PulseAudioHardware::deviceStop(AudioObjectID deviceID, AudioDeviceIOProcID procID) {
  Impl& self = *impl_;
  // The IO procedure runs on the mainloop thread under this lock: once it is held, no call
  // is in progress, and stopping the engine prevents any later one.
  PulseLoop::Lock lock(self.loop);
  if (self.loop.inLoopThread()) return kWrongThread;
  const auto found = self.aggregates.find(deviceID);
  if (found == self.aggregates.end()) return kNoSuchObject;
  if (procID == nullptr || found->second->io.proc != procID) return kBadArgument;
  self.stopEngine(*found->second);
  return self.loop.connected() ? noErr : kServerUnreachable;
}

std::optional<std::string> PulseAudioHardware::runningApplicationBundleID(std::int32_t pid) {
  if (pid < 1) return std::nullopt;
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  if (!comm || !std::getline(comm, name) || name.empty()) return std::nullopt;
  return name;
}

std::optional<std::int32_t> PulseAudioHardware::parentProcessID(std::int32_t pid) {
  return parentProcessIDFromProc(pid);
}

std::unique_ptr<AudioHardware> makePulseAudioHardware() {
  return std::make_unique<PulseAudioHardware>();
}

}  // namespace talvorin
