local function run(n)
  local arr = {}
  for i = 1, n do
    arr[#arr + 1] = i
  end
  local total = 0
  for _, e in ipairs(arr) do
    total = total + e
  end
  return total
end
-- With a second argument, the loop's own processor time in seconds instead of the result.
local start = os.clock()
local result = run(tonumber(arg[1]))
if arg[2] then print(string.format("%.9f", os.clock() - start)) else print(result) end
