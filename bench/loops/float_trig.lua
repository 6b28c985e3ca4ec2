local function run(n)
  local x = 0.0
  for i = 1, n do
    local f = i + 0.0
    x = x + math.sqrt(f) * math.sin(f)
  end
  return x
end
-- With a second argument, the loop's own processor time in seconds instead of the result.
local start = os.clock()
local result = run(tonumber(arg[1]))
if arg[2] then print(string.format("%.9f", os.clock() - start)) else print(result) end
