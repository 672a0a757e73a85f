-- wrk script of bench/soak: every connection of a thread takes the next request of a fixed mix,
-- and the replies are counted by status. The mix is read from the file named by SOAK_MIX (one
-- request a line: METHOD PATH [AUTH] [BODY-FILE]); AUTH "token" sends the bearer token of SOAK_TOKEN.

local mix = {}
counts = {}  -- global: done() reads it from every thread
local next_request = 0

local function read_body(path)
  local f = assert(io.open(path, "rb"))
  local body = f:read("*a")
  f:close()
  return body
end

function init(args)
  local token = os.getenv("SOAK_TOKEN") or ""
  for line in io.lines(os.getenv("SOAK_MIX")) do
    local method, path, auth, body_file = line:match("^(%S+)%s+(%S+)%s*(%S*)%s*(%S*)$")
    if method then
      local headers = {}
      local body = nil
      if auth == "token" then headers["Authorization"] = "Bearer " .. token end
      if body_file ~= "" then
        body = read_body(body_file)
        headers["Content-Type"] = "application/json"
      end
      mix[#mix + 1] = wrk.format(method, path, headers, body)
    end
  end
end

function request()
  next_request = next_request % #mix + 1
  return mix[next_request]
end

function response(status, headers, body)
  counts[status] = (counts[status] or 0) + 1
end

local threads = {}

function setup(thread)
  threads[#threads + 1] = thread
end

-- One line "STATUS COUNT" per status, then the socket errors, for bench/soak to read.
function done(summary, latency, requests)
  local total = {}
  for _, thread in ipairs(threads) do
    for status, n in pairs(thread:get("counts")) do
      total[status] = (total[status] or 0) + n
    end
  end
  for status, n in pairs(total) do
    io.write(string.format("soak-status %d %d\n", status, n))
  end
  local e = summary.errors
  io.write(string.format("soak-errors %d %d %d %d\n", e.connect, e.read, e.write, e.timeout))
  io.write(string.format("soak-p99 %.3f\n", latency:percentile(99) / 1000))
  io.write(string.format("soak-requests %d\n", summary.requests))
end
