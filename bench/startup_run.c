/* Times programs from exec to their ready marker, alternating runs.
 *
 *   startup_run ROUNDS -- OURS_MARKER_FILE OURS_MARKER OURS_ARGV... -- REF_MARKER_FILE REF_MARKER REF_ARGV...
 *
 * Each run gets a fresh HOME and XDG_RUNTIME_DIR ("%H" in an argument or a
 * marker file name stands for that HOME). The time is from fork to the first
 * appearance of the marker text in the marker file (polled every 2 ms); the
 * resident memory of the started process and of its web process (WebKit's
 * WebKitWebProcess child) is read at that moment; the network process is
 * shown apart. The program is then ended with SIGTERM. Prints one line per
 * run and the medians.
 *
 * With QOX_BENCH_TRACE=FILE set, one more run of the first program follows
 * the rounds, with QOX_TRACE_STARTUP holding the fork time (CLOCK_MONOTONIC
 * microseconds) and its stderr going to FILE: the program's start-up
 * timeline. */
#define _GNU_SOURCE
#include <signal.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

typedef struct {
  const char* file;
  const char* marker;
  char** argv;
} Prog;

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static char* subst(const char* s, const char* home) {
  const char* at = strstr(s, "%H");
  if (!at) return strdup(s);
  char* out = malloc(strlen(s) + strlen(home) + 1);
  sprintf(out, "%.*s%s%s", (int)(at - s), s, home, at + 2);
  return out;
}

static int file_has(const char* path, const char* marker) {
  FILE* f = fopen(path, "r");
  if (!f) return 0;
  char buf[8192];
  int found = 0;
  while (!found && fgets(buf, sizeof buf, f)) found = strstr(buf, marker) != NULL;
  fclose(f);
  return found;
}

static long rss_kib(pid_t pid) {
  char path[64], line[256];
  snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
  FILE* f = fopen(path, "r");
  long kib = -1;
  if (!f) return -1;
  while (fgets(line, sizeof line, f))
    if (sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
  fclose(f);
  return kib;
}

typedef struct {
  long main_kib, web_kib, network_kib;
} Memory;

/* The parent pid and command name of a process, from /proc/PID/stat. */
static int proc_parent(pid_t pid, char* comm, size_t comm_size) {
  char path[64], buf[512];
  snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
  FILE* f = fopen(path, "r");
  if (!f) return -1;
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = '\0';
  char* open = strchr(buf, '(');
  char* close = strrchr(buf, ')');
  if (!open || !close || close < open) return -1;
  snprintf(comm, comm_size, "%.*s", (int)(close - open - 1), open + 1);
  int ppid = -1;
  if (sscanf(close + 2, "%*c %d", &ppid) != 1) return -1;
  return ppid;
}

/* Resident memory of the process and of its WebKit children. */
static Memory memory_of(pid_t pid) {
  Memory m = {rss_kib(pid), 0, 0};
  DIR* d = opendir("/proc");
  if (!d) return m;
  struct dirent* e;
  while ((e = readdir(d))) {
    char* end;
    long child = strtol(e->d_name, &end, 10);
    if (*end || child <= 0) continue;
    char comm[64];
    if (proc_parent((pid_t)child, comm, sizeof comm) != pid) continue;
    long kib = rss_kib((pid_t)child);
    if (kib < 0) continue;
    if (strncmp(comm, "WebKitWebProces", 15) == 0) m.web_kib += kib;
    else if (strncmp(comm, "WebKitNetworkPr", 15) == 0) m.network_kib += kib;
  }
  closedir(d);
  return m;
}

static const char* trace_file;

static int run_once(const Prog* p, double* ms, Memory* rss, int traced) {
  char home_tpl[] = "/tmp/qox-bench-XXXXXX";
  char* base = mkdtemp(home_tpl);
  if (!base) return -1;
  char home[512], run[512];
  snprintf(home, sizeof home, "%s/home", base);
  snprintf(run, sizeof run, "%s/run", base);
  mkdir(home, 0700);
  mkdir(run, 0700);
  char* file = subst(p->file, home);
  int argc = 0;
  while (p->argv[argc]) ++argc;
  char** argv = calloc(argc + 1, sizeof *argv);
  for (int i = 0; i < argc; ++i) argv[i] = subst(p->argv[i], home);

  double t0 = now_ms();
  pid_t pid = fork();
  if (pid == 0) {
    setenv("HOME", home, 1);
    setenv("XDG_RUNTIME_DIR", run, 1);
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_CACHE_HOME");
    if (traced) {
      char t[32];
      snprintf(t, sizeof t, "%.0f", t0 * 1e3);
      setenv("QOX_TRACE_STARTUP", t, 1);
      int fd = open(trace_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd >= 0) dup2(fd, 2);
    }
    execv(argv[0], argv);
    _exit(127);
  }
  int ok = 0;
  while (now_ms() - t0 < 60000) {
    if (file_has(file, p->marker)) {
      *ms = now_ms() - t0;
      *rss = memory_of(pid);
      ok = 1;
      break;
    }
    if (waitpid(pid, NULL, WNOHANG) == pid) {
      pid = -1;
      break;
    }
    usleep(2000);
  }
  if (pid > 0) {
    kill(pid, SIGTERM);
    waitpid(pid, NULL, 0);
  }
  char cmd[600];
  snprintf(cmd, sizeof cmd, "rm -rf '%s'", base);
  if (system(cmd) != 0) { /* left behind in /tmp */ }
  free(file);
  for (int i = 0; i < argc; ++i) free(argv[i]);
  free(argv);
  return ok ? 0 : -1;
}

static int cmp(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  int rounds = atoi(argv[1]);
  Prog progs[2];
  int i = 2, n = 0;
  while (i < argc && n < 2) {
    if (strcmp(argv[i], "--") != 0) return 2;
    ++i;
    progs[n].file = argv[i++];
    progs[n].marker = argv[i++];
    progs[n].argv = &argv[i];
    while (i < argc && strcmp(argv[i], "--") != 0) ++i;
    ++n;
  }
  for (int k = 0; k < n; ++k) {  /* each program list ends at the next "--" */
    char** a = progs[k].argv;
    int len = 0;
    while (a[len] && strcmp(a[len], "--") != 0) ++len;
    char** copy = calloc(len + 1, sizeof *copy);
    memcpy(copy, a, len * sizeof *copy);
    progs[k].argv = copy;
  }
  if (n != 2) return 2;
  double times[2][64];
  long rss[2][64];
  if (rounds < 1) rounds = 1;
  if (rounds > 64) rounds = 64;
  /* One unmeasured warm-up of each, so that both start from a warm page cache. */
  for (int k = 0; k < 2; ++k) {
    double ms;
    Memory m;
    run_once(&progs[k], &ms, &m, 0);
  }
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < 2; ++k) {
      Memory m;
      if (run_once(&progs[k], &times[k][r], &m, 0) != 0) {
        fprintf(stderr, "%s did not report ready\n", progs[k].argv[0]);
        return 1;
      }
      rss[k][r] = m.main_kib + m.web_kib;
      printf("round %d %s: %.1f ms, rss %ld KiB (main %ld + web %ld; network process %ld)\n", r + 1,
             k == 0 ? "ours" : "reference", times[k][r], rss[k][r], m.main_kib, m.web_kib, m.network_kib);
      fflush(stdout);
    }
  }
  trace_file = getenv("QOX_BENCH_TRACE");
  if (trace_file && *trace_file) {
    /* The traced runs write "FILE.ours" and "FILE.reference". */
    char* base = strdup(trace_file);
    char path[2][600];
    for (int k = 0; k < 2; ++k) {
      double ms;
      Memory m;
      snprintf(path[k], sizeof path[k], "%s.%s", base, k == 0 ? "ours" : "reference");
      trace_file = path[k];
      if (run_once(&progs[k], &ms, &m, 1) == 0)
        printf("traced run %s: %.1f ms (timeline in %s)\n", k == 0 ? "ours" : "reference", ms, path[k]);
    }
    free(base);
  }
  double med[2];
  long rss_med[2];
  for (int k = 0; k < 2; ++k) {
    double sorted[64];
    memcpy(sorted, times[k], rounds * sizeof(double));
    qsort(sorted, rounds, sizeof(double), cmp);
    med[k] = sorted[rounds / 2];
    double rs[64];
    for (int r = 0; r < rounds; ++r) rs[r] = (double)rss[k][r];
    qsort(rs, rounds, sizeof(double), cmp);
    rss_med[k] = (long)rs[rounds / 2];
  }
  printf("resident memory at ready, main + web process (median): ours %.1f MiB, reference %.1f MiB, ratio %.2f\n",
         rss_med[0] / 1024.0, rss_med[1] / 1024.0, (double)rss_med[0] / (double)rss_med[1]);
  printf("startup: ratio=%.2f ours=%.0fms reference=%.0fms\n", med[0] / med[1], med[0], med[1]);
  return 0;
}
