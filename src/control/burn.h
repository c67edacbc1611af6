// SPDX-License-Identifier: Apache-2.0
// The burn stage: erases and region burns in a fixed order, clean-up and the
// final status lines.
#pragma once

struct burn_paths;

// 0 on success, -1 on failure; becomes the exit status.
int run_burn_sequence();
int run_burn_sequence_with(const burn_paths &paths);
