// Intake cost per image size: how long parse_image_to takes on images of 1 to
// 64 MiB, and how much memory the process holds while it runs.
//
// Each size runs in a fresh process (this program again, with --child), so
// that its peak resident set belongs to that size alone and is not inherited
// from building the images. The child reports through file descriptor 3,
// since its standard output, where the intake prints its status lines, goes
// to /dev/null.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "image/container.h"
#include "image/crc16.h"
#include "image/pack.h"

namespace {
constexpr int kReportFd = 3;

[[noreturn]] void die(const char *what) {
  fprintf(stderr, "intake_bench: %s: %s\n", what, strerror(errno));
  exit(1);
}

// ---- memory figures ----------------------------------------------------------

struct status_figures {
  long hwm_kib = -1;   // VmHWM: peak resident set, file-backed pages included
  long rss_kib = -1;   // VmRSS
  long anon_kib = -1;  // RssAnon: private memory (heap, stacks, copies)
  long file_kib = -1;  // RssFile: mapped files, the image among them
};

long field_kib(const char *text, const char *name) {
  const char *at = strstr(text, name);
  return at ? strtol(at + strlen(name), nullptr, 10) : -1;
}

status_figures read_status() {
  status_figures f;
  int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return f;
  char buf[8192];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return f;
  buf[n] = '\0';
  f.hwm_kib = field_kib(buf, "\nVmHWM:");
  f.rss_kib = field_kib(buf, "\nVmRSS:");
  f.anon_kib = field_kib(buf, "\nRssAnon:");
  f.file_kib = field_kib(buf, "\nRssFile:");
  return f;
}

// The kernel keeps a peak for the whole resident set only; the peaks of its
// anonymous and file-backed parts are sampled while an intake runs, which
// would catch a copy of the image (it would live for as long as copying it
// takes, far longer than one sampling period).
class sampler {
 public:
  void start() {
    stop_ = false;
    thread_ = std::thread([this] {
      while (!stop_.load(std::memory_order_relaxed)) {
        status_figures f = read_status();
        peak_anon_ = std::max(peak_anon_, f.anon_kib);
        peak_file_ = std::max(peak_file_, f.file_kib);
        samples_.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    });
  }
  long samples() const { return samples_.load(); }
  void stop() {
    stop_ = true;
    thread_.join();
  }
  long peak_anon_ = -1, peak_file_ = -1;

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> samples_{0};
  std::thread thread_;
};

// ---- child: the measured process -------------------------------------------

long minor_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

volatile uint16_t g_sink;

// Maps the file as the intake does and runs crc16_modbus over all of it.
double crc_pass_ms(const char *image) {
  auto t0 = std::chrono::steady_clock::now();
  int fd = open(image, O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) die(image);
  size_t n = size_t(st.st_size);
  void *map = mmap(nullptr, n, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (map == MAP_FAILED) die("mmap");
  g_sink = crc16_modbus(static_cast<const uint8_t *>(map), n);
  munmap(map, n);
  auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

int run_child(const char *image, const char *dir, int runs) {
  int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd < 0 || dup2(null_fd, STDOUT_FILENO) < 0) die("/dev/null");
  close(null_fd);
  std::string layout = std::string(dir) + "/flash_layout";
  std::string bundle = std::string(dir) + "/UBOOT.bin";
  intake_paths paths{layout.c_str(), bundle.c_str()};

  status_figures before = read_status();
  // Intakes observed for memory come first and stay out of the timings, as the
  // sampling thread would compete with them; a small image passes in less than
  // a sampling period, so it is taken in until enough samples have fallen.
  sampler s;
  s.start();
  int failed = 0;
  for (int i = 0; failed == 0 && (i < 1 || (s.samples() < 20 && i < 1000)); i++) {
    failed |= parse_image_to(image, paths);
    fflush(stdout);
  }
  s.stop();

  // One bare CRC pass over the mapped file after each intake, so the intake
  // is seen in units of the one thing it cannot avoid: reading the image.
  std::vector<double> ms, crc_ms;
  std::vector<long> faults;
  for (int i = 0; i < runs && failed == 0; i++) {
    long f0 = minor_faults();
    auto t0 = std::chrono::steady_clock::now();
    failed |= parse_image_to(image, paths);
    auto t1 = std::chrono::steady_clock::now();
    fflush(stdout);
    faults.push_back(minor_faults() - f0);
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    crc_ms.push_back(crc_pass_ms(image));
  }
  status_figures end = read_status();

  std::string line = failed ? "error intake refused the image\n" : "ok";
  if (!failed) {
    line += " ms=";
    for (size_t i = 0; i < ms.size(); i++) line += (i ? "," : "") + std::to_string(ms[i]);
    line += " crc_ms=";
    for (size_t i = 0; i < crc_ms.size(); i++)
      line += (i ? "," : "") + std::to_string(crc_ms[i]);
    line += " minflt=";
    for (size_t i = 0; i < faults.size(); i++)
      line += (i ? "," : "") + std::to_string(faults[i]);
    char tail[512];
    snprintf(tail, sizeof tail,
             " base_hwm=%ld base_anon=%ld base_file=%ld hwm=%ld rss=%ld anon=%ld file=%ld"
             " peak_anon=%ld peak_file=%ld samples=%ld\n",
             before.hwm_kib, before.anon_kib, before.file_kib, end.hwm_kib, end.rss_kib,
             end.anon_kib, end.file_kib, s.peak_anon_, s.peak_file_, s.samples());
    line += tail;
  }
  if (write(kReportFd, line.data(), line.size()) != ssize_t(line.size())) return 1;
  return failed ? 1 : 0;
}

// ---- parent: images, children, table ---------------------------------------

struct options {
  std::vector<int> sizes_mib = {1, 4, 16, 64};
  int runs = 7;
  std::string dir;       // where the images go; a new directory beside the program
  std::string emulator;  // runs the children through it (a cross build under qemu-user)
  std::string out;       // JSON
  std::string label = "host";
  bool keep = false;
};

std::string self_path(const char *argv0) {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) return std::string(buf, size_t(n));
  return argv0;
}

bytes filler(size_t n, uint64_t seed) {
  bytes b(n);
  uint64_t x = seed | 1;
  for (size_t i = 0; i < n; i++) {
    if (i % 8 == 0) {  // xorshift: cheap bytes that no layer can compress away
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
    }
    b[i] = uint8_t(x >> (8 * (i % 8)));
  }
  return b;
}

// A regular image of exactly `total` bytes: nvram, then kernel and rootfs-r
// sharing the rest a quarter to three quarters.
bytes build_image(size_t total) {
  constexpr size_t kNvram = 2048;
  constexpr size_t kFixed = 4 + 1024 + 4 + (4 + kNvram) + 4 + 4 + 112;
  image_parts p{};
  std::string err;
  if (pack_layout_table({{"kernel", 0x80000, 0}, {"rootfs-r", 0x480000, 0}}, &p.layout_table,
                        &err) != 0) {
    fprintf(stderr, "intake_bench: layout table: %s\n", err.c_str());
    exit(1);
  }
  size_t rest = total - kFixed;
  p.nvram = filler(kNvram, 1);
  p.kernel = filler(rest / 4, 2);
  p.rootfs_r = filler(rest - rest / 4, 3);
  p.name = "firmware_r";
  return pack_image(p);
}

void write_image(const std::string &path, const bytes &image) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) die(path.c_str());
  for (size_t at = 0; at < image.size();) {
    ssize_t w = write(fd, image.data() + at, image.size() - at);
    if (w <= 0) die(path.c_str());
    at += size_t(w);
  }
  if (close(fd) != 0) die(path.c_str());
}

struct result {
  int size_mib;
  std::vector<double> ms, crc_ms;
  std::vector<long> minflt;
  long base_hwm, base_anon, base_file, hwm, rss, anon, file, peak_anon, peak_file, samples;
  double median_ms, median_crc_ms;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

template <typename T>
std::vector<T> parse_list(const char *s) {
  std::vector<T> v;
  while (*s && *s != ' ' && *s != '\n') {
    char *end;
    v.push_back(T(strtod(s, &end)));
    s = *end == ',' ? end + 1 : end;
  }
  return v;
}

long report_field(const std::string &r, const char *name) {
  size_t at = r.find(std::string(" ") + name + "=");
  return at == std::string::npos ? -1 : strtol(r.c_str() + at + strlen(name) + 2, nullptr, 10);
}

result measure(const options &o, const std::string &self, const std::string &image,
               const std::string &dir, int size_mib) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) die("pipe");
  std::string runs = std::to_string(o.runs);
  std::vector<const char *> args;
  if (!o.emulator.empty()) args.push_back(o.emulator.c_str());
  for (const char *a : {self.c_str(), "--child", image.c_str(), dir.c_str(), runs.c_str()})
    args.push_back(a);
  args.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    if (dup2(fds[1], kReportFd) < 0) _exit(126);
    execv(args[0], const_cast<char *const *>(args.data()));
    _exit(127);
  }
  close(fds[1]);
  std::string report;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) die("read report");
    report.append(buf, size_t(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || report.compare(0, 3, "ok ") != 0) {
    fprintf(stderr, "intake_bench: %d MiB: child failed (status 0x%x): %s\n", size_mib, status,
            report.empty() ? "no report (could it be started? a cross build needs --emulator)"
                           : report.c_str());
    exit(1);
  }

  result r{};
  r.size_mib = size_mib;
  r.ms = parse_list<double>(report.c_str() + report.find(" ms=") + 4);
  r.crc_ms = parse_list<double>(report.c_str() + report.find(" crc_ms=") + 8);
  r.minflt = parse_list<long>(report.c_str() + report.find(" minflt=") + 8);
  r.base_hwm = report_field(report, "base_hwm");
  r.base_anon = report_field(report, "base_anon");
  r.base_file = report_field(report, "base_file");
  r.hwm = report_field(report, "hwm");
  r.rss = report_field(report, "rss");
  r.anon = report_field(report, "anon");
  r.file = report_field(report, "file");
  r.peak_anon = report_field(report, "peak_anon");
  r.peak_file = report_field(report, "peak_file");
  r.samples = report_field(report, "samples");
  r.median_ms = median(r.ms);
  r.median_crc_ms = median(r.crc_ms);
  return r;
}

double mib(long kib) { return double(kib) / 1024.0; }

// Intake time over bare-CRC time, per run and then the median: a ratio within
// each pair of neighbouring runs holds up on a busy machine.
double passes(const result &r) {
  std::vector<double> q;
  for (size_t i = 0; i < r.ms.size() && i < r.crc_ms.size(); i++) q.push_back(r.ms[i] / r.crc_ms[i]);
  return q.empty() ? 0 : median(q);
}

double median_faults(const result &r) {
  return median(std::vector<double>(r.minflt.begin(), r.minflt.end()));
}

struct line_fit {
  double slope, intercept, r2;
};

// Least squares through (size, median time): r2 near 1 says the time is a
// straight line in the size.
line_fit fit(const std::vector<result> &results) {
  double n = double(results.size()), sx = 0, sy = 0, sxx = 0, sxy = 0, syy = 0;
  for (const auto &r : results) {
    sx += r.size_mib;
    sy += r.median_ms;
    sxx += double(r.size_mib) * r.size_mib;
    sxy += r.size_mib * r.median_ms;
    syy += r.median_ms * r.median_ms;
  }
  line_fit f{};
  double d = n * sxx - sx * sx;
  if (n < 2 || d == 0) return f;
  f.slope = (n * sxy - sx * sy) / d;
  f.intercept = (sy - f.slope * sx) / n;
  double ss_tot = syy - sy * sy / n, ss_res = 0;
  for (const auto &r : results) {
    double e = r.median_ms - (f.slope * r.size_mib + f.intercept);
    ss_res += e * e;
  }
  f.r2 = ss_tot > 0 ? 1 - ss_res / ss_tot : 1;
  return f;
}

void print_table(const options &o, const std::vector<result> &results) {
  printf("intake [%s]: parse_image_to, median of %d runs per size, each size in a fresh process\n",
         o.label.c_str(), o.runs);
  printf("%7s %9s %7s %6s %7s %6s | %7s %7s %7s %8s %8s %7s\n", "image", "intake ms", "ms/MiB",
         "MiB/s", "CRC ms", "passes", "VmHWM", "RssAnon", "RssFile", "peakAnon", "peakFile",
         "baseHWM");
  for (const auto &r : results)
    printf("%4dMiB %9.2f %7.3f %6.0f %7.2f %6.2f | %7.1f %7.1f %7.1f %8.1f %8.1f %7.1f\n",
           r.size_mib, r.median_ms, r.median_ms / r.size_mib, 1000.0 * r.size_mib / r.median_ms,
           r.median_crc_ms, passes(r), mib(r.hwm), mib(r.anon), mib(r.file), mib(r.peak_anon),
           mib(r.peak_file), mib(r.base_hwm));
  line_fit f = fit(results);
  printf("fit: intake ms = %.3f * MiB %+.3f   (r^2 = %.4f)\n", f.slope, f.intercept, f.r2);
  printf("memory in MiB, read from the child's /proc/self/status just before it exits:\n"
         "  VmHWM   peak resident set; counts the mapped image's pages, which are the page\n"
         "          cache's and shared, not memory the process allocated\n"
         "  RssAnon its private memory (heap, stacks, any copy of the image)\n"
         "  RssFile file-backed pages resident at exit (the program and its libraries)\n"
         "  peak*   highest RssAnon / RssFile sampled while an intake ran\n"
         "  baseHWM VmHWM before the first intake\n"
         "CRC ms: one bare crc16_modbus pass over the mapped file, run after each intake;\n"
         "passes: intake time over that, median of the per-run ratios\n");
}

void write_json(const options &o, const std::vector<result> &results) {
  FILE *f = fopen(o.out.c_str(), "w");
  if (!f) die(o.out.c_str());
  line_fit lf = fit(results);
  fprintf(f, "{\"label\": \"%s\", \"runs\": %d,\n", o.label.c_str(), o.runs);
  fprintf(f, " \"fit\": {\"ms_per_mib\": %.4f, \"intercept_ms\": %.4f, \"r2\": %.5f},\n", lf.slope,
          lf.intercept, lf.r2);
  fprintf(f, " \"results\": [\n");
  for (size_t i = 0; i < results.size(); i++) {
    const auto &r = results[i];
    auto list = [f](const char *name, const auto &v) {
      fprintf(f, "\"%s\": [", name);
      for (size_t k = 0; k < v.size(); k++) fprintf(f, "%s%g", k ? ", " : "", double(v[k]));
      fprintf(f, "], ");
    };
    fprintf(f, "  {\"size_mib\": %d, \"median_ms\": %.3f, \"ms_per_mib\": %.4f, ", r.size_mib,
            r.median_ms, r.median_ms / r.size_mib);
    fprintf(f, "\"median_crc_ms\": %.3f, \"passes\": %.3f, \"median_minflt\": %.0f, ",
            r.median_crc_ms, passes(r), median_faults(r));
    list("ms", r.ms);
    list("crc_ms", r.crc_ms);
    list("minflt", r.minflt);
    fprintf(f,
            "\"vmhwm_kib\": %ld, \"vmrss_kib\": %ld, \"rss_anon_kib\": %ld, "
            "\"rss_file_kib\": %ld, \"peak_rss_anon_kib\": %ld, \"peak_rss_file_kib\": %ld, "
            "\"base_vmhwm_kib\": %ld, \"base_rss_anon_kib\": %ld, \"base_rss_file_kib\": %ld, "
            "\"samples\": %ld}%s\n",
            r.hwm, r.rss, r.anon, r.file, r.peak_anon, r.peak_file, r.base_hwm, r.base_anon,
            r.base_file, r.samples, i + 1 < results.size() ? "," : "");
  }
  fprintf(f, "]}\n");
  if (fclose(f) != 0) die(o.out.c_str());
}

void remove_tree(const std::string &dir, const std::vector<std::string> &files) {
  for (const auto &f : files) unlink(f.c_str());
  for (const char *name : {"/flash_layout", "/UBOOT.bin"}) unlink((dir + name).c_str());
  rmdir(dir.c_str());
}

int usage() {
  fprintf(stderr,
          "usage: intake_bench [--sizes=1,4,16,64] [--runs=N] [--dir=PARENT] [--out=FILE.json]\n"
          "                    [--label=NAME] [--emulator=PATH] [--keep]\n"
          "  --dir       the images go into a new directory under PARENT (default: beside\n"
          "              this program, i.e. in the build tree)\n"
          "  --emulator  start each measured child through PATH (e.g. qemu-arm-static)\n");
  return 2;
}

int run_parent(int argc, char **argv) {
  options o;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&](const char *flag) -> const char * {
      size_t len = strlen(flag);
      if (a.compare(0, len, flag) == 0 && a.size() > len && a[len] == '=') return argv[i] + len + 1;
      return nullptr;
    };
    if (const char *v = value("--sizes")) {
      o.sizes_mib = parse_list<int>(v);
    } else if (const char *v = value("--runs")) {
      o.runs = std::max(1, atoi(v));
    } else if (const char *v = value("--dir")) {
      o.dir = v;
    } else if (const char *v = value("--out")) {
      o.out = v;
    } else if (const char *v = value("--label")) {
      o.label = v;
    } else if (const char *v = value("--emulator")) {
      o.emulator = v;
    } else if (a == "--keep") {
      o.keep = true;
    } else {
      return usage();
    }
  }
  for (int s : o.sizes_mib)
    if (s < 1 || s > 1024) return usage();

  std::string self = self_path(argv[0]);
  std::string parent = o.dir.empty() ? self.substr(0, self.rfind('/') + 1) + "." : o.dir;
  std::string templ = parent + "/intake-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) die(templ.c_str());
  std::string dir = buf.data();

  std::vector<std::string> files;
  for (int s : o.sizes_mib) {
    std::string path = dir + "/image-" + std::to_string(s) + "MiB.bin";
    write_image(path, build_image(size_t(s) << 20));
    files.push_back(path);
  }
  std::vector<result> results;
  for (size_t i = 0; i < files.size(); i++)
    results.push_back(measure(o, self, files[i], dir, o.sizes_mib[i]));
  if (!o.keep) remove_tree(dir, files);

  print_table(o, results);
  if (!o.out.empty()) write_json(o, results);
  return 0;
}
}  // namespace

int main(int argc, char **argv) {
  if (argc == 5 && strcmp(argv[1], "--child") == 0) return run_child(argv[2], argv[3], atoi(argv[4]));
  return run_parent(argc, argv);
}
