// libquolva_file_trace.so: loaded with LD_PRELOAD into the launcher, the daemon and
// every program they start, it records each call that changes a file below one
// folder (creations, writes, truncations, syncs, renames, links, removals, new
// folders and modes) into one trace file, in the order the calls returned, so that
// the crash states a power cut could leave can be built from it afterwards. Order
// requests sent to the exchange are recorded too: they tell which fills happened
// before a point of the trace.
//
//   QUOLVA_FILE_TRACE       the trace file (appended to; one record per write)
//   QUOLVA_FILE_TRACE_ROOT  the folder whose files are recorded (an absolute path
//                           without symbolic links)
//
// A record is a header line "KIND PID FIELDS... PAYLOAD_BYTES" and its payload (see
// trace.h). The wrappers call the C library's own function and record only what
// succeeded; errno is kept as the call left it. Processes started with an
// environment of their own (posix_spawn with envp) get the three variables back.
//
// Only functions a program calls through the dynamic linker are seen: the trace
// reader compares the traced files with the folder at the end, so a write made
// some other way shows up as an error rather than as a missing crash state.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// The lowest descriptor number the trace may take. open_trace() asks fcntl for the first free one
// at or above it, so programs that expect small numbers from their own opens still get them.
constexpr int kTraceFdFloor = 900;  // out of the way of the shell's own descriptors
// The most bytes of an order request that go into a record; a longer request is cut there.
constexpr size_t kNetPrefix_bytes = 4096;
// Compared without its closing zero, so 18 bytes must match. The match is on the beginning alone,
// so a longer request path that starts the same way is recorded too.
constexpr const char kOrderRequest[] = "POST /api/v3/order";

// Set by start_tracing() and kept without a trailing slash, because in_root() looks at the
// character right after it.
char g_root[PATH_MAX];
size_t g_root_size = 0;
char g_trace_path[PATH_MAX];
// Stays -1 when tracing is off or the trace could not be opened at start; tracing() is then false
// and the wrappers just pass calls through.
int g_trace_fd = -1;
// Device and inode of the trace file as it was opened. trace_fd_is_ours() compares them with what
// the descriptor refers to now, since the number alone does not show that the program has closed
// it and had it handed out again.
dev_t g_trace_dev = 0;
ino_t g_trace_ino = 0;

// Looks the function up on first use and keeps it in `slot`. RTLD_NEXT skips this library and
// finds the next definition in load order; a plain call by name would come back into the wrapper
// and recurse. Resolving lazily also serves calls made before start_tracing() has run.
template <class F>
F real(F& slot, const char* name) {
  if (!slot) slot = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
  return slot;
}

// Ties a slot to its symbol by name: REAL(fsync) becomes real(real_fsync, "fsync"). A new wrapper
// therefore needs a slot called real_ plus the exact name of the function.
#define REAL(name) real(real_##name, #name)

// The slots REAL() fills, null until the first call. The type of each must match the C library's
// function exactly, because the result of dlsym is cast to it unchecked.
int (*real_openat)(int, const char*, int, ...);
int (*real_openat64)(int, const char*, int, ...);
int (*real_mkstemp)(char*);
int (*real_mkstemp64)(char*);
int (*real_mkostemp)(char*, int);
int (*real_mkostemp64)(char*, int);
int (*real_mkstemps)(char*, int);
int (*real_mkostemps)(char*, int, int);
FILE* (*real_fopen)(const char*, const char*);
FILE* (*real_fopen64)(const char*, const char*);
ssize_t (*real_write)(int, const void*, size_t);
ssize_t (*real_pwrite)(int, const void*, size_t, off_t);
ssize_t (*real_pwrite64)(int, const void*, size_t, off_t);
ssize_t (*real_writev)(int, const struct iovec*, int);
ssize_t (*real_pwritev)(int, const struct iovec*, int, off_t);
ssize_t (*real_pwritev64)(int, const struct iovec*, int, off_t);
ssize_t (*real_pwritev2)(int, const struct iovec*, int, off_t, int);
ssize_t (*real_copy_file_range)(int, off64_t*, int, off64_t*, size_t, unsigned int);
ssize_t (*real_sendfile)(int, int, off_t*, size_t);
ssize_t (*real_sendfile64)(int, int, off64_t*, size_t);
int (*real_ftruncate)(int, off_t);
int (*real_ftruncate64)(int, off64_t);
int (*real_truncate)(const char*, off_t);
int (*real_truncate64)(const char*, off64_t);
int (*real_fsync)(int);
int (*real_fdatasync)(int);
int (*real_syncfs)(int);
void (*real_sync)(void);
int (*real_rename)(const char*, const char*);
int (*real_renameat)(int, const char*, int, const char*);
int (*real_renameat2)(int, const char*, int, const char*, unsigned int);
int (*real_link)(const char*, const char*);
int (*real_linkat)(int, const char*, int, const char*, int);
int (*real_symlink)(const char*, const char*);
int (*real_symlinkat)(const char*, int, const char*);
int (*real_unlink)(const char*);
int (*real_unlinkat)(int, const char*, int);
int (*real_remove)(const char*);
int (*real_rmdir)(const char*);
int (*real_mkdir)(const char*, mode_t);
int (*real_mkdirat)(int, const char*, mode_t);
int (*real_chmod)(const char*, mode_t);
int (*real_fchmod)(int, mode_t);
int (*real_fchmodat)(int, const char*, mode_t, int);
ssize_t (*real_send)(int, const void*, size_t, int);
ssize_t (*real_sendto)(int, const void*, size_t, int, const struct sockaddr*, socklen_t);
ssize_t (*real_sendmsg)(int, const struct msghdr*, int);
int (*real_execve)(const char*, char* const[], char* const[]);
int (*real_posix_spawn)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                        char* const[], char* const[]);
int (*real_posix_spawnp)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                         char* const[], char* const[]);

// The gate for recording. Helpers test it before they resolve paths or stat files, so an untraced
// process pays little more than the call itself.
bool tracing() { return g_trace_fd >= 0 && g_root_size > 0; }

// The prefix must end at a path boundary: with the root "/a/root", "/a/root" and "/a/root/x"
// match, while "/a/root2" fails because the character after the prefix is '2'. Expects an absolute
// path, such as absolute() or fd_path() yields.
bool in_root(const char* path) {
  return strncmp(path, g_root, g_root_size) == 0 && (path[g_root_size] == '\0' || path[g_root_size] == '/');
}

// `path` made absolute against `dirfd` and cleaned of "." and ".." parts (by its text:
// the folders the program uses hold no symbolic links).
bool absolute(int dirfd, const char* path, char* out) {
  // Room for a base folder and a path of PATH_MAX each; the cleaned result still has to fit the
  // PATH_MAX bytes of `out`.
  char joined[2 * PATH_MAX];
  if (path[0] == '/') {
    snprintf(joined, sizeof joined, "%s", path);
  } else {
    char base[PATH_MAX];
    // A relative path starts at the current folder or at the folder behind `dirfd`, whose path
    // comes from its link in /proc. This runs after the real call, so it relies on the call itself
    // not moving either of them.
    if (dirfd == AT_FDCWD) {
      if (!getcwd(base, sizeof base)) return false;
    } else {
      char link[64];
      snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
      // readlink writes no closing zero, so one byte is held back for it.
      const ssize_t n = readlink(link, base, sizeof base - 1);
      if (n <= 0) return false;
      base[n] = '\0';
    }
    snprintf(joined, sizeof joined, "%s/%s", base, path);
  }
  // Parts pushed onto `out`, each "/" + name.
  size_t size = 0;
  // Works on the text alone and never asks the file system, so it also resolves names that are
  // already gone, as after an unlink or the old name of a rename. For example "/r/x/../y" grows to
  // "/r", then "/r/x", drops back to "/r" at the "..", and ends as "/r/y".
  const char* p = joined;
  while (*p) {
    while (*p == '/') ++p;
    const char* end = p;
    while (*end && *end != '/') ++end;
    const size_t n = static_cast<size_t>(end - p);
    // An empty part means the text ended, perhaps after trailing slashes, since the loop above has
    // skipped every slash.
    if (n == 0) break;
    if (n == 1 && p[0] == '.') {
    } else if (n == 2 && p[0] == '.' && p[1] == '.') {
      while (size > 0 && out[size - 1] != '/') --size;
      // The loop above stopped just behind the slash of the part being dropped; this takes the
      // slash off too. At the top nothing is left to drop, so "/.." stays at the root.
      if (size > 0) --size;
    } else {
      // Leaves room for the slash, the part and the closing zero.
      if (size + n + 2 >= PATH_MAX) return false;
      out[size++] = '/';
      memcpy(out + size, p, n);
      size += n;
    }
    p = end;
  }
  // When every part was cancelled, the result is "/" rather than an empty text.
  if (size == 0) out[size++] = '/';
  out[size] = '\0';
  return true;
}

// The path the descriptor was opened under ("... (deleted)" once removed).
bool fd_path(int fd, char* out) {
  // A removed file's link still begins with its old path, so in_root() goes on matching and later
  // writes through the open descriptor are still recorded, by device and inode.
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, out, PATH_MAX - 1);
  if (n <= 0) return false;
  out[n] = '\0';
  return true;
}

bool trace_fd_is_ours() {
  struct stat st;
  return fstat(g_trace_fd, &st) == 0 && st.st_dev == g_trace_dev && st.st_ino == g_trace_ino;
}

void open_trace() {
  // Opened by a raw system call, since a plain open() here would enter this library's own wrapper.
  // O_APPEND puts each record at the current end of the file, so several processes can share one
  // trace without overwriting each other.
  const int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, g_trace_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (fd < 0) return;
  // Copies the descriptor to a high number and then drops the low one. Close-on-exec is set on the
  // copy as well, so a program started by exec opens the trace for itself in start_tracing().
  const int high = fcntl(fd, F_DUPFD_CLOEXEC, kTraceFdFloor);
  close(fd);
  if (high < 0) return;
  struct stat st;
  if (fstat(high, &st) != 0) {
    close(high);
    return;
  }
  // The three are set together, after every step has succeeded, so that descriptor and identity
  // describe the same file.
  g_trace_fd = high;
  g_trace_dev = st.st_dev;
  g_trace_ino = st.st_ino;
}

// Writes one record: the header line, then the payload parts, in one call.
void emit(const char* header, const struct iovec* parts, int count) {
  if (!tracing()) return;
  // A program that closed or reused our descriptor: open the trace again.
  if (!trace_fd_is_ours()) open_trace();
  if (g_trace_fd < 0) return;
  // The header and at most seven parts. Callers pass six at most; emit_write() gathers longer
  // lists first, because a dropped part would make the payload shorter than the count in its
  // header. The record goes out through the real writev, so writing it is not itself recorded.
  struct iovec all[8];
  all[0].iov_base = const_cast<char*>(header);
  all[0].iov_len = strlen(header);
  int n = 1;
  for (int i = 0; i < count && n < 8; ++i) all[n++] = parts[i];
  (void)REAL(writev)(g_trace_fd, all, n);
}

// For records whose whole content is in the header; their payload count is 0.
void emit_simple(const char* header) { emit(header, nullptr, 0); }

// The path goes out without a closing zero. Its end is known from the byte count, so the header
// must carry strlen(path).
void emit_with_path(const char* header, const char* path) {
  struct iovec part = {const_cast<char*>(path), strlen(path)};
  emit(header, &part, 1);
}

// The payload is the first path, a zero byte and the second path, as no path can contain a zero.
// The header must count all three: "/r/a" and "/r/b" make 4 + 1 + 4 = 9.
void emit_two_paths(const char* header, const char* a, const char* b) {
  static const char zero = '\0';
  struct iovec parts[3] = {{const_cast<char*>(a), strlen(a)}, {const_cast<char*>(&zero), 1},
                           {const_cast<char*>(b), strlen(b)}};
  emit(header, parts, 3);
}

// An open that made or emptied a file below the root: "O pid dev ino created truncated mode n".
void after_open(int fd, int dirfd, const char* path, int flags, bool existed) {
  // A failed open arrives here as a negative descriptor and leaves no record.
  if (fd < 0 || !tracing()) return;
  char abs[PATH_MAX];
  if (!absolute(dirfd, path, abs) || !in_root(abs)) return;
  struct stat st;
  if (fstat(fd, &st) != 0) return;
  // `existed` was looked up before the call, because afterwards the file is there either way.
  const bool created = !existed;
  // O_TRUNC counts for regular files opened for writing. A new file opened with O_TRUNC gets both
  // marks: with mode 0644 the fields after the inode read "1 1 644", the mode being octal.
  const bool truncated = (flags & O_TRUNC) && S_ISREG(st.st_mode) && (flags & O_ACCMODE) != O_RDONLY;
  // Opening an existing file without emptying it changes nothing on disk, so it needs no record.
  if (!created && !truncated) return;
  char header[256];
  snprintf(header, sizeof header, "O %d %llu %llu %d %d %o %zu\n", getpid(), (unsigned long long)st.st_dev,
           (unsigned long long)st.st_ino, created ? 1 : 0, truncated ? 1 : 0, (unsigned)(st.st_mode & 07777),
           strlen(abs));
  emit_with_path(header, abs);
}

// Does not follow a final symbolic link: the link itself counts as an existing name.
bool exists_at(int dirfd, const char* path) {
  struct stat st;
  return fstatat(dirfd, path, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// A regular file below the root, or nothing.
bool traced_file(int fd, struct stat& st) {
  // Fills `st` for the caller as well: its device and inode name the file in the records, which
  // stays right when the file is renamed while open. Pipes, sockets and folders are turned away
  // here.
  if (!tracing() || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  char path[PATH_MAX];
  return fd_path(fd, path) && in_root(path);
}

// "W pid dev ino offset n": `n` bytes now at `offset` of the file.
void emit_write(const struct stat& st, long long offset, const struct iovec* parts, int count, size_t n) {
  // The header promises `n` payload bytes, so the parts are cut to that sum. After a short write
  // of 7 bytes from parts of 4 and 6, `cut` holds 4 and 3.
  char header[256];
  snprintf(header, sizeof header, "W %d %llu %llu %lld %zu\n", getpid(), (unsigned long long)st.st_dev,
           (unsigned long long)st.st_ino, offset, n);
  // Only the first `n` bytes of the parts were written.
  struct iovec cut[6];
  int used = 0;
  size_t left = n;
  for (int i = 0; i < count && left > 0 && used < 6; ++i) {
    const size_t take = parts[i].iov_len < left ? parts[i].iov_len : left;
    cut[used].iov_base = parts[i].iov_base;
    cut[used].iov_len = take;
    ++used;
    left -= take;
  }
  // Bytes left over mean the six slots were not enough. A list of more than six parts takes this
  // way even when its first six cover `n`; the payload comes out the same.
  if (left > 0 || count > 6) {
    // Many parts: gathered into one buffer.
    char* buffer = static_cast<char*>(malloc(n));
    if (!buffer) return;
    // The buffer is exactly `n` bytes, so each copy is limited to what still fits.
    size_t at = 0;
    for (int i = 0; i < count && at < n; ++i) {
      const size_t take = parts[i].iov_len < n - at ? parts[i].iov_len : n - at;
      memcpy(buffer + at, parts[i].iov_base, take);
      at += take;
    }
    struct iovec one = {buffer, n};
    emit(header, &one, 1);
    free(buffer);
    return;
  }
  emit(header, cut, used);
}

// Shared by the plain, positioned, vectored and socket writes. `n` is the result of the real call,
// so failed and empty writes stop at once. A negative offset stands for a write at the file
// position.
void after_write(int fd, const struct iovec* parts, int count, ssize_t n, long long offset_or_minus_one) {
  if (n <= 0) return;
  struct stat st;
  if (traced_file(fd, st)) {
    // The position has already moved past the data, so the start is found by going back: a 5-byte
    // write at 10 leaves the position at 15, and 15 - 5 = 10. This also gives the right start for
    // a file opened for appending, where the position before the call may be elsewhere.
    const long long offset =
        offset_or_minus_one >= 0 ? offset_or_minus_one : static_cast<long long>(lseek(fd, 0, SEEK_CUR)) - n;
    emit_write(st, offset, parts, count, static_cast<size_t>(n));
    return;
  }
  // An order request to the exchange: "N pid n" and its first bytes.
  if (!tracing() || fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode) || count == 0) return;
  // The length is tested first, so memcmp never reads past the first part. The beginning of the
  // request has to lie in that part as a whole to be recognised.
  if (parts[0].iov_len < sizeof kOrderRequest - 1 ||
      memcmp(parts[0].iov_base, kOrderRequest, sizeof kOrderRequest - 1) != 0)
    return;
  // Copied from the parts in order and cut to what was really sent afterwards: for a request of
  // 300 bytes of which the call took 100, `at` goes from 300 down to 100.
  char prefix[kNetPrefix_bytes];
  size_t at = 0;
  for (int i = 0; i < count && at < sizeof prefix; ++i) {
    const size_t take = parts[i].iov_len < sizeof prefix - at ? parts[i].iov_len : sizeof prefix - at;
    memcpy(prefix + at, parts[i].iov_base, take);
    at += take;
  }
  if (at > static_cast<size_t>(n)) at = static_cast<size_t>(n);
  char header[64];
  snprintf(header, sizeof header, "N %d %zu\n", getpid(), at);
  struct iovec part = {prefix, at};
  emit(header, &part, 1);
}

// Bytes the kernel copied into a traced file, read back from it.
void after_copy(int out_fd, long long offset, ssize_t n) {
  // These calls never bring the data into the program, so there is no buffer to record from. The
  // offset must be the one from before the call.
  struct stat st;
  if (n <= 0 || !traced_file(out_fd, st)) return;
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", out_fd);
  // `out_fd` may be open for writing alone, so the file is opened again for reading through its
  // link in /proc. That also works without knowing the file's current name, and the raw call keeps
  // this open away from the wrapper.
  const int in = static_cast<int>(syscall(SYS_openat, AT_FDCWD, link, O_RDONLY | O_CLOEXEC));
  if (in < 0) return;
  char* buffer = static_cast<char*>(malloc(static_cast<size_t>(n)));
  // pread leaves file positions alone. The record is written when the full `n` bytes came back; a
  // shorter read would not match the count in the header.
  if (buffer && pread(in, buffer, static_cast<size_t>(n), offset) == n) {
    struct iovec one = {buffer, static_cast<size_t>(n)};
    emit_write(st, offset, &one, 1, static_cast<size_t>(n));
  }
  free(buffer);
  close(in);
}

// Records the new length alone, so the same record covers cutting a file and growing it.
void after_truncate(int fd, long long length) {
  struct stat st;
  if (!traced_file(fd, st)) return;
  char header[256];
  snprintf(header, sizeof header, "T %d %llu %llu %lld 0\n", getpid(), (unsigned long long)st.st_dev,
           (unsigned long long)st.st_ino, length);
  emit_simple(header);
}

// Does not ask for a regular file as traced_file() does: folders are synced through descriptors
// too, and that is what makes a new or renamed entry durable.
void after_sync(int fd) {
  struct stat st;
  char path[PATH_MAX];
  if (!tracing() || fstat(fd, &st) != 0 || !fd_path(fd, path) || !in_root(path)) return;
  char header[256];
  snprintf(header, sizeof header, "S %d %llu %llu 0\n", getpid(), (unsigned long long)st.st_dev,
           (unsigned long long)st.st_ino);
  emit_simple(header);
}

// Names no file, as it stands for a sync of everything, and is recorded whether or not the process
// has touched the root.
void after_sync_all() {
  char header[64];
  snprintf(header, sizeof header, "A %d 0\n", getpid());
  emit_simple(header);
}

// Recorded when either end lies below the root, since a file moved in and a file moved out both
// change the folder. `flags` are those of renameat2 and 0 for the plain calls.
void after_rename(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, unsigned flags) {
  char a[PATH_MAX], b[PATH_MAX];
  if (!tracing() || !absolute(olddirfd, oldpath, a) || !absolute(newdirfd, newpath, b)) return;
  if (!in_root(a) && !in_root(b)) return;
  char header[128];
  snprintf(header, sizeof header, "R %d %u %zu\n", getpid(), flags, strlen(a) + 1 + strlen(b));
  emit_two_paths(header, a, b);
}

// The new name decides: a link made outside the root adds nothing to it. The old path is kept even
// when it lies outside.
void after_link(int olddirfd, const char* oldpath, int newdirfd, const char* newpath) {
  char a[PATH_MAX], b[PATH_MAX];
  if (!tracing() || !absolute(olddirfd, oldpath, a) || !absolute(newdirfd, newpath, b) || !in_root(b)) return;
  char header[128];
  snprintf(header, sizeof header, "L %d %zu\n", getpid(), strlen(a) + 1 + strlen(b));
  emit_two_paths(header, a, b);
}

// The target is stored as given, not made absolute, because that text is the link's content.
void after_symlink(const char* target, int newdirfd, const char* linkpath) {
  char b[PATH_MAX];
  if (!tracing() || !absolute(newdirfd, linkpath, b) || !in_root(b)) return;
  char header[128];
  snprintf(header, sizeof header, "Y %d %zu\n", getpid(), strlen(target) + 1 + strlen(b));
  emit_two_paths(header, target, b);
}

// Serves files and emptied folders alike. The name is already gone, so no device or inode can be
// read and the path alone identifies it.
void after_unlink(int dirfd, const char* path) {
  char abs[PATH_MAX];
  if (!tracing() || !absolute(dirfd, path, abs) || !in_root(abs)) return;
  char header[128];
  snprintf(header, sizeof header, "U %d %zu\n", getpid(), strlen(abs));
  emit_with_path(header, abs);
}

void after_mkdir(int dirfd, const char* path) {
  char abs[PATH_MAX];
  if (!tracing() || !absolute(dirfd, path, abs) || !in_root(abs)) return;
  // Read back after the call for the inode that later syncs of this folder refer to, and for the
  // mode really given, which the umask may have reduced.
  struct stat st;
  if (stat(abs, &st) != 0) return;
  char header[256];
  snprintf(header, sizeof header, "D %d %llu %llu %o %zu\n", getpid(), (unsigned long long)st.st_dev,
           (unsigned long long)st.st_ino, (unsigned)(st.st_mode & 07777), strlen(abs));
  emit_with_path(header, abs);
}

// Records the mode found after the call rather than the one asked for. `abs` must already be
// absolute; a path that no longer leads to a file, such as that of a removed one, fails in stat()
// and leaves no record.
void after_chmod_path(const char* abs) {
  struct stat st;
  if (!in_root(abs) || stat(abs, &st) != 0) return;
  char header[256];
  snprintf(header, sizeof header, "C %d %llu %llu %o 0\n", getpid(), (unsigned long long)st.st_dev,
           (unsigned long long)st.st_ino, (unsigned)(st.st_mode & 07777));
  emit_simple(header);
}

// The environment with our variables put back when a caller dropped them.
struct Environment {
  // Owns the array but not the strings, which belong to the caller's list or to `environ`. The
  // object must therefore live until the call that uses the array is over.
  char** entries = nullptr;
  char* const* get(char* const* given) {
    // A caller that passes `environ` itself hands over this process's own variables, so its list
    // is used as it is.
    if (!tracing() || given == environ) return given;
    const char* ours[] = {"LD_PRELOAD", "QUOLVA_FILE_TRACE", "QUOLVA_FILE_TRACE_ROOT"};
    size_t count = 0;
    while (given && given[count]) ++count;
    // Room for the caller's entries, up to three of ours and the closing null.
    entries = static_cast<char**>(malloc((count + 4) * sizeof(char*)));
    if (!entries) return given;
    size_t n = 0;
    for (size_t i = 0; i < count; ++i) entries[n++] = given[i];
    for (const char* name : ours) {
      const size_t len = strlen(name);
      bool present = false;
      // The '=' has to follow the name directly. Otherwise "QUOLVA_FILE_TRACE_ROOT=..." would pass
      // for "QUOLVA_FILE_TRACE", whose 17 characters it begins with. A value the caller set for a
      // variable is left as it stands.
      for (size_t i = 0; i < count; ++i) present = present || (strncmp(given[i], name, len) == 0 && given[i][len] == '=');
      if (present) continue;
      for (char** e = environ; *e; ++e) {
        if (strncmp(*e, name, len) == 0 && (*e)[len] == '=') entries[n++] = *e;
      }
    }
    entries[n] = nullptr;
    return entries;
  }
  ~Environment() { free(entries); }
};

// Runs when the library is loaded, before main(), in every program that is started with it. With
// either variable missing or empty nothing is opened and the process runs unrecorded.
__attribute__((constructor)) void start_tracing() {
  const char* trace = getenv("QUOLVA_FILE_TRACE");
  const char* root = getenv("QUOLVA_FILE_TRACE_ROOT");
  if (!trace || !root || !*trace || !*root) return;
  snprintf(g_trace_path, sizeof g_trace_path, "%s", trace);
  snprintf(g_root, sizeof g_root, "%s", root);
  // Trailing slashes are cut off for in_root(): with "/r/" kept, the character after the prefix in
  // "/r/f" would be 'f' and the file would not count as inside.
  g_root_size = strlen(g_root);
  while (g_root_size > 1 && g_root[g_root_size - 1] == '/') g_root[--g_root_size] = '\0';
  open_trace();
}

}  // namespace

// The wrappers. Each runs the C library's function, then records what it changed.
extern "C" {

// Declares `result` and `call_errno` in the wrapper itself, so it can be used once per function.
// errno is saved at once because the recording makes system calls of its own that may change it.
#define KEEP_ERRNO(call) \
  auto result = call; \
  const int call_errno = errno;
#define RETURN_KEEPING_ERRNO \
  errno = call_errno;        \
  return result;

// All the open variants end here. Whether the file was there is asked before the call, and solely
// with O_CREAT, since without it an open by name cannot make a file.
static int traced_openat(int (*fn)(int, const char*, int, ...), int dirfd, const char* path, int flags, mode_t mode) {
  const bool existed = (flags & O_CREAT) ? exists_at(dirfd, path) : true;
  KEEP_ERRNO(fn(dirfd, path, flags, mode))
  if (flags & (O_CREAT | O_TRUNC)) after_open(result, dirfd, path, flags, existed);
  RETURN_KEEPING_ERRNO
}

static mode_t mode_argument(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  return traced_openat(REAL(openat), AT_FDCWD, path, flags, mode);
}
int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  return traced_openat(REAL(openat64), AT_FDCWD, path, flags, mode);
}
int openat(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  return traced_openat(REAL(openat), dirfd, path, flags, mode);
}
int openat64(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  return traced_openat(REAL(openat64), dirfd, path, flags, mode);
}
// The entry points glibc's fortified headers use for opens without a mode argument. Programs built
// that way would otherwise pass by the wrappers above.
int __open_2(const char* path, int flags) { return traced_openat(REAL(openat), AT_FDCWD, path, flags, 0); }
int __open64_2(const char* path, int flags) { return traced_openat(REAL(openat64), AT_FDCWD, path, flags, 0); }
int __openat_2(int dirfd, const char* path, int flags) { return traced_openat(REAL(openat), dirfd, path, flags, 0); }
int __openat64_2(int dirfd, const char* path, int flags) {
  return traced_openat(REAL(openat64), dirfd, path, flags, 0);
}
// By definition the same as open with these three flags, so it goes the same way and is recorded
// as a creation or a truncation.
int creat(const char* path, mode_t mode) {
  return traced_openat(REAL(openat), AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}
int creat64(const char* path, mode_t mode) {
  return traced_openat(REAL(openat64), AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}

// The wrapper's parameter must be called `name`. These functions replace the X's in it with the
// chosen name, so it is read after the call, and they never reuse an existing file, hence
// `existed` is false.
#define TRACED_TEMP(call)                                   \
  KEEP_ERRNO(call)                                          \
  after_open(result, AT_FDCWD, name, O_CREAT, false);       \
  RETURN_KEEPING_ERRNO
int mkstemp(char* name) { TRACED_TEMP(REAL(mkstemp)(name)) }
int mkstemp64(char* name) { TRACED_TEMP(REAL(mkstemp64)(name)) }
int mkostemp(char* name, int flags) { TRACED_TEMP(REAL(mkostemp)(name, flags)) }
int mkostemp64(char* name, int flags) { TRACED_TEMP(REAL(mkostemp64)(name, flags)) }
int mkstemps(char* name, int suffix) { TRACED_TEMP(REAL(mkstemps)(name, suffix)) }
int mkostemps(char* name, int suffix, int flags) { TRACED_TEMP(REAL(mkostemps)(name, suffix, flags)) }

// Translates an fopen mode into the open flags after_open() judges by. "w" empties the file and
// "a" may create it; "r" and "r+" do neither, so traced_fopen() records nothing for them.
static int stdio_flags(const char* mode) {
  if (mode[0] == 'w') return O_CREAT | O_TRUNC | O_WRONLY;
  if (mode[0] == 'a') return O_CREAT | O_WRONLY;
  return strchr(mode, '+') ? O_RDWR : O_RDONLY;
}
static FILE* traced_fopen(FILE* (*fn)(const char*, const char*), const char* path, const char* mode) {
  const int flags = stdio_flags(mode);
  const bool existed = (flags & O_CREAT) ? exists_at(AT_FDCWD, path) : true;
  KEEP_ERRNO(fn(path, mode))
  if (result && (flags & (O_CREAT | O_TRUNC))) after_open(fileno(result), AT_FDCWD, path, flags, existed);
  RETURN_KEEPING_ERRNO
}
FILE* fopen(const char* path, const char* mode) { return traced_fopen(REAL(fopen), path, mode); }
FILE* fopen64(const char* path, const char* mode) { return traced_fopen(REAL(fopen64), path, mode); }

// The pattern of the writing wrappers: real call, errno saved, record, errno restored. The -1
// tells after_write() to work out the offset from the file position.
ssize_t write(int fd, const void* data, size_t size) {
  KEEP_ERRNO(REAL(write)(fd, data, size))
  struct iovec part = {const_cast<void*>(data), size};
  after_write(fd, &part, 1, result, -1);
  RETURN_KEEPING_ERRNO
}
ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  KEEP_ERRNO(REAL(pwrite)(fd, data, size, offset))
  struct iovec part = {const_cast<void*>(data), size};
  after_write(fd, &part, 1, result, offset);
  RETURN_KEEPING_ERRNO
}
ssize_t pwrite64(int fd, const void* data, size_t size, off_t offset) {
  KEEP_ERRNO(REAL(pwrite64)(fd, data, size, offset))
  struct iovec part = {const_cast<void*>(data), size};
  after_write(fd, &part, 1, result, offset);
  RETURN_KEEPING_ERRNO
}
// The trace's own descriptor is left out, so nothing written to it turns into a record.
ssize_t writev(int fd, const struct iovec* parts, int count) {
  KEEP_ERRNO(REAL(writev)(fd, parts, count))
  if (fd != g_trace_fd) after_write(fd, parts, count, result, -1);
  RETURN_KEEPING_ERRNO
}
ssize_t pwritev(int fd, const struct iovec* parts, int count, off_t offset) {
  KEEP_ERRNO(REAL(pwritev)(fd, parts, count, offset))
  after_write(fd, parts, count, result, offset);
  RETURN_KEEPING_ERRNO
}
ssize_t pwritev64(int fd, const struct iovec* parts, int count, off_t offset) {
  KEEP_ERRNO(REAL(pwritev64)(fd, parts, count, offset))
  after_write(fd, parts, count, result, offset);
  RETURN_KEEPING_ERRNO
}
// An offset of -1 means the current file position to this call, which is also how after_write()
// reads it.
ssize_t pwritev2(int fd, const struct iovec* parts, int count, off_t offset, int flags) {
  KEEP_ERRNO(REAL(pwritev2)(fd, parts, count, offset, flags))
  after_write(fd, parts, count, result, offset);
  RETURN_KEEPING_ERRNO
}
// Sockets are not regular files, so the three sending calls reach the order request check in
// after_write().
ssize_t send(int fd, const void* data, size_t size, int flags) {
  KEEP_ERRNO(REAL(send)(fd, data, size, flags))
  struct iovec part = {const_cast<void*>(data), size};
  after_write(fd, &part, 1, result, -1);
  RETURN_KEEPING_ERRNO
}
ssize_t sendto(int fd, const void* data, size_t size, int flags, const struct sockaddr* to, socklen_t to_size) {
  KEEP_ERRNO(REAL(sendto)(fd, data, size, flags, to, to_size))
  struct iovec part = {const_cast<void*>(data), size};
  after_write(fd, &part, 1, result, -1);
  RETURN_KEEPING_ERRNO
}
ssize_t sendmsg(int fd, const struct msghdr* message, int flags) {
  KEEP_ERRNO(REAL(sendmsg)(fd, message, flags))
  after_write(fd, message->msg_iov, static_cast<int>(message->msg_iovlen), result, -1);
  RETURN_KEEPING_ERRNO
}

ssize_t copy_file_range(int in_fd, off64_t* in_offset, int out_fd, off64_t* out_offset, size_t size,
                        unsigned int flags) {
  // Taken before the call, which moves on `*out_offset` or the file position by the bytes copied.
  // Read afterwards, it would point behind the data.
  const long long at = out_offset ? static_cast<long long>(*out_offset) : static_cast<long long>(lseek(out_fd, 0, SEEK_CUR));
  KEEP_ERRNO(REAL(copy_file_range)(in_fd, in_offset, out_fd, out_offset, size, flags))
  after_copy(out_fd, at, result);
  RETURN_KEEPING_ERRNO
}
ssize_t sendfile(int out_fd, int in_fd, off_t* offset, size_t size) {
  // sendfile has no offset for its output and writes at the file position, so that is noted first.
  // For a socket lseek fails, but after_copy() drops sockets anyway.
  const long long at = static_cast<long long>(lseek(out_fd, 0, SEEK_CUR));
  KEEP_ERRNO(REAL(sendfile)(out_fd, in_fd, offset, size))
  after_copy(out_fd, at, result);
  RETURN_KEEPING_ERRNO
}
ssize_t sendfile64(int out_fd, int in_fd, off64_t* offset, size_t size) {
  const long long at = static_cast<long long>(lseek(out_fd, 0, SEEK_CUR));
  KEEP_ERRNO(REAL(sendfile64)(out_fd, in_fd, offset, size))
  after_copy(out_fd, at, result);
  RETURN_KEEPING_ERRNO
}

int ftruncate(int fd, off_t length) {
  KEEP_ERRNO(REAL(ftruncate)(fd, length))
  if (result == 0) after_truncate(fd, length);
  RETURN_KEEPING_ERRNO
}
int ftruncate64(int fd, off64_t length) {
  KEEP_ERRNO(REAL(ftruncate64)(fd, length))
  if (result == 0) after_truncate(fd, length);
  RETURN_KEEPING_ERRNO
}
// truncate has no descriptor, so the file is opened briefly to learn its device and inode. errno
// comes in as an argument because the open and the recording may change it.
static int traced_truncate(const char* path, long long length, int result, int call_errno) {
  if (result == 0 && tracing()) {
    const int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC));
    if (fd >= 0) {
      after_truncate(fd, length);
      close(fd);
    }
  }
  errno = call_errno;
  return result;
}
int truncate(const char* path, off_t length) {
  const int result = REAL(truncate)(path, length);
  return traced_truncate(path, length, result, errno);
}
int truncate64(const char* path, off64_t length) {
  const int result = REAL(truncate64)(path, length);
  return traced_truncate(path, length, result, errno);
}

// Recorded once the call has succeeded: a sync record states that the data has reached the disk,
// which a failed one does not.
int fsync(int fd) {
  KEEP_ERRNO(REAL(fsync)(fd))
  if (result == 0) after_sync(fd);
  RETURN_KEEPING_ERRNO
}
int fdatasync(int fd) {
  KEEP_ERRNO(REAL(fdatasync)(fd))
  if (result == 0) after_sync(fd);
  RETURN_KEEPING_ERRNO
}
// Leaves the same record as sync(), which names no file system.
int syncfs(int fd) {
  KEEP_ERRNO(REAL(syncfs)(fd))
  if (result == 0) after_sync_all();
  RETURN_KEEPING_ERRNO
}
void sync(void) {
  REAL(sync)();
  after_sync_all();
}

int rename(const char* oldpath, const char* newpath) {
  KEEP_ERRNO(REAL(rename)(oldpath, newpath))
  if (result == 0) after_rename(AT_FDCWD, oldpath, AT_FDCWD, newpath, 0);
  RETURN_KEEPING_ERRNO
}
int renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath) {
  KEEP_ERRNO(REAL(renameat)(olddirfd, oldpath, newdirfd, newpath))
  if (result == 0) after_rename(olddirfd, oldpath, newdirfd, newpath, 0);
  RETURN_KEEPING_ERRNO
}
int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, unsigned int flags) {
  KEEP_ERRNO(REAL(renameat2)(olddirfd, oldpath, newdirfd, newpath, flags))
  if (result == 0) after_rename(olddirfd, oldpath, newdirfd, newpath, flags);
  RETURN_KEEPING_ERRNO
}
int link(const char* oldpath, const char* newpath) {
  KEEP_ERRNO(REAL(link)(oldpath, newpath))
  if (result == 0) after_link(AT_FDCWD, oldpath, AT_FDCWD, newpath);
  RETURN_KEEPING_ERRNO
}
int linkat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, int flags) {
  KEEP_ERRNO(REAL(linkat)(olddirfd, oldpath, newdirfd, newpath, flags))
  if (result == 0) after_link(olddirfd, oldpath, newdirfd, newpath);
  RETURN_KEEPING_ERRNO
}
int symlink(const char* target, const char* linkpath) {
  KEEP_ERRNO(REAL(symlink)(target, linkpath))
  if (result == 0) after_symlink(target, AT_FDCWD, linkpath);
  RETURN_KEEPING_ERRNO
}
int symlinkat(const char* target, int newdirfd, const char* linkpath) {
  KEEP_ERRNO(REAL(symlinkat)(target, newdirfd, linkpath))
  if (result == 0) after_symlink(target, newdirfd, linkpath);
  RETURN_KEEPING_ERRNO
}
// unlink, unlinkat, remove and rmdir all leave the same kind of record.
int unlink(const char* path) {
  KEEP_ERRNO(REAL(unlink)(path))
  if (result == 0) after_unlink(AT_FDCWD, path);
  RETURN_KEEPING_ERRNO
}
int unlinkat(int dirfd, const char* path, int flags) {
  KEEP_ERRNO(REAL(unlinkat)(dirfd, path, flags))
  if (result == 0) after_unlink(dirfd, path);
  RETURN_KEEPING_ERRNO
}
int remove(const char* path) {
  KEEP_ERRNO(REAL(remove)(path))
  if (result == 0) after_unlink(AT_FDCWD, path);
  RETURN_KEEPING_ERRNO
}
int rmdir(const char* path) {
  KEEP_ERRNO(REAL(rmdir)(path))
  if (result == 0) after_unlink(AT_FDCWD, path);
  RETURN_KEEPING_ERRNO
}
int mkdir(const char* path, mode_t mode) {
  KEEP_ERRNO(REAL(mkdir)(path, mode))
  if (result == 0) after_mkdir(AT_FDCWD, path);
  RETURN_KEEPING_ERRNO
}
int mkdirat(int dirfd, const char* path, mode_t mode) {
  KEEP_ERRNO(REAL(mkdirat)(dirfd, path, mode))
  if (result == 0) after_mkdir(dirfd, path);
  RETURN_KEEPING_ERRNO
}
// The path is made absolute after the call and handed on, where the root is checked and the
// resulting mode read.
int chmod(const char* path, mode_t mode) {
  KEEP_ERRNO(REAL(chmod)(path, mode))
  char abs[PATH_MAX];
  if (result == 0 && tracing() && absolute(AT_FDCWD, path, abs)) after_chmod_path(abs);
  RETURN_KEEPING_ERRNO
}
int fchmodat(int dirfd, const char* path, mode_t mode, int flags) {
  KEEP_ERRNO(REAL(fchmodat)(dirfd, path, mode, flags))
  char abs[PATH_MAX];
  if (result == 0 && tracing() && absolute(dirfd, path, abs)) after_chmod_path(abs);
  RETURN_KEEPING_ERRNO
}
int fchmod(int fd, mode_t mode) {
  KEEP_ERRNO(REAL(fchmod)(fd, mode))
  char path[PATH_MAX];
  // With a descriptor alone, the path comes from /proc.
  if (result == 0 && tracing() && fd_path(fd, path)) after_chmod_path(path);
  RETURN_KEEPING_ERRNO
}

// On success this does not return and the new program replaces the memory, array included. On
// failure the destructor frees the array.
int execve(const char* path, char* const argv[], char* const envp[]) {
  Environment environment;
  return REAL(execve)(path, argv, environment.get(envp));
}
// The child gets its variables from the array, so a spawned program loads this library again and
// writes to the same trace even when its caller gave it a list of its own.
int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
  Environment environment;
  return REAL(posix_spawn)(pid, path, actions, attributes, argv, environment.get(envp));
}
int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                 const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
  Environment environment;
  return REAL(posix_spawnp)(pid, file, actions, attributes, argv, environment.get(envp));
}

}  // extern "C"
