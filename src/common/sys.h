// The few system services every module shares: running an external command and
// opening the fixed work files in /tmp safely.
#pragma once

#include <cstdio>

// Runs `cmd` through the command interpreter and waits; the exit status is
// returned but the burner's callers ignore it.
int run_command(const char *cmd);

// When set (by tests only), commands are appended to this file, one per line,
// instead of being run; "-" records them on stdout, among the program's lines.
extern const char *command_record_path;

// /tmp is world-writable and the burner is root: a link planted at one of its
// fixed names must never redirect a write, so these never follow a final link.
int create_work_file(const char *path);       // create or truncate for writing; fd or -1
FILE *open_work_file_read(const char *path);  // nullptr on failure

// Removes `path` if it is a symbolic link, so that a command that writes there
// through a shell redirection or `cp` cannot be steered elsewhere.
void drop_planted_link(const char *path);
