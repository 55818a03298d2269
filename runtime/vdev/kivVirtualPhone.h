// The virtual phone's devices, for the tool and the tests: where the
// virtual drivers keep their settings and their request log, and the set-up
// of the device nodes. Programs of the phone never need this header: the
// runtime loads the drivers by itself on a virtual phone (kivDevice.h).
//
// Settings ("/.virtual-devices/devices.ini", INI; a change takes effect at
// the next open or screen-information request):
//   [fb0], [fb2]  width, height (visible pixels), stride (pixels per line),
//                 pages (lines of memory = height x pages), yoffset (first
//                 visible line), bpp (bits per pixel)
//   [display]     mode: the video output mode before any is set (1..3)
//   [keypad]      node: the input node that is the phone's keypad;
//                 version: the hardware version word its driver answers
//   [input]       <node name> = <device name>, one per node of /dev/input
//   [kernel]      <phone path> = <kernel node>: that node is the kernel's
//                 (e.g. "/dev/fb/0 = /dev/fb0" in the ARM guest); its
//                 standard requests, mappings and reads go to the kernel's
//                 driver, the phone's private requests stay virtual
//
// Request log ("/.virtual-devices/requests.log"): one line per request,
// fields separated by tabs:
//   pid  device  0xREQUEST  NAME  argument  [answer]
// The argument as the driver read it: a decimal int for value and int
// arguments, decimal ints separated by blanks for int records, hex bytes
// for byte records, "-" for records the driver only fills; "fault" when
// the address was null. The answer, for requests that return a value or
// fill a record, in the same forms (a name in quotes). A request a kernel
// driver answered has the answer "kernel", then the value or name it gave,
// or the error text.
#pragma once

#define KIV_VDEV_API __attribute__((visibility("default")))

#define KIV_VDEV_SETTINGS "/.virtual-devices/devices.ini"
#define KIV_VDEV_REQUEST_LOG "/.virtual-devices/requests.log"
#define KIV_VDEV_DISPLAY_MODE "/.virtual-devices/display-mode"

#define KIV_VDEV_DEFAULT_WIDTH 480
#define KIV_VDEV_DEFAULT_HEIGHT 234
#define KIV_VDEV_DEFAULT_VERSION 0x0085u
#define KIV_VDEV_KEYPAD_NAME "videophone keypad"

extern "C" {

// Creates or refreshes the device nodes under the host folder lpszHostRoot:
// the settings (kept when present), the frame-buffer files grown or cut to
// the memory their settings give (pixels kept when the size is unchanged),
// "/dev/mixer" and a FIFO for every input node of the settings (a node
// that is there already, FIFO or not, is kept). With
// nWidth and nHeight above 0, both frame buffers get that screen size
// first. False, with a message in lpszError, when something cannot be made.
KIV_VDEV_API bool kivVirtualSetupDevices(const char* lpszHostRoot, int nWidth, int nHeight, char* lpszError,
                                         int nErrorSize);

// Adds (or renames) an input node "/dev/input/<lpszNode>" whose driver
// answers lpszName to the name request, and makes its FIFO.
KIV_VDEV_API bool kivVirtualAddInputNode(const char* lpszHostRoot, const char* lpszNode, const char* lpszName);

// The name of a request for the log: "FBIOGET_VSCREENINFO", ...; "?" when
// no virtual driver knows it.
KIV_VDEV_API const char* kivVirtualRequestName(const char* lpszPhonePath, unsigned int nRequest);

} // extern "C"
