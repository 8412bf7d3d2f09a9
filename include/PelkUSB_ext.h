/*
 * PelkUSB extensions: what the shared library offers on Linux beside the
 * twelve functions of PelkUSB.h, for tools that show people what they have
 * and keep what the library traced.
 * PelkUSB.dll exports the twelve functions only; a program that must run on
 * both looks these up at run time (dlsym, ctypes) and does without them where
 * they are missing.
 *
 * Same conventions as PelkUSB.h: ids are DeviceIds, results 1 for success and
 * 0 for failure, nothing to free, no pointer kept beyond the call.
 */
#ifndef PELKUSB_EXT_H
#define PELKUSB_EXT_H

#include "PelkUSB.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The library's version, "MAJOR.MINOR.PATCH", in static storage. */
PELKUSB_API const char *PelkUSB_Ext_Version(void);

/* Kinds of device (PelkUSB_Ext_DeviceInfo.nKind). */
#define PELKUSB_EXT_KIND_NONE 0        /* nothing under this id */
#define PELKUSB_EXT_KIND_DRIVE 1       /* a removable drive, ids 1 .. 26 */
#define PELKUSB_EXT_KIND_STILL_IMAGE 2 /* a still-image device, ids 256 .. 1255 */

typedef struct PelkUSB_Ext_DeviceInfo {
  int32_t nKind;       /* PELKUSB_EXT_KIND_* */
  int32_t bHasUsbIds;  /* 1 when wVendorId and wProductId are known */
  uint16_t wVendorId;
  uint16_t wProductId;
  /* 1 when this build takes the device: a still-image device whose USB ids
   * stand in the build's table; every removable drive (a drive proves
   * itself only when it answers the identify command at connect). */
  int32_t bSupported;
  /* Where the device sits: its device node ("/dev/sdb", "/dev/sg2") or its
   * USB bus-port path ("1-2.3"); "" when the platform does not say. */
  char szLocation[64];
} PelkUSB_Ext_DeviceInfo;

/* Describes the device that hDevice names, opened afresh and closed again
 * (the slots are not touched); no command is sent: a still-image device is
 * asked for its descriptor. Returns 1 when there is such a device (a drive
 * whose root is removable and opens, a still-image device that answers the
 * descriptor request); 0 when there is none or pInfo is null, with *pInfo
 * (if given) zeroed, nKind PELKUSB_EXT_KIND_NONE. */
PELKUSB_API int32_t PelkUSB_Ext_GetDeviceInfo(int32_t hDevice, PelkUSB_Ext_DeviceInfo *pInfo);

/* The one-line fault of a device setting that the library could not read
 * (PELKUSB_DRIVES, PELKUSB_SCANNERS) and therefore gave no devices for, or
 * "" when every setting is sound. In static storage. */
PELKUSB_API const char *PelkUSB_Ext_SettingFault(void);

/*
 * The trace hook: receives every message the library traces, whole and
 * verbatim (its line ends included; some messages have none), on the thread
 * that traced it, before the message goes on to the PELKUSB_TRACE setting.
 * pMessage lives only for the hook's call. While a hook is set the library
 * traces even with PELKUSB_TRACE unset.
 *
 * Set it before calls begin on other threads, or from the thread that makes
 * them: a message traced on another thread while the hook changes reaches
 * the old hook or the new one. fpHook NULL removes the hook. The hook must
 * not call the library. This pointer and pContext are kept until replaced.
 */
typedef void (*PelkUSB_Ext_TraceHook)(void *pContext, const char *pMessage);
PELKUSB_API void PelkUSB_Ext_SetTraceHook(void *pContext, PelkUSB_Ext_TraceHook fpHook);

#ifdef __cplusplus
}
#endif

#endif /* PELKUSB_EXT_H */
