// Request headers and server variables that are not form values.
#include "request.h"

#include <cstdlib>

const char *qGetenvDefault(const char *nullstr, const char *envname) {
  const char *value = getenv(envname);
  return value ? value : nullstr;
}
