// SPDX-License-Identifier: Apache-2.0
// Progress events for a program that follows the burn live (an update agent
// driving a progress bar), on a descriptor of its choosing. Standard output
// stays the status-line protocol, buffered as ever; this channel is separate,
// and without it every function here does nothing.
//
// One line per event, fields split by single spaces:
//   EVENT DONE TOTAL [DETAIL]
// DONE and TOTAL are decimal byte counts over the whole burn: TOTAL is fixed
// once the image's length is known (the image's size, plus twice its payload
// for the write and the verify passes), DONE never decreases and reaches
// TOTAL only with "end ... success". Events: intake, check, step (DETAIL: the
// step's number from 1, a space, its progress line), write and verify
// (DETAIL: the region), end (DETAIL: success or failure; always the last).
#pragma once

#include <cstdint>

// Takes `fd` as the channel: it must be open for writing and not one of the
// standard three. It is made non-blocking (a reader that stops reading loses
// events, never stalls the burn) and is not passed on to the commands. 0, or
// -1 after a line on stderr.
int progress_open(int fd);

// The whole burn's byte count; the first event follows.
void progress_begin(uint64_t total);

// An event line now, at the current count.
void progress_event(const char *event, const char *detail);

// `bytes` more done in the current event: a line when the count has passed
// another hundredth of the total and 100 ms have gone by since the last line.
void progress_advance(uint64_t bytes);

// A step begins: "step DONE TOTAL NUMBER TEXT".
void progress_step(int number, const char *text);

// The region the next write and verify events are for.
void progress_region(const char *name);
const char *progress_current_region();

// The last line: "end TOTAL TOTAL success", or the count so far and failure.
void progress_end(bool success);
