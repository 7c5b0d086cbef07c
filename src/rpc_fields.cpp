// torrent-get's fields, each from the daemon's status records, its
// "torrents" line or its "details". A field this panel cannot serve truly is
// left out of the answer, as the protocol does for a name it does not know;
// it is never given a made-up value.
#include "channel.h"
#include "paths.h"
#include "request.h"
#include "rpc.h"
#include "status_stream.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Numbers the protocol gives a meaning of their own.
constexpr int ETA_NOT_AVAILABLE = -1;
constexpr int ETA_UNKNOWN = -2;
// Both ratio marks are negative, so they cannot be mistaken for a real ratio, which is zero or
// more.
constexpr double RATIO_NOT_AVAILABLE = -1;
constexpr double RATIO_INFINITE = -2;
constexpr int ERROR_TRACKER = 2;  // the protocol's 1 is a tracker's warning, 3 a local error
constexpr int ERROR_LOCAL = 3;
constexpr long long STALLED_SECONDS = 30 * 60;  // the protocol's default stall time

// A new field needs a value here, a row in the table below and a case in rpc_write_field; without
// the case its key would be written with no value after it.
enum Field {
  F_ID, F_NAME, F_HASH, F_STATUS, F_PERCENT_DONE, F_TOTAL_SIZE, F_SIZE_WHEN_DONE, F_LEFT, F_HAVE_VALID,
  F_HAVE_UNCHECKED, F_RATE_DL, F_RATE_UL, F_UPLOADED, F_DOWNLOADED, F_RATIO, F_ETA, F_ERROR, F_ERROR_STRING,
  F_IS_FINISHED, F_IS_STALLED, F_PEERS_CONNECTED, F_PEERS_SENDING, F_PEERS_GETTING, F_ADDED, F_DONE,
  F_ACTIVITY, F_START, F_DOWNLOAD_DIR, F_FILES, F_FILE_STATS, F_PRIORITIES, F_WANTED, F_FILE_COUNT,
  F_TRACKERS, F_TRACKER_STATS, F_PEERS, F_SEED_RATIO_LIMIT, F_SEED_RATIO_MODE, F_SEED_IDLE_LIMIT,
  F_SEED_IDLE_MODE, F_QUEUE_POSITION, F_LABELS, F_MAGNET, F_COMMENT, F_CREATOR, F_DATE_CREATED,
  F_PIECE_COUNT, F_PIECE_SIZE, F_SECONDS_DL, F_SECONDS_SEED, F_TORRENT_FILE, F_METADATA_PERCENT,
  F_PERCENT_COMPLETE,
};

// Ties a protocol name to its case in rpc_write_field. `details` marks fields that are built from
// RpcDetails, so that a caller can ask the daemon for them only when such a field is requested.
struct FieldName {
  const char *name;
  Field field;
  bool details;
};

const FieldName fields[] = {
    {"id", F_ID, false},
    {"name", F_NAME, false},
    {"hashString", F_HASH, false},
    {"status", F_STATUS, false},
    {"percentDone", F_PERCENT_DONE, false},
    {"percentComplete", F_PERCENT_COMPLETE, false},
    {"totalSize", F_TOTAL_SIZE, false},
    {"sizeWhenDone", F_SIZE_WHEN_DONE, false},
    {"leftUntilDone", F_LEFT, false},
    {"haveValid", F_HAVE_VALID, false},
    {"haveUnchecked", F_HAVE_UNCHECKED, false},
    {"rateDownload", F_RATE_DL, false},
    {"rateUpload", F_RATE_UL, false},
    {"uploadedEver", F_UPLOADED, false},
    {"downloadedEver", F_DOWNLOADED, false},
    {"uploadRatio", F_RATIO, false},
    {"eta", F_ETA, false},
    {"error", F_ERROR, false},
    {"errorString", F_ERROR_STRING, false},
    {"isFinished", F_IS_FINISHED, false},
    {"isStalled", F_IS_STALLED, false},
    {"peersConnected", F_PEERS_CONNECTED, false},
    {"peersSendingToUs", F_PEERS_SENDING, false},
    {"peersGettingFromUs", F_PEERS_GETTING, false},
    {"addedDate", F_ADDED, false},
    {"doneDate", F_DONE, false},
    {"activityDate", F_ACTIVITY, false},
    {"startDate", F_START, false},
    {"downloadDir", F_DOWNLOAD_DIR, false},
    {"files", F_FILES, true},
    {"fileStats", F_FILE_STATS, true},
    {"priorities", F_PRIORITIES, true},
    {"wanted", F_WANTED, true},
    {"file-count", F_FILE_COUNT, false},
    {"trackers", F_TRACKERS, true},
    {"trackerStats", F_TRACKER_STATS, true},
    {"peers", F_PEERS, true},
    {"seedRatioLimit", F_SEED_RATIO_LIMIT, false},
    {"seedRatioMode", F_SEED_RATIO_MODE, false},
    {"seedIdleLimit", F_SEED_IDLE_LIMIT, false},
    {"seedIdleMode", F_SEED_IDLE_MODE, false},
    {"queuePosition", F_QUEUE_POSITION, false},
    {"labels", F_LABELS, false},
    {"magnetLink", F_MAGNET, true},
    {"comment", F_COMMENT, false},
    {"creator", F_CREATOR, false},
    {"dateCreated", F_DATE_CREATED, false},
    {"pieceCount", F_PIECE_COUNT, false},
    {"pieceSize", F_PIECE_SIZE, false},
    {"secondsDownloading", F_SECONDS_DL, false},
    {"secondsSeeding", F_SECONDS_SEED, false},
    {"torrentFile", F_TORRENT_FILE, false},
    {"metadataPercentComplete", F_METADATA_PERCENT, true},
};

// Names must match exactly, including case: "file-count" is found, "fileCount" is not.
const FieldName *find_field(const char *name) {
  for (const FieldName &f : fields)
    if (!strcmp(f.name, name)) return &f;
  return nullptr;
}

// For the fixed-size character arrays in the daemon's records. The length goes to the writer
// explicitly, so the writer does not look for a terminator itself.
template <size_t N>
void text_field(JsonOut &out, const char (&field)[N]) {
  out.String(field, static_cast<rapidjson::SizeType>(text_length(field)));
}

// Held at zero when more is on hand than is wanted: 120 bytes held of 100 wanted leaves 0, not
// -20.
long long left_until_done(const RpcTorrent &t) { return t.wanted > t.have ? t.wanted - t.have : 0; }

double percent_done(const RpcTorrent &t) {
  // With nothing known to be wanted, the record's own progress stands in, which also keeps the
  // division below from dividing by zero.
  if (t.wanted <= 0) return t.stat.progress;
  return static_cast<double>(t.have) / static_cast<double>(t.wanted);
}

// The daemon's rates are in KiB/s and the protocol's in bytes: 1.5 becomes 1536.
long long bytes_per_second(float kib) { return std::llround(static_cast<double>(kib) * 1024.0); }

int protocol_error(const RpcTorrent &t) {
  // Reaching a seeding limit is a normal end, so that state reports no error even if the record
  // carries an error code.
  if (t.stat.status == FL_STATUS_LIMIT || t.stat.error == FL_ERROR_NONE) return 0;
  return t.stat.error == FL_ERROR_TRACKER ? ERROR_TRACKER : ERROR_LOCAL;
}

// The daemon's full text where its line has one; the record's otherwise.
void error_string(JsonOut &out, const RpcTorrent &t) {
  // Tied to the same test as the error number, so a client never gets a text together with error
  // 0.
  if (!protocol_error(t)) return (void)out.String("");
  if (t.error[0]) return (void)out.String(t.error);
  text_field(out, t.stat.errorString);
}

double upload_ratio(const RpcTorrent &t) {
  // A download that was whole from the start (seeded from data at hand) has
  // its data as the measure of what it gave.
  double base = t.stat.downloaded ? static_cast<double>(t.stat.downloaded) : static_cast<double>(t.have);
  // With 0 bytes downloaded, 1000 on hand and 500 uploaded, the base is 1000 and the ratio 0.5.
  if (base > 0) return static_cast<double>(t.stat.uploaded) / base;
  // Without any base a ratio cannot be computed: something uploaded counts as infinite, nothing
  // uploaded as not available.
  return t.stat.uploaded ? RATIO_INFINITE : RATIO_NOT_AVAILABLE;
}

long long eta(const RpcTorrent &t) {
  if (t.stat.status != FL_STATUS_DOWNLOAD) return ETA_NOT_AVAILABLE;
  long long left = left_until_done(t);
  // Comes before the rate test, so a download with nothing left answers 0 rather than unknown when
  // its rate is zero.
  if (left == 0) return 0;
  long long rate = bytes_per_second(t.stat.rateDownload);
  // Whole seconds, rounded down: 10240 bytes left at 2 KiB/s is 10240 / 2048 = 5. A rate that
  // rounds to zero gives unknown instead of a division by zero.
  return rate > 0 ? left / rate : ETA_UNKNOWN;
}

bool is_stalled(const RpcTorrent &t, long long now) {
  bool active = t.stat.status == FL_STATUS_DOWNLOAD || t.stat.status == FL_STATUS_SEED;
  // A torrent that has had no activity yet is measured from the time it was added. If that is
  // missing too, `last` is 0 and the torrent is not called stalled.
  long long last = t.stat.activityDate ? static_cast<long long>(t.stat.activityDate) : t.added;
  return active && t.stat.rateDownload == 0 && t.stat.rateUpload == 0 && last > 0 && now - last > STALLED_SECONDS;
}

// A limit of the daemon's ("-": the global one, "0": none) as the
// protocol's mode: 0 global, 1 the torrent's own, 2 unlimited.
int limit_mode(const char *limit) {
  // Must come before strtod, which finds no number in "-" and returns 0, so the global limit would
  // be taken for unlimited. After it, "0" gives 2 and "1.50" gives 1.
  if (!strcmp(limit, "-")) return 0;
  return strtod(limit, nullptr) == 0 ? 2 : 1;
}

// Builds the link from the hash, the name and one "tr" parameter for each tracker. Without details
// it still gives a usable link, just with no trackers in it.
void magnet_link(JsonOut &out, const RpcTorrent &t, const RpcDetails *details) {
  Text link;
  text_add(&link, "magnet:?xt=urn:btih:");
  text_add(&link, t.hash);
  // One byte longer than the record's field, so a name that fills the whole field still has room
  // for the terminator qURLencode needs.
  char name[sizeof t.info.name + 1];
  size_t length = text_length(t.info.name);
  memcpy(name, t.info.name, length);
  name[length] = '\0';
  char *encoded = qURLencode(name);
  text_add(&link, "&dn=");
  text_add(&link, encoded);
  // Each encoded text is a separate allocation that belongs to this function, so it is freed
  // before the pointer is used again.
  free(encoded);
  for (size_t i = 0; details && i < details->tracker_count; ++i) {
    encoded = qURLencode(details->trackers[i].url);
    text_add(&link, "&tr=");
    text_add(&link, encoded);
    free(encoded);
  }
  out.String(text_str(&link), static_cast<rapidjson::SizeType>(link.length));
  text_free(&link);
}

// The host of a tracker's URL, as the protocol's "host" gives it
// ("http://tracker.example:6969").
void tracker_host(JsonOut &out, const char *url) {
  const char *scheme_end = strstr(url, "://");
  const char *host = scheme_end ? scheme_end + 3 : url;
  size_t length = strcspn(host, "/?#");
  out.String(url, static_cast<rapidjson::SizeType>(host + length - url));
}

// The protocol's sitename: the second-level name of the host ("example"
// for "tracker.example.org").
void tracker_sitename(JsonOut &out, const char *url) {
  const char *scheme_end = strstr(url, "://");
  const char *host = scheme_end ? scheme_end + 3 : url;
  // Unlike in tracker_host, a colon ends the host here, so a port does not become part of the
  // name.
  size_t length = strcspn(host, ":/?#");
  const char *end = host + length;
  const char *last_dot = nullptr, *dot_before = nullptr;
  for (const char *p = host; p < end; ++p)
    if (*p == '.') {
      // After the loop these hold the last two dots. "tracker.example.org" is cut between them to
      // "example"; "example.org" has one dot and is cut from its start; "localhost" has none and
      // is kept whole.
      dot_before = last_dot;
      last_dot = p;
    }
  const char *start = dot_before ? dot_before + 1 : host;
  const char *stop = last_dot ? last_dot : end;
  out.String(start, static_cast<rapidjson::SizeType>(stop - start));
}

// Serves both "files" and "fileStats", in the daemon's file order, so entry i of one belongs to
// entry i of the other. Without details the array is empty but still valid JSON.
void files(JsonOut &out, const RpcDetails *d, bool stats) {
  out.StartArray();
  for (size_t i = 0; d && i < d->file_count; ++i) {
    const RpcFile &f = d->files[i];
    out.StartObject();
    json_key(out, "bytesCompleted");
    out.Int64(f.done);
    if (stats) {
      json_key(out, "wanted");
      out.Bool(f.choice != 's');
      json_key(out, "priority");
      // A skipped file gets priority 0 like a normal one; its "wanted" value is what tells the two
      // apart.
      out.Int(f.choice == 'h' ? 1 : 0);
    } else {
      json_key(out, "length");
      out.Int64(f.size);
      json_key(out, "name");
      out.String(f.path);
    }
    out.EndObject();
  }
  out.EndArray();
}

void trackers(JsonOut &out, const RpcDetails *d, bool stats) {
  out.StartArray();
  for (size_t i = 0; d && i < d->tracker_count; ++i) {
    const RpcTracker &tracker = d->trackers[i];
    out.StartObject();
    json_key(out, "announce");
    out.String(tracker.url);
    json_key(out, "id");
    // The id is the place in the list, so it identifies a tracker only as long as the daemon's
    // list keeps its order.
    out.Int(static_cast<int>(i));
    json_key(out, "scrape");
    out.String("");
    json_key(out, "sitename");
    tracker_sitename(out, tracker.url);
    json_key(out, "tier");
    out.Int(0);
    if (stats) {
      // The daemon's answer is plain text, and these two exact wordings carry meaning. Any other
      // text counts as an announce that was made and failed, and is passed on as its result.
      // Before the first announce, both flags are false.
      bool asked = strcmp(tracker.answer, "not asked yet") != 0;
      bool ok = !strcmp(tracker.answer, "ok");
      json_key(out, "host");
      tracker_host(out, tracker.url);
      json_key(out, "isBackup");
      out.Bool(false);
      json_key(out, "hasAnnounced");
      out.Bool(asked);
      json_key(out, "lastAnnounceSucceeded");
      out.Bool(ok);
      json_key(out, "lastAnnounceResult");
      out.String(ok ? "Success" : tracker.answer);
      json_key(out, "seederCount");
      // The three counts belong to the torrent as a whole, so each tracker's entry repeats the
      // same numbers.
      out.Int64(d->seeders);
      json_key(out, "leecherCount");
      out.Int64(d->leechers);
      json_key(out, "downloadCount");
      out.Int64(d->completed);
    }
    out.EndObject();
  }
  out.EndArray();
}

void peers(JsonOut &out, const RpcDetails *d) {
  out.StartArray();
  for (size_t i = 0; d && i < d->peer_count; ++i) {
    const RpcPeer &p = d->peers[i];
    // "ADDRESS:PORT", the address of IPv6 without brackets
    const char *colon = strrchr(p.address, ':');
    // The last colon separates the port, since an IPv6 address has colons of its own:
    // "2001:db8::1:6881" gives "2001:db8::1" and 6881. With no colon the whole text is the address
    // and the port is 0.
    size_t length = colon ? static_cast<size_t>(colon - p.address) : strlen(p.address);
    out.StartObject();
    json_key(out, "address");
    out.String(p.address, static_cast<rapidjson::SizeType>(length));
    json_key(out, "port");
    out.Int(colon ? atoi(colon + 1) : 0);
    json_key(out, "clientName");
    out.String(p.client);
    json_key(out, "flagStr");
    out.String("");
    json_key(out, "progress");
    // The daemon gives percent and the protocol wants a fraction: 50 becomes 0.5.
    out.Double(p.progress / 100.0);
    json_key(out, "rateToClient");
    out.Int64(std::llround(p.down * 1024.0));
    json_key(out, "rateToPeer");
    out.Int64(std::llround(p.up * 1024.0));
    json_key(out, "isDownloadingFrom");
    out.Bool(p.down > 0);
    json_key(out, "isUploadingTo");
    out.Bool(p.up > 0);
    out.EndObject();
  }
  out.EndArray();
}

}  // namespace

int rpc_status(const fl_stat_t &stat) {
  switch (stat.status) {
    case FL_STATUS_CHECK_WAIT: return 1;
    case FL_STATUS_CHECK: return 2;
    case FL_STATUS_DOWNLOAD: return 4;
    case FL_STATUS_SEED: return 6;
    // The daemon has one queued state where the protocol has two: a complete torrent waits to seed
    // (5), an incomplete one waits to download (3).
    case FL_STATUS_QUEUED: return stat.progress >= 1.0f ? 5 : 3;
    default: return 0;  // stopped, stopping, stopped by a seeding limit
  }
}

bool rpc_field_known(const char *name, bool *needs_details) {
  const FieldName *f = find_field(name);
  // `needs_details` may be null. It is left untouched for an unknown name, so a caller must set it
  // beforehand or look at the result first.
  if (f && needs_details) *needs_details = f->details;
  return f != nullptr;
}

void rpc_write_field(JsonOut &out, const char *name, const RpcTorrent &t, const RpcDetails *d,
                     const RpcState &state, bool keyed) {
  const FieldName *f = find_field(name);
  // An unknown name writes nothing at all, neither key nor value. In a table row that would shift
  // the later columns, so names have to be filtered with rpc_field_known first.
  if (!f) return;
  const RpcSettings &s = state.settings;
  if (keyed) json_key(out, f->name);
  // Each case writes exactly one JSON value, an array counting as one; writing none or two would
  // break the object or row around it. `d` may be null, and the cases that use it have to allow
  // for that.
  switch (f->field) {
    case F_ID: out.Uint(t.rpc_id); break;
    case F_NAME: text_field(out, t.info.name); break;
    case F_HASH: out.String(t.hash); break;
    case F_STATUS: out.Int(rpc_status(t.stat)); break;
    case F_PERCENT_DONE: out.Double(percent_done(t)); break;
    case F_PERCENT_COMPLETE:
      // Measured against the whole torrent, while percentDone counts only the wanted files: 300
      // bytes held of 500 wanted and 1000 in total is 0.3 here and 0.6 there.
      out.Double(t.total > 0 ? static_cast<double>(t.have) / static_cast<double>(t.total) : t.stat.progress);
      break;
    case F_TOTAL_SIZE: out.Int64(t.total); break;
    case F_SIZE_WHEN_DONE: out.Int64(t.wanted); break;
    case F_LEFT: out.Int64(left_until_done(t)); break;
    case F_HAVE_VALID: out.Int64(t.have); break;
    case F_HAVE_UNCHECKED: out.Int(0); break;
    case F_RATE_DL: out.Int64(bytes_per_second(t.stat.rateDownload)); break;
    case F_RATE_UL: out.Int64(bytes_per_second(t.stat.rateUpload)); break;
    case F_UPLOADED: out.Uint64(t.stat.uploaded); break;
    case F_DOWNLOADED: out.Uint64(t.stat.downloaded); break;
    case F_RATIO: out.Double(upload_ratio(t)); break;
    case F_ETA: out.Int64(eta(t)); break;
    case F_ERROR: out.Int(protocol_error(t)); break;
    case F_ERROR_STRING: error_string(out, t); break;
    case F_IS_FINISHED: out.Bool(t.stat.status == FL_STATUS_LIMIT); break;
    case F_IS_STALLED: out.Bool(is_stalled(t, state.now)); break;
    case F_PEERS_CONNECTED: out.Int(t.stat.peersTotal); break;
    case F_PEERS_SENDING: out.Int(t.stat.peersUploading); break;
    case F_PEERS_GETTING: out.Int(t.stat.peersDownloading); break;
    // Falls back to the start date when the daemon's line gives no time of adding.
    case F_ADDED: out.Int64(t.added ? t.added : static_cast<long long>(t.stat.startDate)); break;
    case F_DONE: out.Int64(t.done); break;
    case F_ACTIVITY: out.Uint64(t.stat.activityDate); break;
    case F_START: out.Uint64(t.stat.startDate); break;
    case F_DOWNLOAD_DIR: out.String(t.folder); break;
    case F_FILES: files(out, d, false); break;
    case F_FILE_STATS: files(out, d, true); break;
    case F_PRIORITIES:
      out.StartArray();
      // One number for each file, in the same order as "files", because clients match these arrays
      // by index.
      for (size_t i = 0; d && i < d->file_count; ++i) out.Int(d->files[i].choice == 'h' ? 1 : 0);
      out.EndArray();
      break;
    case F_WANTED:
      // 0 or 1, as the protocol's clients read it
      out.StartArray();
      for (size_t i = 0; d && i < d->file_count; ++i) out.Int(d->files[i].choice != 's');
      out.EndArray();
      break;
    case F_FILE_COUNT: out.Int(t.info.fileCount); break;
    case F_TRACKERS: trackers(out, d, false); break;
    case F_TRACKER_STATS: trackers(out, d, true); break;
    case F_PEERS: peers(out, d); break;
    case F_SEED_RATIO_LIMIT:
      // Only a torrent's own limit is read from its text. In the global and unlimited modes the
      // panel's global ratio is given, and seedRatioMode tells the client which of them applies.
      out.Double(limit_mode(t.ratio_limit) == 1 ? strtod(t.ratio_limit, nullptr) : s.ratio);
      break;
    case F_SEED_RATIO_MODE: out.Int(limit_mode(t.ratio_limit)); break;
    case F_SEED_IDLE_LIMIT:
      // The daemon counts in hours and the protocol in minutes: a limit of "3" gives 180. As with
      // the ratio, modes 0 and 2 give the global value.
      out.Int64((limit_mode(t.hours_limit) == 1 ? strtoll(t.hours_limit, nullptr, 10) : s.seed_hours) * 60);
      break;
    case F_SEED_IDLE_MODE: out.Int(limit_mode(t.hours_limit)); break;
    case F_QUEUE_POSITION: out.Int(t.position); break;
    case F_LABELS: {
      out.StartArray();
      for (const char *p = t.labels; *p;) {
        size_t length = strcspn(p, ",");
        // Empty pieces are dropped, so "tv,,hd" gives two labels and an empty text gives an empty
        // array.
        if (length) out.String(p, static_cast<rapidjson::SizeType>(length));
        p += length;
        if (*p == ',') ++p;
      }
      out.EndArray();
      break;
    }
    case F_MAGNET: magnet_link(out, t, d); break;
    case F_COMMENT: text_field(out, t.info.comment); break;
    case F_CREATOR: text_field(out, t.info.creator); break;
    case F_DATE_CREATED: out.Int(t.info.dateCreated); break;
    case F_PIECE_COUNT: out.Int(t.info.pieceCount); break;
    case F_PIECE_SIZE: out.Int(t.info.pieceSize); break;
    case F_SECONDS_DL: out.Int64(t.seconds_downloading); break;
    case F_SECONDS_SEED: out.Int64(t.seconds_seeding); break;
    case F_TORRENT_FILE: text_field(out, t.info.torrent); break;
    // Only details that say the metadata is missing give 0; with no details at all the metadata
    // counts as complete.
    case F_METADATA_PERCENT: out.Double(d && !d->metadata ? 0.0 : 1.0); break;
  }
}
