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
-- first kind is an error; the second a trace line (shown with -v) for
-- whoever debugs the device.
local function relay_stderr_line(line)
  if line:match("^imgwrite: ") or line:match("^[%w_]+%.cc:%d+ error:") then
    swupdate.error(line:match("^imgwrite: ") and line or "imgwrite: " .. line)
  else
    swupdate.trace("imgwrite: a command it ran: " .. line)
  end
end

-- The burner's stderr goes to a file in the private directory (a second pipe
-- could fill while the handler waits on the first); what is new in it is
-- relayed before each line of the pipe, so that messages and status lines
-- keep their order as far as the handler can see it.
local function stderr_follower(path)
  local f = io.open(path, "rb")
  local pending = ""
  local follower = {}
  function follower.drain(final)
    if f then
      -- Clears the end-of-file mark, which stdio keeps once met.
      f:seek("cur", 0)
      pending = pending .. (f:read("a") or "")
    end
    for line in pending:gmatch("([^\n]*)\n") do relay_stderr_line(line) end
    pending = pending:match("[^\n]*$")
    if final then
      if pending ~= "" then relay_stderr_line(pending) end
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
    swupdate.info("imgwrite: step " .. detail)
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
local function run_burner(dir, check_only)
  local image = dir .. "/image"
  local err_path = dir .. "/stderr"
  local created = io.open(err_path, "wb")
  if not created then
    swupdate.error("imgwrite: cannot make " .. err_path)
    return 1
  end
  created:close()
  local command = string.format("exec %s%s --progress %d -- %s %d>/proc/self/fd/1 2>>%s </dev/null",
                                BURNER, check_only and " --check" or "", PROGRESS_FD, image,
                                PROGRESS_FD, err_path)
  local stderr = stderr_follower(err_path)
  local pipe = io.popen(command, "r")
  if not pipe then
    swupdate.error("imgwrite: cannot start " .. BURNER)
    return 1
  end
  if check_only then
    swupdate.info("imgwrite: dry run: checking the image with " .. BURNER .. " --check, nothing erased")
  else
    swupdate.info("imgwrite: burning the image with " .. BURNER)
  end
  local state = { shown = -1 }
  for line in pipe:lines() do
    stderr.drain(false)
    local event, done, total, detail = line:match("^(%l+) (%d+) (%d+) ?(.*)$")
    if event and EVENTS[event] then
      relay_event(state, event, tonumber(done), tonumber(total), detail)
    elseif line == "" then
      -- The burner starts with an empty line: nothing to relay.
    elseif is_failure_line(line) then
      swupdate.error("imgwrite: " .. line)
    else
      swupdate.info("imgwrite: " .. line)
    end
  end
  local _, how, code = pipe:close()
  stderr.drain(true)

  if how == "exit" and code == 0 then
    swupdate.info("imgwrite: exit status 0, " ..
                  (check_only and "the check passed" or "burn " .. (state.outcome or "ended")))
    return 0
  end
  -- The shell execs the burner: its own status or signal comes back here.
  swupdate.error(string.format("imgwrite: %s %s, %s", how == "exit" and "exit status" or "killed by signal",
                               tostring(code),
                               check_only and "the check failed" or
                               "burn " .. (state.outcome or "ended without an outcome")))
  return 1
end

-- SWUpdate 2022.12 never calls an image handler in a dry run (-n): it puts
-- its "dummy" handler in its place.  A later SWUpdate that tells its Lua
-- handlers of a dry run gets the burner's check without erasing instead.
local function dry_run()
  return type(swupdate.is_dryrun) == "function" and swupdate.is_dryrun() == true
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
  local status = run_burner(dir, dry_run())
  remove_work_dir(dir)
  return status
end

swupdate.register_handler(IMAGE_TYPE, imgwrite_handler, swupdate.HANDLER_MASK.IMAGE_HANDLER)
