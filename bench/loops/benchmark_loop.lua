local function run(n)
  local v = {index = 1, var = 0}
  while v.index <= n do
    v.var = v.var + 1
    v.index = v.index + 1
  end
  return v.var
end
-- With a second argument, the loop's own processor time in seconds instead of the result.
local start = os.clock()
local result = run(tonumber(arg[1]))
if arg[2] then print(string.format("%.9f", os.clock() - start)) else print(result) end
