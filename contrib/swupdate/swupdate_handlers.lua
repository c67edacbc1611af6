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
-- runs the burner on that copy with a progress channel, turns its progress
-- events into SWUpdate's progress, passes every status line the burner printed
-- to SWUpdate's log, removes its copy and succeeds exactly when the burner
-- exits 0.  Nothing of the update reaches a command line but the path of the
-- copy, which this handler makes itself.

-- Every fixed path and command of the handler.
local BURNER = "/usr/bin/imgwrite"
local MKTEMP = "/bin/mktemp"
local WORK_PARENT = "/tmp"
local WORK_PREFIX = "imgwrite-swu."
local IMAGE_TYPE = "imgwrite"
-- The descriptor the burner writes its events to, in the command below.
local PROGRESS_FD = 3

local function log_lines(text, log)
  for line in text:gmatch("[^\n]+") do log("imgwrite: " .. line) end
end

-- The burner's status lines that report a failure (see imgwrite(8)).
local function is_failure_line(line)
  return line:find("_err", 1, true) or line:find("_failed", 1, true) or
         line:find("Error", 1, true) or line:find("error", 1, true)
end

local function read_file(path)
  local f = io.open(path, "rb")
  if not f then return "" end
  local text = f:read("a") or ""
  f:close()
  return text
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
  for _, name in ipairs({ "image", "stdout", "stderr" }) do os.remove(dir .. "/" .. name) end
  os.remove(dir)
end

-- Follows the burner's events ("EVENT DONE TOTAL [DETAIL]") until it closes
-- the channel; returns the outcome the last "end" event gave, if any.
local function follow_events(pipe)
  local shown = -1
  local outcome
  for line in pipe:lines() do
    local event, done, total, detail = line:match("^(%l+) (%d+) (%d+) ?(.*)$")
    done, total = tonumber(done), tonumber(total)
    if event and total and total > 0 then
      local percent = math.min(100, done * 100 // total)
      if percent > shown then
        shown = percent
        swupdate.progress_update(percent)
      end
      if event == "step" then
        swupdate.info("imgwrite: step " .. detail)
      elseif event == "end" then
        outcome = detail
      end
    end
  end
  return outcome
end

local function burn(dir)
  local image = dir .. "/image"
  -- The events go to the pipe read here; the status lines and stderr go to
  -- files in the private directory, since the burner prints them only at its
  -- exit anyway (its stdout is block-buffered).
  local command = string.format("exec %s --progress %d -- %s %d>&1 >%s/stdout 2>%s/stderr </dev/null",
                                BURNER, PROGRESS_FD, image, PROGRESS_FD, dir, dir)
  local pipe = io.popen(command, "r")
  if not pipe then
    swupdate.error("imgwrite: cannot start " .. BURNER)
    return 1
  end
  swupdate.info("imgwrite: burning the image with " .. BURNER)
  local outcome = follow_events(pipe)
  local _, how, code = pipe:close()
  local exited_ok = how == "exit" and code == 0

  for line in read_file(dir .. "/stdout"):gmatch("[^\n]+") do
    if is_failure_line(line) then swupdate.error("imgwrite: " .. line)
    else swupdate.info("imgwrite: " .. line) end
  end
  log_lines(read_file(dir .. "/stderr"), exited_ok and swupdate.info or swupdate.error)

  if exited_ok then
    swupdate.info("imgwrite: exit status 0, burn " .. (outcome or "ended"))
    return 0
  end
  swupdate.error(string.format("imgwrite: %s %s, burn %s", how == "exit" and "exit status" or "killed by signal",
                               tostring(code), outcome or "ended without an outcome"))
  return 1
end

local function imgwrite_handler(image)
  local dir = make_work_dir()
  if not dir then
    swupdate.error("imgwrite: cannot make a private directory in " .. WORK_PARENT)
    return 1
  end
  local err, msg = image:copy2file(dir .. "/image")
  if err ~= 0 then
    swupdate.error("imgwrite: the image was not copied whole, nothing burned: " .. tostring(msg))
    remove_work_dir(dir)
    return 1
  end
  local status = burn(dir)
  remove_work_dir(dir)
  return status
end

swupdate.register_handler(IMAGE_TYPE, imgwrite_handler, swupdate.HANDLER_MASK.IMAGE_HANDLER)
