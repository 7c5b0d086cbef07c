/*
 * Turns build-time macros into linkable constants; the header's extern declarations, seen first,
 * give these const objects external linkage, without which other sources using them would fail to
 * link.
 */
#include "paths.h"

const char daemon_socket_path[] = FENLOW_SOCKET_PATH;
const char upload_dir[] = FENLOW_UPLOAD_DIR;
const char completed_dir[] = FENLOW_COMPLETED_DIR;
const char deletion_log_path[] = FENLOW_DELETION_LOG;
const int getopt_timeout_ms = FENLOW_GETOPT_TIMEOUT_MS;
const int daemon_timeout_ms = FENLOW_DAEMON_TIMEOUT_MS;
const char fallback_script_name[] = FENLOW_PROGRAM_NAME;
const char daemon_start_command[] = FENLOW_START_COMMAND;
const char daemon_restart_command[] = FENLOW_RESTART_COMMAND;
const char template_home[] = FENLOW_TEMPLATE_HOME;
const unsigned long long max_body_bytes = FENLOW_MAX_BODY;
const char allowed_host_names[] = FENLOW_ALLOWED_HOSTS;
const bool origin_required = FENLOW_ORIGIN_REQUIRED;
