/* The launchctl stand-in's messenger (the launchctl script runs it): hands its
   arguments to the launchd stand-in (launchd.py) over the sandbox's socket
   and gives back its answer on the same streams, with the same exit status.
   Compiled, not a script: the kit's waits ask launchctl every second, and an
   interpreter's start was most of each call.

   The exchange, one per connection: the arguments, each ended by a NUL
   byte, then the end of what the client writes; the answer "STATUS OUT ERR\n"
   (decimal numbers: the exit status and the two streams' lengths), then the
   standard output's bytes and the standard error's. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "write_all.h"

#define SOCKET_PATH "/var/run/qm-launchd/socket"

static int fail(const char* what) {
  fprintf(stderr, "launchctl: cannot reach launchd: %s: %s\n", what, strerror(errno));
  return 1;
}

static int send_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    data += sent;
    size -= (size_t)sent;
  }
  return 0;
}

int main(int argc, char** argv) {
  const int connection = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connection < 0) return fail("socket");
  struct sockaddr_un address = {.sun_family = AF_UNIX};
  snprintf(address.sun_path, sizeof address.sun_path, "%s", SOCKET_PATH);
  if (connect(connection, (const struct sockaddr*)&address, sizeof address) != 0) {
    return fail(SOCKET_PATH);
  }
  for (int i = 1; i < argc; ++i) {
    if (send_all(connection, argv[i], strlen(argv[i]) + 1) != 0) return fail("send");
  }
  if (shutdown(connection, SHUT_WR) != 0) return fail("shutdown");

  size_t size = 0;
  size_t capacity = 1 << 16;
  char* answer = malloc(capacity);
  if (answer == NULL) return fail("memory");
  for (;;) {
    if (size == capacity) {
      char* larger = realloc(answer, capacity * 2);
      if (larger == NULL) return fail("memory");
      answer = larger;
      capacity *= 2;
    }
    const ssize_t got = recv(connection, answer + size, capacity - size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail("recv");
    }
    if (got == 0) break;
    size += (size_t)got;
  }
  const char* newline = memchr(answer, '\n', size);
  char line[64];
  int status = 0;
  size_t out = 0;
  size_t err = 0;
  int parsed = 0;
  const size_t header = newline ? (size_t)(newline - answer) + 1 : 0;
  if (header > 0 && header < sizeof line) {
    memcpy(line, answer, header - 1);
    line[header - 1] = '\0';
    if (sscanf(line, "%d %zu %zu%n", &status, &out, &err, &parsed) != 3 ||
        (size_t)parsed != header - 1) {
      parsed = 0;
    }
  }
  if (parsed == 0 || header + out + err != size) {
    fprintf(stderr, "launchctl: launchd's answer is not whole (%zu bytes)\n", size);
    return 1;
  }
  if (write_all(STDOUT_FILENO, answer + header, out) != 0 ||
      write_all(STDERR_FILENO, answer + header + out, err) != 0) {
    return 1;
  }
  return status;
}
