/*
 * Feeds whole answers to feed_parse and checks how each is classified, which links come out and
 * what reason a refusal gives. The bodies range from RSS and Atom through bare torrent files and
 * magnet links to web pages and broken or hostile XML. Small helpers wrap items in a complete
 * document so that a case shows only what it varies. Separate tests cover the limit on items and
 * the key under which a link is known, where different spellings of one magnet must agree.
 */
#include "parse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The reason comes last and has a default, so rows for accepted answers can leave it out.
struct ParseCase {
  const char *name;
  std::string body;
  FeedAnswer answer;
  std::vector<std::string> links;
  const char *reason = "";  // part of the reason for a refusal
};

std::string rss(const std::string &items) {
  return "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>t</title>" + items + "</channel></rss>";
}

// Atom keeps a link in the href attribute and RSS in the element's text, so the two formats
// exercise different ways of finding it.
std::string atom(const std::string &entries) {
  return "<feed xmlns=\"http://www.w3.org/2005/Atom\"><title>t</title>" + entries + "</feed>";
}

// Each level repeats the one below eight times: 10 bytes, then 80, then 640. That is harmless in
// size, so the refusal has to come from the declarations and not from a limit on the expanded
// text.
const std::string laughs =
    "<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">"
    "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\">]><rss><channel><item><link>http://h/&c;</link></item></channel></rss>";

TEST(FeedParse, ClassifiesAnswersAndPicksEachItemsTorrentLink) {
  const ParseCase cases[] = {
      {"rss enclosure before page link",
       rss("<item><link>http://h/page</link><enclosure url=\"http://h/a.torrent\" type=\"application/x-bittorrent\"/>"
           "</item><item><link>http://h/b.torrent</link></item>"),
       FeedAnswer::feed, {"http://h/a.torrent", "http://h/b.torrent"}},
      {"atom enclosure over alternate, alternate alone, typed link",
       atom("<entry><link rel=\"alternate\" href=\"http://h/p\"/><link rel=\"enclosure\" href=\"https://h/1.torrent\"/>"
            "</entry><entry><link href=\"http://h/2\"/></entry>"
            "<entry><link href=\"http://h/x\"/><link type=\"application/x-bittorrent\" href=\"http://h/3\"/></entry>"),
       FeedAnswer::feed, {"https://h/1.torrent", "http://h/2", "http://h/3"}},
      {"magnet in link text and in a prefixed magnetURI",
       "<rss xmlns:torrent=\"urn:t\"><channel><item><link>http://h/page</link>"
       "<torrent:magnetURI>magnet:?xt=urn:btih:AA</torrent:magnetURI></item>"
       "<item><link>\n  magnet:?xt=urn:btih:BB&amp;dn=x  \n</link></item></channel></rss>",
       FeedAnswer::feed, {"magnet:?xt=urn:btih:AA", "magnet:?xt=urn:btih:BB&dn=x"}},
      {"items without a usable link are left out",
       rss("<item><title>none</title></item><item><link>javascript:alert(1)</link></item>"
           "<item><enclosure url=\"file:///etc/passwd\"/></item><item><link>ftp://h/a</link></item>"
           "<item><link>http://h/a b</link></item><item><link>http://h/" + std::string(FEED_LINK_MAX, 'x') +
           "</link></item><item><link>http://h/ok</link></item>"),
       FeedAnswer::feed, {"http://h/ok"}},
      {"RSS 1.0 and a byte order mark", "\xEF\xBB\xBF \n<rdf:RDF xmlns:rdf=\"r\"><item><link>http://h/r</link></item></rdf:RDF>",
       FeedAnswer::feed, {"http://h/r"}},
      {"a feed without items", rss(""), FeedAnswer::feed, {}},
      {"a torrent file", "d4:infod4:name1:aee", FeedAnswer::torrent, {}},
      {"a cut torrent file", "d4:infod4:name1:a", FeedAnswer::not_a_feed, {}, "truncated"},
      {"a torrent file after a byte order mark and blanks", "\xEF\xBB\xBF\r\n d4:infod4:name1:aee", FeedAnswer::torrent,
       {}},
      {"a cut torrent file after blanks", "\n d4:info", FeedAnswer::not_a_feed, {}, "truncated"},
      {"a magnet link", "magnet:?xt=urn:btih:CC\r\n", FeedAnswer::magnet, {"magnet:?xt=urn:btih:CC"}},
      {"a page", "<!DOCTYPE html><html><body>hi</body></html>", FeedAnswer::not_a_feed, {}, "neither RSS nor Atom"},
      {"malformed XML", rss("<item><link>http://h/a</item>"), FeedAnswer::not_a_feed, {}, "not well-formed"},
      {"nested entity expansion", laughs, FeedAnswer::not_a_feed, {}, "declares entities"},
      {"external entity", "<!DOCTYPE rss [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><rss>&x;</rss>",
       FeedAnswer::not_a_feed, {}, "declares entities"},
      {"parameter entity", "<!DOCTYPE rss [<!ENTITY % p SYSTEM \"http://h/x.dtd\"> %p;]><rss/>",
       FeedAnswer::not_a_feed, {}, "declares entities"},
      {"undeclared entity", rss("<item><link>http://h/&nbsp;</link></item>"), FeedAnswer::not_a_feed, {},
       "not well-formed"},
      {"plain text", "hello", FeedAnswer::not_a_feed, {}, "neither"},
      {"blanks only", " \n", FeedAnswer::not_a_feed, {}, "empty"},
  };
  for (const ParseCase &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> links;
    std::string reason;
    EXPECT_EQ(feed_parse(c.body.data(), c.body.size(), &links, &reason), c.answer);
    // Compared for refusals too: malformed XML must not hand out links gathered before the error.
    // A torrent file yields none either, since the body itself is the torrent.
    EXPECT_EQ(links, c.links);
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
  }
}

TEST(FeedParse, KeepsAtMostTheItemLimit) {
  std::string items;
  // The <= makes one item more than the limit.
  for (size_t i = 0; i <= FEED_ITEMS_MAX; ++i) items += "<item><link>http://h/" + std::to_string(i) + "</link></item>";
  std::string body = rss(items);
  std::vector<std::string> links;
  std::string reason;
  ASSERT_EQ(feed_parse(body.data(), body.size(), &links, &reason), FeedAnswer::feed);
  ASSERT_EQ(links.size(), FEED_ITEMS_MAX);
  // The last link kept has the number FEED_ITEMS_MAX - 1, so it is the surplus at the end that is
  // dropped, and the answer still counts as a feed.
  EXPECT_EQ(links.back(), "http://h/" + std::to_string(FEED_ITEMS_MAX - 1));
}

// A btih hash may be written as 40 hexadecimal digits or 32 base32 characters, both 160 bits. The
// first two rows are one hash in both forms and must give the same lower-case key, whatever the
// case of the scheme or the order of the parameters. A hash of the wrong length ("XYZ") or with a
// wrong digit (the final "Z") leaves the whole link as its own key, unchanged. So does an http
// link, even with an xt parameter.
TEST(FeedItemKey, MagnetsAreKnownByTheirInfoHash) {
  const struct {
    const char *link;
    const char *key;
  } cases[] = {
      {"magnet:?xt=urn:btih:C12FE1C06BBA254A9DC9F519B335AA7C1367A88A&dn=a",
       "btih:c12fe1c06bba254a9dc9f519b335aa7c1367a88a"},
      {"MAGNET:?dn=b&tr=http://t/&xt=urn:btih:YEX6DQDLXISUVHOJ6UM3GNNKPQJWPKEK",
       "btih:c12fe1c06bba254a9dc9f519b335aa7c1367a88a"},
      {"magnet:?xt=urn:btmh:1220ABCD", "btmh:1220abcd"},
      {"magnet:?xt=urn:btih:XYZ", "magnet:?xt=urn:btih:XYZ"},
      {"magnet:?xt=urn:btih:C12FE1C06BBA254A9DC9F519B335AA7C1367A88Z", "magnet:?xt=urn:btih:C12FE1C06BBA254A9DC9F519B335AA7C1367A88Z"},
      {"http://h/a.torrent?xt=urn:btih:AB", "http://h/a.torrent?xt=urn:btih:AB"},
  };
  for (const auto &c : cases) EXPECT_EQ(feed_item_key(c.link), c.key) << c.link;
}

}  // namespace
