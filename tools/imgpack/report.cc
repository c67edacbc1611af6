// SPDX-License-Identifier: Apache-2.0
#include "report.h"

#include <cinttypes>
#include <cstdint>

#include "cli.h"
#include "control/sequence.h"
#include "files.h"
#include "flash/layout.h"
#include "flash/writer.h"
#include "image_file.h"

using namespace imgfmt;

namespace {
// The limit passed to read_input for the partition list: 1 << 20 is 1,048,576 bytes.
constexpr uint64_t kMaxMtdList = 1 << 20;

// Keeps text from the image on one line and inside its quotes: bytes outside 0x20 to 0x7e, the
// double quote and the backslash come out as \xHH, so a"b prints as a\x22b. The loop variable must
// stay unsigned, since a negative char would be widened and 0xff would no longer fit two digits.
std::string printable(const std::string &s) {
  std::string out;
  for (unsigned char c : s) {
    char b[8];
    // At most 4 characters into 5 bytes.
    // NOLINTNEXTLINE(cert-err33-c)
    snprintf(b, sizeof b, c >= 0x20 && c < 0x7f && c != '"' && c != '\\' ? "%c" : "\\x%02x", c);
    out += b;
  }
  return out;
}

const char *ok(bool good) { return good ? "ok" : "BAD"; }

void print_container(FILE *out, const std::string &path, const assessment &a) {
  const image_info &i = a.info;
  bool length_ok = a.verdict != IMAGE_BAD_LENGTH;
  fprintf(out, "image:          %s\n", path.c_str());
  fprintf(out, "file size:      %" PRIu64 " bytes\n", i.file_size);
  fprintf(out, "payload length: 0x%x (%u bytes)\n", i.payload_length, i.payload_length);
  fprintf(out, "length rule:    %s: file size %s payload length + %u\n", ok(length_ok),
          length_ok ? "=" : "!=", kContainerOverhead);
  // With a bad length, load_and_assess has passed on only the file size and the first word, so
  // there is no CRC, name or chain to report.
  if (!length_ok) return;
  fprintf(out, "crc-16/modbus:  stored 0x%04x, computed 0x%04x: %s\n", i.stored_crc, i.computed_crc,
          ok(i.stored_crc == i.computed_crc));
  if (a.read_past_crc)
    fprintf(out, "                (imgwrite stops here; the rest is read anyway)\n");
  fprintf(out, "name:           \"%s\": %s image\n", printable(i.name).c_str(),
          i.full ? "full" : "regular");
  fprintf(out, "chain:          %s\n", a.chain_why.empty() ? "ok" : a.chain_why.c_str());
  if (!a.chain_why.empty() && a.chain_why.back() != '\n') fputc('\n', out);
}

void print_section(FILE *out, const char *name, const image_section &s) {
  fprintf(out, "  %-10s0x%08x  0x%08x\n", name, s.offset, s.length);
}

// The offset just past the last section in the chain, which is the rescue in a full image and the
// root file system in a regular one. It means something only when the chain was walked to its end,
// so print_sections tests chain_why first.
uint32_t walked_end(const image_info &i) {
  const image_section &last = i.full ? i.rescue : i.rootfs_r;
  return last.offset + last.length;
}

void print_sections(FILE *out, const assessment &a) {
  const image_info &i = a.info;
  fprintf(out, "\nsections:\n  %-10s%-12s%s\n", "section", "offset", "length");
  print_section(out, "layout", i.layout);
  if (i.full)
    print_section(out, "bundle", i.bundle);
  else
    fprintf(out, "  %-10s0x%08x  (bundle word 0x%08x; nothing follows it)\n", "bundle",
            kBundleLengthOffset, i.bundle_word);
  print_section(out, "nvram", i.nvram);
  print_section(out, "kernel", i.kernel);
  print_section(out, "rootfs-r", i.rootfs_r);
  if (i.full) print_section(out, "rescue", i.rescue);
  // The payload length does not count the length field in front of it, while section offsets do,
  // so the field's size is added before the two are compared.
  uint32_t end = kLengthFieldSize + i.payload_length;
  // The strict comparison leaves out an empty tail and keeps the unsigned subtraction from
  // wrapping. If the last section ends at 0x900 and the payload at 0x910, the row shows offset
  // 0x900 and length 0x10.
  if (a.chain_why.empty() && walked_end(i) < end)
    fprintf(out, "  %-10s0x%08x  0x%08x  (unread)\n", "tail", walked_end(i), end - walked_end(i));
}

void print_layout(FILE *out, const assessment &a) {
  const layout_run &run = a.layout;
  fprintf(out, "\nlayout table: %zu entries; imgwrite stops reading at table offset 0x%x (%s)\n",
          run.entries.size(), run.end, run.end_reason.c_str());
  // The line above still tells where and why reading stopped; only the column headings are dropped
  // when there are no rows.
  if (run.entries.empty()) return;
  fprintf(out, "  %-16s%-12s%s\n", "name", "address", "spare");
  for (const table_entry &e : run.entries)
    fprintf(out, "  %-16s0x%08x  0x%08x\n", printable(e.name).c_str(), e.address, e.spare);
}

void print_directory(FILE *out, const assessment &a) {
  fprintf(out, "\nbundle directory (bundle of 0x%x bytes):\n", a.info.bundle.length);
  fprintf(out, "  %-14s%-12s%-12s%s\n", "piece", "offset", "length", "in bundle");
  for (size_t i = 0; i < kBundlePieces; i++) {
    const bundle_piece &p = a.pieces[i];
    fprintf(out, "  %-14s0x%08x  0x%08x  %s\n", kBundlePieceNames[i], p.offset, p.length,
            p.inside ? "yes" : "NO");
  }
}
}  // namespace

namespace {
// A negative erased_partition marks a step that erases a single block, at a fixed offset of a
// fixed partition, instead of a whole partition.
void print_erase(FILE *out, const burn_step &step) {
  if (step.erased_partition >= 0)
    fprintf(out, "erase %s", device_name(step.erased_partition).c_str());
  else
    fprintf(out, "erase the block at 0x%x of %s", kTagEraseOffset,
            device_name(kTagErasePartition).c_str());
}

// The steps depend only on whether the image is full or regular; what this image would put in each
// region is left to the rows of print_region.
void print_sequence(FILE *out, const assessment &a) {
  const burn_sequence &seq = sequence_for(a.info.full);
  fprintf(out, "\nburn sequence (%s image):\n", a.info.full ? "full" : "regular");
  for (int i = 0; i < seq.step_count; i++) {
    const burn_step &step = seq.steps[i];
    fprintf(out, "  step %d (%s): ", i + 1, step.progress);
    print_erase(out, step);
    // The first region brings the word "write" and later ones only a comma, so a step with regions
    // A and B reads "erase X, write A, B".
    for (int j = 0; j < step.region_count; j++)
      fprintf(out, "%s%s", j ? ", " : ", write ", step.regions[j].name);
    fputc('\n', out);
  }
}

void print_partitions(FILE *out, const std::string &mtd_path, const partition_map &map) {
  fprintf(out, "\npartitions from %s (%zu):\n", mtd_path.c_str(), map.sizes.size());
  // The map holds sizes only, so each start is the sum of the sizes before it: sizes 0x20000 and
  // 0x40000 give starts 0x0 and 0x20000. The sum is 64-bit so that it cannot wrap where 32-bit
  // sizes add up to 4 GiB or more.
  uint64_t start = 0;
  for (size_t i = 0; i < map.sizes.size(); i++) {
    fprintf(out, "  %-11sstart 0x%08" PRIx64 "  size 0x%08x\n", device_name(int(i)).c_str(), start,
            map.sizes[i]);
    start += map.sizes[i];
  }
  fprintf(out, "size-tag pages: 0x%x of %s, 0x%x of %s\n", map.rootfs_tag, kLayoutPaths.tags.rootfs,
          kEtcTagOffset, kLayoutPaths.tags.etc);
}

// Prints one row of the plan and ends it at the first thing that is not known. The order of the
// tests matters: a negative entry must be caught before it is used as an index into the layout
// entries, and the partition is looked at only when placement was worked out. Steps count from 0
// in the plan and are shown from 1, to match the burn sequence above.
void print_region(FILE *out, const assessment &a, const region_plan &r) {
  fprintf(out, "  %-6d%-14s%-26s0x%08x  ", r.step + 1, r.region.c_str(), r.source.c_str(),
          r.length);
  if (r.entry < 0) return (void)fprintf(out, "(not in the layout table)\n");
  fprintf(out, "0x%08x  ", a.layout.entries[size_t(r.entry)].address);
  if (!a.placed) return (void)fprintf(out, "-\n");
  if (r.partition < 0) return (void)fprintf(out, "(no partition)\n");
  fprintf(out, "%-11s0x%08x\n", device_name(r.partition).c_str(), r.offset);
}

void print_plan(FILE *out, const std::string &mtd_path, const assessment &a) {
  print_sequence(out, a);
  if (a.placed) print_partitions(out, mtd_path, a.map);
  fprintf(out, "\nregions imgwrite would write:\n  %-6s%-14s%-26s%-12s%-12s%-11s%s\n", "step",
          "region", "source", "length", "address", "device", "offset");
  for (const region_plan &r : a.plan) print_region(out, a, r);
  if (!a.placed) fprintf(out, "  (placement in partitions not checked: give --mtd FILE)\n");
}

// These are for information only: they change neither the verdict nor the exit status.
void print_device_checks(FILE *out, const assessment &a) {
  if (a.device_checks.empty()) return;
  fprintf(out, "\nchecked by imgwrite on the device itself (not decided here):\n");
  for (const std::string &c : a.device_checks) fprintf(out, "  %s\n", c.c_str());
}

// The verdict rests on the problem list alone. Without a partition list an image can still be
// accepted, and the line then says that placement was not checked.
void print_verdict(FILE *out, const assessment &a) {
  if (a.problems.empty()) {
    fprintf(out, "\nproblems: none\nverdict: imgwrite would accept this image%s\n",
            a.placed ? "" : " (placement not checked)");
    return;
  }
  fprintf(out, "\nproblems that make imgwrite refuse this image:\n");
  for (const problem &p : a.problems) fprintf(out, "  %s\n", p.text.c_str());
  fprintf(out, "verdict: imgwrite would refuse this image (%zu problem%s)\n", a.problems.size(),
          a.problems.size() == 1 ? "" : "s");
}

int parse_info_args(int argc, char **argv, std::string *image, std::string *mtd, bool *help,
                    std::string *err) {
  std::vector<std::string> positional;
  if (parse_options(argc, argv, {{"--mtd", mtd, nullptr}}, &positional, help, err) != 0) return -1;
  // Help is honoured before the positional arguments are counted, so it works with no image given.
  if (*help) return 0;
  if (positional.empty()) return *err = "no image given", -1;
  if (positional.size() > 1) return *err = "unexpected argument " + positional[1], -1;
  *image = positional[0];
  return 0;
}
}  // namespace

// Goes from the container inwards, then to the plan and the verdict. The have_ flags and the
// length verdict guard the parts that an early failure leaves unfilled, while the container,
// device checks and verdict are called for every image.
void print_assessment(FILE *out, const std::string &image_path, const std::string &mtd_path,
                      const assessment &a) {
  print_container(out, image_path, a);
  if (a.verdict != IMAGE_BAD_LENGTH) print_sections(out, a);
  if (a.have_layout) print_layout(out, a);
  if (a.have_directory) print_directory(out, a);
  if (a.have_plan) print_plan(out, mtd_path, a);
  print_device_checks(out, a);
  print_verdict(out, a);
}

int load_and_assess(const std::string &image_path, const std::string &mtd_path, image_file *image,
                    assessment *a, std::string *err) {
  if (load_image(image_path, image, err) != 0) return -1;
  bytes mtd_text;
  partition_map map;
  bool with_map = !mtd_path.empty();
  if (with_map && read_input(mtd_path, input_label("the partition list", mtd_path), kMaxMtdList,
                             &mtd_text, err) != 0) {
    // The image is already loaded here, and callers release it only after success, so it has to be
    // released before failing.
    release_image(image);
    return -1;
  }
  if (with_map) parse_partition_map(mtd_text, &map);
  // A wrong length is a result to report, not a failure to load: it is assessed from two numbers
  // without touching the data, and the function still returns 0.
  if (image->length_ok)
    assess_image(image->data, image->size, with_map ? &map : nullptr, a);
  else
    assess_length_failure(image->file_size, image->first_word, a);
  return 0;
}

int info_command(int argc, char **argv) {
  std::string image_path, mtd_path, err;
  bool help = false;
  if (parse_info_args(argc, argv, &image_path, &mtd_path, &help, &err) != 0)
    return usage_error("info", err);
  if (help) return print_info_help(), kExitOk;
  image_file image;
  assessment a;
  if (load_and_assess(image_path, mtd_path, &image, &a, &err) != 0)
    return print_error(err), input_failure_status();
  // The image goes before anything is printed, so nothing print_assessment reads from the
  // assessment may point into the image's bytes.
  release_image(&image);
  print_assessment(stdout, image_path, mtd_path, a);
  // An image with problems gets its own failing status after a complete report; bad arguments and
  // unreadable input have already returned through their own paths.
  return a.problems.empty() ? kExitOk : kExitFailed;
}
