// Pieces of the request library shared between its own files.
#pragma once

#include "request.h"

#include <cstddef>

// Decodes %xx and "+" in the `length` bytes at `text`, in place, and puts a
// NUL after the result; answers the decoded length.
size_t url_decode(char *text, size_t length);
// Memory that lives until qFree(); never answers null (error page instead).
void *request_alloc(size_t size);
void request_own(void *block);
// Stores one decoded pair; the texts must live until qFree().
void request_add_pair(const char *name, const char *value, size_t value_length);
// Stores the pair of an uploaded file's bytes, with its file name and the
// part's content type ("" when none), which uploaded_file() answers.
void request_add_file(const char *name, const char *data, size_t length, const char *filename,
                      const char *contenttype);
// Splits a multipart/form-data body (owned, writable, NUL after its end)
// into pairs; file parts keep their bytes where they are in the body.
void decode_multipart(char *body, size_t length, const char *content_type);
// Whether the content-type header has been written in this run.
bool content_type_written(void);
// Drops the templates kept in memory during the run.
void sed_cache_free(void);
// One buffer for what the library writes out in pieces: a rendered
// template, a file copied. Nothing holds it across calls.
extern char output_chunk[8192];
