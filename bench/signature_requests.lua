-- wrk script of bench/signature.sh: sends GET requests of the target whose
-- signature headers are the lines of the file given after "--" (as
-- signature_requests.mjs prints them), in turn.
local lines = {}
local next_line = 0
local target

function init(args)
  target = args[2]
  for line in io.lines(args[1]) do
    local input, sig = line:match("^([^\t]*)\t(.*)$")
    if input then lines[#lines + 1] = {input, sig} end
  end
end

function request()
  next_line = next_line % #lines + 1
  local l = lines[next_line]
  return wrk.format("GET", target, {["Signature-Input"] = l[1], ["Signature"] = l[2]})
end
