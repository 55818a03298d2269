// The phone's devices: device files with their request wrappers, the
// process-wide device objects, hardware identity, audio paths and volumes,
// LEDs, watchdog, UDP redirection, display settings and the OSD
// transparency plane.
//
// Every request goes through the runtime's device seam (kivDevice.h), so a
// virtual phone answers them with its virtual drivers. The dev_ setters
// report no errors; those with a stored value do nothing at all (no
// request, no trace) when given the value already stored. Traces are
// kivTrace level 2.
#pragma once

#include <cstdint>

#include "_chArray.h"
#include "_chString.h"
#include "deviceInfo.h"
#include "kivTypes.h"
#include "phonebaseApi.h"

// One device file; owns its descriptor (-1 while closed). Requests on a
// closed file do nothing.
class PHONEBASE_API xDeviceFile {
public:
    xDeviceFile();
    // Opens at once; a failed open traces "Fail to open [path]" as a warning.
    xDeviceFile(const char* lpszPath, int nFlags);
    ~xDeviceFile();
    xDeviceFile(const xDeviceFile&) = delete;
    xDeviceFile& operator=(const xDeviceFile&) = delete;

    // Open(2) flags; the file must be closed (reported otherwise, and the
    // open one is kept).
    bool Open(const char* lpszPath, int nFlags);
    bool IsOpened() const { return m_fdDevice != -1; }
    void Close();
    // read(2)'s result, 0 when closed.
    int Read(void* pBuffer, int nLength);
    // True only when open and every byte was written.
    bool Write(const void* pBuffer, int nLength);
    // The request with the address of a copy of nValue (drivers that read
    // an int through a pointer); the driver's result, -1 when closed.
    int SetIoctlAddr(int nRequest, int nValue);
    // The request with nValue itself as the argument; -1 when closed.
    int SetIoctlRef(int nRequest, int nValue);
    // The int the driver writes for the request (pre-set 0): 0 when closed
    // or when the driver wrote nothing.
    int GetIoctl(int nRequest) const;
    // The raw descriptor, for requests with records (through kivDevIoctl).
    operator int() const { return m_fdDevice; }

    int32_t m_fdDevice;
};

typedef KIV_ArrayHelper::chObjArray<int, false, 64> volumeTable;

// Percent to mixer level and back, by the tables of the current paths,
// read once per process from "/phone/resource/volumeSet.ini".
class PHONEBASE_API volumeMaper {
public:
    volumeMaper();
    ~volumeMaper();
    volumeMaper(const volumeMaper&) = delete;
    volumeMaper& operator=(const volumeMaper&) = delete;

    // Fills tab from a list of decimal numbers separated by ","; an empty
    // result is reported ("! tab.IsEmpty()").
    void parse_volume_text(volumeTable& tab, const char* lpszText);
    // bOutput nonzero: the output table of the current output path, else
    // the input table of the current input path.
    volumeTable& getTable(int bOutput);
    int percent_2_volume(int bOutput, int nPercent);
    int volume_2_percent(int bOutput, int nVolume);

    deviceInfo* m_pDeviceInfo;
    volumeTable tabOutputHandfree;
    volumeTable tabOutputHandset;
    volumeTable tabOutputEarPhone;
    volumeTable tabInputHandfree;
    volumeTable tabInputHandset;
    volumeTable tabInputEarPhone;
};

// The OSD transparency plane "/dev/fb/2": the shown plane at the start of
// its memory and a working one right after it.
class PHONEBASE_API fbTransDevice : public xDeviceFile {
public:
    fbTransDevice();
    ~fbTransDevice();

    // Adapts the planes to the current display mode.
    void UpdateTransInfo();
    // Fills the working plane, or a rectangle of it (clipped to the plane).
    void SetTransparency(unsigned char nValue);
    void SetTransparency(unsigned char nValue, int x, int y, int w, int h);
    // Waits for vertical sync and shows the working plane.
    void FlushTransparency();

    unsigned char* m_pFrontPlane; // null when not mapped
    unsigned char* m_pBackPlane;  // null when not mapped or no room for two planes
    int32_t m_nDisplayMode;       // the mode the fields below were computed for
    int32_t m_nPlaneWidth;        // pixels: line_length x 8 / bits_per_pixel
    int32_t m_nPlaneHeight;       // yres
    int32_t m_nBitsPerPixel;
    int32_t m_nPlaneSize;         // bytes: line_length x yres
    int32_t m_nMappedLength;      // smem_len
};

// A front end to the process's fbTransDevice; holds nothing itself.
class PHONEBASE_API fbTransparency {
public:
    fbTransparency();
    // Also fills the whole working plane with nValue.
    explicit fbTransparency(unsigned char nValue);

    void SetTransparency(unsigned char nValue);
    void SetTransparency(unsigned char nValue, int x, int y, int w, int h);
    void SetTransparency(unsigned char nValue, const chRect& rect);
    void FlushTransparency();
};

// An exported record of the transparency device's fields; the library
// itself does not use it.
struct PHONEBASE_API fbTransInfo {
    fbTransInfo();
    int32_t m_fdDevice;
    int32_t m_nDisplayMode;
    int32_t m_nPlaneWidth;
    int32_t m_nPlaneHeight;
    int32_t m_nBitsPerPixel;
    int32_t m_nPlaneSize;
    int32_t m_nMappedLength;
};

// Keypad discovery: the first node prefix + 0, 1, ... (up to the first
// missing one) whose device name holds "videophone keypad", or both
// "Corvane" and "Keyboard"; empty when none.
PHONEBASE_API chStringA findCorvaneKeyboardFilename(const char* lpszPrefix);
// "/dev/input/keypad" first, then "/dev/input/event".
PHONEBASE_API chStringA getCorvaneKeyboardFilename();

PHONEBASE_API void dev_SetVideoDisplayOSDTransparency(unsigned char nAlpha);
// The whole plane gets 255 - nAlpha, the rectangle nAlpha.
PHONEBASE_API void dev_SetVideoDisplayOSDTransparency(unsigned char nAlpha, int x, int y, int w, int h);

extern "C" {

// "handset", "ear-phone", "speaker"
extern PHONEBASE_API const char* szChannelName[3];
// "NTSC=720x480", "PAL=720x576", "LCD=480x234/800x480": display modes 1..3
extern PHONEBASE_API const char* szDisplayModeName[3];

// Process-wide objects, made on first use. The keypad is looked for again
// on every call while it is not open. get_deviceInfo never returns null:
// when the shared object is refused the process keeps a record of its own.
PHONEBASE_API xDeviceFile* get_devCorvaneKeyboard();
PHONEBASE_API xDeviceFile* get_mixerDevice();
PHONEBASE_API xDeviceFile* get_DisplayDevice();
PHONEBASE_API volumeMaper* get_volumeMaper();
PHONEBASE_API deviceInfo* get_deviceInfo();
PHONEBASE_API fbTransDevice* get_fbTransDevice();

// Opens "/dev/mixer" for one request with the address of nValue; the value
// afterwards, -1 when the mixer cannot be opened.
PHONEBASE_API int dev_ioctl(int nRequest, const char* lpszName, int nValue);

// The hardware version word (bits 8..14 the model code, bit 7 a "T"
// variant), from "/proc/hwversion" or else the keypad; 0xFFFFFFFF when
// neither tells, and then asked again on the next call.
PHONEBASE_API uint32_t dev_get_hardware_version();
// "QM3100", "QM3200", "QM3200D" or "0x%.2X" of the model code, with "T"
// for the variant; the name adds "-V%.4X" of the version. Valid for the
// life of the process.
PHONEBASE_API const char* dev_get_hardware_type();
PHONEBASE_API const char* dev_get_hardware_name();

// Audio (percent 0..100, channels index szChannelName, flags nonzero = on).
PHONEBASE_API void dev_set_output_volume(int nPercent);
PHONEBASE_API int dev_get_output_volume();
PHONEBASE_API void dev_set_input_volume(int nPercent);
PHONEBASE_API int dev_get_input_volume();
PHONEBASE_API void dev_set_output_mute(int bMute);
PHONEBASE_API int dev_get_output_mute();
PHONEBASE_API void dev_set_input_mute(int bMute);
PHONEBASE_API int dev_get_input_mute();
PHONEBASE_API void dev_set_speaker_open(int bOpen);
PHONEBASE_API int dev_get_speaker_open();
PHONEBASE_API void dev_set_output_channel(int nChannel);
PHONEBASE_API int dev_get_output_channel();
PHONEBASE_API void dev_set_input_channel(int nChannel);
PHONEBASE_API int dev_get_input_channel();

// Indicators and watchdog (keypad driver).
PHONEBASE_API void dev_msg_led_flash(int bFlash);
PHONEBASE_API void dev_msg_led_ctrl(int bOn);
PHONEBASE_API void reset_watch_dog(int nSeconds);
PHONEBASE_API void feed_watch_dog();
// Redirects UDP packets of nPort from the first address to the second;
// either address empty ends the redirection. -1 for an address that is not
// a dotted IPv4 text, else the request's result.
PHONEBASE_API int redirect_udp_packet(int nPort, const char* lpszFirst, const char* lpszSecond);

// Display ("/dev/fb/0"). The backlight and LCD getters return 0: those
// settings are held by the driver only.
PHONEBASE_API void dev_set_display_mode(int nMode);
PHONEBASE_API int dev_get_display_mode();
PHONEBASE_API void dev_set_backlight_ctrl(int nValue);
PHONEBASE_API int dev_get_backlight_ctrl();
PHONEBASE_API void dev_set_backlight_level(int nValue);
PHONEBASE_API int dev_get_backlight_level();
PHONEBASE_API void dev_set_lcd_brightness(int nValue);
PHONEBASE_API int dev_get_lcd_brightness();
PHONEBASE_API void dev_set_lcd_contrast(int nValue);
PHONEBASE_API int dev_get_lcd_contrast();
PHONEBASE_API void dev_set_rgb_value(int nRV, int nGU, int nGV, int nBU);

} // extern "C"
