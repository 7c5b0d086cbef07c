// Bulk output of file contents to standard output with flat memory: copied
// in the kernel (sendfile) when standard output is a pipe or a socket, as
// under a web server, and through one fixed buffer otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

// Flushes what stdio holds (the headers) so raw writes follow it in order.
void begin_raw_output(void);
// Writes all bytes to standard output; false when it fails (the reader left).
bool write_out(const void *data, size_t length);
// Copies `length` bytes of the open file `fd` from `offset` to standard
// output. Answers how many were sent: fewer when the file ended early or the
// output failed.
uint64_t send_file_bytes(int fd, uint64_t offset, uint64_t length);
