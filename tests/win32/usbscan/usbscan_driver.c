/* A still-image device driver for Wine, the test stand-in for the system's
 * USB scanner driver: it makes \\.\USBSCAN<n> for every device the device
 * host serves and answers what the scanner driver's documented interface
 * (usbscan.h) offers on them:
 *
 *   IRP_MJ_CREATE / CLOSE    one host connection per open handle
 *   WriteFile / ReadFile     the device's bulk-out / bulk-in pipe; a short
 *                            read passes, Information = the bytes moved
 *   IOCTL_GET_DEVICE_DESCRIPTOR, IOCTL_GET_PIPE_CONFIGURATION,
 *   IOCTL_RESET_PIPE, IOCTL_SEND_USB_REQUEST (no data, or data to the host),
 *   IOCTL_CANCEL_IO, IOCTL_SET_TIMEOUT (the pipes' time limits, seconds)
 *
 * The device itself is the project's emulator in a Linux program
 * (device_host.cpp) on 127.0.0.1; the port is the REG_DWORD "Port" of the
 * driver's service key. The driver only carries requests: halts, time
 * limits and the status of each transfer are the host's answer.
 *
 * Built with MinGW-w64 as a native image (see CMakeLists.txt). */
#include <ntddk.h>

#include "host_socket.h"
#include "link_protocol.h"

/* The scanner driver's codes and records, from the DDK's usbscan.h. */
#include <usbscan.h>

C_ASSERT(sizeof(IO_BLOCK_EX) == 24);
C_ASSERT(sizeof(USBSCAN_TIMEOUT) == 12);

#define MAX_DEVICES 64
#define DEFAULT_TIMEOUT_S 120 /* the scanner driver's own default */
#define POOL_TAG 'ksPU'

typedef struct {
  ULONG index;
  WCHAR link_text[32];
  UNICODE_STRING link;
} DEVICE_STATE;

/* One open handle: its host connection, used by one request at a time. */
typedef struct {
  void *socket;
  KMUTEX lock;
  ULONG read_timeout_s, write_timeout_s;
} HANDLE_STATE;

static unsigned short g_port;

/* "prefix" followed by the decimal index. */
static void name_with_index(WCHAR *out, const WCHAR *prefix, ULONG index) {
  WCHAR digits[8];
  int n = 0, i = 0;
  while (*prefix) out[i++] = *prefix++;
  do {
    digits[n++] = (WCHAR)(L'0' + index % 10);
    index /= 10;
  } while (index > 0 && n < 7);
  while (n > 0) out[i++] = digits[--n];
  out[i] = 0;
}

static NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = NT_SUCCESS(status) ? information : 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

/* One request and its reply. A host that went away reads as an unplugged
 * device. */
static NTSTATUS exchange(void *socket, ULONG op, ULONG code, const void *in, ULONG in_length, void *out,
                         ULONG out_length, ULONG timeout_ms, ULONG *moved) {
  ULONG header[LINK_HEADER_WORDS], reply[LINK_REPLY_WORDS];
  *moved = 0;
  if (socket == NULL) return STATUS_DEVICE_NOT_CONNECTED;
  header[0] = op;
  header[1] = code;
  header[2] = in_length;
  header[3] = out_length;
  header[4] = timeout_ms;
  if (host_socket_send(socket, header, sizeof header) != 0 ||
      (in_length > 0 && host_socket_send(socket, in, in_length) != 0))
    return STATUS_DEVICE_NOT_CONNECTED;
  if (host_socket_receive(socket, reply, sizeof reply) != 0 || reply[1] > out_length)
    return STATUS_DEVICE_NOT_CONNECTED;
  if (reply[1] > 0 && host_socket_receive(socket, out, reply[1]) != 0) return STATUS_DEVICE_NOT_CONNECTED;
  *moved = reply[1];
  return (NTSTATUS)reply[0];
}

static void *connect_to(ULONG index) {
  ULONG moved = 0;
  void *socket = host_socket_connect(g_port);
  if (socket != NULL && exchange(socket, LINK_OPEN, index, NULL, 0, NULL, 0, 0, &moved) != STATUS_SUCCESS) {
    host_socket_close(socket);
    socket = NULL;
  }
  return socket;
}

static ULONG limit_ms(ULONG seconds) { return seconds == 0 ? 0xFFFFFFFFu : seconds * 1000u; }

/* A cancel must reach the host while this handle's own request waits there:
 * it goes on a connection of its own. */
static NTSTATUS cancel_io(ULONG index, const void *in, ULONG in_length) {
  ULONG moved = 0;
  NTSTATUS status;
  void *socket = connect_to(index);
  if (socket == NULL) return STATUS_DEVICE_NOT_CONNECTED;
  status = exchange(socket, LINK_IOCTL, IOCTL_CANCEL_IO, in, in_length, NULL, 0, 0, &moved);
  host_socket_close(socket);
  return status;
}

static NTSTATUS device_control(DEVICE_STATE *device, HANDLE_STATE *handle, PIRP irp, PIO_STACK_LOCATION stack,
                               ULONG *moved) {
  ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  ULONG in_length = stack->Parameters.DeviceIoControl.InputBufferLength;
  ULONG out_length = stack->Parameters.DeviceIoControl.OutputBufferLength;
  UCHAR *buffer = irp->AssociatedIrp.SystemBuffer;
  switch (code) {
    case IOCTL_SET_TIMEOUT: {
      const USBSCAN_TIMEOUT *limits = (const USBSCAN_TIMEOUT *)buffer;
      if (in_length < sizeof *limits) return STATUS_INVALID_PARAMETER;
      handle->read_timeout_s = limits->TimeoutRead;
      handle->write_timeout_s = limits->TimeoutWrite;
      return STATUS_SUCCESS;
    }
    case IOCTL_SEND_USB_REQUEST: {
      const IO_BLOCK_EX *block = (const IO_BLOCK_EX *)buffer;
      LINK_USB_REQUEST request;
      if (in_length < sizeof *block) return STATUS_INVALID_PARAMETER;
      /* Data to the device would be read through pbyData, a pointer into
       * another process under Wine: only requests without data or with data
       * for the host (in the output buffer) are carried. */
      if (!block->fTransferDirectionIn && block->uLength > 0) return STATUS_NOT_SUPPORTED;
      if (block->fTransferDirectionIn && block->uLength > out_length) return STATUS_BUFFER_TOO_SMALL;
      request.value = block->uOffset;
      request.length = block->uLength;
      request.index = block->uIndex;
      request.request = block->bRequest;
      request.request_type = block->bmRequestType;
      request.direction_in = block->fTransferDirectionIn ? 1 : 0;
      request.reserved = 0;
      return exchange(handle->socket, LINK_IOCTL, code, &request, sizeof request, buffer,
                      block->fTransferDirectionIn ? block->uLength : 0, 0, moved);
    }
    case IOCTL_CANCEL_IO:
      return cancel_io(device->index, buffer, in_length);
    case IOCTL_GET_DEVICE_DESCRIPTOR:
    case IOCTL_GET_PIPE_CONFIGURATION:
    case IOCTL_RESET_PIPE:
      return exchange(handle->socket, LINK_IOCTL, code, buffer, in_length, buffer, out_length, 0, moved);
    default:
      return STATUS_INVALID_DEVICE_REQUEST;
  }
}

static NTSTATUS dispatch(PDEVICE_OBJECT object, PIRP irp) {
  DEVICE_STATE *device = object->DeviceExtension;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  HANDLE_STATE *handle = stack->FileObject != NULL ? stack->FileObject->FsContext : NULL;
  UCHAR *buffer = irp->AssociatedIrp.SystemBuffer;
  NTSTATUS status;
  ULONG moved = 0;

  switch (stack->MajorFunction) {
    case IRP_MJ_CREATE:
      handle = ExAllocatePoolWithTag(NonPagedPool, sizeof *handle, POOL_TAG);
      if (handle == NULL) return complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
      KeInitializeMutex(&handle->lock, 0);
      handle->read_timeout_s = handle->write_timeout_s = DEFAULT_TIMEOUT_S;
      /* A device the host does not serve (any more) opens, as Wine lets
       * every open through; its first request fails. */
      handle->socket = connect_to(device->index);
      stack->FileObject->FsContext = handle;
      return complete(irp, handle->socket != NULL ? STATUS_SUCCESS : STATUS_DEVICE_NOT_CONNECTED, 0);
    case IRP_MJ_CLEANUP:
      return complete(irp, STATUS_SUCCESS, 0);
    case IRP_MJ_CLOSE:
      if (handle != NULL) {
        if (handle->socket != NULL) host_socket_close(handle->socket);
        ExFreePoolWithTag(handle, POOL_TAG);
        stack->FileObject->FsContext = NULL;
      }
      return complete(irp, STATUS_SUCCESS, 0);
  }
  if (handle == NULL) return complete(irp, STATUS_DEVICE_NOT_CONNECTED, 0);
  if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL &&
      stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_CANCEL_IO)
    return complete(irp, device_control(device, handle, irp, stack, &moved), 0);

  KeWaitForSingleObject(&handle->lock, Executive, KernelMode, FALSE, NULL);
  switch (stack->MajorFunction) {
    case IRP_MJ_WRITE: {
      ULONG taken[1] = {0};
      status = exchange(handle->socket, LINK_WRITE, 0, buffer, stack->Parameters.Write.Length, taken,
                        sizeof taken, limit_ms(handle->write_timeout_s), &moved);
      moved = taken[0];
      break;
    }
    case IRP_MJ_READ:
      status = exchange(handle->socket, LINK_READ, 0, NULL, 0, buffer, stack->Parameters.Read.Length,
                        limit_ms(handle->read_timeout_s), &moved);
      break;
    case IRP_MJ_DEVICE_CONTROL:
      status = device_control(device, handle, irp, stack, &moved);
      break;
    default:
      status = STATUS_INVALID_DEVICE_REQUEST;
  }
  KeReleaseMutex(&handle->lock, FALSE);
  return complete(irp, status, moved);
}

static NTSTATUS make_device(PDRIVER_OBJECT driver, ULONG index) {
  WCHAR name_text[32];
  UNICODE_STRING name;
  PDEVICE_OBJECT object;
  DEVICE_STATE *device;
  NTSTATUS status;
  name_with_index(name_text, L"\\Device\\Usbscan", index);
  RtlInitUnicodeString(&name, name_text);
  status = IoCreateDevice(driver, sizeof(DEVICE_STATE), &name, FILE_DEVICE_USB_SCAN, 0, FALSE, &object);
  if (!NT_SUCCESS(status)) return status;
  device = object->DeviceExtension;
  RtlZeroMemory(device, sizeof *device);
  device->index = index;
  name_with_index(device->link_text, L"\\DosDevices\\USBSCAN", index);
  RtlInitUnicodeString(&device->link, device->link_text);
  status = IoCreateSymbolicLink(&device->link, &name);
  if (!NT_SUCCESS(status)) {
    IoDeleteDevice(object);
    return status;
  }
  object->Flags |= DO_BUFFERED_IO;
  object->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

static void NTAPI unload(PDRIVER_OBJECT driver) {
  while (driver->DeviceObject != NULL) {
    PDEVICE_OBJECT object = driver->DeviceObject;
    DEVICE_STATE *device = object->DeviceExtension;
    if (device->link.Buffer != NULL) IoDeleteSymbolicLink(&device->link);
    IoDeleteDevice(object);
  }
}

/* The REG_DWORD "Port" of the service key. */
static NTSTATUS read_port(PUNICODE_STRING registry_path) {
  OBJECT_ATTRIBUTES attributes;
  HANDLE key;
  UNICODE_STRING value_name;
  ULONG value[8], length = 0;
  KEY_VALUE_PARTIAL_INFORMATION *info = (KEY_VALUE_PARTIAL_INFORMATION *)value;
  NTSTATUS status;
  InitializeObjectAttributes(&attributes, registry_path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
  status = ZwOpenKey(&key, KEY_READ, &attributes);
  if (!NT_SUCCESS(status)) return status;
  RtlInitUnicodeString(&value_name, L"Port");
  status = ZwQueryValueKey(key, &value_name, KeyValuePartialInformation, info, sizeof value, &length);
  ZwClose(key);
  if (!NT_SUCCESS(status)) return status;
  if (info->Type != REG_DWORD || info->DataLength != 4) return STATUS_INVALID_PARAMETER;
  g_port = (unsigned short)*(ULONG *)info->Data;
  return g_port != 0 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
  ULONG indices[MAX_DEVICES], moved = 0, i;
  void *socket;
  NTSTATUS status = read_port(registry_path);
  if (!NT_SUCCESS(status)) return status;
  if (host_socket_init() != 0) return STATUS_UNSUCCESSFUL;
  driver->MajorFunction[IRP_MJ_CREATE] = dispatch;
  driver->MajorFunction[IRP_MJ_CLEANUP] = dispatch;
  driver->MajorFunction[IRP_MJ_CLOSE] = dispatch;
  driver->MajorFunction[IRP_MJ_READ] = dispatch;
  driver->MajorFunction[IRP_MJ_WRITE] = dispatch;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = dispatch;
  driver->DriverUnload = unload;
  /* The devices to make are the ones the host serves now. */
  socket = host_socket_connect(g_port);
  if (socket == NULL) return STATUS_DEVICE_NOT_CONNECTED;
  status = exchange(socket, LINK_LIST, 0, NULL, 0, indices, sizeof indices, 0, &moved);
  host_socket_close(socket);
  if (!NT_SUCCESS(status)) return status;
  for (i = 0; i < moved / sizeof indices[0]; ++i) {
    if (indices[i] > 999) continue;
    status = make_device(driver, indices[i]);
    if (!NT_SUCCESS(status)) {
      unload(driver);
      return status;
    }
  }
  return STATUS_SUCCESS;
}
