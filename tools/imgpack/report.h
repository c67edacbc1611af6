// SPDX-License-Identifier: Apache-2.0
// imgpack info: the assessment of an image, printed for a person.
#pragma once

#include <cstdio>
#include <string>

#include "assess.h"
#include "image_file.h"

// `mtd_path` is "" when no partition list was given.
void print_assessment(FILE *out, const std::string &image_path, const std::string &mtd_path,
                      const assessment &a);

// Reads the image (and the partition list, when `mtd_path` is not "") and
// assesses it as imgpack info does. 0 with `image` loaded (release it), or
// -1 with `err` set when either input cannot be read or is refused (files.h).
int load_and_assess(const std::string &image_path, const std::string &mtd_path, image_file *image,
                    assessment *a, std::string *err);

// The subcommand: argv after "info"; returns the exit status.
int info_command(int argc, char **argv);
