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
  /* 1 when wVendorId and wProductId are known: a still-image device's
   * descriptor; a drive's USB device where the system names it (sysfs). */
  int32_t bHasUsbIds;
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

/* Steps at which a command fails (PelkUSB_Ext_Failure.nStep). */
#define PELKUSB_EXT_STEP_NONE 0          /* no command failed in the call */
#define PELKUSB_EXT_STEP_REFUSED 1       /* the device failed the command: status and sense below */
#define PELKUSB_EXT_STEP_NO_ANSWER 2     /* the pass-through request failed: no answer within dwSeconds, or the drive went */
#define PELKUSB_EXT_STEP_BUSY 3          /* another program held the still-image device past the wait */
#define PELKUSB_EXT_STEP_NOT_SENT 4      /* the command wrapper did not go out */
#define PELKUSB_EXT_STEP_DATA_PHASE 5    /* the data phase's transfer failed */
#define PELKUSB_EXT_STEP_NO_STATUS 6     /* no status wrapper came back */
#define PELKUSB_EXT_STEP_BAD_STATUS 7    /* the status wrapper was invalid: short, or another command's tag */
#define PELKUSB_EXT_STEP_PHASE_ERROR 8   /* the device reported a phase error */
#define PELKUSB_EXT_STEP_NO_SENSE 9      /* the device failed the command and its sense data did not come */
#define PELKUSB_EXT_STEP_SHORT_DATA 10   /* fewer data bytes moved than the command carries */
#define PELKUSB_EXT_STEP_NOT_CONNECTED 11 /* the slot holds no open device */
#define PELKUSB_EXT_STEP_TOO_LONG 12     /* more data than one command carries (65536 bytes) */

typedef struct PelkUSB_Ext_Failure {
  int32_t nStep;          /* PELKUSB_EXT_STEP_* */
  uint8_t abyCdb[16];     /* the command block of the command that failed */
  int32_t bStillImage;    /* 1: the bulk-only road of a still-image device; 0: pass-through */
  uint8_t byStatus;       /* REFUSED: the SCSI status (drive) or the status wrapper's status */
  uint8_t bySenseKey;     /* REFUSED: from the sense data (fixed or descriptor format) */
  uint8_t byAsc;          /* additional sense code */
  uint8_t byAscq;         /* additional sense code qualifier */
  int32_t bHasSense;      /* 1 when sense data came with a REFUSED command */
  uint32_t dwSeconds;     /* NO_ANSWER: the request's time limit */
  uint32_t dwWanted;      /* SHORT_DATA: bytes the command carries */
  uint32_t dwMoved;       /* SHORT_DATA: bytes that moved */
} PelkUSB_Ext_Failure;

/* The first command that failed during the latest call into the library on
 * the calling thread (each of the twelve functions starts afresh; these
 * extensions do not), so that a tool can say which command failed and why.
 * Returns 1 and fills *pFailure when one failed; 0 with nStep
 * PELKUSB_EXT_STEP_NONE when none did (a failure before any command: an
 * unknown id, a device that is not there) or pFailure is null. */
PELKUSB_API int32_t PelkUSB_Ext_GetLastFailure(PelkUSB_Ext_Failure *pFailure);

#ifdef __cplusplus
}
#endif

#endif /* PELKUSB_EXT_H */
