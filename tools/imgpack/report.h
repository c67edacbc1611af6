// imgpack info: the assessment of an image, printed for a person.
#pragma once

#include <cstdio>
#include <string>

#include "assess.h"

// `mtd_path` is "" when no partition list was given.
void print_assessment(FILE *out, const std::string &image_path, const std::string &mtd_path,
                      const assessment &a);

// The subcommand: argv after "info"; returns the exit status.
int info_command(int argc, char **argv);
