/*
 * Sorts a downloaded body by how it begins, past any byte order mark and blanks, and collects the
 * links of an RSS or Atom document. feed_parse settles torrent files and magnet links itself and
 * hands a body starting with '<' to parse_xml, which loads expat on demand and runs the on_*
 * callbacks over one ParseState. on_start and on_end follow the element depth, while consider
 * keeps the best link of the item being read. Links from either path must pass feed_clean_link
 * before they are appended. feed_item_key stands apart from parsing and reduces a link to a key
 * for comparison.
 */
#include "parse.h"

#include "lazy_library.h"

#include <expat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#ifndef FENLOW_EXPAT_LIBRARY
#define FENLOW_EXPAT_LIBRARY "libexpat.so.1"
#endif

namespace {

// expat is loaded with the first feed to parse, like libcurl with the
// first fetch: a daemon that follows no feed does not map it.
struct Expat {
  // decltype does not evaluate its operand, so these lines take the signatures from expat.h
  // without calling or linking to the functions. Calls go through the pointers that bind_expat
  // fills in.
  decltype(&XML_ParserCreate) ParserCreate;
  decltype(&XML_SetUserData) SetUserData;
  decltype(&XML_SetElementHandler) SetElementHandler;
  decltype(&XML_SetCharacterDataHandler) SetCharacterDataHandler;
  decltype(&XML_SetEntityDeclHandler) SetEntityDeclHandler;
  decltype(&XML_SetParamEntityParsing) SetParamEntityParsing;
  decltype(&XML_Parse) Parse;
  decltype(&XML_StopParser) StopParser;
  decltype(&XML_GetCurrentLineNumber) GetCurrentLineNumber;
  decltype(&XML_ErrorString) ErrorString;
  decltype(&XML_GetErrorCode) GetErrorCode;
  decltype(&XML_ParserFree) ParserFree;
};

// The chain stops at the first lookup that fails, so the answer is true only when each pointer was
// found. A function added to Expat needs its line here too, or its pointer is never set.
bool bind_expat(void *library, Expat *api, std::string *) {
  return LAZY_LIBRARY_FIND(library, XML_ParserCreate, &api->ParserCreate) &&
         LAZY_LIBRARY_FIND(library, XML_SetUserData, &api->SetUserData) &&
         LAZY_LIBRARY_FIND(library, XML_SetElementHandler, &api->SetElementHandler) &&
         LAZY_LIBRARY_FIND(library, XML_SetCharacterDataHandler, &api->SetCharacterDataHandler) &&
         LAZY_LIBRARY_FIND(library, XML_SetEntityDeclHandler, &api->SetEntityDeclHandler) &&
         LAZY_LIBRARY_FIND(library, XML_SetParamEntityParsing, &api->SetParamEntityParsing) &&
         LAZY_LIBRARY_FIND(library, XML_Parse, &api->Parse) &&
         LAZY_LIBRARY_FIND(library, XML_StopParser, &api->StopParser) &&
         LAZY_LIBRARY_FIND(library, XML_GetCurrentLineNumber, &api->GetCurrentLineNumber) &&
         LAZY_LIBRARY_FIND(library, XML_ErrorString, &api->ErrorString) &&
         LAZY_LIBRARY_FIND(library, XML_GetErrorCode, &api->GetErrorCode) &&
         LAZY_LIBRARY_FIND(library, XML_ParserFree, &api->ParserFree);
}

LazyLibrary<Expat> expat_library{FENLOW_EXPAT_LIBRARY, bind_expat};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only `text` is lowered, so `prefix` must be given in lower case. The length test comes first
// because `text` need not end in a NUL and must not be read past `length`.
bool starts_with_nocase(const char *text, size_t length, const char *prefix) {
  size_t n = std::strlen(prefix);
  if (length < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (lower(text[i]) != prefix[i]) return false;
  return true;
}

// Name of an element or attribute without its namespace prefix, so that
// "atom:link" and "link" read the same.
const char *local_name(const char *name) {
  const char *colon = std::strrchr(name, ':');
  return colon ? colon + 1 : name;
}

// expat passes names and values alternately in one array ended by a null pointer, hence the step
// of two. The first attribute whose local name matches wins; null means there is none.
const char *attribute(const char **attributes, const char *name) {
  for (size_t i = 0; attributes[i]; i += 2)
    if (std::strcmp(local_name(attributes[i]), name) == 0) return attributes[i + 1];
  return nullptr;
}

// How strongly an element of an item points at the torrent itself rather
// than at a web page about it.
enum Rank { rank_none = 0, rank_page_link = 1, rank_plain_link = 2, rank_torrent = 3 };

// Lives for one parse_xml call and reaches the callbacks as expat's user data. The root has depth
// 0, and -1 in a *_depth field means that no such element is open. on_end compares these fields
// with depths of 0 and up, so -1 never matches.
struct ParseState {
  XML_Parser parser = nullptr;
  std::vector<std::string> *links = nullptr;
  std::vector<std::string> titles;  // one per link
  int depth = 0;
  bool root_is_feed = false;
  bool declared_entity = false;
  // The item being read (depth of its element, or -1) and its best link.
  int item_depth = -1;
  std::string best;
  int best_rank = rank_none;
  size_t items_dropped = 0;
  // Text of a <link> or <magnetURI> element being collected.
  int text_depth = -1;
  int text_rank = rank_none;
  std::string text;
  bool text_too_long = false;
  // The item's <title>, cut to FEED_TITLE_LENGTH bytes.
  int title_depth = -1;
  std::string title;
};

// Only a strictly higher rank replaces the best link, so the first of equals stays. An item with a
// plain <link> to a page (2) and then an enclosure (3) ends with the enclosure; in the opposite
// order the <link> changes nothing. A magnet link counts as rank_torrent wherever it was found.
void consider(ParseState *state, std::string link, int rank) {
  if (!feed_clean_link(&link)) return;
  if (feed_link_is_magnet(link)) rank = rank_torrent;
  if (rank > state->best_rank) {
    state->best = std::move(link);
    state->best_rank = rank;
  }
}

void on_start(void *data, const char *name, const char **attributes) {
  auto *state = static_cast<ParseState *>(data);
  const char *local = local_name(name);
  // The old value is this element's own depth, and on_end gets the same number back by
  // decrementing first. In rss/channel/item/link the depths are 0, 1, 2 and 3, so item_depth
  // becomes 2.
  int depth = state->depth++;
  if (depth == 0) {
    state->root_is_feed = std::strcmp(local, "rss") == 0 || std::strcmp(local, "feed") == 0 ||
                          std::strcmp(local, "RDF") == 0;
    return;
  }
  // Outside an item only the start of one matters, so the channel's own <title> and <link> are
  // passed over. What the previous item left behind is cleared here.
  if (state->item_depth < 0) {
    if (std::strcmp(local, "item") == 0 || std::strcmp(local, "entry") == 0) {
      state->item_depth = depth;
      state->best.clear();
      state->best_rank = rank_none;
      state->title.clear();
    }
    return;
  }
  // Markup inside a title or link being collected starts nothing new. Its text still reaches
  // on_text and joins the outer element's.
  if (state->text_depth >= 0 || state->title_depth >= 0) return;
  // Only a direct child names the item; a <title> nested deeper, in a media group for example, is
  // ignored. If there are several direct ones, the last replaces the others.
  if (depth == state->item_depth + 1 && std::strcmp(local, "title") == 0) {
    state->title_depth = depth;
    state->title.clear();
    return;
  }
  if (std::strcmp(local, "enclosure") == 0) {
    if (const char *url = attribute(attributes, "url")) consider(state, url, rank_torrent);
  } else if (std::strcmp(local, "link") == 0) {
    const char *href = attribute(attributes, "href");
    if (href) {  // Atom: <link rel="enclosure" type="application/x-bittorrent" href="..."/>
      const char *rel = attribute(attributes, "rel");
      const char *type = attribute(attributes, "type");
      bool torrent = (rel && std::strcmp(rel, "enclosure") == 0) || (type && std::strstr(type, "bittorrent"));
      consider(state, href, torrent ? rank_torrent : rank_page_link);
    } else {  // RSS: <link>URL</link>
      // The URL is the element's text, which has not arrived yet. on_text gathers it and on_end
      // passes it to consider with the rank noted here.
      state->text_depth = depth;
      state->text_rank = rank_plain_link;
    }
  } else if (std::strcmp(local, "magnetURI") == 0) {
    state->text_depth = depth;
    state->text_rank = rank_torrent;
  }
  if (state->text_depth >= 0) {
    state->text.clear();
    state->text_too_long = false;
  }
}

void on_end(void *data, const char *) {
  auto *state = static_cast<ParseState *>(data);
  int depth = --state->depth;
  // Collected text is judged only now because expat may deliver it in several pieces. This must
  // come before the item is closed below, which moves `best` away.
  if (depth == state->text_depth) {
    if (!state->text_too_long) consider(state, state->text, state->text_rank);
    state->text_depth = -1;
  }
  if (depth == state->title_depth) state->title_depth = -1;
  if (depth == state->item_depth) {
    state->item_depth = -1;
    // An item without a usable link leaves no title either, which keeps `links` and `titles` the
    // same length and in the same order.
    if (state->best_rank == rank_none) return;
    if (state->links->size() < FEED_ITEMS_MAX) {
      state->links->push_back(std::move(state->best));
      state->titles.push_back(std::move(state->title));
    } else
      ++state->items_dropped;
  }
}

void on_text(void *data, const char *text, int length) {
  auto *state = static_cast<ParseState *>(data);
  if (state->title_depth >= 0) {
    // The title never grows past FEED_TITLE_LENGTH, so the subtraction cannot wrap. With 290 bytes
    // held and 25 arriving, 10 are kept; from then on room is 0 and the appends add nothing.
    size_t room = FEED_TITLE_LENGTH - state->title.size();
    state->title.append(text, std::min(room, static_cast<size_t>(length)));
    return;
  }
  if (state->text_depth < 0 || state->text_too_long) return;
  // The 64 spare bytes leave room for blanks around the URL, which feed_clean_link trims before it
  // applies the exact limit. Past 2112 bytes the whole link is given up, since a cut URL would
  // lead elsewhere.
  if (state->text.size() + static_cast<size_t>(length) > FEED_LINK_MAX + 64) {
    state->text_too_long = true;
    return;
  }
  state->text.append(text, static_cast<size_t>(length));
}

// Any entity declaration ends the parse: no expansion bombs, and no external
// entities, which are declarations too.
void on_entity_declaration(void *data, const XML_Char *, int, const XML_Char *, int, const XML_Char *,
                           const XML_Char *, const XML_Char *, const XML_Char *) {
  auto *state = static_cast<ParseState *>(data);
  state->declared_entity = true;
  // XML_FALSE makes the stop final rather than a pause, so XML_Parse returns an error and the loop
  // in parse_xml ends.
  expat_library.api.StopParser(state->parser, XML_FALSE);
}

FeedAnswer parse_xml(const char *data, size_t length, std::vector<std::string> *links, std::string *reason,
                     std::vector<std::string> *titles) {
  const Expat *expat = lazy_library_get(&expat_library, reason);
  if (!expat) return FeedAnswer::not_a_feed;
  // Links gather here first, so a document that turns out broken halfway adds nothing to the
  // caller's list.
  std::vector<std::string> found;
  ParseState state;
  state.links = &found;
  XML_Parser parser = expat->ParserCreate(nullptr);
  if (!parser) {
    *reason = "out of memory for the XML parser";
    return FeedAnswer::not_a_feed;
  }
  state.parser = parser;
  expat->SetUserData(parser, &state);
  expat->SetElementHandler(parser, on_start, on_end);
  expat->SetCharacterDataHandler(parser, on_text);
  expat->SetEntityDeclHandler(parser, on_entity_declaration);
  expat->SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);

  // Fed in slices so that a length beyond int never reaches expat.
  constexpr size_t slice = 1 << 20;
  bool ok = true;
  size_t offset = 0;
  do {
    // A body of 2.5 MiB goes in as 1, 1 and 0.5 MiB, the last slice marked final. At exactly 1 MiB
    // the first slice is already the final one. Without that mark expat would not report a
    // document that breaks off early.
    size_t n = length - offset < slice ? length - offset : slice;
    bool last = offset + n == length;
    if (expat->Parse(parser, data + offset, static_cast<int>(n), last ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
      ok = false;
      break;
    }
    offset += n;
  } while (offset < length);

  FeedAnswer answer = FeedAnswer::not_a_feed;
  // Tested before `ok`, because stopping the parser also makes XML_Parse fail and the generic
  // message would hide the real reason.
  if (state.declared_entity) {
    *reason = "the document declares entities";
  } else if (!ok) {
    *reason = "not well-formed XML (line " + std::to_string(expat->GetCurrentLineNumber(parser)) + ": " +
              expat->ErrorString(expat->GetErrorCode(parser)) + ")";
  } else if (!state.root_is_feed) {
    *reason = "an XML document that is neither RSS nor Atom";
  } else {
    answer = FeedAnswer::feed;
    // Appended, not assigned: whatever the caller's vectors already hold stays in front.
    for (auto &link : found) links->push_back(std::move(link));
    if (titles)
      for (auto &title : state.titles) titles->push_back(std::move(title));
  }
  expat->ParserFree(parser);
  return answer;
}

// Letters of either case stand for 0 to 25 and the digits '2' to '7' for 26 to 31; -1 marks a
// character outside the alphabet.
int base32_value(char c) {
  c = lower(c);
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (lower(c) >= 'a' && lower(c) <= 'f'); }

}  // namespace

bool feed_link_is_magnet(const std::string &link) { return starts_with_nocase(link.data(), link.size(), "magnet:?"); }

// Works in place: the link stays trimmed even when a later test refuses it, but is unchanged when
// it is too long.
bool feed_clean_link(std::string *link) {
  size_t begin = 0, end = link->size();
  while (begin < end && is_blank((*link)[begin])) ++begin;
  while (end > begin && is_blank((*link)[end - 1])) --end;
  if (end - begin > FEED_LINK_MAX) return false;
  link->assign(*link, begin, end - begin);
  for (char c : *link) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the test below. The cast
    // lets UTF-8 through.
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) return false;
  }
  const char *text = link->data();
  size_t length = link->size();
  if (starts_with_nocase(text, length, "http://")) return length > 7;
  if (starts_with_nocase(text, length, "https://")) return length > 8;
  return starts_with_nocase(text, length, "magnet:?") && length > 8;
}

std::string feed_item_key(const std::string &link) {
  if (!feed_link_is_magnet(link)) return link;
  // Parameters after "magnet:?", separated by '&'.
  size_t position = 8;
  // Walks the parameters in order; the first usable btih or btmh hash decides the key.
  while (position < link.size()) {
    size_t end = link.find('&', position);
    if (end == std::string::npos) end = link.size();
    const char *parameter = link.data() + position;
    size_t length = end - position;
    if (starts_with_nocase(parameter, length, "xt=urn:btih:")) {
      const char *hash = parameter + 12;
      // Both "xt=urn:btih:" and "xt=urn:btmh:" are 12 characters long. What remains is 40 hex
      // digits or 32 base32 digits for the same 160 bits.
      size_t hash_length = length - 12;
      std::string hex;
      if (hash_length == 40) {
        for (size_t i = 0; i < 40 && is_hex(hash[i]); ++i) hex += lower(hash[i]);
        if (hex.size() == 40) return "btih:" + hex;
      } else if (hash_length == 32) {
        // 32 base32 digits carry exactly the 160 bits of the hash.
        static const char digits[] = "0123456789abcdef";
        uint32_t bits = 0;
        int bit_count = 0;
        for (size_t i = 0; i < 32; ++i) {
          int value = base32_value(hash[i]);
          if (value < 0) return link;
          // Each digit adds 5 bits at the bottom and the inner loop takes 4 at a time from the top
          // of those pending. For "b7" (1, then 31) it emits '0' with 1 bit left, then 'f' with 2
          // left. At most 8 bits are pending, so older ones shifted out of the 32 do no harm.
          bits = (bits << 5) | static_cast<uint32_t>(value);
          bit_count += 5;
          while (bit_count >= 4) {
            bit_count -= 4;
            hex += digits[(bits >> bit_count) & 0xf];
          }
        }
        return "btih:" + hex;
      }
    } else if (starts_with_nocase(parameter, length, "xt=urn:btmh:")) {
      std::string key = "btmh:";
      for (size_t i = 12; i < length; ++i) key += lower(parameter[i]);
      return key;
    }
    position = end + 1;
  }
  // No usable hash was found, so the full link is the key and a change of tracker makes a
  // different item.
  return link;
}

// Answers `length` when there is nothing but a mark and blanks, which feed_parse reports as an
// empty answer.
size_t feed_body_start(const char *data, size_t length) {
  size_t start = 0;
  if (length >= 3 && std::memcmp(data, "\xEF\xBB\xBF", 3) == 0) start = 3;
  while (start < length && is_blank(data[start])) ++start;
  return start;
}

FeedAnswer feed_parse(const char *data, size_t length, std::vector<std::string> *links, std::string *reason,
                      std::vector<std::string> *titles) {
  size_t start = feed_body_start(data, length);
  if (start == length) {
    *reason = "an empty answer";
    return FeedAnswer::not_a_feed;
  }
  if (data[start] == 'd') {
    // A bencoded dictionary runs from 'd' to 'e'. Only these two ends are looked at; the content
    // is not decoded.
    if (data[length - 1] == 'e') return FeedAnswer::torrent;
    *reason = "a truncated torrent file";
    return FeedAnswer::not_a_feed;
  }
  if (data[start] == '<') return parse_xml(data, length, links, reason, titles);
  if (starts_with_nocase(data + start, length - start, "magnet:?")) {
    std::string link(data + start, length - start);
    if (feed_clean_link(&link)) {
      links->push_back(std::move(link));
      return FeedAnswer::magnet;
    }
    *reason = "a malformed magnet link";
    return FeedAnswer::not_a_feed;
  }
  *reason = "neither a feed, a torrent file nor a magnet link";
  return FeedAnswer::not_a_feed;
}
