/*
 * PelkUSB: host-side access to the maker's USB devices (document scanners and
 * similar) through vendor SCSI commands.
 *
 * Devices are named by a DeviceId (the parameter hDevice):
 *   0          no device; every function that takes an id returns 0 for it
 *   1 .. 26    the removable drive 'A' .. 'Z' (letter = 64 + id)
 *   256 + n    the still-image device USBSCAN<n>; every id above 26 shares
 *              one scanner slot, so one scanner is connected at a time
 *   below 0    names no device; every function answers 0
 *
 * Results: 1 for success and 0 for failure unless a function says otherwise.
 * There is no error code; the reason for a failure shows only in the trace
 * (the debugger output on Windows, the PELKUSB_TRACE setting elsewhere).
 *
 * Threads: every call runs on the caller's thread and blocks it while the
 * device works. Vendor data and remote calls are serialised per device across
 * threads and processes; connect, identify, memory and timeout calls are not.
 * The library allocates nothing the caller must free and keeps no pointer
 * passed to it beyond the call, except the enumeration callback and context.
 */
#ifndef PELKUSB_H
#define PELKUSB_H

#include <stdint.h>

#if defined(_WIN32)
#  if defined(PELKUSB_BUILDING)
#    define PELKUSB_API __declspec(dllexport)
#  else
#    define PELKUSB_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__)
#  define PELKUSB_API __attribute__((visibility("default")))
#else
#  define PELKUSB_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Called once per device found, on the caller's thread, during
 * PelkUSB_EnumAvailableDevice. pContext is the caller's pointer, untouched.
 * Return non-zero to go on. */
typedef int32_t (*PelkUSB_EnumCallback)(void *pContext, int32_t hDevice);

/* Reports every device found to fpUserEnumCallback: still-image devices
 * (USBSCAN0..999) first in index order, then removable drives that identify
 * as the maker's. Returns 1 after scanning, 0 when either pointer is null. */
PELKUSB_API int32_t PelkUSB_EnumAvailableDevice(void *pContext,
                                                PelkUSB_EnumCallback fpUserEnumCallback);

/* The still-image device with the highest index, or else the first removable
 * drive that identifies; 0 when there is none. */
PELKUSB_API int32_t PelkUSB_GetFirstAvailableDevice(void);

/* Opens the device into its slot and proves its identity. 1 connected, 0 not. */
PELKUSB_API int32_t PelkUSB_ConnectToDevice(int32_t hDevice);

/* 1 when the connected device still answers the identify command. */
PELKUSB_API int32_t PelkUSB_ConnectIsAvailable(int32_t hDevice);

/* Asks the firmware for a block under command code byCmd and fetches it into
 * pBuffer (at least dwBytes bytes, at most 65536). Runs inside the device's
 * service. */
PELKUSB_API int32_t PelkUSB_VenderCmd_GetData(int32_t hDevice, uint8_t byCmd,
                                              void *pBuffer, uint32_t dwBytes);

/* Sends dwBytes (at most 65536) from pBuffer to the firmware under byCmd.
 * Runs inside the device's service. */
PELKUSB_API int32_t PelkUSB_VenderCmd_SetData(int32_t hDevice, uint8_t byCmd,
                                              const void *pBuffer, uint32_t dwBytes);

/* Writes dwBytes from pBuffer to device memory at dwAddress; any length and
 * alignment. Bytes written before a failure stay written. */
PELKUSB_API int32_t PelkUSB_MemoryWrite(int32_t hDevice, uint32_t dwAddress,
                                        uint32_t dwBytes, const void *pBuffer);

/* Reads dwBytes of device memory at dwAddress into pBuffer; any length and
 * alignment. After a failure the buffer's contents are unspecified. */
PELKUSB_API int32_t PelkUSB_MemoryRead(int32_t hDevice, uint32_t dwAddress,
                                       uint32_t dwBytes, void *pBuffer);

/* The device-side address of the firmware function szProcName, 0 on failure
 * (a device answer of 0 looks the same). */
PELKUSB_API uint32_t PelkUSB_GetProcAddress(int32_t hDevice, const char *szProcName);

/* Calls the firmware function at dwProcAddress with the argument block in
 * pBuffer; its result block of the same length replaces the arguments. */
PELKUSB_API int32_t PelkUSB_Call(int32_t hDevice, uint32_t dwProcAddress,
                                 void *pBuffer, uint32_t dwBytes);

/* The slot's pass-through timeout in seconds (15 at load); 0 for id 0. */
PELKUSB_API uint32_t PelkUSB_Cfg_DeviceTimeOutGet(int32_t hDevice);

/* Sets the slot's pass-through timeout in seconds, from its next command on.
 * Any value is accepted. 1, or 0 for id 0. */
PELKUSB_API int32_t PelkUSB_Cfg_DeviceTimeOutSet(int32_t hDevice, uint32_t dwTimeOut);

#ifdef __cplusplus
}
#endif

#endif /* PELKUSB_H */
