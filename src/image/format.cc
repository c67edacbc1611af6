#include "image/format.h"

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>

#include "common/bytes.h"
#include "image/crc16.h"

using namespace imgfmt;

bool image_length_ok(uint64_t file_size, uint32_t payload_length) {
  return file_size == uint64_t(payload_length) + kContainerOverhead;
}

namespace {
// Cursor over the payload; every field must end inside it, and every section
// must start where a signed 32-bit source offset can still reach it.
struct chain_walk {
  const uint8_t *data;
  uint64_t end;  // one past the payload
  uint64_t cursor;
  char *why;
  size_t why_size;
  bool broken;
};

bool fits(chain_walk &w, const char *what, uint64_t length) {
  if (w.broken) return false;
  if (w.cursor + length <= w.end && w.cursor <= INT32_MAX) return true;
  snprintf(w.why, w.why_size,
           "image section chain broken: %s (0x%" PRIx64 " bytes at 0x%" PRIx64
           ") runs past the payload end 0x%" PRIx64 "\n",
           what, length, w.cursor, w.end);
  w.broken = true;
  return false;
}

uint32_t take_word(chain_walk &w, const char *what) {
  if (!fits(w, what, 4)) return 0;
  uint32_t v = get_le32(w.data + w.cursor);
  w.cursor += 4;
  return v;
}

void take_section(chain_walk &w, const char *what, image_section *s) {
  s->length = take_word(w, what);
  s->offset = uint32_t(w.cursor);
  if (fits(w, what, s->length)) w.cursor += s->length;
}

void walk_chain(chain_walk &w, image_info *info) {
  info->layout = {kLayoutOffset, kLayoutSize, 0, 0};
  w.cursor = kLayoutOffset;
  if (!fits(w, "layout table", kLayoutSize)) return;
  w.cursor += kLayoutSize;
  info->bundle_word = take_word(w, "boot-loader bundle length");
  if (info->full) {
    info->bundle = {uint32_t(w.cursor), info->bundle_word, 0, 0};
    if (fits(w, "boot-loader bundle", info->bundle_word)) w.cursor += info->bundle_word;
  }
  take_section(w, "nvram", &info->nvram);
  take_section(w, "kernel", &info->kernel);
  take_section(w, "rootfs-r", &info->rootfs_r);
  if (info->full) take_section(w, "rescue", &info->rescue);
}

// One pass of the payload CRC that notes its register at every section's
// edges; a whole chain's sections follow each other in file order.
uint16_t crc_through_sections(const uint8_t *data, uint64_t end, image_info *info) {
  image_section *chain[] = {&info->layout, &info->bundle,   &info->nvram,
                            &info->kernel, &info->rootfs_r, &info->rescue};
  uint64_t at = kLengthFieldSize;
  uint16_t crc = kCrc16Init;
  for (image_section *s : chain) {
    if (s->offset < at) continue;  // a section this kind of image does not have
    crc = crc16_modbus(data + at, s->offset - at, crc);
    s->crc_before = crc;
    crc = crc16_modbus(data + s->offset, s->length, crc);
    s->crc_after = crc;
    at = uint64_t(s->offset) + s->length;
  }
  return crc16_modbus(data + at, end - at, crc);
}

void read_name(const uint8_t *field, image_info *info) {
  memcpy(info->name, field, kNameSize);
  info->name[kNameSize] = '\0';
  info->full = strcmp(info->name, kFullImageName) == 0;
}
}  // namespace

image_verdict inspect_image(const uint8_t *data, size_t size, image_info *info, char *why,
                            size_t why_size) {
  *info = image_info{};
  info->file_size = size;
  if (why_size) why[0] = '\0';
  if (size < kLengthFieldSize) return IMAGE_BAD_LENGTH;
  info->payload_length = get_le32(data);
  if (!image_length_ok(size, info->payload_length)) return IMAGE_BAD_LENGTH;

  const uint8_t *trailer = data + kLengthFieldSize + info->payload_length;
  read_name(trailer, info);
  uint64_t end = uint64_t(kLengthFieldSize) + info->payload_length;
  chain_walk w{data, end, 0, why, why_size, false};
  walk_chain(w, info);
  info->computed_crc = w.broken ? crc16_modbus(data + kLengthFieldSize, info->payload_length)
                                : crc_through_sections(data, end, info);
  info->stored_crc = get_le16(trailer + kCrcTrailerOffset);
  if (info->computed_crc != info->stored_crc) return IMAGE_BAD_CRC;
  return w.broken ? IMAGE_BAD_CHAIN : IMAGE_OK;
}
