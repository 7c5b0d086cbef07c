// Paths fixed at build time (CMake cache variables of the same names).
#pragma once

extern const char daemon_socket_path[];
extern const char upload_dir[];     // with its trailing slash
extern const char completed_dir[];  // with its trailing slash
extern const char deletion_log_path[];
extern const int getopt_timeout_ms;
// The longest wait on the daemon everywhere else: for it to accept the
// connection, for the first byte of its answer, and for the next bytes
// within the status stream.
extern const int daemon_timeout_ms;
// Links and redirects use this when the web server reports no script name.
extern const char fallback_script_name[];
// How the setup the panel runs in starts and restarts the daemon, as the
// error page for a daemon that is down advises it.
extern const char daemon_start_command[];
extern const char daemon_restart_command[];
// The folder whose tmpl/ holds the templates; empty: the working folder the
// web server gives the program.
extern const char template_home[];
// The largest request body taken in, in bytes.
extern const unsigned long long max_body_bytes;
// Host names answered to beyond the local ones, comma-separated; "*": any.
extern const char allowed_host_names[];
// Whether a change needs the browser's word that the panel sent it: a
// request without Sec-Fetch-Site, Origin and Referer is then refused too.
extern const bool origin_required;
