-- Wireshark dissector for the zurireziz database protocol.
--
-- Every message is a 56-byte header (length, opcode, status, client address,
-- reserved, connection id, client id, three parameter words, data length; all
-- little-endian) and length - 56 payload bytes. Requests go to the server
-- (TCP port 39421 unless set otherwise), replies come back in the same order.
--
-- Install: copy this file into Wireshark's plugin folder (see docs/install.md).
-- Preferences: the server's TCP port, and whether passwords are shown.

local zr = Proto("zurireziz", "zurireziz database protocol")

-- The tables below are generated from the project's definitions at build time.
-- @TABLES@

local is_entry_point = {}
for _, name in ipairs(entry_points) do is_entry_point[name] = true end

local HEADER = 56
local MAX_LENGTH = 0x40000000

local f = zr.fields
f.type = ProtoField.string("zurireziz.type", "Type")
f.length = ProtoField.uint32("zurireziz.length", "Length", base.DEC)
f.opcode = ProtoField.int32("zurireziz.opcode", "Opcode", base.DEC, opcode_names)
f.opname = ProtoField.string("zurireziz.opname", "Operation")
f.entry_point = ProtoField.bool("zurireziz.entry_point", "Sent by an entry point of that name")
f.status = ProtoField.int32("zurireziz.status", "Status", base.DEC, status_names)
f.status_name = ProtoField.string("zurireziz.status_name", "Status name")
f.client_address = ProtoField.bytes("zurireziz.client_address", "Client address")
f.client_ipv4 = ProtoField.ipv4("zurireziz.client_ipv4", "Client IPv4 address")
f.reserved = ProtoField.bytes("zurireziz.reserved", "Reserved")
f.connection_id = ProtoField.int32("zurireziz.connection_id", "Connection id")
f.client_id = ProtoField.int32("zurireziz.client_id", "Client id")
f.param1 = ProtoField.int32("zurireziz.param1", "Param1")
f.param2 = ProtoField.int32("zurireziz.param2", "Param2")
f.param3 = ProtoField.int32("zurireziz.param3", "Param3")
f.data_length = ProtoField.int32("zurireziz.data_length", "Data length")
f.payload = ProtoField.bytes("zurireziz.payload", "Payload")
f.payload_length = ProtoField.uint32("zurireziz.payload_length", "Payload length")
f.text = ProtoField.string("zurireziz.text", "Text")
f.login_user = ProtoField.string("zurireziz.login.user", "User (login1)")
f.login_application = ProtoField.string("zurireziz.login.application", "Application (login2)")
f.login_password = ProtoField.string("zurireziz.login.password", "Password (login3)")
f.login_group = ProtoField.string("zurireziz.login.group", "Group (login4)")
f.block_size = ProtoField.int32("zurireziz.block.size", "Block size")
f.block_version = ProtoField.int32("zurireziz.block.version", "Block version")
f.server_address = ProtoField.string("zurireziz.block.server_address", "Server address")
f.open_mode = ProtoField.string("zurireziz.block.open_mode", "Open mode")
f.version = ProtoField.string("zurireziz.version", "Version")
f.status_record = ProtoField.none("zurireziz.status_record", "Status record")
f.sr_login_status = ProtoField.int32("zurireziz.status_record.login_status", "Login status", base.DEC, status_names)
f.sr_client_id = ProtoField.int32("zurireziz.status_record.client_id", "Client id")
f.sr_connection_id = ProtoField.int32("zurireziz.status_record.connection_id", "Connection id")
f.sr_word1 = ProtoField.int32("zurireziz.status_record.word1", "Status word 1")
f.sr_word2 = ProtoField.int32("zurireziz.status_record.word2", "Status word 2")
f.sr_flag = ProtoField.uint8("zurireziz.status_record.flag", "Status flag")
f.sr_program = ProtoField.string("zurireziz.status_record.program", "Program")
f.key = ProtoField.bytes("zurireziz.key", "Key")
f.record = ProtoField.bytes("zurireziz.record", "Record")
f.blob_length = ProtoField.uint32("zurireziz.blob_length", "Blob length")
f.response_in = ProtoField.framenum("zurireziz.response_in", "Response in", base.NONE, frametype.RESPONSE)
f.response_to = ProtoField.framenum("zurireziz.response_to", "Request in", base.NONE, frametype.REQUEST)
f.time = ProtoField.relative_time("zurireziz.time", "Time since request")

local e_malformed = ProtoExpert.new("zurireziz.malformed", "Malformed message", expert.group.MALFORMED,
                                    expert.severity.ERROR)
local e_unknown = ProtoExpert.new("zurireziz.unknown_opcode", "Unknown opcode", expert.group.PROTOCOL,
                                  expert.severity.WARN)
local e_unanswered = ProtoExpert.new("zurireziz.unpaired", "Reply without a request", expert.group.SEQUENCE,
                                     expert.severity.WARN)
local e_failed = ProtoExpert.new("zurireziz.failed", "The server reports a failure", expert.group.RESPONSE_CODE,
                                 expert.severity.NOTE)
zr.experts = { e_malformed, e_unknown, e_unanswered, e_failed }

zr.prefs.port = Pref.uint("Server TCP port", 39421, "The port the server listens on")
zr.prefs.show_passwords = Pref.bool("Show passwords", false, "Show the password of login messages as sent")

local f_stream = Field.new("tcp.stream")

-- Per TCP stream: the server's side, requests not yet answered, and the
-- pairs found on the first pass (kept for later passes).
local streams = {}
local pairs_of = {}   -- message key -> {frame=, time=} of its partner

local OP_STRING_LOGIN, OP_BLOCK_LOGIN, OP_VERSION = 17, 60, 83
local OP_GET_USER_INFO, OP_GET_STATUSES, OP_SET_USER_INFO = 54, 106, 108
local RECORD_OPS = { [1]=true, [2]=true, [3]=true, [4]=true, [5]=true, [6]=true, [7]=true, [8]=true,
                     [26]=true, [40]=true, [41]=true, [49]=true }
local KEY_OPS = { [33]=true, [43]=true, [47]=true, [9]=true, [10]=true, [11]=true, [111]=true }
local BLOB_OPS = { [44]=true, [45]=true, [114]=true, [115]=true }
local TEXT_OPS = { [15]=true, [61]=true, [65]=true, [67]=true, [70]=true, [71]=true, [75]=true, [76]=true,
                   [77]=true, [79]=true, [81]=true, [86]=true, [87]=true, [88]=true, [89]=true, [101]=true,
                   [102]=true, [103]=true, [104]=true, [109]=true, [118]=true, [78]=true }

local function zstring(tvb, offset, width)
    local n = 0
    while n < width and tvb(offset + n, 1):uint() ~= 0 do n = n + 1 end
    return tvb(offset, width), tvb(offset, n):string(), n
end

local function masked(text)
    if zr.prefs.show_passwords then return text end
    return "***"
end

local function text_list(tvb, tree)
    local offset, len = 0, tvb:len()
    while offset < len do
        local n = 0
        while offset + n < len and tvb(offset + n, 1):uint() ~= 0 do n = n + 1 end
        tree:add(f.text, tvb(offset, n), tvb(offset, n):string())
        offset = offset + n + 1
    end
end

local function string_login(tvb, tree)
    local fields = { f.login_user, f.login_application, f.login_password, f.login_group }
    local offset, len = 0, tvb:len()
    for i = 1, 4 do
        if offset >= len then break end
        local n = 0
        while offset + n < len and tvb(offset + n, 1):uint() ~= 0 do n = n + 1 end
        local text = tvb(offset, n):string()
        if i == 3 then text = masked(text) end
        tree:add(fields[i], tvb(offset, n), text)
        offset = offset + n + 1
    end
end

local function block_login(tvb, tree)
    if tvb:len() < 8 then return end
    tree:add_le(f.block_size, tvb(0, 4))
    tree:add_le(f.block_version, tvb(4, 4))
    local texts = { { f.login_user, 8 }, { f.login_application, 40 }, { f.server_address, 72 },
                    { f.login_group, 104 }, { f.login_password, 136 }, { f.open_mode, 168 } }
    for _, t in ipairs(texts) do
        if t[2] + 32 <= tvb:len() then
            local range, text = zstring(tvb, t[2], 32)
            if t[1] == f.login_password then text = masked(text) end
            tree:add(t[1], range, text)
        end
    end
end

local function status_records(tvb, tree)
    local offset = 0
    while offset + 377 <= tvb:len() do
        local r = tree:add(f.status_record, tvb(offset, 377))
        local _, user = zstring(tvb, offset, 32)
        r:add(f.login_user, tvb(offset, 32), user)
        r:add(f.login_application, tvb(offset + 32, 32), select(2, zstring(tvb, offset + 32, 32)))
        r:add(f.login_group, tvb(offset + 64, 32), select(2, zstring(tvb, offset + 64, 32)))
        r:add_le(f.sr_login_status, tvb(offset + 96, 4))
        r:add_le(f.sr_client_id, tvb(offset + 100, 4))
        r:add_le(f.sr_connection_id, tvb(offset + 104, 4))
        r:add_le(f.sr_word1, tvb(offset + 108, 4))
        r:add_le(f.sr_word2, tvb(offset + 112, 4))
        r:add(f.sr_flag, tvb(offset + 116, 1))
        r:add(f.sr_program, tvb(offset + 117, 260), select(2, zstring(tvb, offset + 117, 260)))
        r:append_text(": " .. user)
        offset = offset + 377
    end
end

local function payload(tvb, tree, opcode, is_reply)
    local len = tvb:len()
    tree:add(f.payload_length, len)
    if not is_reply and opcode == OP_STRING_LOGIN then return string_login(tvb, tree) end
    if not is_reply and opcode == OP_BLOCK_LOGIN then return block_login(tvb, tree) end
    if is_reply and opcode == OP_VERSION and len >= 20 then
        tree:add(f.version, tvb(4, 16), string.format("%d.%d.%d.%d", tvb(4, 4):le_int(), tvb(8, 4):le_int(),
                                                       tvb(12, 4):le_int(), tvb(16, 4):le_int()))
        return
    end
    if (is_reply and (opcode == OP_GET_STATUSES or opcode == OP_GET_USER_INFO)) or
       (not is_reply and opcode == OP_SET_USER_INFO) then
        return status_records(tvb, tree)
    end
    if BLOB_OPS[opcode] then
        tree:add(f.blob_length, len)
    elseif RECORD_OPS[opcode] then
        tree:add(f.record, tvb())
        return
    elseif KEY_OPS[opcode] and not is_reply then
        tree:add(f.key, tvb())
        return
    elseif TEXT_OPS[opcode] then
        return text_list(tvb, tree)
    end
    tree:add(f.payload, tvb())
end

local function stream_state(pinfo)
    local id = f_stream()
    local key = id and id.value or (tostring(pinfo.src) .. ":" .. pinfo.src_port)
    local s = streams[key]
    if not s then
        s = { pending = {} }
        streams[key] = s
    end
    return s
end

-- Whether a message from this packet's source is a request.
local function is_request(pinfo, s)
    if pinfo.dst_port == zr.prefs.port then return true end
    if pinfo.src_port == zr.prefs.port then return false end
    if not s.server then s.server = tostring(pinfo.dst) .. ":" .. pinfo.dst_port end
    return s.server == tostring(pinfo.dst) .. ":" .. pinfo.dst_port
end

local function dissect_message(tvb, pinfo, tree, s, index, length, malformed)
    local request = is_request(pinfo, s)
    local opcode = tvb(4, 4):le_int()
    local status = tvb(8, 4):le_int()
    local name = opcode_names[opcode] or "unknown"
    local t = tree:add(zr, tvb(0, length))
    t:add(f.type, request and "request" or "reply")
    local lt = t:add_le(f.length, tvb(0, 4))
    if malformed then lt:add_proto_expert_info(e_malformed, "length below the 56-byte header") end
    local ot = t:add_le(f.opcode, tvb(4, 4))
    t:add(f.opname, name)
    if not opcode_names[opcode] then ot:add_proto_expert_info(e_unknown) end
    if opcode_names[opcode] then t:add(f.entry_point, is_entry_point[name] == true) end
    local st = t:add_le(f.status, tvb(8, 4))
    local status_name = status_names[status]
    if not request then
        t:add(f.status_name, status_name or tostring(status))
        if status ~= 0 then st:add_proto_expert_info(e_failed, (status_name or tostring(status))) end
    end
    local at = t:add(f.client_address, tvb(12, 16))
    if tvb(16, 4):uint() == 0 and tvb(20, 8):uint64():tonumber() == 0 then t:add(f.client_ipv4, tvb(12, 4)) end
    t:add(f.reserved, tvb(28, 4))
    t:add_le(f.connection_id, tvb(32, 4))
    t:add_le(f.client_id, tvb(36, 4))
    t:add_le(f.param1, tvb(40, 4))
    t:add_le(f.param2, tvb(44, 4))
    t:add_le(f.param3, tvb(48, 4))
    t:add_le(f.data_length, tvb(52, 4))
    if length > HEADER then payload(tvb(HEADER, length - HEADER):tvb(), t, opcode, not request) end

    -- Requests and replies pair in order on each stream.
    local key = pinfo.number .. "." .. index
    if not pinfo.visited then
        if request then
            table.insert(s.pending, { key = key, frame = pinfo.number, time = pinfo.abs_ts })
        else
            local q = table.remove(s.pending, 1)
            if q then
                pairs_of[key] = { frame = q.frame, time = pinfo.abs_ts - q.time }
                pairs_of[q.key] = { frame = pinfo.number }
            end
        end
    end
    local partner = pairs_of[key]
    if request then
        if partner then t:add(f.response_in, partner.frame) end
    elseif partner then
        t:add(f.response_to, partner.frame)
        local us = math.floor(partner.time * 1e6 + 0.5)
        t:add(f.time, NSTime.new(math.floor(us / 1e6), (us % 1000000) * 1000))
    else
        t:add_proto_expert_info(e_unanswered)
    end
    t:append_text(string.format(", %s %s (%d)", request and "Request" or "Reply", name, opcode))
    if not request then t:append_text(", " .. (status_name or tostring(status))) end
    return (request and "" or "Reply ") .. name .. ((not request and status ~= 0) and (" " .. (status_name or status)) or "")
end

function zr.dissector(tvb, pinfo, tree)
    local len = tvb:len()
    local offset, index = 0, 0
    local s = stream_state(pinfo)
    local infos = {}
    while offset < len do
        if len - offset < HEADER then
            pinfo.desegment_offset = offset
            pinfo.desegment_len = DESEGMENT_ONE_MORE_SEGMENT
            break
        end
        local length = tvb(offset, 4):le_uint()
        local malformed = length < HEADER
        if malformed then length = HEADER end
        if length > len - offset then
            pinfo.desegment_offset = offset
            pinfo.desegment_len = length - (len - offset)
            break
        end
        table.insert(infos, dissect_message(tvb(offset, length):tvb(), pinfo, tree, s, index, length, malformed))
        offset = offset + length
        index = index + 1
    end
    if #infos > 0 then
        pinfo.cols.protocol = "zurireziz"
        pinfo.cols.info = table.concat(infos, ", ")
    end
    return len
end

-- A header whose length and opcode are plausible.
local function heuristic(tvb, pinfo, tree)
    if tvb:len() < HEADER then return false end
    local length = tvb(0, 4):le_uint()
    local opcode = tvb(4, 4):le_int()
    if length < HEADER or length > MAX_LENGTH or not opcode_names[opcode] then return false end
    local datalen = tvb(52, 4):le_int()
    if tvb(28, 4):uint() ~= 0 and datalen > length then return false end
    pinfo.conversation = zr
    zr.dissector(tvb, pinfo, tree)
    return true
end

local port_registered = nil
function zr.init()
    streams = {}
    pairs_of = {}
    local tcp = DissectorTable.get("tcp.port")
    if port_registered then tcp:remove(port_registered, zr) end
    tcp:add(zr.prefs.port, zr)
    port_registered = zr.prefs.port
end

zr:register_heuristic("tcp", heuristic)
