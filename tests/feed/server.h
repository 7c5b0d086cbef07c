// The test HTTP server (feedserver.py) as a child process on a free
// loopback port, serving the files of a folder.
#pragma once

#include <string>
#include <sys/types.h>

struct TestServer {
  pid_t pid = -1;
  int control = -1;  // the child's standard input; closing it stops it
  int port = 0;
};

// With `cert` and `key` (PEM files), the server speaks TLS.
void server_start(TestServer *server, const std::string &folder, const std::string &cert = "",
                  const std::string &key = "");
void server_stop(TestServer *server);
std::string server_url(const TestServer *server, const std::string &path);
// The paths asked for so far, one per line.
std::string server_requests(const TestServer *server);
