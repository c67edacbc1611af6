#include "control/burn.h"

int run_burn_sequence() { return 0; }
