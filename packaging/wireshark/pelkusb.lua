-- Wireshark dissector for the vendor commands of PelkUSB devices.
--
-- Names the maker's commands inside any USB capture of its devices in which
-- Wireshark decodes the bulk-only mass-storage framing: the captures the
-- library writes (PELKUSB_PCAP, pelkusb --pcap), and captures of the real
-- bus (usbmon on Linux, USBPcap on Windows). It adds a "PelkUSB" tree to each
-- command wrapper and its status wrapper, with the fields
--   pelkusb.command  the command's name (MemoryRead, VendorSet, ProcCall...)
--   pelkusb.address  the device address, for commands that have one
--   pelkusb.length   the length of the data phase
--   pelkusb.code     the vendor data code, for the vendor data commands
-- Use: tshark -X lua_script:pelkusb.lua -r FILE, or copy the file into
-- Wireshark's personal Lua plugins folder (Help > About > Folders).

local proto = Proto("pelkusb", "PelkUSB vendor command")

local f_command = ProtoField.string("pelkusb.command", "Command")
local f_address = ProtoField.uint32("pelkusb.address", "Address", base.HEX)
local f_length = ProtoField.uint32("pelkusb.length", "Length", base.DEC)
local f_code = ProtoField.uint8("pelkusb.code", "Code", base.HEX)
local f_response = ProtoField.framenum("pelkusb.response_to", "Status of the command in frame")
proto.fields = { f_command, f_address, f_length, f_code, f_response }

local cbw_signature = Field.new("usbms.dCBWSignature")
local usb_bus = Field.new("usb.bus_id")
local usb_device = Field.new("usb.device_address")
local csw_signature = Field.new("usbms.dCSWSignature")

local OP_MEMORY_READ = 0xC3
local OP_MEMORY_WRITE = 0xC4
local OP_VENDOR_COMMAND = 0xC5

-- Group and operation (bytes 10 and 11 of the command block) to name; which
-- commands carry an address (bytes 2 to 5) and a code (byte 12).
local VENDOR = {
  [0x01] = { [1] = "ProcLookup", [2] = "ProcLookupResult", [3] = "ProcCall", [4] = "ProcCallResult" },
  [0x02] = { [1] = "VendorRequest", [2] = "VendorFetch", [3] = "VendorSet" },
  [0xFF] = { [2] = "Identify", [3] = "LockQuery", [4] = "FinishQuery", [5] = "Lock", [6] = "Unlock" },
}
local HAS_ADDRESS = { MemoryRead = true, MemoryWrite = true, ProcCall = true, ProcCallResult = true }

-- Returns name, address or nil, length, code or nil for a 16-byte block.
local function decode(block)
  local opcode = block:get_index(0)
  if block:get_index(1) ~= 7 then return nil end
  local name
  if opcode == OP_MEMORY_READ then
    name = "MemoryRead"
  elseif opcode == OP_MEMORY_WRITE then
    name = "MemoryWrite"
  elseif opcode == OP_VENDOR_COMMAND then
    local group = VENDOR[block:get_index(10)]
    name = group and group[block:get_index(11)]
  end
  if not name then return nil end
  local function be32(at)
    return ((block:get_index(at) * 256 + block:get_index(at + 1)) * 256 + block:get_index(at + 2)) * 256
        + block:get_index(at + 3)
  end
  local address = HAS_ADDRESS[name] and be32(2) or nil
  local code = block:get_index(10) == 0x02 and block:get_index(12) or nil
  return name, address, be32(6), code
end

-- The command of each tag on each device, to name its status wrapper:
-- key "bus.device tag", value { frame, name }.
local by_tag = {}

-- The device a transfer belongs to, whichever way it goes.
local function device_key()
  local bus, device = usb_bus(), usb_device()
  if not bus or not device then return nil end
  return tostring(bus.value) .. "." .. tostring(device.value)
end

local function le32(tvb, at)
  return tvb(at, 4):le_uint()
end

function proto.dissector(tvb, pinfo, tree)
  local cbw = cbw_signature()
  if cbw then
    local at = cbw.offset
    if tvb:len() < at + 31 then return end
    local name, address, length, code = decode(tvb(at + 15, 16):bytes())
    if not name then return end
    local subtree = tree:add(proto, tvb(at, 31))
    subtree:add(f_command, tvb(at + 15, 1), name)
    if address then subtree:add(f_address, tvb(at + 17, 4), address) end
    subtree:add(f_length, tvb(at + 21, 4), length)
    if code then subtree:add(f_code, tvb(at + 27, 1), code) end
    local label = " [PelkUSB " .. name
    if address then label = label .. string.format(" 0x%08X", address) end
    if code then label = label .. string.format(" code 0x%02X", code) end
    pinfo.cols.info:append(label .. string.format(" %d bytes]", length))
    local device = device_key()
    if device then by_tag[device .. " " .. le32(tvb, at + 4)] = { frame = pinfo.number, name = name } end
    return
  end
  local csw = csw_signature()
  if csw then
    local at = csw.offset
    if tvb:len() < at + 13 then return end
    local device = device_key()
    local command = device and by_tag[device .. " " .. le32(tvb, at + 4)]
    if not command then return end
    local subtree = tree:add(proto, tvb(at, 13))
    subtree:add(f_command, tvb(at + 4, 4), command.name)
    subtree:add(f_response, command.frame)
    pinfo.cols.info:append(" [PelkUSB " .. command.name .. "]")
  end
end

function proto.init()
  by_tag = {}
end

register_postdissector(proto)
