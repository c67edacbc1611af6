// SPDX-License-Identifier: Apache-2.0
#include "swu.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "cli.h"
#include "files.h"
#include "report.h"
#include "staging.h"

namespace {
// The program that builds and signs the update, looked up on PATH, and the
// fixed names inside the update: nothing of the input's own name goes in.
constexpr const char *kSwugenerator = "swugenerator";
constexpr const char *kImageName = "firmware.bin";
constexpr const char *kDescriptionName = "sw-description";
constexpr const char *kUpdateName = "update.swu";
// The key and the certificate as read, for swugenerator to read in turn.
constexpr const char *kKeyName = "signer.key";
constexpr const char *kCertName = "signer.crt";
constexpr uint64_t kMaxSigner = 1 << 20;  // a PEM key or certificate is a few KiB
constexpr const char *kDefaultRevision = "1.0";
// The handler that burns it (contrib/swupdate/swupdate_handlers.lua), and the
// name under which the image's version is kept in the device's
// /etc/sw-versions.
constexpr const char *kImageType = "imgwrite";
constexpr const char *kComponent = "firmware";
// SWUpdate packs a version of digits and dots into 16 bits a field; beyond
// that it compares another way.
constexpr unsigned long kMaxVersionField = 65535;

bool only_chars(const std::string &s, const char *extra) {
  for (char c : s) {
    bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && !strchr(extra, c)) return false;
  }
  return !s.empty();
}

// MAJOR.MINOR.PATCH, each 0-65535 with no leading zero: SWUpdate compares
// such versions field by field as numbers, and the handler with it; the
// fixed form makes equal versions equal strings too, which SWUpdate's
// reinstall check compares.  Anything else SWUpdate compares as a semantic
// version or byte by byte ("10.0.0" before "9.0.0"), or ignores a fifth
// field.
bool is_fleet_version(const std::string &v) {
  size_t at = 0;
  for (int field = 0; field < 3; field++) {
    if (field > 0 && (at >= v.size() || v[at++] != '.')) return false;
    size_t start = at;
    unsigned long value = 0;
    while (at < v.size() && v[at] >= '0' && v[at] <= '9' && value <= kMaxVersionField)
      value = value * 10 + static_cast<unsigned long>(v[at++] - '0');
    if (at == start || value > kMaxVersionField || (v[start] == '0' && at - start > 1))
      return false;
  }
  return at == v.size();
}

int parse_swu_args(int argc, char **argv, swu_options *o, bool *help, std::string *err) {
  std::vector<std::string> positional;
  std::string hardware;
  if (parse_options(argc, argv,
                    {{"--key", &o->key, nullptr},
                     {"--cert", &o->cert, nullptr},
                     {"--hardware", &hardware, nullptr},
                     {"--version", &o->version, nullptr},
                     {"--mtd", &o->mtd, nullptr}},
                    &positional, help, err) != 0)
    return -1;
  if (*help) return 0;
  if (positional.size() < 2) return *err = "an image and an output file are required", -1;
  if (positional.size() > 2) return *err = "unexpected argument " + positional[2], -1;
  o->image = positional[0];
  o->out = positional[1];
  *err = check_swu_options(hardware, o);
  return err->empty() ? 0 : -1;
}

// swugenerator runs with a fixed environment: the caller's PATH and HOME to
// find it and its tools, a fixed locale, and its temporary files in the
// staging directory; nothing else of the caller's (PYTHONPATH, LD_PRELOAD,
// OPENSSL_CONF and the like would steer what signs with the fleet's key).
std::vector<std::string> child_environment(const std::string &dir) {
  std::vector<std::string> env;
  for (const char *name : {"PATH", "HOME"})
    if (const char *value = getenv(name)) env.push_back(std::string(name) + "=" + value);
  env.push_back("LC_ALL=C.UTF-8");
  env.push_back("TMPDIR=" + dir);
  return env;
}

// The key and the certificate, read as inputs: swugenerator is handed the
// copies in the staging directory, never a name another user could swap
// between this check and its own open.
struct signer {
  bytes key, cert;
};

// A key others may read is no longer secret, and a signature made with it
// proves nothing: refused, as ssh refuses such a key, whoever runs imgpack.
int read_signer(const swu_options &o, signer *s, std::string *err) {
  std::string key = input_label("the key", o.key);
  int fd = open_input_at(AT_FDCWD, o.key, key, nullptr, err);
  if (fd < 0) return -1;
  struct stat st;
  int result = fstat(fd, &st) != 0 ? fail(err, "cannot read", key) : 0;
  if (result == 0 && (st.st_mode & 077))
    result = refuse_input(
        key + " is open to group or others: a key must be its owner's alone (chmod 600)", err);
  if (result == 0) result = read_open_file(fd, key, kMaxSigner, &s->key, err);
  close(fd);
  if (result != 0) return -1;
  return read_input(o.cert, input_label("the certificate", o.cert), kMaxSigner, &s->cert, err);
}

// Runs swugenerator on the staging directory, every name it is given inside
// it; 0 when it exited 0.
int run_swugenerator(const std::string &dir, int dir_fd, std::string *err) {
  // swugenerator takes the key and the certificate in one comma-separated
  // argument.
  if (dir.find(',') != std::string::npos)
    return *err = "the staging directory " + dir +
                  " holds a comma, which swugenerator cannot take (set TMPDIR elsewhere): "
                  "nothing written",
           -1;
  std::string sign = "CMS," + dir + "/" + kKeyName + "," + dir + "/" + kCertName;
  std::string description = dir + "/" + kDescriptionName, update = dir + "/" + kUpdateName;
  std::vector<const char *> args = {
      kSwugenerator,  "-s", description.c_str(), "-a",     dir.c_str(), "-o",
      update.c_str(), "-k", sign.c_str(),        "create", nullptr};
  std::vector<std::string> env = child_environment(dir);
  std::vector<char *> envp;
  for (std::string &e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Only so that the child starts with nothing of ours buffered; a stream that failed is no concern
  // of the fork's.
  // NOLINTNEXTLINE(cert-err33-c)
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return fail(err, "cannot start", kSwugenerator);
  if (pid == 0) {
    dup2(STDERR_FILENO, STDOUT_FILENO);  // imgpack's own stdout stays its report
    // swugenerator looks for each artifact in its working directory before
    // the one given with -a: it must find the staged copies and nothing else.
    if (fchdir(dir_fd) != 0) {
      fprintf(stderr, "imgpack: cannot enter %s: %s\n", dir.c_str(), strerror(errno));
      _exit(127);
    }
    execvpe(kSwugenerator, const_cast<char *const *>(args.data()), envp.data());
    fprintf(stderr, "imgpack: cannot run %s: %s\n", kSwugenerator, strerror(errno));
    _exit(127);
  }
  int status;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return fail(err, "cannot wait for", kSwugenerator);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
  *err = std::string(kSwugenerator) + " failed (" +
         (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                            : "signal " + std::to_string(WTERMSIG(status))) +
         "): nothing written";
  return -1;
}

// The update is built where no other user can reach it, from the image as it
// was read and assessed, and only then moved onto OUT.
int build_update(const swu_options &o, const signer &s, const image_file &image, std::string *err) {
  destination out;
  staging_dir dir;
  // The update is renamed onto OUT: a device node or a directory there would
  // be replaced, or the rename fail late.
  if (resolve_destination(o.out, &out, err) != 0 || check_replaceable(out, err) != 0 ||
      dir.make(err) != 0)
    return -1;
  std::string text = sw_description(o);
  auto stage = [&](const char *name, const uint8_t *data, size_t size) {
    return write_file_at(dir.fd(), name, data, size, 0600, dir.path() + "/" + name, err);
  };
  if (stage(kDescriptionName, reinterpret_cast<const uint8_t *>(text.data()), text.size()) != 0 ||
      stage(kImageName, image.data, image.size) != 0 ||
      stage(kKeyName, s.key.data(), s.key.size()) != 0 ||
      stage(kCertName, s.cert.data(), s.cert.size()) != 0 ||
      run_swugenerator(dir.path(), dir.fd(), err) != 0)
    return -1;
  struct stat st;
  if (fstatat(dir.fd(), kUpdateName, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_size == 0)
    return *err = std::string(kSwugenerator) + " wrote no update: nothing written", -1;
  return publish_file(dir.fd(), kUpdateName, out, "cannot rename the update onto", err);
}
}  // namespace

std::string check_swu_options(const std::string &hardware, swu_options *o) {
  o->revision = kDefaultRevision;
  if (!hardware.empty()) {
    size_t colon = hardware.find(':');
    if (colon == std::string::npos) return "--hardware: BOARD:REV, got '" + hardware + "'";
    o->board = hardware.substr(0, colon);
    o->revision = hardware.substr(colon + 1);
    // The board names a libconfig setting in sw-description.
    if (!only_chars(o->board, "_-") || !isalpha(static_cast<unsigned char>(o->board[0])))
      return "--hardware: the board must be a letter then letters, digits, '_' or '-', got '" +
             o->board + "'";
    if (!only_chars(o->revision, "._-"))
      return "--hardware: the revision must be letters, digits, '.', '_' or '-', got '" +
             o->revision + "'";
  }
  // A device refuses an update older than what it runs; a default would give
  // every update the same version, and with it one long out of date.
  if (o->version.empty())
    return "--version is required: the device compares it with the version it runs";
  if (!is_fleet_version(o->version))
    return "--version: MAJOR.MINOR.PATCH, each 0 to 65535 without leading zeros, got '" +
           o->version + "'";
  if (o->key.empty() || o->cert.empty())
    return "--key and --cert are required: SWUpdate takes signed updates only";
  return "";
}

// The version goes in twice: SWUpdate checks the software's own (swupdate -N),
// and hands the image's entry, its version with it, to imgwrite's handler,
// which keeps the device's own check.
std::string sw_description(const swu_options &o) {
  std::string indent = o.board.empty() ? "\t" : "\t\t";
  std::string body = indent + "hardware-compatibility: [ \"" + o.revision + "\" ];\n" + indent +
                     "images: (\n" + indent + "\t{\n" + indent + "\t\tfilename = \"" + kImageName +
                     "\";\n" + indent + "\t\ttype = \"" + kImageType + "\";\n" + indent +
                     "\t\tinstalled-directly = true;\n" + indent + "\t\tname = \"" + kComponent +
                     "\";\n" + indent + "\t\tversion = \"" + o.version + "\";\n" + indent +
                     "\t}\n" + indent + ");\n";
  if (!o.board.empty()) body = "\t" + o.board + " = {\n" + body + "\t};\n";
  return "software =\n{\n\tversion = \"" + o.version +
         "\";\n\tdescription = \"firmware image burned by " + kImageType + "\";\n" + body + "}\n";
}

int swu_command(int argc, char **argv) {
  swu_options o;
  std::string err;
  bool help = false;
  if (parse_swu_args(argc, argv, &o, &help, &err) != 0) return usage_error("swu", err);
  if (help) return print_swu_help(), kExitOk;
  signer s;
  if (read_signer(o, &s, &err) != 0) return print_error(err), input_failure_status();
  image_file image;
  assessment a;
  if (load_and_assess(o.image, o.mtd, &image, &a, &err) != 0)
    return print_error(err), input_failure_status();
  if (!a.problems.empty()) {
    release_image(&image);
    print_error(o.image + ": imgwrite would refuse this image, no update written:");
    for (const problem &p : a.problems) fprintf(stderr, "  %s\n", p.text.c_str());
    return kExitFailed;
  }
  int result = build_update(o, s, image, &err);
  release_image(&image);
  if (result != 0) return print_error(err), kExitFailed;
  printf("imgpack: wrote %s: signed update of %s for %s%s revision %s, version %s\n", o.out.c_str(),
         o.image.c_str(), o.board.empty() ? "any board" : "board ", o.board.c_str(),
         o.revision.c_str(), o.version.c_str());
  return kExitOk;
}
