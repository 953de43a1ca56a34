-- Wireshark dissector for VELTO: one PDU per UDP datagram on ports 13487
-- (server) and 13488 (client), a 15-byte little-endian header then the payload.
-- Load it with: tshark -X lua_script:tools/wireshark/velto.lua ...

local velto = Proto("velto", "VELTO transport protocol")

local fields = {
  src_port = ProtoField.uint16("velto.src_port", "Source port", base.DEC),
  dst_port = ProtoField.uint16("velto.dst_port", "Destination port", base.DEC),
  seq = ProtoField.uint32("velto.seq", "Sequence number", base.DEC),
  ack_num = ProtoField.uint32("velto.ack_num", "Acknowledgment number", base.DEC),
  syn = ProtoField.uint8("velto.syn", "SYN flag", base.DEC),
  ack = ProtoField.uint8("velto.ack", "ACK flag", base.DEC),
  fin = ProtoField.uint8("velto.fin", "FIN flag", base.DEC),
  len = ProtoField.uint32("velto.len", "Payload length", base.DEC),
  payload = ProtoField.string("velto.payload", "Payload"),
}
velto.fields = {
  fields.src_port, fields.dst_port, fields.seq, fields.ack_num,
  fields.syn, fields.ack, fields.fin, fields.len, fields.payload,
}

local short_datagram = ProtoExpert.new("velto.short", "Datagram shorter than the 15-byte VELTO header",
                                       expert.group.MALFORMED, expert.severity.ERROR)
velto.experts = { short_datagram }

local HEADER = 15

-- The kind of PDU as the protocol's rules read it.
local function kind(syn, ack, fin, seq, ack_num, len)
  if fin ~= 0 or syn > 1 or ack > 1 then return "PDU" end
  if syn == 1 and ack == 1 then return "SYN-ACK" end
  if syn == 1 then return "SYN" end
  if ack == 1 then return "ACK " .. ack_num end
  return "DATA " .. seq .. " len=" .. len
end

function velto.dissector(tvb, pinfo, tree)
  pinfo.cols.protocol = "VELTO"
  local size = tvb:len()
  local item = tree:add(velto, tvb())
  if size < HEADER then
    item:add_proto_expert_info(short_datagram)
    pinfo.cols.info = "Malformed: " .. size .. " bytes"
    return size
  end
  item:add_le(fields.src_port, tvb(0, 2))
  item:add_le(fields.dst_port, tvb(2, 2))
  item:add_le(fields.seq, tvb(4, 4))
  item:add_le(fields.ack_num, tvb(8, 4))
  item:add(fields.syn, tvb(12, 1))
  item:add(fields.ack, tvb(13, 1))
  item:add(fields.fin, tvb(14, 1))
  local len = size - HEADER
  item:add(fields.len, len):set_generated()
  if len > 0 then item:add(fields.payload, tvb(HEADER, len)) end

  local info = kind(tvb(12, 1):uint(), tvb(13, 1):uint(), tvb(14, 1):uint(),
                    tvb(4, 4):le_uint(), tvb(8, 4):le_uint(), len)
  pinfo.cols.info = info
  item:append_text(", " .. info)
  return size
end

local udp = DissectorTable.get("udp.port")
udp:add(13487, velto)
udp:add(13488, velto)
