local function run(n)
  local s = 0
  local m = math.floor(math.sqrt(2 * n))
  for i = 1, m do
    for j = 1, i - 1 do
      s = s + j
    end
  end
  return s
end
-- With a second argument, the loop's own processor time in seconds instead of the result.
local start = os.clock()
local result = run(tonumber(arg[1]))
if arg[2] then print(string.format("%.9f", os.clock() - start)) else print(result) end
