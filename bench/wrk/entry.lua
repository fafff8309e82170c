-- wrk script for POST /webapi/entry with a fixed JSON body.
-- Environment: BENCH_PATH (default /webapi/entry), BENCH_BODY (JSON text;
-- empty sends no body; alternatives separated by the character 0x1E are
-- sent in turn; every "@N@" in a body becomes a text that no other request
-- of the run sends, so that each set call really changes a value),
-- BENCH_TOKEN (admin token).
-- An answer counts as failed unless it is HTTP 200 with "success":true.
-- done() prints one JSON line prefixed "BENCH " for bench/run.
local path = os.getenv("BENCH_PATH") or "/webapi/entry"
local body = os.getenv("BENCH_BODY") or ""
local token = os.getenv("BENCH_TOKEN") or ""

wrk.method = "POST"
wrk.path = path
if body ~= "" then
  wrk.headers["Content-Type"] = "application/json"
end
wrk.headers["Authorization"] = "Bearer " .. token

local bodies = {}
for alternative in string.gmatch(body, "[^\30]+") do
  table.insert(bodies, alternative)
end
local turn = 0
local unique = string.find(body, "@N@", 1, true) ~= nil
-- Set by setup() in each thread's own Lua state.
thread_number = 0

-- One request per alternative in turn (per thread); a single body without
-- "@N@" is formatted once.
if #bodies <= 1 and not unique then
  wrk.body = bodies[1]
else
  function request()
    turn = turn + 1
    local text = bodies[(turn - 1) % #bodies + 1]
    if unique then
      text = string.gsub(text, "@N@", thread_number .. "-" .. turn)
    end
    return wrk.format(nil, nil, nil, text)
  end
end

local threads = {}

function setup(thread)
  table.insert(threads, thread)
  thread:set("thread_number", #threads)
end

-- Per thread (each thread has its own Lua state).
answers = 0
failures = 0

function response(status, headers, answer)
  answers = answers + 1
  if status ~= 200 or not string.find(answer, '"success":true', 1, true) then
    failures = failures + 1
  end
end

function done(summary, latency, requests)
  local failed = 0
  local answered = 0
  for _, thread in ipairs(threads) do
    failed = failed + thread:get("failures")
    answered = answered + thread:get("answers")
  end
  local e = summary.errors
  io.write(string.format(
    'BENCH {"requests": %d, "answers": %d, "duration_us": %d, ' ..
    '"failures": %d, "socket_errors": %d, "p50_us": %d, "p99_us": %d, ' ..
    '"max_us": %d}\n',
    summary.requests, answered, summary.duration, failed,
    e.connect + e.read + e.write + e.timeout,
    latency:percentile(50), latency:percentile(99), latency.max))
end
