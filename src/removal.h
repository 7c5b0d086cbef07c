// Removal of finished downloads and uploaded files, each recorded in the
// deletion log.
#pragma once

// Whether `path` names an entry directly inside `folder` (which ends in "/")
// that may be removed and logged: not empty, not "." or "..", no further
// "/", and no line feed or carriage return to break the log's one-line
// records.
bool removal_name_ok(const char *folder, const char *path);

// Appends "<tag> <path>\n" to the deletion log in one write; does nothing
// when the log cannot be opened. Its folder is never created. A record cut
// short (a full stick) is taken back out, so the log keeps whole lines.
void log_removal(const char *tag, const char *path);

// "statusdel": logs, then removes a file of the completed folder.
void remove_download(const char *path);
// "finisheddel": logs, then removes a file or a whole folder of the
// completed folder. Links inside the folder are removed as links, never
// followed; a link in the completed folder itself is removed, not its target.
void remove_finished(const char *path);
// "delete": removes a file of the upload folder, then logs it, or writes
// "Invalid command".
void remove_upload(const char *name);
// remove_upload without the answer: false when the name is refused.
bool remove_upload_file(const char *name);
