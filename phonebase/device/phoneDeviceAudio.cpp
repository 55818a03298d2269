// Audio paths, volumes and mute through the mixer, with the per-path tables
// that map percent to mixer levels.
#include <cstdint>

#include "kivDevice.h"
#include "kivIni.h"
#include "phoneDevice.h"
#include "device/phoneDeviceInternal.h"

using namespace KIV_StringHelper;
using namespace phoneDevice;

namespace {

struct tableKey {
    const char* lpszKey;
    const char* lpszDefault;
    volumeTable volumeMaper::*pTable;
};

const tableKey kTables[] = {
    {"tabOutputHandfree", "00, 44, 48, 52, 56, 60, 64, 66, 68, 70, 72 ", &volumeMaper::tabOutputHandfree},
    {"tabOutputHandset", "00, 15, 30, 40, 50, 60, 70, 78, 86, 93, 100", &volumeMaper::tabOutputHandset},
    {"tabOutputEarPhone", "00, 15, 30, 40, 50, 60, 70, 78, 86, 93, 100", &volumeMaper::tabOutputEarPhone},
    {"tabInputHandfree", "00, 25, 30, 35, 40, 45, 50, 55, 60, 65, 70 ", &volumeMaper::tabInputHandfree},
    {"tabInputHandset", "00, 30, 35, 40, 45, 50, 55, 60, 65, 70, 75 ", &volumeMaper::tabInputHandset},
    {"tabInputEarPhone", "00, 25, 30, 35, 40, 45, 50, 55, 60, 65, 70 ", &volumeMaper::tabInputEarPhone},
};

int levelWord(int nLevel) { return (nLevel & 0xFF) | ((nLevel & 0xFF) << 8); }

int clampInt64(int64_t n) {
    if (n > INT32_MAX)
        return INT32_MAX;
    if (n < INT32_MIN)
        return INT32_MIN;
    return static_cast<int>(n);
}

void sendMixer(unsigned nRequest, int nValue) { get_mixerDevice()->SetIoctlAddr(static_cast<int>(nRequest), nValue); }

} // namespace

// ---------------------------------------------------------------------------
// volumeMaper

volumeMaper::volumeMaper() : m_pDeviceInfo(get_deviceInfo()) {
    const char* lpszSection = (dev_get_hardware_version() & 0x8000u) ? "volumeMap-2010" : "volumeMap";
    KIV_FileHelper::iniFile ini("/phone/resource/volumeSet.ini");
    for (const tableKey& k : kTables) {
        volumeTable& tab = this->*k.pTable;
        chStringA sText = ini.GetTextValue(lpszSection, k.lpszKey, k.lpszDefault);
        parse_volume_text(tab, sText);
        // A list without numbers would leave nothing to map with.
        if (tab.GetSize() == 0)
            parse_volume_text(tab, k.lpszDefault);
    }
}

volumeMaper::~volumeMaper() {}

void volumeMaper::parse_volume_text(volumeTable& tab, const char* lpszText) {
    tab.Clear();
    const char* p = lpszText ? lpszText : "";
    for (;;) {
        const char* q = p;
        while (*q != '\0' && *q != ',')
            ++q;
        // Blank items (",,", a trailing ",") hold no number and add none.
        const char* s = p;
        while (s < q && chIsWhiteSpace(static_cast<unsigned char>(*s)))
            ++s;
        if (s < q) {
            chStringA sItem(s, static_cast<int>(q - s));
            if (tab.Add(chAtoi(static_cast<const char*>(sItem), 10)) < 0)
                break;
        }
        if (*q == '\0')
            break;
        p = q + 1;
    }
    kivErrorMessage(tab.GetSize() > 0, kSource, __LINE__, "! tab.IsEmpty()");
}

volumeTable& volumeMaper::getTable(int bOutput) {
    if (bOutput) {
        switch (m_pDeviceInfo->m_nOutputChannel) {
        case 1:
            return tabOutputEarPhone;
        case 2:
            return tabOutputHandfree;
        default:
            return tabOutputHandset;
        }
    }
    switch (m_pDeviceInfo->m_nInputChannel) {
    case 1:
        return tabInputEarPhone;
    case 2:
        return tabInputHandfree;
    default:
        return tabInputHandset;
    }
}

int volumeMaper::percent_2_volume(int bOutput, int nPercent) {
    const volumeTable& t = getTable(bOutput);
    int n = t.GetSize();
    if (n == 0)
        return 0;
    const int* T = t.GetBuffer();
    int64_t N = n - 1;
    int64_t P = nPercent < 0 ? 0 : nPercent > N * 10 ? N * 10 : nPercent;
    int64_t i = P / 10;
    int64_t r = P - i * 10;
    if (i == N)
        return T[N];
    return clampInt64(T[i] + (static_cast<int64_t>(T[i + 1]) - T[i]) * r / 10);
}

int volumeMaper::volume_2_percent(int bOutput, int nVolume) {
    const volumeTable& t = getTable(bOutput);
    int n = t.GetSize();
    if (n == 0)
        return 0;
    const int* T = t.GetBuffer();
    int N = n - 1;
    if (T[0] >= nVolume)
        return 0;
    if (T[N] <= nVolume)
        return clampInt64(static_cast<int64_t>(N) * 10);
    int i = N - 1;
    while (i > 0 && T[i] >= nVolume)
        --i;
    // T[i] < V <= T[i + 1], so the step is positive.
    int64_t nStep = static_cast<int64_t>(T[i + 1]) - T[i];
    return clampInt64(static_cast<int64_t>(i) * 10 + (static_cast<int64_t>(nVolume) - T[i]) * 10 / nStep);
}

// ---------------------------------------------------------------------------
// Setters and getters

void dev_set_output_volume(int nPercent) {
    deviceInfo* pInfo = get_deviceInfo();
    if (nPercent == pInfo->m_nOutputVolume)
        return;
    pInfo->m_nOutputVolume = nPercent < 0 ? 0 : nPercent > 100 ? 100 : nPercent;
    int nLevel = get_volumeMaper()->percent_2_volume(1, pInfo->m_nOutputVolume);
    sendMixer(KIV_MIXER_OUTPUT_VOLUME, levelWord(nLevel));
    kivTrace(2, "set output volume = %d -> %d", pInfo->m_nOutputVolume, nLevel);
}

int dev_get_output_volume() {
    deviceInfo* pInfo = get_deviceInfo();
    if (pInfo->m_nOutputVolume == -1)
        dev_set_output_volume(70);
    return pInfo->m_nOutputVolume;
}

void dev_set_input_volume(int nPercent) {
    deviceInfo* pInfo = get_deviceInfo();
    if (nPercent == pInfo->m_nInputVolume)
        return;
    pInfo->m_nInputVolume = nPercent < 0 ? 0 : nPercent > 100 ? 100 : nPercent;
    int nLevel = get_volumeMaper()->percent_2_volume(0, pInfo->m_nInputVolume);
    sendMixer(KIV_MIXER_INPUT_VOLUME, levelWord(nLevel));
    kivTrace(2, "set input volume = %d -> %d", pInfo->m_nInputVolume, nLevel);
}

int dev_get_input_volume() {
    deviceInfo* pInfo = get_deviceInfo();
    if (pInfo->m_nInputVolume == -1)
        dev_set_input_volume(30);
    return pInfo->m_nInputVolume;
}

void dev_set_output_mute(int bMute) {
    deviceInfo* pInfo = get_deviceInfo();
    if (bMute == pInfo->m_bOutputMute)
        return;
    pInfo->m_bOutputMute = bMute;
    sendMixer(KIV_MIXER_OUTPUT_MUTE, bMute);
    kivTrace(2, "set output %s", bMute ? "Mute" : "Unmute");
}

int dev_get_output_mute() { return get_deviceInfo()->m_bOutputMute; }

void dev_set_input_mute(int bMute) {
    deviceInfo* pInfo = get_deviceInfo();
    if (bMute == pInfo->m_bInputMute)
        return;
    pInfo->m_bInputMute = bMute;
    sendMixer(KIV_MIXER_INPUT_MUTE, bMute);
    kivTrace(2, "set input %s", bMute ? "Mute" : "Unmute");
}

int dev_get_input_mute() { return get_deviceInfo()->m_bInputMute; }

void dev_set_speaker_open(int bOpen) {
    deviceInfo* pInfo = get_deviceInfo();
    if (bOpen == pInfo->m_bSpeakerOpen)
        return;
    pInfo->m_bSpeakerOpen = bOpen;
    sendMixer(KIV_SOUND_MIXER_WRITE_SPEAKER, bOpen);
    kivTrace(2, "set speak %s", bOpen ? "open" : "close");
}

int dev_get_speaker_open() { return get_deviceInfo()->m_bSpeakerOpen; }

void dev_set_output_channel(int nChannel) {
    deviceInfo* pInfo = get_deviceInfo();
    if (nChannel == pInfo->m_nOutputChannel)
        return;
    int nPercent = dev_get_output_volume();
    pInfo->m_nOutputChannel = nChannel;
    sendMixer(KIV_MIXER_OUTPUT_CHANNEL, nChannel);
    kivTrace(2, "set output channel = %s", channelName(nChannel));
    // The new path has its own table: the volume is applied again through it.
    sendMixer(KIV_MIXER_OUTPUT_VOLUME, levelWord(get_volumeMaper()->percent_2_volume(1, nPercent)));
}

int dev_get_output_channel() { return get_deviceInfo()->m_nOutputChannel; }

void dev_set_input_channel(int nChannel) {
    deviceInfo* pInfo = get_deviceInfo();
    if (nChannel == pInfo->m_nInputChannel)
        return;
    int nPercent = dev_get_input_volume();
    pInfo->m_nInputChannel = nChannel;
    sendMixer(KIV_SOUND_MIXER_WRITE_RECSRC, nChannel);
    kivTrace(2, "set input channel = %s", channelName(nChannel));
    sendMixer(KIV_MIXER_INPUT_VOLUME, levelWord(get_volumeMaper()->percent_2_volume(0, nPercent)));
}

int dev_get_input_channel() { return get_deviceInfo()->m_nInputChannel; }
