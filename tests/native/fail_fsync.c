/* Test-only LD_PRELOAD library: fsync and fdatasync fail with EIO while the environment
 * variable KORVANE_TEST_FSYNC_EIO is set to "1", and behave normally otherwise. The variable
 * is read on every call, so a test process can switch failures on and off through
 * os.environ. Used by the Python tests of the write path's fsync failure latch. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

static int failing(void) {
  const char* flag = getenv("KORVANE_TEST_FSYNC_EIO");
  return flag != NULL && strcmp(flag, "1") == 0;
}

int fsync(int fd) {
  static int (*real_fsync)(int) = NULL;
  if (failing()) {
    errno = EIO;
    return -1;
  }
  if (real_fsync == NULL) {
    /* POSIX's sanctioned way to turn dlsym's object pointer into a function pointer. */
    void* sym = dlsym(RTLD_NEXT, "fsync");
    memcpy(&real_fsync, &sym, sizeof(sym));
  }
  return real_fsync(fd);
}

int fdatasync(int fd) {
  static int (*real_fdatasync)(int) = NULL;
  if (failing()) {
    errno = EIO;
    return -1;
  }
  if (real_fdatasync == NULL) {
    void* sym = dlsym(RTLD_NEXT, "fdatasync");
    memcpy(&real_fdatasync, &sym, sizeof(sym));
  }
  return real_fdatasync(fd);
}
