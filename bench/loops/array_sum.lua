local function run(n)
  local arr = {}
  for i = 0, 99 do
    arr[#arr + 1] = i
  end
  local v = {sum = 0}
  for r = 1, math.floor(n / 100) do
    for _, e in ipairs(arr) do
      v.sum = v.sum + e
    end
  end
  return v.sum
end
-- With a second argument, the loop's own processor time in seconds instead of the result.
local start = os.clock()
local result = run(tonumber(arg[1]))
if arg[2] then print(string.format("%.9f", os.clock() - start)) else print(result) end
