/* The exchange between the still-image test driver (usbscan_driver.c, inside
 * Wine) and the device host (device_host.cpp, a Linux program) over loopback
 * TCP. Plain C: the driver includes it beside the kernel headers.
 *
 * Every message of either side is a header of little-endian 32-bit words and
 * its payload. One connection per open handle of \\.\USBSCAN<n>, and one
 * short connection of the driver's own at start (LINK_LIST); test programs
 * open their own for LINK_CONTROL.
 *
 *   request: op, code, in_length, out_length, timeout_ms, in_length bytes
 *   reply:   ntstatus, length (<= out_length), length bytes
 */
#ifndef PELKUSB_USBSCAN_LINK_PROTOCOL_H
#define PELKUSB_USBSCAN_LINK_PROTOCOL_H

enum {
  LINK_LIST = 1,    /* reply: one 32-bit word per still-image index served */
  LINK_OPEN = 2,    /* code: the index; a connection serves that device from now on */
  LINK_WRITE = 3,   /* the bulk-out pipe; reply length 4: the count taken */
  LINK_READ = 4,    /* the bulk-in pipe, up to out_length bytes */
  LINK_IOCTL = 5,   /* code: the control code; the input buffer as payload */
  LINK_CONTROL = 6  /* a text command of a test (device_host.cpp); reply: text */
};

/* IOCTL_SEND_USB_REQUEST travels as this record, not as IO_BLOCK_EX, whose
 * data pointer means nothing in another process. */
typedef struct {
  unsigned int value;  /* uOffset */
  unsigned int length; /* uLength */
  unsigned int index;  /* uIndex */
  unsigned char request, request_type, direction_in, reserved;
} LINK_USB_REQUEST;

#define LINK_HEADER_WORDS 5
#define LINK_REPLY_WORDS 2
/* The largest transfer either side takes in one message. */
#define LINK_MAX_PAYLOAD (1u << 20)

/* The status codes the host answers with (NTSTATUS values). */
#define LINK_STATUS_SUCCESS 0x00000000u
#define LINK_STATUS_UNSUCCESSFUL 0xC0000001u          /* a halted pipe: ERROR_GEN_FAILURE */
#define LINK_STATUS_INVALID_PARAMETER 0xC000000Du
#define LINK_STATUS_INVALID_DEVICE_REQUEST 0xC0000010u
#define LINK_STATUS_BUFFER_TOO_SMALL 0xC0000023u
#define LINK_STATUS_IO_TIMEOUT 0xC00000B5u            /* ERROR_SEM_TIMEOUT */
#define LINK_STATUS_NOT_SUPPORTED 0xC00000BBu
#define LINK_STATUS_CANCELLED 0xC0000120u             /* ERROR_OPERATION_ABORTED */
#define LINK_STATUS_DEVICE_NOT_CONNECTED 0xC000009Du  /* ERROR_DEVICE_NOT_CONNECTED */

#endif
