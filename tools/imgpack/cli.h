// SPDX-License-Identifier: Apache-2.0
// Command-line handling shared by the subcommands: option tables, exit
// statuses and the help texts.
#pragma once

#include <string>
#include <vector>

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // create: nothing written; info: the burner would refuse
constexpr int kExitUsage = 2;   // bad command line, or info could not read its input

// The status for an input that could not be read: kExitFailed when the trust
// rule refused it (files.h), else kExitUsage.
int input_failure_status();

// One option: `value` for "--name VALUE" / "--name=VALUE", else `flag`.
struct option_spec {
  const char *name;
  std::string *value;
  bool *flag;
};

// Fills the specs' targets and `positional` from argv; `help` is set by -h or
// --help. 0, or -1 with `err` set (unknown, repeated or valueless option).
int parse_options(int argc, char **argv, const std::vector<option_spec> &specs,
                  std::vector<std::string> *positional, bool *help, std::string *err);

// Prints "imgpack: MESSAGE" and, for usage errors, where to find help.
int usage_error(const char *command, const std::string &message);
void print_error(const std::string &message);

void print_main_help();
void print_create_help();
void print_info_help();
void print_extract_help();
void print_swu_help();
