// Choices made when a torrent is added, and the magnet form ("addmagnet").
#include "add_choice.h"
#include "channel.h"
#include "pages.h"
#include "request.h"
#include "response_forms.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

bool choose_files_asked() { return strcmp(qValueDefault("", "choose"), "1") == 0; }

bool add_stopped_asked() { return choose_files_asked() || strcmp(qValueDefault("", "stopped"), "1") == 0; }

void add_command(char *command, size_t size, const char *argument) {
  snprintf(command, size, "%s %s", add_stopped_asked() ? "initstopped" : "init", argument);
}

bool added_id(const char *reply, char *id, size_t size) {
  if (!reply || strncmp(reply, "ok", 2) != 0) return false;
  const char *line = strstr(reply, "\nid ");
  if (!line) return false;
  line += 4;
  size_t digits = strspn(line, "0123456789");
  if (digits == 0 || digits > 10 || digits >= size || (line[digits] != '\n' && line[digits] != '\0')) return false;
  memcpy(id, line, digits);
  id[digits] = '\0';
  return true;
}

void after_add(const char *reply) {
  char id[16], location[1100];
  if (choose_files_asked() && added_id(reply, id, sizeof id))
    snprintf(location, sizeof location, "%s?action=details&id=%s", script_name(), id);
  else
    snprintf(location, sizeof location, "%s", script_name());
  _qRedirect(location);
}

// "addmagnet": the upload page's magnet form. Without a choice it sends
// what the form's "init" did; the daemon's answer is held for the next page.
void addmagnet_page(const char *) {
  const char *link = qValueDefault("", "filename");
  if (strncmp(link, "magnet:", 7) != 0 || !is_command_text(link) || strlen(link) > 3000) {
    _qRedirect(script_name());
    return;
  }
  char command[3100];
  add_command(command, sizeof command, link);
  int sock = send_command(command);
  char *reply = nullptr;
  size_t length = 0;
  read_reply(sock, &reply, &length, 4096);
  close(sock);
  after_add(reply);
  free(reply);
}
