// The object IDs the backend hands out and what each stands for. IDs are given once and never
// reused: a sink keeps its ID per name and a process per PID for the life of the backend, so
// that they survive the server's restarts; taps and aggregate devices get a fresh one each.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/core_audio_types.hpp"

namespace talvorin::pulse {

enum class ObjectKind { none, system, sink, process, tap, aggregate };

class ObjectRegistry {
 public:
  ObjectKind kindOf(AudioObjectID object) const {
    if (object == kAudioObjectSystemObject) return ObjectKind::system;
    const auto found = kinds_.find(object);
    return found == kinds_.end() ? ObjectKind::none : found->second;
  }

  // The sink's object, given now if it has none yet.
  AudioObjectID sink(const std::string& name) {
    return lookUp(sinkIDs_, sinkNames_, name, ObjectKind::sink);
  }
  AudioObjectID process(std::int32_t pid) {
    return lookUp(processObjects_, processIDs_, pid, ObjectKind::process);
  }
  // A new ID for a tap or an aggregate device, until forget().
  AudioObjectID add(ObjectKind kind) {
    kinds_.emplace(next_, kind);
    return next_++;
  }
  void forget(AudioObjectID object) { kinds_.erase(object); }

  const std::string* sinkName(AudioObjectID object) const {
    const auto found = sinkNames_.find(object);
    return found == sinkNames_.end() ? nullptr : &found->second;
  }
  // The sink's object if it has one.
  std::optional<AudioObjectID> findSink(const std::string& name) const {
    const auto found = sinkIDs_.find(name);
    return found == sinkIDs_.end() ? std::nullopt : std::optional(found->second);
  }
  std::optional<std::int32_t> processID(AudioObjectID object) const {
    const auto found = processIDs_.find(object);
    return found == processIDs_.end() ? std::nullopt : std::optional(found->second);
  }

 private:
  template <typename Key>
  AudioObjectID lookUp(std::map<Key, AudioObjectID>& ids, std::map<AudioObjectID, Key>& keys,
                       const Key& key, ObjectKind kind) {
    const auto [entry, added] = ids.try_emplace(key, next_);
    if (added) {
      keys.emplace(next_, key);
      kinds_.emplace(next_++, kind);
    }
    return entry->second;
  }

  AudioObjectID next_ = kAudioObjectSystemObject + 1;
  std::map<AudioObjectID, ObjectKind> kinds_;
  std::map<std::string, AudioObjectID> sinkIDs_;
  std::map<AudioObjectID, std::string> sinkNames_;
  std::map<std::int32_t, AudioObjectID> processObjects_;
  std::map<AudioObjectID, std::int32_t> processIDs_;
};

}  // namespace talvorin::pulse
