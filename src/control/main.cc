// SPDX-License-Identifier: Apache-2.0
#include "control/entry.h"

// Hands the arguments on unchanged; returning from main also flushes status lines still buffered
// in stdout.
int main(int argc, char **argv) { return imgwrite_main(argc, argv); }
