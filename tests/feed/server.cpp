/*
 * Runs the feed server script as a child process joined by two pipes. The child's first output is
 * its port, which server_start waits for and stores; server_url builds addresses from it, and
 * server_requests fetches the request list through one. server_stop closes the child's input,
 * which tells it to end, and then reaps it.
 */
#include "server.h"

#include "fetch.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

void server_start(TestServer *server, const std::string &folder, const std::string &cert, const std::string &key) {
  int to_child[2], from_child[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(from_child), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    // If the child kept this write end of its own input, it would not see the input end when the
    // parent closes control.
    close(to_child[1]);
    close(from_child[0]);
    if (cert.empty())
      execl(FENLOW_PYTHON3, FENLOW_PYTHON3, FEED_SERVER_SCRIPT, folder.c_str(), static_cast<char *>(nullptr));
    else
      execl(FENLOW_PYTHON3, FENLOW_PYTHON3, FEED_SERVER_SCRIPT, folder.c_str(), cert.c_str(), key.c_str(),
            static_cast<char *>(nullptr));
    // Reached when exec failed; _exit skips the exit handlers and buffered output that fork copied
    // from the parent.
    _exit(127);
  }
  close(to_child[0]);
  // With the parent's copy closed, the read below returns 0 if the child dies, instead of
  // blocking.
  close(from_child[1]);
  server->pid = pid;
  server->control = to_child[1];
  char line[16] = "";
  ssize_t n = read(from_child[0], line, sizeof line - 1);
  close(from_child[0]);
  ASSERT_GT(n, 0) << "the test server did not start";
  server->port = atoi(line);
  ASSERT_GT(server->port, 0);
}

void server_stop(TestServer *server) {
  // -1 means not started or already stopped, so a second stop does nothing.
  if (server->pid < 0) return;
  close(server->control);
  int status;
  // Bounded: a server that does not end by itself within five seconds is
  // ended by force.
  for (int i = 0; i < 50; ++i) {
    if (waitpid(server->pid, &status, WNOHANG) == server->pid) {
      server->pid = -1;
      return;
    }
    usleep(100000);
  }
  kill(server->pid, SIGKILL);
  waitpid(server->pid, &status, 0);
  server->pid = -1;
}

std::string server_url(const TestServer *server, const std::string &path) {
  return "http://127.0.0.1:" + std::to_string(server->port) + "/" + path;
}

std::string server_requests(const TestServer *server) {
  FetchBody body;
  std::string error;
  FetchLimits limits;
  limits.total_timeout_seconds = 10;
  fetch_url(server_url(server, "_requests").c_str(), &limits, nullptr, nullptr, &body, &error);
  return std::string(body.view());
}
