// SPDX-License-Identifier: Apache-2.0
// Writes the seed corpora of the fuzz targets, built with the project's own
// packer so that they track the format: valid images, bundles, layout tables
// and partition lists, and a few broken ones next to each.
//
//   make_seeds OUT_DIR    -> OUT_DIR/fuzz_image, fuzz_bundle, fuzz_layout, fuzz_census
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/bytes.h"
#include "image/pack.h"

using namespace imgfmt;
using namespace std::string_literals;

namespace {
std::string out_dir;

// An existing directory is fine: save() calls this for every seed, and the tool may run again over
// an old corpus.
void make_dir(const std::string &path) {
  if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    fprintf(stderr, "make_seeds: cannot create %s: %s\n", path.c_str(), strerror(errno));
    exit(1);
  }
}

void save(const char *target, const char *name, const bytes &b) {
  std::string dir = out_dir + "/" + target;
  make_dir(dir);
  std::string path = dir + "/" + name;
  FILE *f = fopen(path.c_str(), "wb");
  // fclose() belongs to the test because buffered bytes may fail to reach the disk only there. An
  // empty seed passes too: fwrite() returns 0, which equals its size.
  if (!f || fwrite(b.data(), 1, b.size(), f) != b.size() || fclose(f) != 0) {
    fprintf(stderr, "make_seeds: cannot write %s\n", path.c_str());
    exit(1);
  }
}

bytes text(const std::string &s) { return bytes(s.begin(), s.end()); }

// Counting bytes, so a piece cut from the wrong place differs from the right one.
bytes pattern(size_t n, uint8_t seed) {
  bytes b(n);
  // seed 1 gives 1, 8, 15 and so on. Steps of 7 alone would repeat every 256 bytes; i >> 8 adds
  // one more per block, so byte 256 is 2 where byte 0 is 1.
  for (size_t i = 0; i < n; i++) b[i] = uint8_t(seed + i * 7 + (i >> 8));
  return b;
}

bytes layout_table(const std::vector<layout_region> &regions) {
  bytes table;
  std::string err;
  if (pack_layout_table(regions, &table, &err) != 0) {
    fprintf(stderr, "make_seeds: layout table refused: %s\n", err.c_str());
    exit(1);
  }
  return table;
}

const std::vector<layout_region> kRegions = {
    {"hw-setting", 0x00000, 0}, {"u-boot", 0x20000, 0},  {"flash-layout", 0x60000, 0},
    {"u-env", 0x40000, 0},      {"kernel", 0x80000, 0},  {"rootfs-r", 0x480000, 0},
    {"rescue", 0xB80000, 0},
};

// Laid end to end these partitions start at 0, 0x80000, 0x480000, 0xB80000 and 0xF80000, and the
// last ends at 0x1380000. The "boundaries" seed in layout_seeds() is built on these sums, so a
// changed size here means new addresses there.
const char *const kProcMtd =
    "dev:    size   erasesize  name\n"
    "mtd0: 00080000 00020000 \"boot\"\n"
    "mtd1: 00400000 00020000 \"kernel\"\n"
    "mtd2: 00700000 00020000 \"rootfs\"\n"
    "mtd3: 00400000 00020000 \"rescue\"\n"
    "mtd4: 00400000 00020000 \"etc\"\n";

// Small sections keep every execution cheap; the format does not care.
std::array<bytes, kBundlePieces> pieces() {
  return {pattern(40, 1), pattern(300, 2), pattern(500, 3),
          pattern(64, 4), pattern(60, 5),  pattern(20, 6)};
}

// image_seeds() relies on these sizes: the 64 bytes of nvram are part of the offset it computes
// for the kernel length word.
image_parts regular() {
  image_parts p{};
  p.layout_table = layout_table(kRegions);
  p.nvram = pattern(64, 0x10);
  p.kernel = pattern(500, 0x20);
  p.rootfs_r = pattern(900, 0x30);
  p.name = "firmware_r";
  return p;
}

image_parts full() {
  image_parts p = regular();
  p.full = true;
  p.bundle = pack_bundle(pieces());
  p.rescue = pattern(410, 0x40);
  p.name = kFullImageName;
  return p;
}

void image_seeds() {
  const char *t = "fuzz_image";
  save(t, "regular", pack_image(regular()));
  save(t, "full", pack_image(full()));

  image_parts p = regular();
  p.payload_tail = pattern(33, 0x50);
  save(t, "regular_tail", pack_image(p));
  p = regular();
  p.nvram.clear();
  p.kernel.clear();
  p.rootfs_r.clear();
  p.bundle_word = 0xFFFFFFFF;
  save(t, "regular_empty_sections", pack_image(p));
  p = full();
  p.bundle.clear();
  save(t, "full_empty_bundle", pack_image(p));
  p = full();
  p.name = "firmware_f_x";  // only the first 16 bytes count, NUL-padded
  save(t, "full_long_name", pack_image(p));

  bytes b = pack_image(regular());
  // Neither this edit nor the dropped byte below is followed by seal_image(), so the image keeps
  // what pack_image() stored for the unchanged bytes.
  b[2000] ^= 0x01;
  save(t, "bad_crc", b);
  b = pack_image(regular());
  b.pop_back();
  save(t, "bad_length", b);
  b = pack_image(full());
  put_le32(&b[kBundleLengthOffset], 0x7FFFFFF0);  // bundle past the payload
  seal_image(b);
  save(t, "full_bundle_too_long", b);
  b = pack_image(regular());
  // The final 64 is the nvram size from regular() and has to change along with it.
  size_t kernel_word = kBundleLengthOffset + 4 + 4 + 64;
  put_le32(&b[kernel_word], get_le32(&b[kernel_word]) + 1);
  seal_image(b);
  save(t, "kernel_one_too_long", b);
  b = pack_image(regular());
  b.resize(kContainerOverhead + kLayoutSize + 2);  // the chain ends inside a word
  // The word at offset 0 must match the shortened payload, or the image would be wrong in its
  // length as well and not just in the cut word.
  put_le32(&b[0], kLayoutSize + 2);
  seal_image(b);
  save(t, "cut_in_bundle_word", b);
  // All zeros, so the length word at offset 0 already reads 0, the payload size of a bare
  // container.
  b = bytes(kContainerOverhead, 0);
  seal_image(b);
  save(t, "empty_payload", b);
}

void bundle_seeds() {
  const char *t = "fuzz_bundle";
  bytes b = pack_bundle(pieces());
  save(t, "standard", b);
  save(t, "empty_pieces", pack_bundle({}));

  bytes overlap = b;  // pieces may share bytes; each is still cut as named
  // A directory entry takes eight bytes, the offset word first and the length word 4 bytes on; the
  // lengths stay as packed.
  for (unsigned i = 0; i < kBundlePieces; i++) put_le32(&overlap[kBundleDirectoryOffset + 8 * i], 0);
  save(t, "overlapping", overlap);
  bytes past = b;
  // The last piece now claims the length of the whole bundle, so from any offset above 0 it runs
  // past the end.
  put_le32(&past[kBundleDirectoryOffset + 8 * 5 + 4], uint32_t(b.size()));
  save(t, "last_past_end", past);
  bytes wrap = b;
  put_le32(&wrap[kBundleDirectoryOffset + 8 * 2], 0xFFFFFFF0);
  // 0xFFFFFFF0 + 0x20 comes to 0x10 in 32 bits, so an end computed in uint32_t would look as if it
  // lay inside the bundle.
  put_le32(&wrap[kBundleDirectoryOffset + 8 * 2 + 4], 0x20);  // offset + length wraps 32 bits
  save(t, "wrapping_piece", wrap);
  bytes high = b;
  put_le32(&high[kBundleDirectoryOffset + 8 * 1], 0x80000000);
  // With length 0 the offset alone is out of range; read as a signed 32-bit number it would be
  // negative.
  put_le32(&high[kBundleDirectoryOffset + 8 * 1 + 4], 0);
  save(t, "offset_past_int32", high);
  save(t, "header_only_short", bytes(b.begin(), b.begin() + kBundleHeaderSize - 1));
}

// Must match how fuzz_layout.cc cuts its input: count, then the table length low byte first. Two
// bytes carry that length, so a table has to stay below 65536 bytes.
bytes layout_input(uint8_t count, const bytes &table, const std::string &list) {
  bytes in = {count, uint8_t(table.size()), uint8_t(table.size() >> 8)};
  in.insert(in.end(), table.begin(), table.end());
  in.insert(in.end(), list.begin(), list.end());
  return in;
}

void layout_seeds() {
  const char *t = "fuzz_layout";
  bytes standard = layout_table(kRegions);
  save(t, "standard", layout_input(5, standard, kProcMtd));

  // Addresses on both sides of every partition boundary, and past the end.
  save(t, "boundaries",
       layout_input(5,
                    layout_table({{"a", 0x7FFFF, 1},
                                  {"b", 0x80000, 2},
                                  {"c", 0x47FFFF, 3},
                                  {"d", 0xB80000, 0},
                                  {"e", 0x137FFFF, 0},
                                  {"f", 0x1380000, 0},
                                  {"g", 0xFFFFFFFF, 0xFFFFFFFF}}),
                    kProcMtd));
  // 255 characters and the NUL fill a 256-byte name exactly, so nothing may be cut. The short
  // entry behind it shows whether the reader stopped at the right byte.
  std::string longest(255, 'N');
  save(t, "name_255", layout_input(5, layout_table({{longest, 0x80000, 0}, {"k", 0, 0}}), kProcMtd));

  // The packer refuses these; the reader must still cope with them.
  bytes over = text("X" + std::string(299, 'y'));
  over.push_back(0);
  // Address 0x00080000, low byte first, then a zero word. The standard table follows, so the
  // reader has to skip all 300 characters to find the next entry.
  over.insert(over.end(), {0, 0, 8, 0, 0, 0, 0, 0});
  over.insert(over.end(), standard.begin(), standard.end());
  save(t, "name_300", layout_input(5, over, kProcMtd));
  bytes dash = standard;
  dash[0] = '-';
  save(t, "name_not_alnum", layout_input(5, dash, kProcMtd));
  bytes cut = standard;
  // An entry needs nine bytes from its NUL on, the NUL and two words; here only two are left.
  cut.resize(10 + 2);  // "hw-setting", NUL, one address byte
  save(t, "entry_cut_off", layout_input(5, cut, kProcMtd));

  // With no newline there is no line behind the header, so all three sizes are expected to be 0.
  save(t, "list_uppercase_no_header_newline",
       layout_input(3, standard, "dev: size erasesize name"));
  // Expected sizes: 0 for mtd0, which has no space; 0x40ABCDEF; 0x7FFFFFFF; 0 for mtd3, whose
  // second space ends the field at once; 0x80000001 without a final newline; and 0 for the three
  // partitions not listed.
  save(t, "list_odd_lines",
       layout_input(8, standard,
                    "dev:    size   erasesize  name\n"
                    "mtd0:00080000\n"
                    "mtd1: 0040ABCDEF 00020000 \"kernel\"\n"
                    "mtd2: 7FFFFFFF\n"
                    "mtd3:  00400000 00020000 \"rescue\"\n"
                    "mtd4: 80000001 00020000 \"etc\""));
  // 64 is the largest count the target accepts, and the list has 70 lines: the last six must not
  // be written behind the array.
  save(t, "many_partitions",
       layout_input(64, standard,
                    "dev:    size   erasesize  name\n" + [] {
                      std::string s;
                      for (int i = 0; i < 70; i++)
                        s += "mtd" + std::to_string(i) + ": 00020000 00020000 \"p\"\n";
                      return s;
                    }()));
  save(t, "no_partitions", layout_input(0, standard, ""));
}

void census_seeds() {
  const char *t = "fuzz_census";
  std::string grep;  // what grep "mtd" leaves: the list without its header
  const char *p = strchr(kProcMtd, '\n') + 1;
  grep = p;
  save(t, "standard", text(grep));
  save(t, "empty", bytes{});
  save(t, "no_final_newline", text("mtd0: 00080000 00020000 \"boot\"\nmtd2: 00700000 00020000 \"rootfs\""));
  save(t, "small_rootfs", text("mtd0: 00000400 00020000 \"rootfs\"\n"));
  save(t, "two_rootfs", text("mtd2: 00700000 00020000 \"rootfs\"\nmtd3: 0x00100000 00020000 \"rootfs2\"\n"));
  save(t, "spaces_and_fields",
       text("mtd0:    00080000     00020000    \"rootfs\"   a b c d e f g h i j k l m n o p q\n"
            "mtd1: zz 00020000 \"rootfs\"\n"
            "mtd2: -1 00020000 \"rootfs\"\n"));
  save(t, "long_line", text("mtd0: 00080000 00020000 \"" + std::string(400, 'r') + "\"\nmtd1: 1 2 rootfs\n"));
  // The s suffix keeps the full length of the literal; converted from a plain const char *, the
  // text would end at the \0.
  bytes nul = text("mtd0: 00080000\0 00020000 \"rootfs\"\nmtd1: 00100000 00020000 \"rootfs\"\n"s);
  save(t, "embedded_nul", nul);
}
}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: make_seeds OUT_DIR\n");
    return 2;
  }
  out_dir = argv[1];
  // mkdir() makes one level at a time, so OUT_DIR has to exist before save() creates the target
  // directories in it.
  make_dir(out_dir);
  image_seeds();
  bundle_seeds();
  layout_seeds();
  census_seeds();
  return 0;
}
