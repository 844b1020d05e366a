// The property reads of a build: default output, device and tap UIDs, the stream format.
#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "capture/property_queries.hpp"
#include "capture/stream_format.hpp"
#include "output/helper_error.hpp"
#include "support/captured_output.hpp"
#include "support/simulated_host.hpp"

namespace talvorin::testing {
namespace {

using nlohmann::json;

// Runs the call and returns the description of the HelperError it throws, or "no error" when it
// returns normally; any other exception passes through and fails the test.
std::string errorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const HelperError& error) {
    return error.description();
  }
  return "no error";
}

// The default output device is read from the system object, and its UID from the device, with a
// failure for each way the read can go wrong.
TEST(DefaultOutputDevice, ReadsTheDeviceOrExplainsWhyNot) {
  SimulatedHost host;
  const AudioObjectID device = host.addOutputDevice(" ");  // one space is a UID
  host.setDefaultOutputDevice(device);
  EXPECT_EQ(defaultOutputDeviceID(host), device);
  // The UID comes back exactly as stored; a lone space is not trimmed into an empty UID.
  EXPECT_EQ(deviceUID(host, device), " ");

  // A default device ID of 0 counts as no device at all, not as an ID to hand on.
  host.setDefaultOutputDevice(0);
  EXPECT_EQ(errorOf([&] { defaultOutputDeviceID(host); }),
            "No default macOS output device is available.");

  // A failing status on the system object's property wins over the stored default, and the error
  // names the property read and the status.
  host.setPropertyStatus(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice,
                         kAudioHardwareUnspecifiedError);
  EXPECT_EQ(errorOf([&] { defaultOutputDeviceID(host); }),
            "AudioObjectGetPropertyData(default output device) failed with OSStatus 2003329396 "
            "(what).");

  // An empty UID fails with this fixed wording whichever device was asked, default or not.
  const AudioObjectID nameless = host.addOutputDevice("");
  EXPECT_EQ(errorOf([&] { deviceUID(host, nameless); }),
            "The default macOS output device has no UID.");
  // A failed UID read gives the call's error instead; for -10 the parenthesis repeats the number.
  host.setPropertyStatus(device, kAudioDevicePropertyDeviceUID, -10);
  EXPECT_EQ(errorOf([&] { deviceUID(host, device); }),
            "AudioObjectGetPropertyData(default output UID) failed with OSStatus -10 (-10).");
}

// readTapUID returns the tap's UID or nothing, and writes a warning event only when the property
// read itself fails.
TEST(ReadTapUID, WarnsOnlyWhenTheReadFails) {
  SimulatedHost host;
  CapturedOutput events;
  const AudioObjectID speakers = host.addOutputDevice("speakers");
  host.setDefaultOutputDevice(speakers);

  // Tap 0 means no tap: nothing is asked of the host, as the empty call list shows.
  EXPECT_EQ(readTapUID(host, 0, eventSinkFor(events.fd())), std::nullopt);
  EXPECT_TRUE(host.calls().empty());

  TapDescription description;
  description.deviceUID = "speakers";
  AudioObjectID tap = 0;
  // The UID set here is the one the next created tap reports; `tap` is overwritten by each
  // creation.
  host.setTapUID(std::string("tap-uid"));
  ASSERT_EQ(host.createProcessTap(description, tap), noErr);
  EXPECT_EQ(readTapUID(host, tap, eventSinkFor(events.fd())), "tap-uid");

  host.setTapUID(std::string());
  ASSERT_EQ(host.createProcessTap(description, tap), noErr);
  EXPECT_EQ(readTapUID(host, tap, eventSinkFor(events.fd())), std::nullopt);
  // An empty UID is nothing without a warning: no event was written by either read so far.
  EXPECT_EQ(events.contents(), "");

  // Only a failing status on the tap's UID property gives the warning, with that status in it.
  host.setPropertyStatus(tap, kAudioTapPropertyUID, -66);
  EXPECT_EQ(readTapUID(host, tap, eventSinkFor(events.fd())), std::nullopt);
  EXPECT_EQ(events.events(),
            (std::vector<json>{
                {{"type", "warning"}, {"code", "tap_uid_probe_failed"}, {"status", -66}}}));
}

// One row of the stream format table: what the device holds, the rate read after that, and what
// the helper must return and report.
struct FormatCase {
  const char* name;
  std::optional<AudioStreamBasicDescription> deviceFormat;  // nothing: the read fails
  std::optional<double> nominalRate;                        // nothing: the read fails
  double expectedRate;
  std::optional<OSStatus> warningStatus;  // nothing: no warning
  json expectedEvent;
};

// A linear PCM format read on the device is returned unchanged; otherwise a float32 mono fallback
// at the nominal rate, or at 48000 when that read fails too, comes with a warning.
TEST(ReadStreamDescription, UsesLinearPCMAsReadAndFallsBackToMonoFloat) {
  // Two channels with four bytes per frame are reported as read, not recomputed from the channel
  // count.
  const AudioStreamBasicDescription nonInterleaved{
      48000.0, kAudioFormatLinearPCM, 41, 4, 1, 4, 2, 32, 0};
  const AudioStreamBasicDescription compressed{
      44100.0, 0x61616320 /* 'aac ' */, 0, 0, 1024, 0, 2, 0, 0};
  const AudioStreamBasicDescription fractional{22050.5, kAudioFormatLinearPCM, 9, 4, 1, 4, 1, 32,
                                               0};
  const json fallback44100 = {{"type", "format"},     {"sampleRate", 44100}, {"channels", 1},
                              {"bitsPerChannel", 32}, {"bytesPerFrame", 4},  {"formatFlags", 9}};
  // The two fallbacks differ only in their rate.
  json fallback48000 = fallback44100;
  fallback48000["sampleRate"] = 48000;

  // In "not linear PCM" the read succeeds but the format is refused, so the warning carries status
  // 0 and the nominal rate of 44100 is used; no row without a warning reads the nominal rate.
  const std::vector<FormatCase> cases = {
      {"linear PCM as read",
       nonInterleaved,
       std::nullopt,
       48000.0,
       std::nullopt,
       {{"type", "format"},
        {"sampleRate", 48000},
        {"channels", 2},
        {"bitsPerChannel", 32},
        {"bytesPerFrame", 4},
        {"formatFlags", 41}}},
      {"format read fails", std::nullopt, 44100.0, 44100.0, kAudioHardwareUnknownPropertyError,
       fallback44100},
      {"both reads fail", std::nullopt, std::nullopt, 48000.0, kAudioHardwareUnknownPropertyError,
       fallback48000},
      {"not linear PCM", compressed, 44100.0, 44100.0, 0, fallback44100},
      {"fractional rate",
       fractional,
       std::nullopt,
       22050.5,
       std::nullopt,
       {{"type", "format"},
        {"sampleRate", 22050},
        {"channels", 1},
        {"bitsPerChannel", 32},
        {"bytesPerFrame", 4},
        {"formatFlags", 9}}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedHost host;
    CapturedOutput events;
    const AudioObjectID device = host.addOutputDevice("device");
    if (c.deviceFormat) {
      // The format is stored under the input scope, the one readStreamDescription must ask for
      // these rows to read it.
      host.setProperty(device, kAudioDevicePropertyStreamFormat, *c.deviceFormat,
                       kAudioObjectPropertyScopeInput);
    }
    if (c.nominalRate) {
      // Stored as Float64, the type that property holds.
      host.setProperty(device, kAudioDevicePropertyNominalSampleRate, Float64{*c.nominalRate});
    }

    const AudioStreamBasicDescription format =
        readStreamDescription(host, device, eventSinkFor(events.fd()));
    EXPECT_EQ(format.mSampleRate, c.expectedRate);
    // Besides the rate, the fallback's fixed fields are checked here; the rest show in the event
    // below.
    if (c.warningStatus) {
      EXPECT_EQ(events.events(),
                (std::vector<json>{{{"type", "warning"},
                                    {"code", "format_probe_failed"},
                                    {"message", "Falling back to float32 mono stream format."},
                                    {"status", *c.warningStatus}}}));
      EXPECT_EQ(format.mFormatID, kAudioFormatLinearPCM);
      EXPECT_EQ(format.mBytesPerPacket, 4u);
      EXPECT_EQ(format.mFramesPerPacket, 1u);
      EXPECT_EQ(format.mReserved, 0u);
    } else {
      EXPECT_EQ(events.contents(), "");
      // Every row without a warning carries a device format, so the dereference holds; comparing
      // every byte, mReserved included, proves the description is handed back untouched.
      EXPECT_EQ(std::memcmp(&format, &*c.deviceFormat, sizeof format), 0);
    }
    // The event's rate is cut toward zero: 22050.5 is reported as 22050.
    EXPECT_EQ(formatEvent(format), c.expectedEvent);
  }
}

// Rates outside the range of a 64-bit integer (NaN, infinity, -1e300, and 9.3e18, above the
// largest int64 near 9.22e18) are reported as 0; those in range are cut toward zero.
TEST(FormatEvent, ARateWithoutIntegerFormIsReportedAsZero) {
  for (const double rate : {std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::infinity(), -1e300, 9.3e18}) {
    // The fallback description is used here only to carry the rate into formatEvent.
    AudioStreamBasicDescription format = fallbackStreamDescription(rate);
    EXPECT_EQ(formatEvent(format)["sampleRate"], 0) << rate;
  }
  EXPECT_EQ(formatEvent(fallbackStreamDescription(-44100.9))["sampleRate"], -44100);
  EXPECT_EQ(formatEvent(fallbackStreamDescription(9.2e18))["sampleRate"],
            std::int64_t{9200000000000000000});
}

}  // namespace
}  // namespace talvorin::testing
