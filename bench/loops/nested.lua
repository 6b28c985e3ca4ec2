local function run(n)
  local v = {count = 0}
  for i = 1, math.floor(n / 100) do
    for j = 1, 100 do
      v.count = v.count + 1
    end
  end
  return v.count
end
-- With a second argument, the loop's own processor time in seconds instead of the result.
local start = os.clock()
local result = run(tonumber(arg[1]))
if arg[2] then print(string.format("%.9f", os.clock() - start)) else print(result) end
