// SPDX-License-Identifier: Apache-2.0
#include "cli.h"

#include <cstdio>
#include <cstring>

#include "files.h"

namespace {
// Turns a subcommand's arguments into filled variables, and holds the error output and help texts.
// parse_options walks argv once and hands each named option to take_option, which splits off the
// name, has claim look it up here and refuse repeats, and then writes through the pointer in the
// matching spec. A failure travels back as -1 with a message in err, which callers usually pass to
// usage_error for both the printed text and the exit status. The specs only point at the caller's
// variables, so those must outlive the call.
const option_spec *find_spec(const std::vector<option_spec> &specs, const std::string &name) {
  // The caller's name is a std::string, so == compares characters although the spec holds a plain
  // char pointer. The result points into specs, which must not be resized while it is in use.
  for (const option_spec &s : specs)
    if (name == s.name) return &s;
  return nullptr;
}

// The spec for the option named in `arg` ("--name" or "--name=value"),
// refusing unknown and repeated ones.
const option_spec *claim(const std::string &name, const std::vector<option_spec> &specs,
                         std::vector<std::string> *seen, std::string *err) {
  const option_spec *s = find_spec(specs, name);
  if (!s) return *err = "unknown option " + name, nullptr;
  // Names are stored without their value, so "--name=a --name b" counts as a repeat even though
  // the two spellings differ.
  for (const std::string &n : *seen)
    if (n == name) return *err = name + " given twice", nullptr;
  seen->push_back(name);
  return s;
}

// Takes the option at argv[*i] (advancing past its value); 0 or -1.
int take_option(int argc, char **argv, int *i, const std::vector<option_spec> &specs,
                std::vector<std::string> *seen, std::string *err) {
  std::string arg = argv[*i];
  // Only the first '=' splits, so "--name=a=b" gives the value "a=b". Without one, eq is npos and
  // the substr below returns the whole argument as the name.
  size_t eq = arg.find('=');
  std::string name = arg.substr(0, eq);
  const option_spec *s = claim(name, specs, seen, err);
  if (!s) return -1;
  // This must come before the flag is set, or "--full=0" would turn the flag on.
  if (s->flag != nullptr && eq != std::string::npos) return *err = name + " takes no value", -1;
  if (s->flag != nullptr) return *s->flag = true, 0;
  // "--name=" is accepted and stores an empty string, which create then treats like an option that
  // was not given.
  if (eq != std::string::npos) return *s->value = arg.substr(eq + 1), 0;
  // The next argument is taken whatever it looks like, so "--name --full" stores "--full" as the
  // name and leaves the flag alone. Only the end of argv counts as a missing value.
  if (*i + 1 >= argc) return *err = name + " needs a value", -1;
  *s->value = argv[++*i];
  return 0;
}
}  // namespace

// The loop starts at index 0, so argv must already be past the program and subcommand names.
// Targets are written as options are met: after -1, those before the bad argument have already
// changed.
int parse_options(int argc, char **argv, const std::vector<option_spec> &specs,
                  std::vector<std::string> *positional, bool *help, std::string *err) {
  std::vector<std::string> seen;
  bool options_done = false;
  for (int i = 0; i < argc; i++) {
    std::string arg = argv[i];
    // A lone "-" and an empty string are shorter than 2 characters and so count as positional.
    // After "--", so does everything else, which lets a file name start with a dash.
    if (options_done || arg.size() < 2 || arg[0] != '-') {
      positional->push_back(arg);
    } else if (arg == "--") {
      options_done = true;
    } else if (arg == "-h" || arg == "--help") {
      *help = true;
    } else if (take_option(argc, argv, &i, specs, &seen, err) != 0) {
      return -1;
    }
  }
  // Success says nothing about required options or the number of positionals; callers check those
  // themselves. Help does not stop the loop either, so a bad option after --help still fails the
  // parse.
  return 0;
}

// input_refused() takes no argument and so answers for an earlier read; call this right after the
// read that failed, before trying another input.
int input_failure_status() { return input_refused() ? kExitFailed : kExitUsage; }

// The message is passed as an argument and not as the format, so a '%' in a file name prints as it
// stands.
void print_error(const std::string &message) { fprintf(stderr, "imgpack: %s\n", message.c_str()); }

// An empty command also drops the space: "create" gives "Try 'imgpack create --help'." and ""
// gives "Try 'imgpack --help'.". The pointer is dereferenced, so it must not be null.
int usage_error(const char *command, const std::string &message) {
  print_error(message);
  fprintf(stderr, "Try 'imgpack %s%s--help'.\n", command, *command ? " " : "");
  return kExitUsage;
}

// Help goes to stdout because the user asked for it, while errors go to stderr. The adjacent
// literals join into one string, so each line needs its own \n.
void print_main_help() {
  fputs(
      "usage: imgpack create OUT --layout FILE --kernel FILE --rootfs FILE [options]\n"
      "       imgpack create OUT --from MANIFEST\n"
      "       imgpack info IMAGE [--mtd FILE]\n"
      "       imgpack extract IMAGE DIR [--ignore-crc]\n"
      "       imgpack swu IMAGE OUT.swu --key KEY --cert CERT --version V [options]\n"
      "       imgpack [create|info|extract|swu] --help\n"
      "       imgpack --version\n"
      "\n"
      "Builds firmware images for imgwrite and shows how imgwrite would treat one.\n"
      "\n"
      "  create   pack a regular or a full image from its parts\n"
      "  info     print an image's contents, its verdicts and, with a partition\n"
      "           list, where each region would be written\n"
      "  extract  write every part of an image into a directory, with a manifest\n"
      "           from which create --from rebuilds the image\n"
      "  swu      a signed SWUpdate update that burns the image with imgwrite\n",
      stdout);
}

// The piece names, the 16-byte limit and the default names are copies of what create.cc works with
// (kBundlePieceFiles, kNameSize and the default names), so change them together. A part that
// cannot be read ends in status 1 here, not 2.
void print_create_help() {
  fputs(
      "usage: imgpack create OUT --layout FILE --kernel FILE --rootfs FILE\n"
      "                      [--nvram FILE] [--name NAME]\n"
      "                      [--full --bundle-dir DIR --rescue FILE]\n"
      "       imgpack create OUT --from MANIFEST\n"
      "\n"
      "Packs an image into OUT. The image is written in a private directory in\n"
      "$TMPDIR (or /tmp), never beside OUT, and then renamed onto OUT (copied into\n"
      "OUT's directory first when that is on another file system), so a failed run\n"
      "leaves OUT as it was.\n"
      "\n"
      "  --layout FILE      layout file: one region per line, NAME ADDRESS (hex,\n"
      "                     0x optional); '#' starts a comment\n"
      "  --kernel FILE      kernel section (must not be empty)\n"
      "  --rootfs FILE      rootfs-r section (must not be empty)\n"
      "  --nvram FILE       nvram section (default: empty)\n"
      "  --full             a full image: adds the boot-loader bundle and rescue\n"
      "  --bundle-dir DIR   full only: DIR holds the bundle pieces flash_info.bin,\n"
      "                     hw_setting.bin, u_boot.bin, u_env.bin,\n"
      "                     flash_layout.bin and u_logo.bin (none may be empty)\n"
      "  --rescue FILE      full only: rescue section (must not be empty)\n"
      "  --name NAME        trailer name, at most 16 bytes (default firmware_f for a\n"
      "                     full image, firmware_r for a regular one); a full image\n"
      "                     must be named firmware_f and a regular one must not\n"
      "  --from MANIFEST    rebuild an image from the parts imgpack extract wrote\n"
      "                     (MANIFEST is DIR/manifest); takes no other option\n"
      "\n"
      "Exit status: 0 written, 1 refused (nothing written), 2 bad command line.\n",
      stdout);
}

// The statuses are written out as digits in this and the other subcommand texts, so a change to
// the kExit constants must be repeated in each.
void print_info_help() {
  fputs(
      "usage: imgpack info IMAGE [--mtd FILE]\n"
      "\n"
      "Prints the image's payload length, length-rule and CRC verdicts, its name and\n"
      "kind, its sections, its layout table and (full images) its bundle directory,\n"
      "then the regions imgwrite would write and every problem that would make it\n"
      "refuse the image.\n"
      "\n"
      "  --mtd FILE   a partition list in the format of /proc/mtd; with it each\n"
      "               region is resolved to its partition device and offset and\n"
      "               checked for fit, alignment, overlaps, the size-tag pages and\n"
      "               partitions erased after it is written\n"
      "\n"
      "Exit status: 0 imgwrite would accept the image (with --mtd: its placement\n"
      "too), 1 it would refuse it, 2 bad command line or unreadable input.\n",
      stdout);
}

// --ignore-crc lifts only the CRC refusal; the length, section chain and bundle faults listed here
// still block extraction.
void print_extract_help() {
  fputs(
      "usage: imgpack extract IMAGE DIR [--ignore-crc]\n"
      "\n"
      "Writes every part of IMAGE into DIR: the layout table as a layout file, the\n"
      "sections, the bundle pieces of a full image, every byte imgwrite does not\n"
      "read, and DIR/manifest, from which 'imgpack create OUT --from DIR/manifest'\n"
      "rebuilds the image byte for byte. DIR must not exist or be empty; the parts\n"
      "are written in a private directory in $TMPDIR (or /tmp), never beside DIR,\n"
      "and then renamed onto DIR, so a failed run leaves nothing. An image that\n"
      "cannot be taken apart whole (wrong length, broken section chain, bad bundle,\n"
      "bad CRC) is refused.\n"
      "\n"
      "  --ignore-crc   go on past a bad CRC; a rebuilt image gets the right one\n"
      "\n"
      "Exit status: 0 written, 1 refused (nothing written), 2 bad command line or\n"
      "unreadable image.\n",
      stdout);
}

void print_swu_help() {
  fputs(
      "usage: imgpack swu IMAGE OUT.swu --key KEY --cert CERT --version V\n"
      "                   [--hardware BOARD:REV] [--mtd FILE]\n"
      "\n"
      "Writes an SWUpdate update into OUT.swu that SWUpdate installs through\n"
      "imgwrite's handler (image type imgwrite): sw-description and the image,\n"
      "signed with swugenerator (CMS), which works in a private directory in\n"
      "$TMPDIR (or /tmp), never beside OUT.swu. An image that imgpack info finds\n"
      "imgwrite would refuse is refused, with its problems, and nothing is written.\n"
      "\n"
      "  --key KEY            private key that signs the update (PEM)\n"
      "  --cert CERT          its certificate; the device checks the signature\n"
      "                       against it (swupdate -k)\n"
      "  --hardware BOARD:REV the board and revision the update is for (the\n"
      "                       device's /etc/hwrevision, or swupdate -H); default:\n"
      "                       revision 1.0 of any board\n"
      "  --version V          the update's version, MAJOR.MINOR.PATCH, each 0 to 65535\n"
      "                       without leading zeros (required); a device refuses\n"
      "                       a version older than the one it runs\n"
      "  --mtd FILE           also check the placement against this partition list,\n"
      "                       as imgpack info --mtd does\n"
      "\n"
      "Exit status: 0 written, 1 refused or swugenerator failed (nothing written),\n"
      "2 bad command line or unreadable input.\n",
      stdout);
}
