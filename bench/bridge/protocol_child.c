/* The smallest bridge that speaks the protocol: it announces itself with
 * "bridge.ready", then answers every request line at once with a result that
 * satisfies the ready task (connected) and the watchdog (not busy). Its own
 * cost per request is one read, a scan for the id and one write, so a round
 * trip through it is nearly all pipes and the program's side. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static int write_all(const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(1, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return -1;
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

/* The digits of the request's top-level "id" (our requests put it first). */
static size_t find_id(const char* line, size_t len, const char** digits) {
  const char* key = memmem(line, len, "\"id\":", 5);
  if (key == NULL) return 0;
  const char* p = key + 5;
  const char* end = line + len;
  const char* start = p;
  while (p < end && *p >= '0' && *p <= '9') ++p;
  *digits = start;
  return (size_t)(p - start);
}

int main(void) {
  static const char ready[] = "{\"jsonrpc\":\"2.0\",\"method\":\"bridge.ready\",\"params\":{}}\n";
  if (write_all(ready, sizeof ready - 1) != 0) return 1;
  static char in[1 << 16];
  static char out[1 << 16];
  size_t have = 0;
  for (;;) {
    ssize_t n = read(0, in + have, sizeof in - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    have += (size_t)n;
    size_t used = 0;
    size_t out_len = 0;
    for (;;) {
      char* nl = memchr(in + used, '\n', have - used);
      if (nl == NULL) break;
      const char* digits = NULL;
      size_t len = find_id(in + used, (size_t)(nl - (in + used)), &digits);
      if (out_len + 128 > sizeof out) {
        if (write_all(out, out_len) != 0) return 1;
        out_len = 0;
      }
      if (len > 0 && len < 24) {
        out_len += (size_t)snprintf(out + out_len, sizeof out - out_len,
                                    "{\"jsonrpc\":\"2.0\",\"id\":%.*s,\"result\":{\"connected\":true,\"busy\":false}}\n",
                                    (int)len, digits);
      }
      used = (size_t)(nl - in) + 1;
    }
    if (out_len > 0 && write_all(out, out_len) != 0) return 1;
    memmove(in, in + used, have - used);
    have -= used;
    if (have == sizeof in) have = 0; /* a line longer than the buffer is dropped */
  }
}
