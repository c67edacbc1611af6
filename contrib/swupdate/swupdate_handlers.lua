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
-- Before any of that it judges the update's version (the image entry's, which
-- imgpack swu writes beside the software's) against the device's: an older
-- update is refused, unless root has allowed that one version once; the same
-- version is installed again (a retry after a failed burn, or a fleet
-- server's repeated action); a newer one is burned, and the flash's version
-- moves on with it.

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

-- The device's version.  The firmware brings it in its root file system, in
-- SWUpdate's own file ("NAME VERSION" lines), as the line of COMPONENT: it is
-- the version the device runs, and it comes with every firmware it boots.
-- Once this handler has burned an update, the flash holds another firmware
-- than the one running until the reboot: its version is kept in STATE_DIR, on
-- the tmpfs /run, which the reboot into it clears.  The operator's one-time
-- leave to go back (DOWNGRADE, holding the one older version allowed) lies
-- there too: the directory is root's alone, made by root, so nobody else can
-- set it, and its files are used only while that holds.
local SW_VERSIONS_DIR = "/etc"
local SW_VERSIONS = SW_VERSIONS_DIR .. "/sw-versions"
local COMPONENT = "firmware"
local STATE_PARENT = "/run"
local STATE_DIR = STATE_PARENT .. "/imgwrite"
local BURNED = STATE_DIR .. "/burned-version"
local DOWNGRADE = STATE_DIR .. "/allow-older"
local MKDIR = "/bin/mkdir"
local DISCARD = "/dev/null"
-- SWUpdate compares versions of digits and dots as 16-bit numbers.
local MAX_VERSION_FIELD = 65535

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

-- The version policy -------------------------------------------------------

-- MAJOR.MINOR.PATCH, each 0-65535 without leading zeros, as imgpack swu
-- writes it: three numbers, or nil for anything else.
local function parse_version(text)
  if type(text) ~= "string" then return nil end
  local fields = { text:match("^(%d+)%.(%d+)%.(%d+)$") }
  if #fields ~= 3 then return nil end
  for i, field in ipairs(fields) do
    if #field > 5 or (#field > 1 and field:sub(1, 1) == "0") then return nil end
    fields[i] = tonumber(field)
    if fields[i] > MAX_VERSION_FIELD then return nil end
  end
  return fields
end

local function compare_versions(a, b)
  for i = 1, 3 do
    if a[i] ~= b[i] then return a[i] < b[i] and -1 or 1 end
  end
  return 0
end

-- Text from the update or a file, shown as data between single quotes (the
-- verdict goes on the progress channel as JSON too): every byte outside
-- printable ASCII as \xNN, quotes and backslashes escaped.
local function shown(text)
  local escaped = tostring(text):gsub("['\\]", "\\%0")
  return "'" .. escaped:gsub("[^ -~]", function(c) return string.format("\\x%02x", c:byte()) end) .. "'"
end

-- Whether PATH is a KIND ("directory", "regular file", as SWUpdate's stat
-- names them) of root's that no one else may write: true, false when it is
-- not, nil when it is not there.  SWUpdate's stat follows links; a link in a
-- directory root's alone is root's own.
local DIRECTORY, REGULAR = "directory", "regular file"
local function roots_alone(path, kind)
  local st = swupdate.stat(path)
  if not st then return nil end
  local perms = tostring(st.permissions)
  return st.mode == kind and math.tointeger(st.uid) == 0 and #perms == 9 and
         perms:sub(5, 5) ~= "w" and perms:sub(8, 8) ~= "w"
end

-- The file's text when it and every directory above it are root's alone;
-- nil and why not, or nil and nil when it is not there.  Nobody else can
-- change what such a directory holds between the look and the open.
local function read_roots_file(path, dirs)
  for _, dir in ipairs(dirs) do
    local ok = roots_alone(dir, DIRECTORY)
    if ok == nil then return nil, nil end
    if not ok then return nil, dir .. " is not root's alone" end
  end
  local ok = roots_alone(path, REGULAR)
  if ok == nil then return nil, nil end
  if not ok then return nil, path .. " is not root's alone" end
  local f = io.open(path, "rb")
  if not f then return nil, "cannot read " .. path end
  local text = f:read("a")
  f:close()
  return text or "", nil
end

-- The device's version as it reads, and where from; or nil and why not.
local function installed_version()
  local text, why = read_roots_file(BURNED, { STATE_PARENT, STATE_DIR })
  if why then return nil, why end
  if text then
    local v = parse_version(text:match("^(.-)\n?$"))
    if not v then return nil, BURNED .. " holds no version MAJOR.MINOR.PATCH: " .. shown(text) end
    return v, BURNED .. ", the firmware burned since the device started"
  end
  text, why = read_roots_file(SW_VERSIONS, { SW_VERSIONS_DIR })
  if not text then
    return nil, why or (SW_VERSIONS .. " is missing: the firmware must say its version there")
  end
  local found = {}
  for line in text:gmatch("[^\n]+") do
    local name, version = line:match("^%s*(%S+)%s+(.-)%s*$")
    if name == COMPONENT then found[#found + 1] = version end
  end
  local v = #found == 1 and parse_version(found[1])
  if not v then
    return nil, SW_VERSIONS .. " has no one line \"" .. COMPONENT .. " MAJOR.MINOR.PATCH\"" ..
                (#found > 0 and ": " .. shown(table.concat(found, " ")) or "")
  end
  return v, SW_VERSIONS
end

-- The operator's leave for one older version: that version, or nil.  It is
-- used up by the first update judged after it was set, whatever that
-- update's version and outcome, unless KEEP (a dry run).
local function take_downgrade(keep)
  local text, why = read_roots_file(DOWNGRADE, { STATE_PARENT, STATE_DIR })
  if why then
    swupdate.warn("%s", "imgwrite: " .. DOWNGRADE .. " is not taken: " .. why)
    return nil
  end
  if not text then return nil end
  if not keep then os.remove(DOWNGRADE) end
  local version = text:match("^(.-)\n?$")
  if not parse_version(version) then
    swupdate.warn("%s", "imgwrite: " .. DOWNGRADE .. " holds no version MAJOR.MINOR.PATCH: " .. shown(text))
    return nil
  end
  return version
end

local function version_text(v) return table.concat(v, ".") end

-- The two versions on SWUpdate's progress channel too, for swupdate-progress
-- (which shows its info events, not its log) and the page.
local function tell_versions(outcome, update, installed)
  progress_info({ "version", "outcome", outcome, "update", update or "", "installed", installed or "" })
end

-- The image is read to its end into DISCARD: cut off, an upload's connection
-- is reset, and a browser sends the whole upload again.  (image:read() of
-- SWUpdate 2022.12 fails on its own 16 KiB blocks.)  Returns false and the
-- reason for the verdict.
local function refuse(image, why, update, installed)
  tell_versions("refused", update, installed)
  image:copy2file(DISCARD)
  return false, why
end

-- Whether the update may be burned, said to the log either way.
local function judge(image, keep_leave)
  local wanted = parse_version(image.version)
  local installed, source = installed_version()
  local update_text = wanted and version_text(wanted)
  local installed_text = installed and version_text(installed)
  if not wanted then
    return refuse(image, "its version " .. shown(image.version or "") .. " is not MAJOR.MINOR.PATCH " ..
                  "(0 to 65535 each, as imgpack swu --version writes it)", nil, installed_text)
  end
  if not installed then
    return refuse(image, "the device's version cannot be read: " .. source, update_text, nil)
  end
  local leave = take_downgrade(keep_leave)
  local order = compare_versions(wanted, installed)
  if order > 0 then
    swupdate.info("%s", "imgwrite: version " .. update_text .. " is newer than the installed " ..
                  installed_text .. " (" .. source .. ")")
  elseif order == 0 then
    swupdate.info("%s", "imgwrite: version " .. update_text .. " is the installed one (" .. source ..
                  "): installed again")
  elseif leave == update_text then
    swupdate.warn("%s", "imgwrite: version " .. update_text .. " is older than the installed " ..
                  installed_text .. " (" .. source .. "): allowed once by " .. DOWNGRADE)
  else
    return refuse(image, "its version " .. update_text .. " is older than the installed " .. installed_text ..
                  " (" .. source .. ")" ..
                  (leave and "; " .. DOWNGRADE .. " allowed " .. leave .. " only, and is used up" or ""),
                  update_text, installed_text)
  end
  tell_versions("accepted", update_text, installed_text)
  return true
end

-- After a burn: the flash holds VERSION, which the next update is judged
-- against until the reboot.  0, or 1 when it cannot be kept.
local function note_burned(version)
  if roots_alone(STATE_DIR, DIRECTORY) == nil then
    os.execute(MKDIR .. " -m 700 " .. STATE_DIR)
  end
  if roots_alone(STATE_PARENT, DIRECTORY) ~= true or roots_alone(STATE_DIR, DIRECTORY) ~= true then
    swupdate.error("%s", "imgwrite: burned, but its version cannot be kept: " .. STATE_DIR ..
                   " is not root's alone; the next update would be judged against the old one")
    return 1
  end
  local new = BURNED .. ".new"
  os.remove(new)
  local f = io.open(new, "wb")
  local ok = f and f:write(version, "\n") and f:close()
  if not ok or not os.rename(new, BURNED) then
    os.remove(new)
    swupdate.error("%s", "imgwrite: burned, but its version cannot be kept in " .. BURNED)
    return 1
  end
  swupdate.info("%s", "imgwrite: the flash now holds version " .. version .. " (" .. BURNED .. ")")
  return 0
end

-- SWUpdate 2022.12 never calls an image handler in a dry run (-n): it puts
-- its "dummy" handler in its place.  A later SWUpdate that tells its Lua
-- handlers of a dry run gets the burner's check without erasing instead.
local function dry_run()
  return type(swupdate.is_dryrun) == "function" and swupdate.is_dryrun() == true
end

local function install(image)
  local check_only = dry_run()
  local accepted, why = judge(image, check_only)
  if not accepted then return 1, "refused", verdict_refused(why) end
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
  local status, kind, text = run_burner(dir, check_only)
  remove_work_dir(dir)
  if status == 0 and not check_only and note_burned(version_text(parse_version(image.version))) ~= 0 then
    return 1, kind, text .. "; its version was not noted: the next update is judged against the one before"
  end
  return status, kind, text
end

local function imgwrite_handler(image)
  local status, kind, text = install(image)
  tell_verdict(kind, text)
  return status
end

swupdate.register_handler(IMAGE_TYPE, imgwrite_handler, swupdate.HANDLER_MASK.IMAGE_HANDLER)
