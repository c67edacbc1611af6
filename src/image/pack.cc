// SPDX-License-Identifier: Apache-2.0
#include "image/pack.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "common/bytes.h"
#include "image/crc16.h"

using namespace imgfmt;

namespace {
// Lays out image bytes in memory. pack_layout_table and pack_bundle make blobs that a caller
// places in image_parts; pack_image strings the parts into a payload, then puts its length in
// front and a zero-filled trailer holding the name behind. seal_image has to come last, since it
// reads the length field and stores a CRC over bytes that must already be final.
void append(bytes &out, const bytes &more) { out.insert(out.end(), more.begin(), more.end()); }

void append_le32(bytes &out, uint32_t v) {
  uint8_t b[4];
  put_le32(b, v);
  out.insert(out.end(), b, b + 4);
}

void append_section(bytes &out, const bytes &section) {
  append_le32(out, uint32_t(section.size()));
  append(out, section);
}

// An empty result means the region is accepted. Names are compared with earlier entries only, so
// the caller has to check every index to find all repeats.
std::string check_region(const std::vector<layout_region> &regions, size_t i) {
  const std::string &n = regions[i].name;
  if (n.empty()) return "region " + std::to_string(i + 1) + " has no name";
  if (n.size() > kRegionNameMax) return "region name over 255 characters: " + n.substr(0, 32);
  if (!isalnum(static_cast<unsigned char>(n[0])))
    return "region name must start with a letter or digit: " + n;
  if (n.find('\0') != std::string::npos) return "region name holds a NUL byte";
  for (size_t j = 0; j < i; j++)
    if (regions[j].name == n) return "region named twice: " + n;
  return "";
}
}  // namespace

int pack_layout_table(const std::vector<layout_region> &regions, bytes *table, std::string *err) {
  bytes out;
  for (size_t i = 0; i < regions.size(); i++) {
    std::string why = check_region(regions, i);
    if (!why.empty()) {
      *err = why;
      return -1;
    }
    out.insert(out.end(), regions[i].name.begin(), regions[i].name.end());
    out.push_back(0);
    // An entry is its name, a NUL and two words: "kernel" takes 6 + 1 + 8 = 15 bytes.
    append_le32(out, regions[i].address);
    append_le32(out, regions[i].spare);
  }
  if (out.size() > kLayoutSize) {
    *err = "layout table takes " + std::to_string(out.size()) + " bytes, more than 1024";
    return -1;
  }
  out.resize(kLayoutSize, 0);
  *table = out;
  return 0;
}

bytes pack_bundle(const std::array<bytes, kBundlePieces> &pieces) {
  bytes out(kBundleHeaderSize, 0);
  uint32_t at = kBundleHeaderSize;
  for (size_t i = 0; i < kBundlePieces; i++) {
    // Offsets count from the start of the bundle: pieces of 100 and 3000 bytes give the entries
    // (72, 100) and (172, 3000).
    put_le32(&out[kBundleDirectoryOffset + 8 * i], at);
    put_le32(&out[kBundleDirectoryOffset + 8 * i + 4], uint32_t(pieces[i].size()));
    append(out, pieces[i]);
    at += uint32_t(pieces[i].size());
  }
  return out;
}

bytes pack_image(const image_parts &p) {
  bytes payload = p.layout_table;
  if (p.full) {
    append_section(payload, p.bundle);
  } else {
    // This word sits where a full image has the bundle's length.
    append_le32(payload, p.bundle_word);
  }
  append_section(payload, p.nvram);
  append_section(payload, p.kernel);
  append_section(payload, p.rootfs_r);
  if (p.full) append_section(payload, p.rescue);
  append(payload, p.payload_tail);

  bytes image;
  append_le32(image, uint32_t(payload.size()));
  append(image, payload);
  bytes trailer(kTrailerSize, 0);
  memcpy(trailer.data(), p.name.data(), std::min<size_t>(p.name.size(), kNameSize));
  append(image, trailer);
  seal_image(image);
  return image;
}

void seal_image(bytes &image) {
  if (image.size() < kContainerOverhead) return;
  uint32_t length = get_le32(image.data());
  // A length field mutated to a huge value must not carry the CRC past the buffer.
  size_t covered = std::min<size_t>(length, image.size() - kLengthFieldSize);
  put_le16(&image[image.size() - 16], crc16_modbus(image.data() + kLengthFieldSize, covered));
}
