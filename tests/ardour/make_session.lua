-- Ardour without its GUI (ardour7-lua): a new session whose track plays the
-- test-signal generator in impulse mode into the stereo plug-in, which gets
-- its IR from an LV2 preset on LV2_PATH; exports the master bus, saves and
-- closes. Reads SESSION_DIR, IR_FRAMES (the IR's length; any IR when it is
-- not set), PRESET, EXPORT_NAME, EXPORT_FRAMES, and TOUCH_PORT (when set:
-- the plug-in's control port of that index, 4 for Mix, is automated in
-- Touch mode).
dofile(debug.getinfo(1, "S").source:sub(2):match("^(.*/)") .. "ir_in_use.lua")
local dir = os.getenv("SESSION_DIR")
local frames = tonumber(os.getenv("EXPORT_FRAMES"))
local generator_uri = "http://gareus.org/oss/lv2/testsignal"
local plugin_uri = "https://cathedrix.quillmoss.org/plugins/cathedrix#stereo"

assert(AudioEngine:set_backend("JACK", "", ""), "no JACK back-end")
local session = create_session(dir, "cathedrix", 48000)
assert(session, "the session was not created")
local track = session:new_audio_track(2, 2, nil, 1, "impulses", ARDOUR.PresentationInfo.max_order,
                                      ARDOUR.TrackMode.Normal, true):front()
assert(track, "no track")

local generator = ARDOUR.LuaAPI.new_plugin(session, generator_uri, ARDOUR.PluginType.LV2, "")
assert(not generator:isnil(), "the test-signal generator is not installed")
assert(track:add_processor_by_index(generator, 0, nil, true) == 0, "the generator was not added")
-- Mode 7: an impulse at 0 dBFS every second.
assert(ARDOUR.LuaAPI.set_processor_param(generator, 0, 7), "the generator's mode was not set")

local plugin = ARDOUR.LuaAPI.new_plugin(session, plugin_uri, ARDOUR.PluginType.LV2, os.getenv("PRESET"))
assert(not plugin:isnil(), "cathedrix was not found on LV2_PATH")
assert(track:add_processor_by_index(plugin, 1, nil, true) == 0, "cathedrix was not added")
print("processors: " .. track:nth_plugin(0):display_name() .. ", " .. track:nth_plugin(1):display_name())
-- The preset's IR loads in the background (the limit is a loaded machine's).
assert(wait_for_ir(tonumber(os.getenv("IR_FRAMES") or ""), 120), "the IR was not in use within 120 s")

local export = session:simple_export()
export:set_name(os.getenv("EXPORT_NAME"))
export:set_folder(dir)
export:set_range(0, frames)
assert(export:set_preset("75969a1c-3133-4694-864b-a1fa50e43348"), "no WAV export preset")
assert(export:run_export(), "the export failed")
-- After the export: its pass would leave a Touch list flat at the value
-- and in Play mode.
local touched = tonumber(os.getenv("TOUCH_PORT") or "")
if touched then
  local control = plugin:to_automatable():automation_control(
      Evoral.Parameter(ARDOUR.AutomationType.PluginAutomation, 0, touched), false)
  assert(not control:isnil(), "the plug-in's port " .. touched .. " is not automatable")
  control:set_automation_state(ARDOUR.AutoState.Touch)
  print("port " .. touched .. " is automated in Touch mode")
end
assert(session:save_state("", false, false, false, false, false) == 0, "the session was not saved")
-- Lua's references to the session's objects go before the session does: a
-- track or an export that Lua frees after close_session() reads freed memory.
track, generator, plugin, export = nil, nil, nil, nil
collectgarbage()
collectgarbage()
close_session()
print("exported and saved")
