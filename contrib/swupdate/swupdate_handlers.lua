-- SPDX-License-Identifier: Apache-2.0
-- imgwrite as the install step of SWUpdate: the handler for images of type
-- "imgwrite" in sw-description.
--
-- SWUpdate loads this file with require("swupdate_handlers"), so it must lie
-- on Lua's search path (/usr/share/lua/5.3/, where the imgwrite package puts
-- it, or LUA_PATH).  SWUpdate has checked the update's signature before any
-- handler runs; image:copy2file() checks the image's sha256 as it copies.
--
-- The handler copies the image into a new directory that only root can enter,
-- runs the burner on that copy with a progress channel, relays its progress
-- events, status lines and messages to SWUpdate as they come, removes its
-- copy and succeeds exactly when the burner exits 0.  Nothing of the update
-- reaches a command line but the path of the copy, which this handler makes
-- itself.
--
-- Each update ends with a verdict, one sentence the operator can act on,
-- logged and sent on SWUpdate's progress channel (swupdate-progress prints
-- it, the web page shows it): refused before anything was erased, the flash
-- changed and the burn failed, or installed.  Whether anything was erased is
-- told by the burner's first step event, sent just before its first erase.

-- Every fixed path and command of the handler.
local BURNER = "/usr/bin/imgwrite"
local MKTEMP = "/bin/mktemp"
local WORK_PARENT = "/tmp"
local WORK_PREFIX = "imgwrite-swu."
local IMAGE_TYPE = "imgwrite"
-- The descriptor the burner writes its events to, in the command below.
local PROGRESS_FD = 3

-- The burner's progress events ("EVENT DONE TOTAL [DETAIL]", imgwrite(8)).
-- None of its status lines begins with one of these words and two numbers.
local EVENTS = { intake = true, check = true, step = true, write = true, verify = true, ["end"] = true }

-- The burner's stdout lines that report a failure: the status tokens (see
-- imgwrite(8)), and the lines that say why the check before erasing, the
-- intake or a region refused (printed before the status line they explain).
local FAILURE_WORDS = { "_err", "_failed", "Error", "error", "Can't find ", "not erased",
                        "no longer holds", "mismatch", "larger than the flash", "bigger than",
                        "no partition census", "out of memory", "no random key", "lies outside",
                        "could not be written", "shorter than its" }
local function is_failure_line(line)
  if line:match("^regions? ") then return true end
  for _, word in ipairs(FAILURE_WORDS) do
    if line:find(word, 1, true) then return true end
  end
  return false
end

-- Why the burner refused an image before its first erase, in an operator's
-- words: the first failure line it printed, matched in this order.
local REASONS = {
  { "Maintenance_crc_err", "the image is damaged (its checksum does not match)" },
  { " size Maintenance_err", "the image is not as long as its header says" },
  { "Maintenance_split_err", "the image's sections do not fit together" },
  { "Split UBOOT.in error", "the image's boot-loader sections do not fit together" },
  { "Maintenance_open", "the burner could not read the image or the partition list" },
  { "another burn is in progress", "another burn is running on the device" },
  { "bad erase block", "the flash has a bad block where the image must go" },
  { "no partition census", "the device's partition list could not be read" },
  { "region", "the image does not fit this device's flash" },
  { "Maintenance_err_offset", "the image does not fit this device's flash" },
  { "bigger than", "the image does not fit this device's flash" },
  { "Can't find ", "the image does not fit this device's flash" },
  { ", refused", "the burner cannot run safely on this device" },
}
local function reason_for(line)
  if line then
    for _, r in ipairs(REASONS) do
      if line:find(r[1], 1, true) then return r[2] end
    end
  end
  return "the burner refused the image"
end

local VERDICT_INSTALLED = "installed: restart to run it"
local VERDICT_CHECKED = "checked: the burner takes this image; nothing was erased"
local VERDICT_CHANGED = "the flash was changed and the burn failed: do not restart; install the update again"
local function verdict_refused(reason)
  return "the update was refused: " .. reason .. "; nothing was erased, the device still runs its firmware"
end

-- SWUpdate's progress channel carries JSON in its info field.
local function json_string(text)
  return '"' .. text:gsub('[%c"\\]', function(c) return string.format("\\u%04x", c:byte()) end) .. '"'
end
local function progress_info(fields)
  if type(swupdate.progress) ~= "function" then return end
  local parts = { '"imgwrite": ' .. json_string(fields[1]) }
  for i = 2, #fields, 2 do parts[#parts + 1] = json_string(fields[i]) .. ": " .. json_string(fields[i + 1]) end
  swupdate.progress("{" .. table.concat(parts, ", ") .. "}")
end

-- KIND is installed, checked, refused or changed.
local function tell_verdict(kind, text)
  local log = (kind == "installed" or kind == "checked") and swupdate.info or swupdate.error
  log("%s", "imgwrite: verdict: " .. text)
  progress_info({ "verdict", "kind", kind, "text", text })
end

-- A new directory, mode 0700, under a name no one can know beforehand.
local function make_work_dir()
  local p = io.popen(MKTEMP .. " -d " .. WORK_PARENT .. "/" .. WORK_PREFIX .. "XXXXXX", "r")
  if not p then return nil end
  local dir = p:read("l")
  local ok = p:close()
  -- The name goes into a shell command below: take only what mktemp makes.
  local pattern = "^" .. WORK_PARENT:gsub("%p", "%%%0") .. "/" ..
                  WORK_PREFIX:gsub("%p", "%%%0") .. "[%w]+$"
  if not ok or not dir or not dir:match(pattern) then return nil end
  return dir
end

local function remove_work_dir(dir)
  for _, name in ipairs({ "image", "stderr" }) do os.remove(dir .. "/" .. name) end
  os.remove(dir)
end

-- What the burner writes to stderr is of two kinds: its own lines, which say
-- why it refused or failed, and whatever the commands it runs print there
-- (the partition snapshot's "mkdir /tmp/proc" says the directory exists on
-- every burn, since the burner has made it root's alone first).  Only the
-- first kind is an error, and the burner's; the second a trace line (shown
-- with -v) for whoever debugs the device, not under the burner's name.
local function relay_stderr_line(state, line)
  if line:match("^imgwrite: ") or line:match("^[%w_]+%.cc:%d+ error:") then
    line = line:match("^imgwrite: ") and line or "imgwrite: " .. line
    state.first_failure = state.first_failure or line
    swupdate.error("%s", line)
  else
    swupdate.trace("%s", "a command the burner ran printed: " .. line)
  end
end

-- The burner's stderr goes to a file in the private directory (a second pipe
-- could fill while the handler waits on the first); what is new in it is
-- relayed before each line of the pipe, so that messages and status lines
-- keep their order as far as the handler can see it.
local function stderr_follower(path, state)
  local f = io.open(path, "rb")
  local pending = ""
  local follower = {}
  function follower.drain(final)
    if f then
      -- Clears the end-of-file mark, which stdio keeps once met.
      f:seek("cur", 0)
      pending = pending .. (f:read("a") or "")
    end
    for line in pending:gmatch("([^\n]*)\n") do relay_stderr_line(state, line) end
    pending = pending:match("[^\n]*$")
    if final then
      if pending ~= "" then relay_stderr_line(state, pending) end
      pending = ""
      if f then f:close() end
      f = nil
    end
  end
  return follower
end

-- Progress: one SWUpdate step for the image, the percentage the burner's
-- bytes done over the whole burn.  Returns the outcome an "end" event gave.
local function relay_event(state, event, done, total, detail)
  if total > 0 then
    local percent = math.min(100, done * 100 // total)
    if percent > state.shown then
      state.shown = percent
      swupdate.progress_update(percent)
    end
  end
  if event == "step" then
    -- Sent just before the step's erase: from here on the flash changes.
    state.erasing = true
    swupdate.info("%s", "imgwrite: step " .. detail)
  elseif event == "end" then
    state.outcome = detail
  end
end

-- The burner's stdout and its progress channel share one pipe, so the status
-- lines and the events arrive in the order the burner wrote them.  The
-- channel is opened anew through /proc: the burner makes its descriptor
-- non-blocking, and on a shared open file that would make stdout drop lines
-- too.  Events are written whole and stdout is line-buffered, so every line
-- of the pipe is one or the other.
-- Returns 0 when the burner exited 0, and the verdict's kind and text.
local function run_burner(dir, check_only)
  local image = dir .. "/image"
  local err_path = dir .. "/stderr"
  local created = io.open(err_path, "wb")
  if not created then
    swupdate.error("%s", "imgwrite: cannot make " .. err_path)
    return 1, "refused", verdict_refused("the device could not make the burner's work file")
  end
  created:close()
  local command = string.format("exec %s%s --progress %d -- %s %d>/proc/self/fd/1 2>>%s </dev/null",
                                BURNER, check_only and " --check" or "", PROGRESS_FD, image,
                                PROGRESS_FD, err_path)
  local state = { shown = -1, erasing = false }
  local stderr = stderr_follower(err_path, state)
  local pipe = io.popen(command, "r")
  if not pipe then
    swupdate.error("%s", "imgwrite: cannot start " .. BURNER)
    return 1, "refused", verdict_refused("the burner could not be started")
  end
  if check_only then
    swupdate.info("%s", "imgwrite: dry run: checking the image with " .. BURNER .. " --check, nothing erased")
  else
    swupdate.info("%s", "imgwrite: burning the image with " .. BURNER)
  end
  -- On the same channel as the percentages that follow: from here on they
  -- are the burner's bytes, no longer SWUpdate's copy.
  progress_info({ "burn" })
  for line in pipe:lines() do
    stderr.drain(false)
    local event, done, total, detail = line:match("^(%l+) (%d+) (%d+) ?(.*)$")
    if event and EVENTS[event] then
      relay_event(state, event, tonumber(done), tonumber(total), detail)
    elseif line == "" then
      -- The burner starts with an empty line: nothing to relay.
    elseif is_failure_line(line) then
      state.first_failure = state.first_failure or line
      swupdate.error("%s", "imgwrite: " .. line)
    else
      swupdate.info("%s", "imgwrite: " .. line)
    end
  end
  local _, how, code = pipe:close()
  stderr.drain(true)

  if how == "exit" and code == 0 then
    swupdate.info("%s", "imgwrite: exit status 0, " ..
                  (check_only and "the check passed" or "burn " .. (state.outcome or "ended")))
    if check_only then return 0, "checked", VERDICT_CHECKED end
    return 0, "installed", VERDICT_INSTALLED
  end
  -- The shell execs the burner: its own status or signal comes back here.
  swupdate.error("%s", string.format("imgwrite: %s %s, %s", how == "exit" and "exit status" or "killed by signal",
                                     tostring(code),
                                     check_only and "the check failed" or
                                     "burn " .. (state.outcome or "ended without an outcome")))
  if state.erasing then return 1, "changed", VERDICT_CHANGED end
  if how ~= "exit" then
    return 1, "refused", verdict_refused("the burner was stopped before it erased anything")
  end
  return 1, "refused", verdict_refused(reason_for(state.first_failure))
end

-- SWUpdate 2022.12 never calls an image handler in a dry run (-n): it puts
-- its "dummy" handler in its place.  A later SWUpdate that tells its Lua
-- handlers of a dry run gets the burner's check without erasing instead.
local function dry_run()
  return type(swupdate.is_dryrun) == "function" and swupdate.is_dryrun() == true
end

local function install(image)
  local dir = make_work_dir()
  if not dir then
    swupdate.error("%s", "imgwrite: cannot make a private directory in " .. WORK_PARENT)
    return 1, "refused", verdict_refused("the device could not make a private directory for the image")
  end
  -- SWUpdate checks the image's sha256 as it copies: a mismatch is its
  -- error, logged before this.
  local err, msg = image:copy2file(dir .. "/image")
  if err ~= 0 then
    swupdate.error("%s", "imgwrite: the image was not copied whole, nothing burned: " .. tostring(msg))
    remove_work_dir(dir)
    return 1, "refused", verdict_refused("the image did not arrive whole or is not the one that was signed")
  end
  local status, kind, text = run_burner(dir, dry_run())
  remove_work_dir(dir)
  return status, kind, text
end

local function imgwrite_handler(image)
  local status, kind, text = install(image)
  tell_verdict(kind, text)
  return status
end

swupdate.register_handler(IMAGE_TYPE, imgwrite_handler, swupdate.HANDLER_MASK.IMAGE_HANDLER)
