// The page actions of the dispatcher's action table.
#pragma once

void status_page(const char *action);
void statusdel_page(const char *action);
void torrent_command_page(const char *action);
void getopt_page(const char *action);
void setopt_page(const char *action);
void upload_page(const char *action);
void finished_page(const char *action);
void finisheddel_page(const char *action);
void download_page(const char *action);
