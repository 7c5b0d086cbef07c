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
void details_page(const char *action);
void rescrape_page(const char *action);
void recheck_page(const char *action);
void confirm_page(const char *action);
void closetorrent_page(const char *action);
void removeupload_page(const char *action);
void removeorphan_page(const char *action);
void saveopt_page(const char *action);
void limits_page(const char *action);
void savelimits_page(const char *action);
void torrentlimits_page(const char *action);
void choosefiles_page(const char *action);
void many_page(const char *action);
void closemany_page(const char *action);
void slowmode_page(const char *action);
void addmagnet_page(const char *action);
void folder_page(const char *action);
void feeds_page(const char *action);
void savefeed_page(const char *action);
void deletefeed_page(const char *action);
void forgettaken_page(const char *action);

// The file the upload form carries in its field `binary`, when it carries
// one with any bytes: the upload page stores exactly this.
struct UploadedFile;
bool upload_in_request(UploadedFile *upload);
