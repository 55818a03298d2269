// The shared record of the current audio and display settings.
//
// Its setters and getters, get_deviceInfo and the device files are in
// phoneDevice.h.
//
// The record lives in the 32-byte named shared object "objMixerInfo",
// created once per boot by whichever process asks for it first; every
// process of the phone maps the same bytes. Eight signed 32-bit words in
// host order (little-endian on the phone); nothing in it may depend on the
// pointer width, since 32- and 64-bit programs of a workstation share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "phonebaseApi.h"

class PHONEBASE_API deviceInfo {
public:
    // Sets the initial values and sends the mixer's start-up requests; run
    // once, in place, by the process that creates the shared object.
    deviceInfo();

    //                          initial value when the record is created
    int32_t m_nOutputVolume;  // -1: never set; else percent 0..100
    int32_t m_nInputVolume;   // -1: never set; else percent 0..100
    int32_t m_nOutputChannel; // 0: index into szChannelName (handset, ear-phone, speaker)
    int32_t m_nInputChannel;  // 0: same indexes, for the input path
    int32_t m_bOutputMute;    // 0: nonzero = output muted
    int32_t m_bInputMute;     // 0: nonzero = input muted
    int32_t m_bSpeakerOpen;   // 0: nonzero = loudspeaker amplifier on
    int32_t m_nDisplayMode;   // from the frame-buffer driver: 1-based index into szDisplayModeName
};

static_assert(std::is_standard_layout<deviceInfo>::value, "deviceInfo is a plain shared record");
static_assert(sizeof(deviceInfo) == 32, "deviceInfo is the 32-byte object \"objMixerInfo\"");
static_assert(offsetof(deviceInfo, m_nOutputVolume) == 0 && offsetof(deviceInfo, m_nInputVolume) == 4 &&
                  offsetof(deviceInfo, m_nOutputChannel) == 8 && offsetof(deviceInfo, m_nInputChannel) == 12 &&
                  offsetof(deviceInfo, m_bOutputMute) == 16 && offsetof(deviceInfo, m_bInputMute) == 20 &&
                  offsetof(deviceInfo, m_bSpeakerOpen) == 24 && offsetof(deviceInfo, m_nDisplayMode) == 28,
              "deviceInfo layout");
