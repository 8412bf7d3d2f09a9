// What a tool shows of one device without connecting it: its kind, its USB
// ids, whether this build takes it, and where it sits.
#pragma once

#include <cstdint>

#include "PelkUSB_ext.h"

namespace pelk {

// Fills info for hDevice, the device opened afresh through the seam and
// closed again; the slots are not touched and no command is sent, so that
// describing a device changes no conversation with it. A drive (ids 1 to
// 26) is there when its root is a removable drive that opens; a still-image
// device (ids 256 to 1255) when it opens and answers the descriptor
// request, and supported when its ids stand in the build's table. Returns
// 1 when the device is there; 0, with info zeroed, when it is not.
std::int32_t DescribeDevice(std::int32_t hDevice, PelkUSB_Ext_DeviceInfo &info);

}  // namespace pelk
