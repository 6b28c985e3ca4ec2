local function run(n)
  local v = {a = 0, b = 0}
  for i = 1, n do
    if i % 3 == 0 then
      v.a = v.a + 1
    else
      v.b = v.b + 1
    end
  end
  return v.a
end
-- With a second argument, the loop's own processor time in seconds instead of the result.
local start = os.clock()
local result = run(tonumber(arg[1]))
if arg[2] then print(string.format("%.9f", os.clock() - start)) else print(result) end
