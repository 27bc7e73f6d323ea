-- Ardour without its GUI: opens the session make_session.lua saved, checks
-- that the plug-in is still on its track and exports the master bus again.
-- Reads SESSION_DIR, IR_FRAMES (the IR's length; any IR when it is not set),
-- EXPORT_NAME, EXPORT_FRAMES.
dofile(debug.getinfo(1, "S").source:sub(2):match("^(.*/)") .. "ir_in_use.lua")
local dir = os.getenv("SESSION_DIR")
local frames = tonumber(os.getenv("EXPORT_FRAMES"))

assert(AudioEngine:set_backend("JACK", "", ""), "no JACK back-end")
local session = load_session(dir, "cathedrix")
assert(session, "the session did not open")
local track = session:route_by_name("impulses")
assert(not track:isnil(), "the track is gone")
assert(track:nth_plugin(1):display_name() == "Cathedrix", "cathedrix is not on the track")
-- The saved state's IR loads in the background (the limit is a loaded machine's).
assert(wait_for_ir(tonumber(os.getenv("IR_FRAMES") or ""), 120), "the IR was not in use within 120 s")
-- Every control input of the plug-in as it reopened, by its name.
local insert = track:nth_plugin(1):to_insert()
local plug = insert:plugin(0)
for i = 0, plug:parameter_count() - 1 do
  if plug:parameter_is_control(i) and plug:parameter_is_input(i) then
    local control = insert:to_automatable():automation_control(
        Evoral.Parameter(ARDOUR.AutomationType.PluginAutomation, 0, i), false)
    if not control:isnil() then print(string.format("port %s = %g", plug:parameter_label(i), control:get_value())) end
    control = nil
  end
end
insert, plug = nil, nil

local export = session:simple_export()
export:set_name(os.getenv("EXPORT_NAME"))
export:set_folder(dir)
export:set_range(0, frames)
assert(export:set_preset("75969a1c-3133-4694-864b-a1fa50e43348"), "no WAV export preset")
assert(export:run_export(), "the export failed")
-- Lua's references to the session's objects go before the session does: a
-- track or an export that Lua frees after close_session() reads freed memory.
track, export = nil, nil
collectgarbage()
collectgarbage()
close_session()
print("reopened and exported")
