// SPDX-License-Identifier: Apache-2.0
// The status-line protocol: the caller parses these bytes, so every line of it
// is built here and nowhere else. Lines documented "no newline" run straight on
// into whatever is printed next; that is what deployed callers expect.
#pragma once

#include <cstdint>

void status_open_failure(const char *path);          // no newline
void status_snapshot_open_failure();                 // newline
void status_length_failure(const char *image_path);  // no newline
void status_crc_failure();                           // no newline
void status_crc_success();                           // newline
// "fw_name=NAME [FULL]": the name is the image's own bytes, outside the CRC,
// so it is printed as data (see status.cc); an ordinary name as it is.
void status_image_name(const char *name, int full);                 // newline
void status_split_failure();                                        // no newline
void status_split_success();                                        // newline
void status_address_failure(const char *region, uint32_t address);  // newline
void status_region_outcome(const char *region, bool ok);            // newline
void status_burn_finished();                                        // two lines
void status_burn_failed();                                          // newline
