-- Loaded by the session scripts: waits until the plug-in plays the IR it
-- was given. The plug-in publishes the samples of the IR in use for its
-- editor, each time in a memory file of its own ("memfd:cathedrix-ir"),
-- when that IR is in use; Ardour without its GUI reads neither its notify
-- port nor its log, but the memory file shows among this process's files.
--   wait_for_ir(frames, seconds)   true once a published IR has `frames`
--                                  frames (any IR when `frames` is nil),
--                                  false after `seconds`
function wait_for_ir(frames, seconds)
  local bytes = frames and tostring(frames * 4)
  local start = ARDOUR.LuaAPI.monotonic_time()
  local deadline = start + seconds * 1000000
  -- The shell popen starts is a child of this process: $PPID is Ardour.
  local list = "for f in /proc/$PPID/fd/*; do case \"$(readlink \"$f\")\" in " ..
               "'/memfd:cathedrix-ir '*) stat -L -c %s \"$f\";; esac; done 2> /dev/null"
  repeat
    local sizes = io.popen(list)
    local published = sizes:read("*a")
    sizes:close()
    for size in published:gmatch("%d+") do
      if bytes == nil or size == bytes then
        print(string.format("the IR was in use after %.2f s", (ARDOUR.LuaAPI.monotonic_time() - start) / 1e6))
        return true
      end
    end
    ARDOUR.LuaAPI.usleep(50000)
  until ARDOUR.LuaAPI.monotonic_time() > deadline
  return false
end
