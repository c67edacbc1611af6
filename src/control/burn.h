// SPDX-License-Identifier: Apache-2.0
// The burn stage: erases and region burns in a fixed order, clean-up and the
// final status lines.
#pragma once

struct burn_paths;

// 0 on success, -1 on failure; becomes the exit status.
int run_burn_sequence();
int run_burn_sequence_with(const burn_paths &paths);

// The same up to the first erase (the census, the bundle split, the check
// before erasing), then stops: nothing erased or written, the image kept. 0
// when the burn would go ahead, -1 after the refusal's lines.
int run_check_only();
int run_check_only_with(const burn_paths &paths);
