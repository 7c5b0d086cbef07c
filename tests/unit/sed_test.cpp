// Template argument lists and the template renderer.
#include "request.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace std::string_literals;

namespace {

const std::string open_fail_prefix = "[qSedStr: an error occurred while processing 'include' directive - file(";
const std::string ending_tag_not_found =
    "[qSedStr: an error occurred while processing 'include' directive - ending tag not found]";

std::string open_fail(const std::string &path) { return open_fail_prefix + path + ") open fail]"; }
std::string include(const std::string &path) { return "<!--#include file=\"" + path + "\"-->"; }

// Renders inside a temporary working directory, as the program does in the
// directory the web server gives it.
class Sed : public testing::Test {
 protected:
  void SetUp() override {
    qFree();  // also forgets the template files read so far
    ASSERT_NE(getcwd(old_cwd_, sizeof old_cwd_), nullptr);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  }
  void TearDown() override {
    qSedArgFree(list_);
    qFree();
    EXPECT_EQ(chdir(old_cwd_), 0);
  }

  void add(const char *name, const std::string &value) { list_ = qSedArgAdd(list_, name, "%s", value.c_str()); }

  // Renders `path` with the list; answers qSedFile's result and the output.
  std::pair<int, std::string> render(const char *path) {
    FILE *out = tmpfile();
    EXPECT_NE(out, nullptr);
    int result = qSedFile(list_, path, out);
    std::string text;
    rewind(out);
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, out)) > 0) text.append(chunk, n);
    fclose(out);
    return {result, text};
  }

  TempDir dir_;
  char old_cwd_[4096];
  Q_Entry *list_ = nullptr;
};

TEST_F(Sed, RendersTemplates) {
  const std::string long_path = "tmpl/" + std::string(2000, 'p');
  const struct {
    const char *label;
    std::vector<std::pair<std::string, std::string>> files;  // path, content
    std::vector<std::pair<const char *, std::string>> args;  // name, value
    std::string expected;
  } cases[] = {
      {"every occurrence is replaced", {{"tmpl/t", "${A}-${A}x${A}"}}, {{"${A}", "1"}}, "1-1x1"},
      {"adjacent placeholders", {{"tmpl/t", "${A}${B}"}}, {{"${A}", "1"}, {"${B}", "2"}}, "12"},
      {"an unsupplied placeholder stays", {{"tmpl/t", "${A} ${B} ${a}"}}, {{"${A}", "1"}}, "1 ${B} ${a}"},
      {"an empty list changes nothing", {{"tmpl/t", "${A}<b>"}}, {}, "${A}<b>"},
      {"an empty value removes the placeholder", {{"tmpl/t", "[${A}]"}}, {{"${A}", ""}}, "[]"},
      {"a value is not scanned again",
       {{"tmpl/t", "${A}"}, {"tmpl/inc", "included"}},
       {{"${A}", "${B}" + include("tmpl/inc")}, {"${B}", "b"}},
       "${B}" + include("tmpl/inc")},
      {"the first node in list order wins: longer name first",
       {{"tmpl/t", "AB A"}},
       {{"AB", "long"}, {"A", "short"}},
       "long short"},
      {"the first node in list order wins: shorter name first",
       {{"tmpl/t", "AB A"}},
       {{"A", "short"}, {"AB", "long"}},
       "shortB short"},
      {"a sibling included by its path from the working directory",
       {{"tmpl/t", "<" + include("tmpl/part") + ">"}, {"tmpl/part", "${A}" + include("tmpl/leaf")}, {"tmpl/leaf", "!"}},
       {{"${A}", "x"}},
       "<x!>"},
      {"include paths are not relative to the including template",
       {{"tmpl/t", include("part")}, {"tmpl/part", "x"}},
       {},
       open_fail("part")},
      {"a missing include", {{"tmpl/t", "a" + include("tmpl/none") + "b"}}, {}, "a" + open_fail("tmpl/none") + "b"},
      {"an included directory writes nothing", {{"tmpl/t", "a" + include("tmpl") + "b"}}, {}, "ab"},
      {"an include path of 2000 bytes", {{"tmpl/t", include(long_path)}}, {}, open_fail(long_path)},
      {"a percent sign in an include path", {{"tmpl/t", include("tmpl/%s%n")}}, {}, open_fail("tmpl/%s%n")},
      {"an unterminated include: its first character is dropped, the rest is text",
       {{"tmpl/t", "x<!--#include file=\"${A}\"->"}},
       {{"${A}", "v"}},
       "x" + ending_tag_not_found + "!--#include file=\"v\"->"},
      {"rendering stops at a NUL byte", {{"tmpl/t", "ab\0${A}"s}}, {{"${A}", "1"}}, "ab"},
      {"an included template also stops at its NUL byte",
       {{"tmpl/t", include("tmpl/part") + "|"}, {"tmpl/part", "x\0y"s}},
       {},
       "x|"},
      {"an empty template", {{"tmpl/t", ""}}, {{"${A}", "1"}}, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    TempDir tree;
    ASSERT_EQ(chdir(tree.path().c_str()), 0);
    for (const auto &[path, content] : c.files) write_file(tree / path, content);
    for (const auto &[name, value] : c.args) add(name, value);
    auto [result, output] = render("tmpl/t");
    EXPECT_EQ(result, 1);
    EXPECT_EQ(output, c.expected);
    qSedArgFree(list_);
    list_ = nullptr;
    qFree();
  }
}

TEST_F(Sed, MissingTemplateWritesNothing) {
  add("${A}", "1");
  EXPECT_EQ(render("tmpl/none"), std::make_pair(0, ""s));
  write_file(dir_ / "tmpl/dir/x", "");
  EXPECT_EQ(render("tmpl/dir"), std::make_pair(0, ""s));
}

// Every file stays readable while templates that include many others are
// being rendered, however many files a run reads.
TEST_F(Sed, ManyIncludedFiles) {
  std::string siblings, expected_siblings;
  for (int i = 0; i < 12; ++i) {
    std::string path = "tmpl/part" + std::to_string(i);
    write_file(dir_ / path, "<" + std::to_string(i) + ">");
    siblings += include(path) + "|";
    expected_siblings += "<" + std::to_string(i) + ">|";
  }
  write_file(dir_ / "tmpl/siblings", siblings + "end");
  EXPECT_EQ(render("tmpl/siblings"), std::make_pair(1, expected_siblings + "end"));

  std::string expected_chain = "x";
  for (int i = 12; i > 0; --i) {
    write_file(dir_ / ("tmpl/chain" + std::to_string(i)), "(" + include("tmpl/chain" + std::to_string(i + 1)) + ")");
    expected_chain = "(" + expected_chain + ")";
  }
  write_file(dir_ / "tmpl/chain13", "x");
  EXPECT_EQ(render("tmpl/chain1"), std::make_pair(1, expected_chain));
}

TEST_F(Sed, IncludeCyclesAreCut) {
  write_file(dir_ / "tmpl/self", "x" + include("tmpl/self") + "y");
  write_file(dir_ / "tmpl/a", "a" + include("tmpl/b"));
  write_file(dir_ / "tmpl/b", "b" + include("tmpl/a"));
  // Three self-includes per level would multiply without bound if only the
  // depth were limited.
  write_file(dir_ / "tmpl/fan", "f" + include("tmpl/fan") + include("tmpl/fan") + include("tmpl/fan"));
  const std::string cut = "[qSedStr: an error occurred while processing 'include' directive - file(";
  EXPECT_EQ(render("tmpl/self"), std::make_pair(1, "x" + cut + "tmpl/self) includes itself]y"));
  EXPECT_EQ(render("tmpl/a"), std::make_pair(1, "ab" + cut + "tmpl/a) includes itself]"));
  std::string fan_cut = cut + "tmpl/fan) includes itself]";
  EXPECT_EQ(render("tmpl/fan"), std::make_pair(1, "f" + fan_cut + fan_cut + fan_cut));
}

TEST_F(Sed, IncludesNestAtMostSixteenDeep) {
  for (int i = 1; i <= 20; ++i)
    write_file(dir_ / ("tmpl/deep" + std::to_string(i)), std::to_string(i) + include("tmpl/deep" + std::to_string(i + 1)));
  auto [result, output] = render("tmpl/deep1");
  EXPECT_EQ(result, 1);
  EXPECT_EQ(output, "1234567891011121314151617[qSedStr: an error occurred while processing 'include' directive - "
                    "file(tmpl/deep18) nested too deep]");
}

TEST_F(Sed, ReplacedValueKeepsItsPlace) {
  add("${A}", "1");
  add("${B}", "2");
  add("${A}", "3");
  list_ = qSedArgAdd(list_, "${C}", "%d-%s-%.1f", 4, "x", 0.5);
  std::vector<std::pair<std::string, std::string>> nodes;
  for (Q_Entry *e = list_; e; e = e->next) nodes.emplace_back(e->name, e->value);
  EXPECT_EQ(nodes, (std::vector<std::pair<std::string, std::string>>{{"${A}", "3"}, {"${B}", "2"}, {"${C}", "4-x-0.5"}}));
}

TEST_F(Sed, ValueOf1023BytesIsAccepted) {
  std::string value(1023, 'v');
  add("${A}", value);
  write_file(dir_ / "tmpl/t", "[${A}]");
  EXPECT_EQ(render("tmpl/t").second, "[" + value + "]");
}

using SedDeathTest = Sed;

TEST_F(SedDeathTest, BadArgumentsEndWithTheErrorPage) {
  const std::string too_long(1024, 'v');
  const struct {
    const char *label;
    const char *name;
    const char *value;
    const char *message;
  } cases[] = {
      {"value of 1024 bytes", "${A}", too_long.c_str(), "qSedArgAdd(): Message is too long or invalid."},
      {"empty name", "", "v", "qSedArgAdd(): can not add empty name."},
      {"null name", nullptr, "v", "qSedArgAdd(): can not add empty name."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    std::string out = output_of_exiting_run([&] { list_ = qSedArgAdd(list_, c.name, "%s", c.value); }, 1);
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
  }
}

}  // namespace
