// SPDX-License-Identifier: Apache-2.0
#include "image/format.h"

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/bytes.h"
#include "common/progress.h"
#include "common/sys.h"
#include "image/crc16.h"

using namespace imgfmt;

bool image_length_ok(uint64_t file_size, uint32_t payload_length) {
  return file_size == uint64_t(payload_length) + kContainerOverhead;
}

namespace {
// One run of the image at a time passes through here on its way to the CRC
// and the run checksums, so both see the very same bytes.
uint8_t run_buffer[kCheckRun];

// Bytes [at, at + n) of the source, n <= kCheckRun: read into private memory
// from a file, in place from a buffer; nullptr when the file ends first.
const uint8_t *read_run(const image_source &src, uint64_t at, size_t n) {
  if (src.fd < 0) return at + n <= src.size ? src.data + at : nullptr;
  if (read_at(src.fd, run_buffer, n, off_t(at)) != ssize_t(n)) return nullptr;
  progress_advance(n);
  return run_buffer;
}

// Cursor over the payload; every field must end inside it, and every section
// must start where a signed 32-bit source offset can still reach it.
struct chain_walk {
  const image_source &src;
  intake_copies *copies;
  uint64_t end;  // one past the payload
  uint64_t cursor;
  uint16_t crc;
  char *why;
  size_t why_size;
  bool broken;
  bool short_read;
};

bool fits(chain_walk &w, const char *what, uint64_t length) {
  if (w.broken || w.short_read) return false;
  if (w.cursor + length <= w.end && w.cursor <= INT32_MAX) return true;
  // Under 160 bytes, what the callers that print it give; a caller wanting only the verdict gives
  // less.
  // NOLINTNEXTLINE(cert-err33-c)
  snprintf(w.why, w.why_size,
           "image section chain broken: %s (0x%" PRIx64 " bytes at 0x%" PRIx64
           ") runs past the payload end 0x%" PRIx64 "\n",
           what, length, w.cursor, w.end);
  w.broken = true;
  return false;
}

// Takes `length` bytes into the CRC, copying them to `copy` and checksumming
// each run into `macs` where given.
void take(chain_walk &w, uint64_t length, uint8_t *copy, run_macs *macs) {
  for (uint64_t done = 0, k = 0; done < length && !w.short_read; k++) {
    size_t n = size_t(std::min<uint64_t>(kCheckRun, length - done));
    const uint8_t *run = read_run(w.src, w.cursor, n);
    if (!run) {
      w.short_read = true;
      return;
    }
    if (copy) memcpy(copy + done, run, n), run = copy + done;
    w.crc = crc16_modbus(run, n, w.crc);
    if (macs && macs->values) macs->values[k] = mac64(*w.copies->key, run, n);
    w.cursor += n;
    done += n;
  }
}

uint32_t take_word(chain_walk &w, const char *what) {
  uint8_t b[4];
  if (!fits(w, what, 4)) return 0;
  take(w, 4, b, nullptr);
  return w.short_read ? 0 : get_le32(b);
}

// Only the sections the burner writes get run checksums.
run_macs *macs_for(chain_walk &w, run_macs *macs, uint32_t length) {
  if (!w.copies || !w.copies->key || !macs) return nullptr;
  uint32_t count = (length + kCheckRun - 1) / kCheckRun;
  macs->values = static_cast<uint64_t *>(calloc(count ? count : 1, sizeof(uint64_t)));
  macs->count = count;
  if (!macs->values) w.copies->out_of_memory = true;
  return macs;
}

void take_section(chain_walk &w, const char *what, image_section *s, run_macs *macs) {
  s->length = take_word(w, what);
  s->offset = uint32_t(w.cursor);
  if (fits(w, what, s->length)) take(w, s->length, nullptr, macs_for(w, macs, s->length));
}

bool bundle_too_large(chain_walk &w, uint32_t length) {
  if (w.broken || w.short_read || length <= kMaxBundleSize) return false;
  // Under 160 bytes, what the callers that print it give; a caller wanting only the verdict gives
  // less.
  // NOLINTNEXTLINE(cert-err33-c)
  snprintf(w.why, w.why_size,
           "image section chain broken: boot-loader bundle (0x%x bytes) is larger than 0x%x "
           "bytes\n",
           length, kMaxBundleSize);
  w.broken = true;
  return true;
}

uint8_t *bundle_copy(chain_walk &w, uint32_t length) {
  if (!w.copies) return nullptr;
  w.copies->bundle = static_cast<uint8_t *>(malloc(length ? length : 1));
  if (!w.copies->bundle) w.copies->out_of_memory = true;
  return w.copies->bundle;
}

void walk_chain(chain_walk &w, image_info *info) {
  intake_copies *c = w.copies;
  info->layout = {kLayoutOffset, kLayoutSize};
  w.cursor = kLayoutOffset;
  uint8_t scratch[kLayoutSize];
  if (!fits(w, "layout table", kLayoutSize)) return;
  take(w, kLayoutSize, c ? c->layout : scratch, nullptr);
  info->bundle_word = take_word(w, "boot-loader bundle length");
  if (info->full) {
    info->bundle = {uint32_t(w.cursor), info->bundle_word};
    if (bundle_too_large(w, info->bundle_word)) return;
    if (fits(w, "boot-loader bundle", info->bundle_word))
      take(w, info->bundle_word, bundle_copy(w, info->bundle_word), nullptr);
  }
  take_section(w, "nvram", &info->nvram, nullptr);
  take_section(w, "kernel", &info->kernel, c ? &c->kernel : nullptr);
  take_section(w, "rootfs-r", &info->rootfs_r, c ? &c->rootfs_r : nullptr);
  if (info->full) take_section(w, "rescue", &info->rescue, c ? &c->rescue : nullptr);
}

void read_name(const uint8_t *field, image_info *info) {
  memcpy(info->name, field, kNameSize);
  info->name[kNameSize] = '\0';
  info->full = strcmp(info->name, kFullImageName) == 0;
}
}  // namespace

image_verdict walk_image(const image_source &src, uint32_t payload_length, image_info *info,
                         intake_copies *copies, char *why, size_t why_size) {
  *info = image_info{};
  info->file_size = src.size;
  info->payload_length = payload_length;
  if (why_size) why[0] = '\0';
  if (!image_length_ok(src.size, payload_length)) return IMAGE_BAD_LENGTH;

  // The trailer first: the name decides the shape of the chain.
  uint64_t end = uint64_t(kLengthFieldSize) + payload_length;
  const uint8_t *trailer = read_run(src, end, kTrailerSize);
  if (!trailer) return IMAGE_BAD_LENGTH;
  read_name(trailer, info);
  info->stored_crc = get_le16(trailer + kCrcTrailerOffset);

  chain_walk w{src, copies, end, 0, kCrc16Init, why, why_size, false, false};
  walk_chain(w, info);
  if (!w.short_read) take(w, end - w.cursor, nullptr, nullptr);  // what no section holds
  if (w.short_read) return IMAGE_BAD_LENGTH;
  info->computed_crc = w.crc;
  if (info->computed_crc != info->stored_crc) return IMAGE_BAD_CRC;
  return w.broken ? IMAGE_BAD_CHAIN : IMAGE_OK;
}

image_verdict inspect_image(const uint8_t *data, size_t size, image_info *info, char *why,
                            size_t why_size) {
  if (size < kLengthFieldSize) {
    *info = image_info{};
    info->file_size = size;
    if (why_size) why[0] = '\0';
    return IMAGE_BAD_LENGTH;
  }
  return walk_image(image_source{-1, data, size}, get_le32(data), info, nullptr, why, why_size);
}
