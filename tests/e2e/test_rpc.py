"""The remote-control protocol at PATH_INFO /transmission/rpc against the
fake daemon: the handshake and the refusals, the mapping of the daemon's
records onto torrent-get's fields (states, ratios, ETAs, errors, ids by
number and by hash), and the exact commands each method sends."""
import json
import os
import struct
import unittest

from harness import COMPLETED, UPLOAD, Case, E2ETest, Request, answer, entry

TOKEN = "0123456789abcdef0123456789abcdef"
STARTED = 1700000000
FRAMING = b"X-Frame-Options: DENY\nContent-Security-Policy: frame-ancestors 'none'\n"
JSON_HEADER = FRAMING + b"Content-Type: application/json\n\n"


def rpc(body, session=TOKEN, method="POST", **env):
    """A protocol request as a web server hands it to the program."""
    body = body if isinstance(body, bytes) else json.dumps(body).encode()
    extra = {"PATH_INFO": "/transmission/rpc"}
    if session is not None:
        extra["HTTP_X_TRANSMISSION_SESSION_ID"] = session
    extra.update(env)
    return Request(method=method, body=body, content_type="application/json", extra_env=extra)


def hash_bytes(n):
    """A 20-byte info-hash whose identifier (first four bytes, little-endian) is n."""
    return struct.pack("<I", n) + bytes(range(16))


def hex_of(n):
    return hash_bytes(n).hex()


def line(n, added=1600000000, done=0, have=0, wanted=1000, total=1000, ratio="-", hours="-", folder="/dl",
         content="", labels="", error="", secs=(0, 0)):
    fields = ["torrent", str(n), hex_of(n), str(added), str(done), str(secs[0]), str(secs[1]), str(have), str(wanted),
              str(total), ratio, hours, folder, content, labels, error]
    return "\t".join(fields) + "\n"


def torrents(*lines):
    return answer(f"session\t{TOKEN}\t{STARTED}\n" + "".join(lines))


def reply(test, out):
    """The response's JSON after its header."""
    test.assertTrue(out.startswith(JSON_HEADER), out[:300])
    return json.loads(out[len(JSON_HEADER):])


def arguments_are(expected, result="success"):
    def check(test, out):
        got = reply(test, out)
        test.assertEqual(got["result"], result)
        test.assertEqual(got["arguments"], expected)
    return check


def torrent_fields(expected):
    """torrent-get's answer holds exactly these torrents' fields."""
    return arguments_are({"torrents": expected})


GET = {"method": "torrent-get", "arguments": {"fields": ["id", "status", "eta", "uploadRatio", "error",
                                                       "errorString", "isFinished", "percentDone", "leftUntilDone"]}}


def get_fields(fields, ids=None, fmt=None):
    args = {"fields": fields}
    if ids is not None:
        args["ids"] = ids
    if fmt:
        args["format"] = fmt
    return {"method": "torrent-get", "arguments": args}


MIB = 1 << 20


def stored_and_taken_back(test, result):
    """The content sent was stored in the upload folder for "init" and is
    gone again: the daemon keeps its own copy."""
    test.assertEqual([n for n in os.listdir(UPLOAD) if n != "_completed"], [])


class Handshake(E2ETest):
    def test_the_session_id_and_the_refusals(self):
        conflict = (b"Status: 409 Conflict\nX-Transmission-Session-Id: " + TOKEN.encode() + b"\n" + FRAMING +
                    b"Content-Type: text/plain\n\nSend this request again with the header X-Transmission-Session-Id "
                    b"this answer carries.\n")
        self.run_table([
            Case("no session id: 409 with the daemon's token, body unread", rpc({"method": "session-get"}, session=None),
                 daemon=torrents(), sent=[b"torrents"], out=conflict),
            Case("a wrong one", rpc({"method": "session-get"}, session="nope"), daemon=torrents(), sent=[b"torrents"],
                 out=conflict),
            Case("the daemon down", rpc({"method": "session-get"}), daemon=None, sent=[],
                 out=lambda t, o: t.assertTrue(o.startswith(b"Status: 503"), o)),
            Case("a body past the ceiling, the daemon never asked", rpc(b"{}", CONTENT_LENGTH="16777217"),
                 daemon=torrents(), sent=[], out=lambda t, o: t.assertTrue(o.startswith(b"Status: 413"), o)),
            Case("another site's page", rpc({"method": "session-get"}, HTTP_HOST="192.168.1.1",
                                            HTTP_ORIGIN="http://evil.example"),
                 daemon=torrents(), sent=[], out=lambda t, o: t.assertTrue(o.startswith(b"Status: 403"), o)),
            Case("a foreign host name", rpc({"method": "session-get"}, HTTP_HOST="evil.example"),
                 daemon=torrents(), sent=[], out=lambda t, o: t.assertTrue(o.startswith(b"Status: 403"), o)),
            Case("GET with the right id", rpc(b"", method="GET"), daemon=torrents(), sent=[b"torrents"],
                 out=lambda t, o: t.assertTrue(o.startswith(b"Status: 405"), o)),
            Case("not JSON", rpc(b'{"method":'), daemon=torrents(), sent=[b"torrents"],
                 out=lambda t, o: t.assertTrue(o.startswith(b"Status: 400"), o)),
            Case("the path with a trailing slash", rpc({"method": "nope", "tag": 7}, PATH_INFO="/transmission/rpc/"),
                 daemon=torrents(), sent=[b"torrents"],
                 out=lambda t, o: t.assertEqual(reply(t, o), {"arguments": {}, "result": "method name not recognized",
                                                              "tag": 7})),
            Case("a doubled slash, as a client joining its base and rpc/ sends it",
                 rpc({"method": "nope"}, PATH_INFO="/transmission//rpc/"), daemon=torrents(), sent=[b"torrents"],
                 out=lambda t, o: t.assertEqual(reply(t, o)["result"], "method name not recognized")),
            Case("another path is a page of the panel", rpc({"method": "nope"}, PATH_INFO="/transmission/rpcx"),
                 daemon=None, sent=[], rc=1, out=lambda t, o: t.assertNotIn(b"application/json", o)),
            Case("no method", rpc({"arguments": {}}), daemon=torrents(), sent=[b"torrents"],
                 out=lambda t, o: t.assertEqual(reply(t, o)["result"], "no method name")),
        ])


class TorrentGet(E2ETest):
    maxDiff = None

    def test_the_daemon_states_and_figures_mapped(self):
        # id, daemon state, error, progress, KiB/s down, downloaded, uploaded, its line, and what the client sees
        rows = [
            # downloading at 1 KiB/s with 2048 bytes left: ETA 2 s
            (1, dict(status=4, progress=0.5, rate_dl=1.0, downloaded=500, uploaded=250),
             dict(have=2048, wanted=4096),
             dict(status=4, eta=2, uploadRatio=0.5, error=0, errorString="", isFinished=False, percentDone=0.5,
                  leftUntilDone=2048)),
            # downloading without a rate: ETA unknown; nothing downloaded or uploaded: no ratio
            (2, dict(status=4), dict(have=0, wanted=1000),
             dict(status=4, eta=-2, uploadRatio=-1, error=0, errorString="", isFinished=False, percentDone=0,
                  leftUntilDone=1000)),
            # seeding, whole from the start: ratio over the data it has
            (3, dict(status=8, progress=1.0, uploaded=3000), dict(have=1000, wanted=1000),
             dict(status=6, eta=-1, uploadRatio=3, error=0, errorString="", isFinished=False, percentDone=1,
                  leftUntilDone=0)),
            (4, dict(status=32), dict(), dict(status=0, eta=-1, uploadRatio=-1, error=0, errorString="",
                                             isFinished=False, percentDone=0, leftUntilDone=1000)),
            # data at hand, nothing moved yet: a ratio of 0
            (5, dict(status=64, progress=0.2), dict(have=200),
             dict(status=3, eta=-1, uploadRatio=0, error=0, errorString="", isFinished=False, percentDone=0.2,
                  leftUntilDone=800)),
            (6, dict(status=64, progress=1.0), dict(have=1000),
             dict(status=5, eta=-1, uploadRatio=0, error=0, errorString="", isFinished=False, percentDone=1,
                  leftUntilDone=0)),
            (7, dict(status=1), dict(), dict(status=1, eta=-1, uploadRatio=-1, error=0, errorString="",
                                            isFinished=False, percentDone=0, leftUntilDone=1000)),
            (8, dict(status=2), dict(), dict(status=2, eta=-1, uploadRatio=-1, error=0, errorString="",
                                            isFinished=False, percentDone=0, leftUntilDone=1000)),
            # stopped by its seeding limit: finished, and its text is no error
            (9, dict(status=128, progress=1.0, downloaded=100, uploaded=200, error_string=b"ratio 2 reached"),
             dict(have=1000), dict(status=0, eta=-1, uploadRatio=2, error=0, errorString="", isFinished=True,
                                   percentDone=1, leftUntilDone=0)),
            # a tracker's failure, and a local one with the daemon's whole text
            (10, dict(status=4, error=9, error_string=b"tracker down"), dict(),
             dict(status=4, eta=-2, uploadRatio=-1, error=2, errorString="tracker down", isFinished=False,
                  percentDone=0, leftUntilDone=1000)),
            (11, dict(status=32, error=4, error_string=b"Disk full: a"), dict(error="Disk full: a/very/long/path.bin"),
             dict(status=0, eta=-1, uploadRatio=-1, error=3, errorString="Disk full: a/very/long/path.bin",
                  isFinished=False, percentDone=0, leftUntilDone=1000)),
        ]
        stream = b"".join(entry(hash=hash_bytes(n), name=f"t{n}", total_size=1000, **e) for n, e, _, _ in rows)
        lines = [line(n, **ln) for n, _, ln, _ in rows]
        expected = [dict(id=n, **want) for n, _, _, want in rows]
        self.run_case(Case("every state", rpc(GET), daemon=[torrents(*lines), answer(stream)],
                           sent=[b"torrents", b"status"], out=torrent_fields(expected)))

    def test_ids_by_number_and_by_hash(self):
        big = 0x80000005  # the protocol's id is its low 31 bits: 5 + 0
        ids = [1, 2, big]
        stream = b"".join(entry(hash=hash_bytes(n), name=f"t{n}", total_size=1000) for n in ids)
        daemon = lambda: [torrents(*[line(n) for n in ids]), answer(stream)]
        sent = [b"torrents", b"status"]

        def only(*names):
            return torrent_fields([{"id": n & 0x7fffffff, "name": f"t{n}"} for n in names])

        fields = ["name", "id"]
        self.run_table([
            Case("all when absent", rpc(get_fields(fields)), daemon=daemon(), sent=sent, out=only(1, 2, big)),
            Case("one number", rpc(get_fields(fields, 2)), daemon=daemon(), sent=sent, out=only(2)),
            Case("numbers and hashes mixed", rpc(get_fields(fields, [hex_of(1).upper(), 5, "2"])), daemon=daemon(),
                 sent=sent, out=only(1, 2, big)),
            Case("an id above 31 bits, as a signed 32-bit client holds it", rpc(get_fields(fields, [-2147483643])),
                 daemon=daemon(), sent=sent, out=only(big)),
            Case("a hash of none", rpc(get_fields(fields, ["f" * 40])), daemon=daemon(), sent=sent, out=only()),
            Case("ids of another shape", rpc(get_fields(fields, [{"x": 1}])), daemon=daemon(), sent=sent,
                 out=arguments_are({}, "invalid or corrupt torrent ids")),
        ])

    def test_fields_unknown_repeated_and_the_table_format(self):
        stream = entry(hash=hash_bytes(4), name="four", total_size=1000)
        daemon = lambda: [torrents(line(4, labels="films,to watch", secs=(30, 40), added=1650000000, done=1650000100)),
                          answer(stream)]
        self.run_table([
            Case("unknown fields passed over, id always there, each field once",
                 rpc(get_fields(["name", "noSuchField", "name", "labels", "secondsDownloading", "secondsSeeding",
                                 "addedDate", "doneDate", "sizeWhenDone", "totalSize"])),
                 daemon=daemon(), sent=[b"torrents", b"status"],
                 out=torrent_fields([{"name": "four", "labels": ["films", "to watch"], "secondsDownloading": 30,
                                      "secondsSeeding": 40, "addedDate": 1650000000, "doneDate": 1650000100,
                                      "sizeWhenDone": 1000, "totalSize": 1000, "id": 4}])),
            Case("table", rpc(get_fields(["id", "name"], fmt="table")), daemon=daemon(), sent=[b"torrents", b"status"],
                 out=torrent_fields([["id", "name"], [4, "four"]])),
            Case("recently-active names what moved, and lists no removals it cannot know",
                 rpc(get_fields(["id"], "recently-active")), daemon=daemon(), sent=[b"torrents", b"status"],
                 out=arguments_are({"torrents": [], "removed": []})),
        ])

    def test_files_trackers_and_peers_from_the_details(self):
        stream = entry(hash=hash_bytes(3), name="album", total_size=300)
        details = ("name\talbum\nstate\tdownloading\nfile\t100\t100\talbum/a.flac\tnormal\n"
                   "file\t200\t0\talbum/b.flac\tskip\nfile\t0\t0\talbum/c.txt\thigh\n"
                   "tracker\thttp://tracker.example.org:6969/announce\tok\n"
                   "peer\t10.0.0.2:51413\tSomeClient 1.0\t2.0\t0.5\t40\nswarm\t5\t7\t-1\n")
        self.run_case(Case(
            "files, their choice, trackers, peers",
            rpc(get_fields(["files", "fileStats", "wanted", "priorities", "trackers", "peers"])),
            daemon=[torrents(line(3)), answer(stream), answer(details)],
            sent=[b"torrents", b"status", b"details 3"],
            out=torrent_fields([{
                "files": [{"bytesCompleted": 100, "length": 100, "name": "album/a.flac"},
                          {"bytesCompleted": 0, "length": 200, "name": "album/b.flac"},
                          {"bytesCompleted": 0, "length": 0, "name": "album/c.txt"}],
                "fileStats": [{"bytesCompleted": 100, "wanted": True, "priority": 0},
                              {"bytesCompleted": 0, "wanted": False, "priority": 0},
                              {"bytesCompleted": 0, "wanted": True, "priority": 1}],
                "wanted": [1, 0, 1], "priorities": [0, 0, 1],
                "trackers": [{"announce": "http://tracker.example.org:6969/announce", "id": 0, "scrape": "",
                              "sitename": "example", "tier": 0}],
                "peers": [{"address": "10.0.0.2", "port": 51413, "clientName": "SomeClient 1.0", "flagStr": "",
                           "progress": 0.4, "rateToClient": 2048, "rateToPeer": 512, "isDownloadingFrom": True,
                           "isUploadingTo": True}],
                "id": 3}])))


class Methods(E2ETest):
    def test_the_commands_each_method_sends(self):
        stream = b"".join(entry(hash=hash_bytes(n), name=f"t{n}", total_size=1000) for n in (1, 2, 3))
        lines = [line(1), line(2, content="t2.iso", folder=COMPLETED.rstrip("/")), line(3)]

        def case(name, body, commands, replies=None, files=None, exists=None, log=None, result="success"):
            replies = replies or [answer("ok\n")] * len(commands)
            return Case(name, rpc(body), daemon=[torrents(*lines), answer(stream)] + replies,
                        sent=[b"torrents", b"status"] + commands, files=files or {}, exists=exists or {}, log=log,
                        out=lambda t, o: t.assertEqual(reply(t, o)["result"], result))

        self.run_table([
            case("stop by hash and number", {"method": "torrent-stop", "arguments": {"ids": [hex_of(3), 1]}},
                 [b"stop 1", b"stop 3"]),
            case("start all", {"method": "torrent-start"}, [b"start 1", b"start 2", b"start 3"]),
            case("start-now", {"method": "torrent-start-now", "arguments": {"ids": 2}}, [b"start 2"]),
            case("verify", {"method": "torrent-verify", "arguments": {"ids": [2]}}, [b"recheck 2"]),
            case("reannounce", {"method": "torrent-reannounce", "arguments": {"ids": [2]}}, [b"scrape 2"]),
            case("remove keeps the data", {"method": "torrent-remove", "arguments": {"ids": [1]}}, [b"close 1"]),
            case("remove with the data, unfinished: its partial data",
                 {"method": "torrent-remove", "arguments": {"ids": [1], "delete-local-data": True}}, [b"purge 1"]),
            case("remove with the data, finished (the flag as 1): removed and logged",
                 {"method": "torrent-remove", "arguments": {"ids": [2], "delete-local-data": 1}}, [b"close 2"],
                 files={COMPLETED + "t2.iso": b"data"}, exists={COMPLETED + "t2.iso": False},
                 log=b"DEL " + (COMPLETED + "t2.iso").encode() + b"\n"),
            case("queue-move-top", {"method": "queue-move-top", "arguments": {"ids": [3]}},
                 [b"moveup 3", b"moveup 3"]),
            case("queue-move-down: the one below moves up", {"method": "queue-move-down", "arguments": {"ids": [1]}},
                 [b"moveup 2"]),
            case("queue-move-bottom", {"method": "queue-move-bottom", "arguments": {"ids": [1]}},
                 [b"moveup 2", b"moveup 3"]),
            case("torrent-set limits and labels",
                 {"method": "torrent-set", "arguments": {"ids": [1], "seedRatioLimit": 1.5, "seedRatioMode": 1,
                                                         "seedIdleMode": 2, "labels": ["a", "b c"]}},
                 [b"tlimits 1 ratio 1.50 seedhours 0", b"labels 1 a,b c"]),
            case("a label with a comma is refused",
                 {"method": "torrent-set", "arguments": {"ids": [1], "labels": ["a,b"]}}, [],
                 result="a label is a text without commas or control characters"),
        ])

    def test_session_get_and_set(self):
        getopt = answer("uploadlimit 50\ndownloadlimit 0\nport 6881\ntorrentactive 3\nnewtorrenturl \n")
        getlimits = answer("ratio\t1.50\nseedhours\t2\nschedule\ton\naltupload\t10\naltdownload\t20\n"
                           "days\t1000001\nfrom\t07:30\nto\t23:00\naltnow\ton\nnow\talternative\t10\t20\t0\n")
        fields = ["speed-limit-up", "speed-limit-up-enabled", "speed-limit-down-enabled", "alt-speed-time-day",
                  "alt-speed-time-begin", "seedRatioLimit", "idle-seeding-limit", "rpc-version", "session-id",
                  "download-dir", "alt-speed-enabled", "alt-speed-time-enabled"]
        self.run_table([
            Case("session-get", rpc({"method": "session-get", "arguments": {"fields": fields}}),
                 daemon=[torrents(), getopt, getlimits], sent=[b"torrents", b"getopt", b"getlimits"],
                 out=arguments_are({"speed-limit-up": 50, "speed-limit-up-enabled": True,
                                    "speed-limit-down-enabled": False, "alt-speed-time-day": 2 | 1,
                                    "alt-speed-time-begin": 450, "seedRatioLimit": 1.5, "idle-seeding-limit": 120,
                                    "rpc-version": 17, "session-id": TOKEN, "download-dir": COMPLETED.rstrip("/"),
                                    "alt-speed-enabled": True, "alt-speed-time-enabled": True})),
            Case("session-set", rpc({"method": "session-set", "arguments": {
                "speed-limit-down": 100, "speed-limit-down-enabled": "true", "speed-limit-up-enabled": False,
                "alt-speed-time-day": 64, "seedRatioLimited": 0, "idle-seeding-limit": 181, "utp-enabled": True}}),
                 daemon=[torrents(), getopt, getlimits, answer("ok\n"), answer("ok\n")],
                 sent=[b"torrents", b"getopt", b"getlimits",
                       b"setopt uploadlimit 0 downloadlimit 100 port 6881 torrentactive 3 newtorrenturl \n",
                       b"setlimits ratio 0.00 seedhours 4 days 0000010"],
                 out=arguments_are({})),
            Case("the alternative speeds off by hand leave the schedule alone",
                 rpc({"method": "session-set", "arguments": {"alt-speed-enabled": False}}),
                 daemon=[torrents(), getopt, getlimits, answer("ok\n")],
                 sent=[b"torrents", b"getopt", b"getlimits", b"setlimits altnow off"], out=arguments_are({})),
            Case("the schedule off, the alternative speeds on by hand",
                 rpc({"method": "session-set", "arguments": {"alt-speed-time-enabled": 0, "alt-speed-enabled": 1}}),
                 daemon=[torrents(), getopt, getlimits, answer("ok\n")],
                 sent=[b"torrents", b"getopt", b"getlimits", b"setlimits schedule off"], out=arguments_are({})),
            Case("session-set refused by the daemon",
                 rpc({"method": "session-set", "arguments": {"alt-speed-up": 5}}),
                 daemon=[torrents(), getopt, getlimits, answer("refused: altupload; nothing changed\n")],
                 sent=[b"torrents", b"getopt", b"getlimits", b"setlimits altupload 5"],
                 out=arguments_are({}, "session-set: the daemon refused: altupload; nothing changed")),
            Case("download-dir is fixed", rpc({"method": "session-set", "arguments": {"download-dir": "/elsewhere"}}),
                 daemon=[torrents(), getopt, getlimits], sent=[b"torrents", b"getopt", b"getlimits"],
                 out=arguments_are({}, "session-set: download-dir is fixed: " + COMPLETED.rstrip("/"))),
        ])

    def test_torrent_add(self):
        magnet = "magnet:?xt=urn:btih:" + hex_of(9) + "&dn=nine"
        url = "https://releases.example.org/nine.torrent?key=a&b=c"
        stream = entry(hash=hash_bytes(9), name="nine", total_size=1000)
        added = {"id": 9, "name": "nine", "hashString": hex_of(9)}
        self.run_table([
            Case("a magnet link, paused", rpc({"method": "torrent-add", "arguments": {"filename": magnet, "paused": 1}}),
                 daemon=[torrents(), answer("ok added nine\n"), torrents(line(9)), answer(stream), answer("ok\n")],
                 sent=[b"torrents", b"init " + magnet.encode(), b"torrents", b"status", b"stop 9"],
                 out=arguments_are({"torrent-added": added})),
            Case("held already", rpc({"method": "torrent-add", "arguments": {"filename": magnet}}),
                 daemon=[torrents(line(9)), answer("already held: nine\n"), torrents(line(9)), answer(stream)],
                 sent=[b"torrents", b"init " + magnet.encode(), b"torrents", b"status"],
                 out=arguments_are({"torrent-duplicate": added})),
            Case("the daemon's refusal is the result",
                 rpc({"method": "torrent-add", "arguments": {"metainfo": "bm90IGEgdG9ycmVudA=="}}),
                 daemon=[torrents(), answer("not a torrent file: bad\n")], sent=None,
                 check=stored_and_taken_back, out=arguments_are({}, "not a torrent file: bad")),
            Case("a path outside the upload folder", rpc({"method": "torrent-add", "arguments": {"filename": "/etc/passwd"}}),
                 daemon=[torrents()], sent=[b"torrents"],
                 out=arguments_are({}, "torrent-add: filename is a magnet link, an http(s) URL or a file of the upload folder")),
            Case("a URL: the daemon fetches it, the panel follows the fetch to the torrent",
                 rpc({"method": "torrent-add", "arguments": {"filename": url, "paused": True}}),
                 daemon=[torrents(), answer("ok fetching 4\n"), answer("fetching\n"), answer("ok added nine\n"),
                         torrents(line(9)), answer(stream), answer("ok\n")],
                 sent=[b"torrents", b"fetch " + url.encode(), b"fetched 4", b"fetched 4", b"torrents", b"status",
                       b"stop 9"],
                 out=arguments_are({"torrent-added": added})),
            Case("a URL whose file is held already",
                 rpc({"method": "torrent-add", "arguments": {"filename": url}}),
                 daemon=[torrents(line(9)), answer("ok fetching 5\n"), answer("already held: nine\n"),
                         torrents(line(9)), answer(stream)],
                 sent=[b"torrents", b"fetch " + url.encode(), b"fetched 5", b"torrents", b"status"],
                 out=arguments_are({"torrent-duplicate": added})),
            Case("a fetch that failed", rpc({"method": "torrent-add", "arguments": {"filename": url}}),
                 daemon=[torrents(), answer("ok fetching 6\n"), answer("failed: HTTP 404\n")],
                 sent=[b"torrents", b"fetch " + url.encode(), b"fetched 6"],
                 out=arguments_are({}, "torrent-add: the torrent file could not be fetched: HTTP 404")),
            Case("a daemon that fetches no URL",
                 rpc({"method": "torrent-add", "arguments": {"filename": url}}),
                 daemon=[torrents(), answer("refused: built without the feed watcher\n")],
                 sent=[b"torrents", b"fetch " + url.encode()],
                 out=arguments_are({}, "torrent-add: refused: built without the feed watcher")),
            Case("a URL with a control character never reaches the daemon",
                 rpc({"method": "torrent-add", "arguments": {"filename": url + "\nclose 9"}}),
                 daemon=[torrents()], sent=[b"torrents"],
                 out=arguments_are({}, "torrent-add: not a URL the daemon fetches")),
        ])


if __name__ == "__main__":
    unittest.main()
