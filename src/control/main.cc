#include "control/entry.h"

int main(int argc, char **argv) { return imgwrite_main(argc, argv); }
