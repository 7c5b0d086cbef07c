// HTML escaping of outside text on its way into a page.
#include "html.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

using namespace std::string_literals;

namespace {

// Each text takes both routes, html_escape into a buffer and html_write_n into a stream, and both
// must give the same bytes.
TEST(Html, Escaping) {
  const struct {
    std::string text, escaped;
  } cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"&<>\"'", "&amp;&lt;&gt;&quot;&#39;"},
      {"a&amp;b", "a&amp;amp;b"},
      {"<script>x</script>", "&lt;script&gt;x&lt;/script&gt;"},
      {"a\0<"s, "a\0&lt;"s},
  };
  for (const auto &c : cases) {
    char buf[256];
    size_t length = html_escape(buf, c.text.data(), c.text.size());
    // Compared by length, not as a C string: the last row holds a NUL byte, which passes through
    // unchanged and must not end the text.
    EXPECT_EQ(std::string(buf, length), c.escaped) << c.text;

    FILE *out = tmpfile();
    ASSERT_NE(out, nullptr);
    html_write_n(out, c.text.data(), c.text.size());
    // A stream that was just written must be repositioned before it is read; this also takes the
    // read back to the first byte.
    rewind(out);
    char written[256];
    size_t n = fread(written, 1, sizeof written, out);
    fclose(out);
    EXPECT_EQ(std::string(written, n), c.escaped) << c.text;
  }
}

TEST(Html, ArgumentValueIsEscapedWhateverItsLength) {
  // 2000 ampersands escape to 10000 bytes, more than a formatted value may hold.
  std::string text(2000, '&');
  Q_Entry *list = html_arg_add(nullptr, "${NAME}", "<b>");
  list = html_arg_add(list, "${LONG}", text.c_str());
  list = html_arg_add(list, "${NAME}", "x'y");
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list->name, "${NAME}");
  // The second ${NAME} stands at the head with ${LONG} behind it: new entries go in front.
  EXPECT_STREQ(list->value, "x&#39;y");
  ASSERT_NE(list->next, nullptr);
  std::string expected;
  for (int i = 0; i < 2000; ++i) expected += "&amp;";
  EXPECT_EQ(list->next->value, expected);
  qSedArgFree(list);
}

}  // namespace
