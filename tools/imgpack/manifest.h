// SPDX-License-Identifier: Apache-2.0
// The manifest that `imgpack extract` writes beside an image's parts, and the
// image that `imgpack create --from` rebuilds from it.
//
// One "KEY VALUE" per line; lines starting with `#` and blank lines are
// ignored. File values are relative to the manifest's own directory unless
// they are absolute.
//
//   kind full                       full or regular
//   name "firmware_f"               the 16-byte name field, \xHH for other bytes
//   layout layout.txt               a layout file, or
//   layout-table layout.bin         the 1024-byte table as it was
//   layout-tail layout-tail.bin     table bytes after the entries (optional)
//   bundle-word 0x00000000          regular only: the unused word at 1028
//   bundle-dir bundle               full only: the six piece files
//   bundle-header bundle-header.bin full only: the bundle's first 24 bytes
//   bundle bundle.bin               full only, optional: the bundle as it was,
//                                   when its pieces are not laid one after
//                                   the other behind its directory
//   nvram, kernel, rootfs, rescue   the sections (rescue: full only)
//   payload-tail payload-tail.bin   unread bytes after the last section
//   trailer-after-name FILE         the 80 unread bytes after the name
//   trailer-after-crc FILE          the 14 unread bytes after the CRC
#pragma once

#include <cstdint>
#include <string>

#include "image/pack.h"

// The file names extract gives the parts inside its directory.
namespace part_file {
constexpr const char *kManifest = "manifest";
constexpr const char *kLayout = "layout.txt";
constexpr const char *kLayoutTable = "layout.bin";
constexpr const char *kLayoutTail = "layout-tail.bin";
constexpr const char *kBundleDir = "bundle";
constexpr const char *kBundleHeader = "bundle-header.bin";
constexpr const char *kBundle = "bundle.bin";
constexpr const char *kNvram = "nvram.bin";
constexpr const char *kKernel = "kernel.bin";
constexpr const char *kRootfs = "rootfs.bin";
constexpr const char *kRescue = "rescue.bin";
constexpr const char *kPayloadTail = "payload-tail.bin";
constexpr const char *kTrailerAfterName = "trailer-after-name.bin";
constexpr const char *kTrailerAfterCrc = "trailer-after-crc.bin";
}  // namespace part_file

// Unread trailer bytes: 80 between the name and the CRC, 14 after the CRC.
constexpr uint32_t kTrailerAfterNameSize = imgfmt::kCrcTrailerOffset - imgfmt::kNameSize;
constexpr uint32_t kTrailerAfterCrcSize = imgfmt::kTrailerSize - imgfmt::kCrcTrailerOffset - 2;

// The name field as a quoted manifest value, without its trailing NULs.
std::string quote_name(const uint8_t *field);

// The table that `regions` pack into, with `tail` laid right behind their
// entries and zeros after it; 0, or -1 with `err` set.
int pack_layout_with_tail(const std::vector<layout_region> &regions, const bytes &tail,
                          bytes *table, std::string *err);

// Reads the manifest at `path` and every file it names, each as an input
// (files.h) found from the directory the manifest was found in, and packs
// the image; 0, or -1 with `err` set. What would make the burner refuse the
// result goes to `warnings`, one per line.
int build_from_manifest(const std::string &path, bytes *image, std::string *warnings,
                        std::string *err);
