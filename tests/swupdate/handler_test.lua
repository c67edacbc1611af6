-- SPDX-License-Identifier: Apache-2.0
-- The SWUpdate handler's verdicts, with SWUpdate's Lua API stood in for and a
-- burner that does what each case says (fake-burner.sh): the verdict's kind
-- and sentence, logged once at the end and sent on the progress channel, and
-- the burn's marker there before its first percentage.
--   lua5.3 handler_test.lua HANDLER.lua FAKE_BURNER
local handler_file, fake = arg[1], arg[2]

local REFUSED = "; nothing was erased, the device still runs its firmware"
-- NAME, what the burner does, whether the copy fails, the verdict's kind and
-- its sentence.
local cases = {
  { "installed", { "ev:intake 0 100", "out:Maintenance_crc_success", "ev:check 10 100",
      "ev:step 20 100 1 erase rootfs tags", "ev:end 100 100 success", "exit:0" },
    false, "installed", "installed: restart to run it" },
  { "bad_crc", { "ev:intake 0 100", "out:Maintenance_crc_err", "ev:end 5 100 failure", "exit:255" },
    false, "refused", "the update was refused: the image is damaged (its checksum does not match)" .. REFUSED },
  { "bad_length", { "ev:intake 0 100", "out:/tmp/imgwrite-swu.x/image size Maintenance_err", "exit:255" },
    false, "refused", "the update was refused: the image is not as long as its header says" .. REFUSED },
  { "split", { "out:Maintenance_crc_success", "out:Maintenance_split_err", "exit:255" },
    false, "refused", "the update was refused: the image's sections do not fit together" .. REFUSED },
  { "misaligned", { "ev:check 10 100",
      "out:region kernel at 0x100 of /dev/mtd1 is not a multiple of the 0x800-byte write size",
      "out:Maintenance_upgrade_fw Error...", "exit:255" },
    false, "refused", "the update was refused: the image does not fit this device's flash" .. REFUSED },
  { "bad_block", { "out:region kernel: /dev/mtd1 has a bad erase block at 0x20000", "exit:255" },
    false, "refused", "the update was refused: the flash has a bad block where the image must go" .. REFUSED },
  { "locked", { "err:imgwrite: another burn is in progress, refused", "ev:end 0 0 failure", "exit:255" },
    false, "refused", "the update was refused: another burn is running on the device" .. REFUSED },
  -- The commands' chatter comes first and is no reason.
  { "chatter_then_crc", { "err:mkdir: can't create directory '/tmp/proc': File exists",
      "out:Maintenance_crc_err", "exit:255" },
    false, "refused", "the update was refused: the image is damaged (its checksum does not match)" .. REFUSED },
  { "unknown_line", { "out:something new went wrong", "exit:255" },
    false, "refused", "the update was refused: the burner refused the image" .. REFUSED },
  { "killed_before_erase", { "ev:intake 0 100", "kill" },
    false, "refused", "the update was refused: the burner was stopped before it erased anything" .. REFUSED },
  { "failed_after_erase", { "ev:step 20 100 1 erase rootfs tags", "ev:step 30 100 2 upgrade kernel...",
      "out:not erased at 0x0 on /dev/mtd1Maintenance_upgrade kernel Maintenance_failed",
      "out:Maintenance_upgrade_fw Error...", "ev:end 40 100 failure", "exit:255" },
    false, "changed", "the flash was changed and the burn failed: do not restart; install the update again" },
  { "killed_after_erase", { "ev:step 20 100 1 erase rootfs tags", "kill" },
    false, "changed", "the flash was changed and the burn failed: do not restart; install the update again" },
  { "copy_failed", {}, true, "refused",
    "the update was refused: the image did not arrive whole or is not the one that was signed" .. REFUSED },
}

local source = assert(io.open(handler_file)):read("a")
local replaced
source, replaced = source:gsub('local BURNER = "/usr/bin/imgwrite"', 'local BURNER = "' .. fake .. '"')
assert(replaced == 1, "no BURNER in the handler")
-- The device's version and the handler's state in a directory of the test's
-- own: a device that runs 2.0.0, and updates of that version.  SWUpdate's
-- stat is stood in for by stat(1), every file taken as root's: the trust of
-- those places is the device tests' to show.
local dir = io.popen("mktemp -d"):read("l")
assert(dir and dir:match("^/[%w/._-]+$"), "no scratch directory")
assert(os.execute("mkdir -p " .. dir .. "/etc " .. dir .. "/run && chmod 755 " .. dir .. "/etc " .. dir .. "/run"))
local f = assert(io.open(dir .. "/etc/sw-versions", "w"))
f:write("firmware 2.0.0\n")
f:close()
for _, place in ipairs({ { 'local SW_VERSIONS_DIR = "/etc"', dir .. "/etc" }, { 'local STATE_PARENT = "/run"', dir .. "/run" } }) do
  source, replaced = source:gsub(place[1], function() return place[1]:gsub('"/[a-z]+"', '"' .. place[2] .. '"') end)
  assert(replaced == 1, "no " .. place[1] .. " in the handler")
end
local function stat(path)
  local p = io.popen("stat -L -c '%F %A' " .. path .. " 2>/dev/null")
  local line = p:read("l")
  p:close()
  if not line then return nil end
  local kind, perms = line:match("^(.-) .(.........)$")
  return { mode = kind, uid = 0, permissions = perms }
end

local failures = 0
for _, c in ipairs(cases) do
  local name, script, copy_fails, kind, text = table.unpack(c)
  local log, progress, problems = {}, {}, {}
  local handler
  swupdate = { HANDLER_MASK = { IMAGE_HANDLER = 1 } }
  swupdate.stat = stat
  for _, level in ipairs({ "info", "warn", "error", "trace" }) do
    swupdate[level] = function(fmt, ...) log[#log + 1] = { level, string.format(fmt, ...) } end
  end
  swupdate.progress = function(info) progress[#progress + 1] = info end
  swupdate.progress_update = function(percent) progress[#progress + 1] = percent end
  swupdate.register_handler = function(_, fn) handler = fn end
  assert(load(source, "=swupdate_handlers.lua"))()
  local image = { version = "2.0.0" }
  function image.copy2file(_, path)
    if copy_fails then return 1, "HASH mismatch" end
    local f = assert(io.open(path, "w"))
    f:write(table.concat(script, "\n"), "\n")
    f:close()
    return 0
  end
  local status = handler(image)

  local want_status = kind == "installed" and 0 or 1
  if status ~= want_status then problems[#problems + 1] = "status " .. tostring(status) end
  local last = log[#log] or { "", "" }
  local want_level = kind == "installed" and "info" or "error"
  if last[2] ~= "imgwrite: verdict: " .. text or last[1] ~= want_level then
    problems[#problems + 1] = "last log line " .. last[1] .. " " .. last[2]
  end
  local verdicts = 0
  for _, l in ipairs(log) do
    if l[2]:find("imgwrite: verdict:", 1, true) then verdicts = verdicts + 1 end
    if l[1] == "error" and l[2]:find("mkdir", 1, true) then problems[#problems + 1] = "chatter as an error" end
    if l[2]:find("^imgwrite: .*mkdir") then problems[#problems + 1] = "chatter under the burner's name" end
  end
  if verdicts ~= 1 then problems[#problems + 1] = verdicts .. " verdict lines" end
  local want = '{"imgwrite": "verdict", "kind": "' .. kind .. '", "text": "' .. text .. '"}'
  if progress[#progress] ~= want then problems[#problems + 1] = "progress info " .. tostring(progress[#progress]) end
  -- Every percentage after the burn's marker: none of the copy's before it.
  if not copy_fails then
    local marker = nil
    for i, p in ipairs(progress) do
      if p == '{"imgwrite": "burn"}' then marker = marker or i end
      if type(p) == "number" and not marker then problems[#problems + 1] = "a percentage before the marker" end
    end
    if not marker then problems[#problems + 1] = "no burn marker" end
  end
  if #problems > 0 then
    failures = failures + 1
    print("handler." .. name .. ": FAILED: " .. table.concat(problems, "; "))
  else
    print("handler." .. name .. ": ok")
  end
end
os.execute("rm -rf " .. dir)
os.exit(failures == 0 and 0 or 1)
