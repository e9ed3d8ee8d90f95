-- wrk script: the write mix of bench/relay_load.sh.
--   wrk -tN -cN -s relay_write_mix.lua URL -- DATA_FOLDER [PUTS_PER_CHANGE]
-- One project per wrk thread and one connection per thread (-t equal to -c): a thread's
-- requests and answers then strictly alternate, so it always knows its project's version and
-- no two connections ever write the same project. DATA_FOLDER/slotN.lua (relay_load_setup.py)
-- holds thread N's owner token, project, teammate and ciphertexts.
--
-- Each thread first reads its project (GET /projects/{id}: the encryption_version and whether
-- the teammate is a member), then repeats PUTS_PER_CHANGE (default 9) value PUTs followed by
-- one membership change: adding the teammate with all 50 values re-encrypted to both, or
-- removing them with all 50 re-encrypted to the owner alone. Every write carries the version
-- the previous answer gave, as a client does. A non-2xx answer is a failure; the thread reads
-- its project again and goes on, and the failures are printed at the end (they must be 0).

local threads = {}
local next_slot = 0

function setup(thread)
  thread:set("slot", next_slot)
  next_slot = next_slot + 1
  table.insert(threads, thread)
end

-- Per thread.
local data, per_change, request_headers, solo_keys, pair_keys
local version = nil       -- the project's encryption_version after the last answer; nil: read it
local with_mate = false   -- whether the teammate is a member now
local since_change = 0    -- PUTs since the last membership change
local value = 0           -- the last value written
local pending = "read"    -- what the request in flight does
puts, adds, removes, failures, first_failure = 0, 0, 0, 0, ""

local function keys_json(ciphertexts)
  local parts = {}
  for i, name in ipairs(data.names) do
    parts[i] = '"' .. name .. '":"' .. ciphertexts[i] .. '"'
  end
  return "{" .. table.concat(parts, ",") .. "}"
end

function init(args)
  data = dofile(args[1] .. "/slot" .. slot .. ".lua")
  per_change = tonumber(args[2] or "9")
  request_headers = {["Authorization"] = "Bearer " .. data.token,
                     ["Content-Type"] = "application/json"}
  solo_keys = keys_json(data.solo)
  pair_keys = keys_json(data.pair)
end

function request()
  local project = "/projects/" .. data.project
  if version == nil then
    pending = "read"
    return wrk.format("GET", project, request_headers)
  end
  if since_change < per_change then
    pending = "put"
    value = value % #data.names + 1
    -- Encrypted to the members as they are now, as a client would.
    local ciphertext = with_mate and data.pair[value] or data.solo[value]
    return wrk.format("PUT", project .. "/keys/" .. data.names[value], request_headers,
                      '{"ciphertext":"' .. ciphertext .. '","expected_version":' .. version .. '}')
  end
  if with_mate then
    pending = "remove"
    return wrk.format("DELETE", project .. "/members/" .. data.mate, request_headers,
                      '{"expected_version":' .. version .. ',"keys":' .. solo_keys .. '}')
  end
  pending = "add"
  return wrk.format("POST", project .. "/members", request_headers,
                    '{"person_id":"' .. data.mate .. '","expected_version":' .. version ..
                    ',"keys":' .. pair_keys .. '}')
end

function response(status, headers, body)
  if status < 200 or status > 299 then
    failures = failures + 1
    if first_failure == "" then
      first_failure = pending .. ": " .. status .. " " .. string.sub(body, 1, 200)
    end
    version = nil
    since_change = 0
    return
  end
  version = tonumber(string.match(body, '"encryption_version":(%d+)'))
  if pending == "read" then
    local _, members = string.gsub(body, '"person_id"', "")
    with_mate = members > 1
  elseif pending == "put" then
    puts = puts + 1
    since_change = since_change + 1
  else
    if pending == "add" then adds = adds + 1 else removes = removes + 1 end
    with_mate = pending == "add"
    since_change = 0
  end
end

function done(summary, latency, requests)
  local p, a, r, f = 0, 0, 0, 0
  for _, thread in ipairs(threads) do
    p = p + thread:get("puts")
    a = a + thread:get("adds")
    r = r + thread:get("removes")
    f = f + thread:get("failures")
    local first = thread:get("first_failure")
    if first ~= "" then io.write("first failure of a thread: ", first, "\n") end
  end
  io.write(string.format("write mix: %d value PUTs, %d members added, %d removed, %d failed\n",
                         p, a, r, f))
end
