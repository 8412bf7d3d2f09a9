// The device host's side of the link to the still-image test driver
// (link_protocol.h): the listener, and one thread per connection that reads
// each request whole, has it answered and writes the reply. What answers is
// the program's own: the emulator (device_host.cpp) or a USB device through
// libusb (usb_forward.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace pelk::usbscan {

struct LinkRequest {
  std::uint32_t op = 0, code = 0;
  std::uint32_t inLength = 0;   // input bytes at the start of the buffer
  std::uint32_t outLength = 0;  // the most the reply may carry (<= LINK_MAX_PAYLOAD)
  std::uint32_t timeoutMs = 0;  // the transfer's limit; 0xFFFFFFFF: none
};

// What answers the requests of one connection (one handle of the driver).
class LinkHandler {
 public:
  virtual ~LinkHandler() = default;
  // data holds the request's input and takes the reply (LINK_MAX_PAYLOAD
  // bytes); gives the status of link_protocol.h and sets replyLength.
  virtual std::uint32_t Answer(const LinkRequest &request, std::uint8_t *data, std::uint32_t &replyLength) = 0;
};

using HandlerMaker = std::function<std::unique_ptr<LinkHandler>(long id)>;

// "[device_host] line" on standard error.
void Log(const std::string &line);

// Listens on address:port (IPv4; port 0: a free one), writes the port number
// to portFile and serves every connection with a handler of its own until
// the process ends. Gives 1 (after a one-line error) when it cannot listen.
int ServeLink(const std::string &address, std::uint16_t port, const std::string &portFile,
              const HandlerMaker &makeHandler);

// The process ends (exit status 0) once the reply being answered is sent.
void StopAfterReply();

}  // namespace pelk::usbscan
