// The part of AudioHardwareDeprecated.h that the helper's sources use. AudioHardware.h includes
// it last, as the SDK does. 'sfmt' is declared, with the same value, as
// kAudioStreamPropertyVirtualFormat in AudioHardwareBase.h; this is its older device name.
#ifndef CoreAudio_AudioHardwareDeprecated_h
#define CoreAudio_AudioHardwareDeprecated_h

#include <CoreAudio/AudioHardwareBase.h>

CF_ENUM(AudioObjectPropertySelector) {
    kAudioDevicePropertyStreamFormat = 'sfmt',
};

#endif
