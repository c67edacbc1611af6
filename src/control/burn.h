// The burn stage: erases and region burns in a fixed order, clean-up and the
// final status lines.
#pragma once

// 0 on success, -1 on failure; becomes the exit status.
int run_burn_sequence();
