// The program's entry: start-up, image intake, then the burn stage.
#pragma once

// The image path as given on the command line; the image-backed item slots
// point here, and the burn stage removes the image by it after success.
constexpr int kImagePathSize = 256;
extern char image_path[kImagePathSize];

// The whole program; returns the exit status (0, or -1 seen as 255).
int imgwrite_main(int argc, char **argv);
