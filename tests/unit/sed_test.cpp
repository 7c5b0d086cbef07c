// Template argument lists and the template renderer.
#include "request.h"
#include "sed_reference.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace std::string_literals;

namespace {

// Writes small template trees into temporary directories, renders them with qSedFile into a
// temporary stream and compares the result code and the output bytes with what is expected. The
// Sed fixture carries two pieces of state from step to step: the argument list, which add()
// extends and render() reads, and the process's working directory, from which template and include
// paths are resolved. So a test must be in the right directory and have its files written before
// it renders. A randomized test then runs qSedFile and reference_sed_file on the same input and
// asks for equal bytes.
const std::string open_fail_prefix = "[qSedStr: an error occurred while processing 'include' directive - file(";
const std::string ending_tag_not_found =
    "[qSedStr: an error occurred while processing 'include' directive - ending tag not found]";

std::string open_fail(const std::string &path) { return open_fail_prefix + path + ") open fail]"; }
std::string include(const std::string &path) { return "<!--#include file=\"" + path + "\"-->"; }
std::string repeat(const std::string &text, int times) {
  std::string result;
  for (int i = 0; i < times; ++i) result += text;
  return result;
}

// Renders inside a temporary working directory, as the program does in the
// directory the web server gives it.
class Sed : public testing::Test {
 protected:
  // The old directory is saved before the change, because TearDown needs it to go back.
  void SetUp() override {
    qFree();  // also forgets the template files read so far
    ASSERT_NE(getcwd(old_cwd_, sizeof old_cwd_), nullptr);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  }
  // Leaves the temporary directory before dir_ is destroyed, since the fixture's members go only
  // after TearDown has run.
  void TearDown() override {
    qSedArgFree(list_);
    qFree();
    EXPECT_EQ(chdir(old_cwd_), 0);
  }

  // The value goes through "%s", so a percent sign in it is plain text and not a format. The
  // returned head is stored because adding to an empty list starts from null.
  void add(const char *name, const std::string &value) { list_ = qSedArgAdd(list_, name, "%s", value.c_str()); }

  // Renders `path` with the list; answers qSedFile's result and the output.
  std::pair<int, std::string> render(const char *path) {
    FILE *out = tmpfile();
    EXPECT_NE(out, nullptr);
    int result = qSedFile(list_, path, out);
    std::string text;
    // The stream was just written, and C requires a repositioning call between writing and
    // reading. It also takes the reading back to the first byte.
    rewind(out);
    // Each chunk is appended with its byte count, so a NUL byte in the output would show up in the
    // comparison instead of ending the text.
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, out)) > 0) text.append(chunk, n);
    fclose(out);
    return {result, text};
  }

  TempDir dir_;
  char old_cwd_[4096];
  // Null is the empty list. A test that frees the list itself must set this back to null, because
  // TearDown frees it again.
  Q_Entry *list_ = nullptr;
};

TEST_F(Sed, RendersTemplates) {
  // One path component of 2000 characters is longer than the 255 bytes usual Linux file systems
  // allow, so the file cannot exist. The expected message repeats all 2005 bytes of the path,
  // which shows that it is not cut.
  const std::string long_path = "tmpl/" + std::string(2000, 'p');
  const struct {
    const char *label;
    std::vector<std::pair<std::string, std::string>> files;  // path, content
    // Order matters: the pairs are added in turn and the first matching node wins. With A before
    // AB, the text "AB A" gives "short" for the first A, leaves the B as text, and ends as "shortB
    // short".
    std::vector<std::pair<const char *, std::string>> args;  // name, value
    // For the unterminated include, the message takes the place of the '<' alone and scanning goes
    // on at "!--#include", which is why the ${A} inside the broken directive still becomes v.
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
      {"values that together exceed any output buffer", {{"tmpl/t", repeat("${A}|", 40)}},
       {{"${A}", std::string(1000, 'v')}}, repeat(std::string(1000, 'v') + "|", 40)},
      {"a template larger than any output buffer", {{"tmpl/t", std::string(40000, 'L') + "${A}" + include("tmpl/t2")},
       {"tmpl/t2", std::string(40000, 'M')}}, {{"${A}", "1"}}, std::string(40000, 'L') + "1" + std::string(40000, 'M')},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    TempDir tree;
    ASSERT_EQ(chdir(tree.path().c_str()), 0);
    for (const auto &[path, content] : c.files) write_file(tree / path, content);
    for (const auto &[name, value] : c.args) add(name, value);
    auto [result, output] = render("tmpl/t");
    // The result is 1 even where an include failed: only a top template that cannot be read gives
    // 0, as MissingTemplateWritesNothing checks.
    EXPECT_EQ(result, 1);
    EXPECT_EQ(output, c.expected);
    qSedArgFree(list_);
    // The next case's add() must start a new list, not extend the freed one.
    list_ = nullptr;
    // Every case calls its template tmpl/t, so the files read for this one have to be forgotten
    // before the next is rendered.
    qFree();
  }
}

// A missing top template differs from a missing include: it leaves no message in the output, and
// only the result 0 tells the caller.
TEST_F(Sed, MissingTemplateWritesNothing) {
  add("${A}", "1");
  EXPECT_EQ(render("tmpl/none"), std::make_pair(0, ""s));
  // The file inside makes tmpl/dir a directory, so the second rendering asks for a path that
  // exists but is not a regular file.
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
  // File i includes file i + 1 in parentheses, and the expected text gains one pair per turn: 12
  // pairs around the x of chain13. That leaf sits at depth 12, below the nesting limit of 16.
  for (int i = 12; i > 0; --i) {
    write_file(dir_ / ("tmpl/chain" + std::to_string(i)), "(" + include("tmpl/chain" + std::to_string(i + 1)) + ")");
    expected_chain = "(" + expected_chain + ")";
  }
  write_file(dir_ / "tmpl/chain13", "x");
  EXPECT_EQ(render("tmpl/chain1"), std::make_pair(1, expected_chain));
}

TEST_F(Sed, IncludeCyclesAreCut) {
  write_file(dir_ / "tmpl/self", "x" + include("tmpl/self") + "y");
  // These two include each other. Rendering a writes "a", then b writes "b", and b's include of a
  // is cut because a is still being rendered, which gives "ab" and the message naming tmpl/a.
  write_file(dir_ / "tmpl/a", "a" + include("tmpl/b"));
  write_file(dir_ / "tmpl/b", "b" + include("tmpl/a"));
  // Three self-includes per level would multiply without bound if only the
  // depth were limited.
  write_file(dir_ / "tmpl/fan", "f" + include("tmpl/fan") + include("tmpl/fan") + include("tmpl/fan"));
  const std::string cut = "[qSedStr: an error occurred while processing 'include' directive - file(";
  // Only the directive is replaced: the "y" after it is still written.
  EXPECT_EQ(render("tmpl/self"), std::make_pair(1, "x" + cut + "tmpl/self) includes itself]y"));
  EXPECT_EQ(render("tmpl/a"), std::make_pair(1, "ab" + cut + "tmpl/a) includes itself]"));
  std::string fan_cut = cut + "tmpl/fan) includes itself]";
  EXPECT_EQ(render("tmpl/fan"), std::make_pair(1, "f" + fan_cut + fan_cut + fan_cut));
  // A file is itself under any spelling of its path, and under another name
  // through a hard link; the text shows the spelling that was written.
  write_file(dir_ / "tmpl/sp", "s" + include("./tmpl/sp") + include("tmpl/../tmpl/sp") + include("tmpl/link"));
  // The link can be made only once tmpl/sp exists, and it must be there before the rendering, or
  // the third include would be reported as a failed open.
  ASSERT_EQ(link((dir_ / "tmpl/sp").c_str(), (dir_ / "tmpl/link").c_str()), 0);
  EXPECT_EQ(render("tmpl/sp"), std::make_pair(1, "s" + cut + "./tmpl/sp) includes itself]" + cut +
                                                    "tmpl/../tmpl/sp) includes itself]" + cut +
                                                    "tmpl/link) includes itself]"));
}

// An included file is compiled once for a list's names and reused by every
// template that includes it; a list with other names, or a file whose own
// includes make it depend on who includes it, is compiled again.
TEST_F(Sed, IncludedFilesReusedOnlyWhereTheyRenderTheSame) {
  write_file(dir_ / "tmpl/leaf", "[${A}]");
  write_file(dir_ / "tmpl/one", "1" + include("tmpl/leaf"));
  write_file(dir_ / "tmpl/two", "2" + include("tmpl/leaf") + include("tmpl/leaf"));
  add("${A}", "a");
  EXPECT_EQ(render("tmpl/one"), std::make_pair(1, std::string("1[a]")));
  EXPECT_EQ(render("tmpl/two"), std::make_pair(1, std::string("2[a][a]")));
  qSedArgFree(list_);
  list_ = nullptr;
  // The second list has ${A} in second place behind a new name, so the expected x shows that the
  // value is taken from the right node of the new list.
  add("${B}", "b");
  add("${A}", "x");
  EXPECT_EQ(render("tmpl/two"), std::make_pair(1, std::string("2[x][x]")));

  write_file(dir_ / "tmpl/p", "p" + include("tmpl/mid"));
  write_file(dir_ / "tmpl/q", "q" + include("tmpl/mid"));
  // What mid renders depends on who includes it. From p, its include of p is cut at once, giving
  // "pm" and the message. From q, p is not yet being rendered, so mid writes "m", p writes "p",
  // and the cut falls on p's include of mid, giving "qmp".
  write_file(dir_ / "tmpl/mid", "m" + include("tmpl/p"));
  const std::string cut = "[qSedStr: an error occurred while processing 'include' directive - file(";
  EXPECT_EQ(render("tmpl/p"), std::make_pair(1, "pm" + cut + "tmpl/p) includes itself]"));
  EXPECT_EQ(render("tmpl/q"), std::make_pair(1, "qmp" + cut + "tmpl/mid) includes itself]"));
}

TEST_F(Sed, IncludesNestAtMostSixteenDeep) {
  for (int i = 1; i <= 20; ++i)
    write_file(dir_ / ("tmpl/deep" + std::to_string(i)), std::to_string(i) + include("tmpl/deep" + std::to_string(i + 1)));
  auto [result, output] = render("tmpl/deep1");
  EXPECT_EQ(result, 1);
  // deep1 is at depth 0, so deep17 is at depth 16, the last one allowed, and the digits run from 1
  // to 17. deep18 exists, so the message is about depth and not about a failed open.
  EXPECT_EQ(output, "1234567891011121314151617[qSedStr: an error occurred while processing 'include' directive - "
                    "file(tmpl/deep18) nested too deep]");
}

TEST_F(Sed, ReplacedValueKeepsItsPlace) {
  // The third add reuses a name already in the list. It must change the value in the first node,
  // not append a second ${A} or move the name to the end.
  add("${A}", "1");
  add("${B}", "2");
  add("${A}", "3");
  list_ = qSedArgAdd(list_, "${C}", "%d-%s-%.1f", 4, "x", 0.5);
  // Copying the nodes into pairs lets one comparison check their number, order, names and values.
  std::vector<std::pair<std::string, std::string>> nodes;
  for (Q_Entry *e = list_; e; e = e->next) nodes.emplace_back(e->name, e->value);
  EXPECT_EQ(nodes, (std::vector<std::pair<std::string, std::string>>{{"${A}", "3"}, {"${B}", "2"}, {"${C}", "4-x-0.5"}}));
}

TEST_F(Sed, NewNamesGoAtTheEndWithValuesCutAtTheirNul) {
  list_ = sed_arg_put_new(list_, "${A}", "1", 1);
  // The length 8 counts the '2', the NUL and the six letters of "hidden", yet only the "2" may
  // reach the output.
  list_ = sed_arg_put_new(list_, "${B}", "2\0hidden", 8);
  list_ = sed_arg_put_new(list_, "${C}", std::string(100, 'c').c_str(), 100);  // past a node's own room
  write_file(dir_ / "tmpl/t", "${C}|${B}|${A}");
  EXPECT_EQ(render("tmpl/t").second, std::string(100, 'c') + "|2|1");
}

// This is the longest value accepted; BadArgumentsEndWithTheErrorPage checks that one byte more is
// refused.
TEST_F(Sed, ValueOf1023BytesIsAccepted) {
  std::string value(1023, 'v');
  add("${A}", value);
  write_file(dir_ / "tmpl/t", "[${A}]");
  EXPECT_EQ(render("tmpl/t").second, "[" + value + "]");
}

// Leaves the stream open, so the caller still has to close it.
std::string contents_of(FILE *f) {
  std::string text;
  rewind(f);
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
  return text;
}

// Random templates and lists through the compiled renderer and through the
// one-pass renderer it replaced: the bytes must be the same. The texts are
// made of the pieces where matching can go wrong: names that begin other
// names, near-misses, names that begin like an include directive, includes
// (cycles, missing files, a directory, no end), NUL bytes. Each file is
// named one way only, as the reference knows cycles by spelling.
TEST_F(Sed, CompiledRenderingMatchesTheOnePassRenderer) {
  // Several names begin others: "${A" begins both "${A}" and "${AB}", so list order decides
  // between them. "<", "<!" and "<!--#i" also begin the include directive, which the reference
  // renderer tries before any name.
  const std::vector<std::string> name_pool = {"${A}", "${AB}", "${A", "A",  "AB",     "B}",   "$",
                                              "${",   "}",     "<",   "<!", "<!--#i", "${ID}", "${IDX}"};
  // The s suffix on the last two pieces keeps their NUL bytes; built from a plain literal, those
  // strings would be empty.
  const std::vector<std::string> text_pool = {
      "x", "<b>", "${", "}", "$", "${A}", "${AB}", "${A}B}", "${ID}x", "<!", "<!--#include", "\"-->", "\n", "\xff",
      "<!--#include file=\"", "<!--#include file=\"tmpl/f1", "\0"s, "\0${A}"s};
  const int file_count = 4;  // tmpl/f0 .. tmpl/f3; tmpl/f4 is never written
  // The fixed seed repeats the same rounds on every run with the same standard library, so a
  // failing round number can be looked up again. Another library may turn the same numbers into
  // other choices.
  std::mt19937 random(20261216);
  // Gives 0 to n - 1, so n must be at least 1. Used as a condition, pick(n) is false once in n
  // times.
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random); };
  auto random_text = [&](size_t pieces, bool with_includes) {
    std::string text;
    for (size_t i = 0; i < pieces; ++i) {
      if (pick(40) == 0) {  // past the size of the output buffer
        // Texts without includes serve as argument values, which may hold at most 1023 bytes, so
        // their long run is shorter.
        text += std::string(with_includes ? 17000 : 1000, 'L');
        continue;
      }
      // Without includes only the first three kinds can be drawn.
      switch (pick(with_includes ? 5 : 3)) {
        case 0: text += text_pool[pick(text_pool.size())]; break;
        case 1: text += name_pool[pick(name_pool.size())]; break;
        // Gives the codes 32 to 126, the printable ASCII characters.
        case 2: text += static_cast<char>(' ' + pick(95)); break;
        case 3: text += include("tmpl/f" + std::to_string(pick(file_count + 1))); break;
        // Three times in four this includes one of f0 to f3, otherwise the directory tmpl itself.
        default: text += pick(4) ? include("tmpl/f" + std::to_string(pick(file_count))) : include("tmpl"); break;
      }
    }
    return text;
  };
  auto compare = [&](Q_Entry *list, const char *path) {
    FILE *compiled = tmpfile(), *reference = tmpfile();
    // On failure this returns from the lambda only, not from the test, and it needs a lambda that
    // returns nothing.
    ASSERT_TRUE(compiled && reference);
    EXPECT_EQ(qSedFile(list, path, compiled), reference_sed_file(list, path, reference));
    EXPECT_EQ(contents_of(compiled), contents_of(reference));
    fclose(compiled);
    fclose(reference);
  };

  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir tree;
    ASSERT_EQ(chdir(tree.path().c_str()), 0);
    qFree();  // the files of the last round are forgotten
    mkdir("tmpl", 0777);
    // About one file in six is left unwritten, so includes of f0 to f3 can fail too. Most files
    // have fewer than 12 pieces, some up to 59.
    for (int f = 0; f < file_count; ++f)
      if (pick(6)) write_file("tmpl/f" + std::to_string(f), random_text(pick(pick(4) ? 12 : 60), true));
    // Two lists with different names, each rendered with changing values, in
    // turn: the compiled templates are reused for the values and recompiled
    // for the names.
    Q_Entry *lists[2] = {nullptr, nullptr};
    // The loop variable is a reference to the pointer, so each new head lands in lists. Between 0
    // and 5 names are added; a name drawn twice keeps one node, and a list may stay empty.
    for (Q_Entry *&list : lists)
      for (size_t n = pick(6); n > 0; --n) list = qSedArgAdd(list, name_pool[pick(name_pool.size())].c_str(), "v");
    for (int turn = 0; turn < 4; ++turn) {
      Q_Entry *list = lists[turn % 2];
      // Replaces the value of every node while walking the list. This relies on a replaced value
      // leaving its node and the head in place, since the walk goes on through e->next and lists
      // is not written back.
      for (Q_Entry *e = list; e; e = e->next) {
        // Cut to 1023 bytes because a longer value would end the program. A NUL in the random text
        // ends the value there, as it is passed on as a C string.
        std::string value = pick(4) ? random_text(pick(4), false).substr(0, 1023) : std::string(1000, 'w');
        list = qSedArgAdd(list, e->name, "%s", value.c_str());
      }
      // Choosing among five paths includes f4, which is never written, so the result 0 of both
      // renderers is compared as well.
      compare(list, ("tmpl/f" + std::to_string(pick(file_count + 1))).c_str());
    }
    for (Q_Entry *list : lists) qSedArgFree(list);
    // Leaves this round's tree before it is destroyed at the end of the loop body.
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  }
}

using SedDeathTest = Sed;

// GoogleTest runs suites whose names end in DeathTest before the others, which is what the alias
// of Sed is for.
TEST_F(SedDeathTest, BadArgumentsEndWithTheErrorPage) {
  // Must outlive the cases, which keep only a pointer to its characters.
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
    // The message is searched for, not compared whole, because other output may surround it.
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
  }
}

}  // namespace
