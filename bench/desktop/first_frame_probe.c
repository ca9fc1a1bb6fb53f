/* Times one program from exec to the first frame that shows the UI: starts the command in a
 * process group of its own, polls one pixel of the screen every 2 ms until it has the UI's
 * colour, prints the milliseconds, then ends the group and waits until the pixel is gone again.
 *
 *   first_frame_probe X Y RRGGBB LIMIT_MS command [args...]
 *
 * Exit status 0 with the time on standard output; 1 when the colour never showed. */
#define _GNU_SOURCE
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static unsigned long pixel_at(Display* d, Window root, int x, int y) {
  XImage* img = XGetImage(d, root, x, y, 1, 1, AllPlanes, ZPixmap);
  if (!img) return 0xffffffffUL;
  unsigned long p = XGetPixel(img, 0, 0) & 0xffffffUL;
  XDestroyImage(img);
  return p;
}

static void end_group(pid_t pid) {
  kill(-pid, SIGTERM);
  for (int i = 0; i < 300; ++i) {
    if (waitpid(pid, NULL, WNOHANG) == pid) break;
    usleep(10000);
    if (i == 299) { kill(-pid, SIGKILL); waitpid(pid, NULL, 0); }
  }
  kill(-pid, SIGKILL); /* stragglers of the group (web processes) */
}

int main(int argc, char** argv) {
  if (argc < 6) {
    fprintf(stderr, "usage: %s X Y RRGGBB LIMIT_MS command [args...]\n", argv[0]);
    return 2;
  }
  int x = atoi(argv[1]), y = atoi(argv[2]);
  unsigned long want = strtoul(argv[3], NULL, 16);
  double limit = atof(argv[4]);
  Display* d = XOpenDisplay(NULL);
  if (!d) { fprintf(stderr, "cannot open the display\n"); return 2; }
  Window root = DefaultRootWindow(d);
  for (int i = 0; i < 500 && pixel_at(d, root, x, y) == want; ++i) usleep(10000);
  if (pixel_at(d, root, x, y) == want) { fprintf(stderr, "the colour is on screen before the start\n"); return 2; }

  double start = now_ms();
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    execvp(argv[5], argv + 5);
    _exit(127);
  }
  setpgid(pid, pid);
  double shown = -1;
  while (now_ms() - start < limit) {
    if (pixel_at(d, root, x, y) == want) { shown = now_ms() - start; break; }
    if (waitpid(pid, NULL, WNOHANG) == pid) break;
    usleep(2000);
  }
  end_group(pid);
  for (int i = 0; i < 500 && pixel_at(d, root, x, y) == want; ++i) usleep(10000);
  XCloseDisplay(d);
  if (shown < 0) { fprintf(stderr, "the UI did not show within %.0f ms\n", limit); return 1; }
  printf("%.1f\n", shown);
  return 0;
}
