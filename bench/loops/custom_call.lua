local function f(p)
  local acc = 0
  for k = 1, p % 8 + 1 do
    acc = acc + k
  end
  return acc
end

local function run(n)
  local s = 0
  for i = 1, n do
    s = s + f(i)
  end
  return s
end
-- With a second argument, the loop's own processor time in seconds instead of the result.
local start = os.clock()
local result = run(tonumber(arg[1]))
if arg[2] then print(string.format("%.9f", os.clock() - start)) else print(result) end
