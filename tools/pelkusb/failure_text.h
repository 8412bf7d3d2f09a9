// The plain line that leads a failed call's error: which command failed and
// why, from the library's record of the call (PelkUSB_Ext_GetLastFailure),
// the device's sense decoded into words.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "PelkUSB_ext.h"

namespace pelkusb {

// "ILLEGAL REQUEST"
std::string SenseKeyText(std::uint8_t key);
// "LOGICAL BLOCK ADDRESS OUT OF RANGE"; codes without a name as numbers.
std::string AdditionalSenseText(std::uint8_t asc, std::uint8_t ascq);
// "memory read", "procedure call", ... from the command block.
std::string CommandName(const std::uint8_t (&cdb)[16]);
// Why the recorded command failed: "the device refused the memory read
// command: ILLEGAL REQUEST: LOGICAL BLOCK ADDRESS OUT OF RANGE".
std::string FailureText(const PelkUSB_Ext_Failure &failure);

// The failure of the latest library call on this thread, in words;
// nothing when no command failed in it.
std::optional<std::string> LastFailureText();

}  // namespace pelkusb
